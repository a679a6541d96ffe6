#include "http/Client.h"

#include "core/Log.h"
#include "core/Platform.h"
#include "core/SecretMask.h"
#include "core/Setting.h"
#include "core/SettingsDerived.h"
#include "core/SettingsManager.h"
#include "http/BlockingTcpClient.h"
#include "core/ProcessState.h"
#include "core/WatchDog.h"
#include "http/BackoffDelayObject.h"
#include "http/ExchangeWatch.h"
#include "core/ProcessLauncher.h"
#include "http/FileContentReader.h"
#include "http/FileContentWriter.h"
#include "http/HttpError.h"
#include "http/HttpSettings.h"
#include "http/TcpClientEntry.h"
#include "http/TlsTrust.h"
#include "utils/Base64.h"
#include "utils/Util.h"
#include "utils/ErrorInfo.h"
#include "utils/LogEntry.h"
#include "utils/PlatformUtil.h"
#include "utils/StringUtil.h"
#include "utils/Clock.h"
#include "utils/TimeUtil.h"

#include <boost/algorithm/string/predicate.hpp>
#include <boost/asio/buffers_iterator.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/exception/exception.hpp>
#include <boost/exception/get_error_info.hpp>
#include <boost/exception/info.hpp>

#include <algorithm>
#include <charconv>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <regex>
#include <optional>
#include <sstream>
#include <vector>

namespace qs::http {

std::atomic<uint64_t> ioChunkSize{65536};

void setIoChunkSize(uint64_t bytes) {
    ioChunkSize = bytes;
}

namespace {

constexpr std::chrono::seconds pauseBetweenTries{3};

// Every text that echoes an exchange goes through here on its way to a log: credentials never
// reach the network log or a TRACE line in the clear.
std::string forLog(const std::string& text) {
    return logs::maskSecrets(text);
}

// An exchange spans lines on purpose: it is recorded as it went over the wire.
#define QS_NETLOG(level, text) QS_LOG((level), "{}", logs::Verbatim{forLog(text)})

bool parseDecimal(std::string_view text, uint64_t& value) {
    const auto* end = text.data() + text.size();
    const auto result = std::from_chars(text.data(), end, value);
    return result.ec == std::errc() && result.ptr != text.data();
}

std::string_view bufferText(const boost::asio::streambuf& buffer) {
    const auto data = buffer.data();
    return {static_cast<const char*>(data.data()), data.size()};
}

// Calls `each` with every comma-separated element of a header value, trimmed.
template <typename Each>
void forEachListElement(std::string_view value, Each&& each) {
    while (!value.empty()) {
        const auto comma = value.find(',');
        std::string_view element = value.substr(0, comma);
        while (!element.empty() && (element.front() == ' ' || element.front() == '\t')) {
            element.remove_prefix(1);
        }
        while (!element.empty() && (element.back() == ' ' || element.back() == '\t')) {
            element.remove_suffix(1);
        }
        each(element);
        value = comma == std::string_view::npos ? std::string_view() : value.substr(comma + 1);
    }
}

// A failure that says the peer closed or reset the connection (rather than being silent).
bool closedByPeer(const std::exception& failure) {
    const auto* system = dynamic_cast<const boost::system::system_error*>(&failure);
    if (system == nullptr) {
        return false;
    }
    const auto& code = system->code();
    namespace error = boost::asio::error;
    return code == error::eof || code == error::connection_reset || code == error::broken_pipe ||
           code == error::connection_aborted || code == boost::asio::ssl::error::stream_truncated;
}

// Methods whose repetition changes nothing on the server.
bool safeMethod(const std::string& method) {
    return method == names::GET || method == names::HEAD || method == names::OPTIONS;
}

const std::string httpProxyDefault() {
    return util::getEnv("http_proxy");
}

Setting httpProxy{"HttpProxy", Setting::Default::Function(httpProxyDefault),
                  "Proxy should support HTTP Connect method\nFormat: [http://][user:password@]proxyhost[:port]\n"
                  "By default get from http_proxy environment variable or empty"};

std::recursive_mutex proxyMutex;
std::atomic<bool> proxyRead{false};
Client::ProxySettings proxySettings;

// The proxy address as logged: the password never reaches a log.
std::string proxyAddressForLog(const Client::ProxySettings& proxy) {
    std::string text = "http://";
    if (proxy.hasCredentials) {
        text += proxy.user + ":" + logs::secretMask + "@";
    }
    return text + proxy.host + ":" + proxy.port;
}

} // namespace

const Client::ProxySettings& Client::getProxyConiguratoin() {
    if (proxyRead) {
        return proxySettings;
    }
    std::lock_guard lock(proxyMutex);
    if (proxyRead) {
        return proxySettings;
    }
    ProxySettings read;
    http::request parsed;
    parsed.url = httpProxy.value();
    if (!parsed.url.empty()) {
        if (parsed.url.find("://") == std::string::npos) {
            parsed.url = "http://" + parsed.url;
        }
        try {
            parseUrl(parsed);
        } catch (...) {
            throw std::runtime_error("Invalid proxy address");
        }
        // The parser puts the scheme's port in when the address names none: look at the authority.
        std::string authority = parsed.url.substr(parsed.url.find("://") + 3);
        authority.erase(std::min(authority.find('/'), authority.size()));
        authority.erase(0, authority.find('@') == std::string::npos ? 0 : authority.find('@') + 1);
        const bool portGiven = authority.find(':') != std::string::npos;
        if (portGiven && (parsed.port.empty() || parsed.port.find_first_not_of("0123456789") != std::string::npos)) {
            throw std::runtime_error("Invalid proxy address");
        }
        read.host = parsed.host;
        read.port = portGiven ? parsed.port : "3128";
        read.enabled = !read.host.empty();
        if (!parsed.userInfo.empty()) {
            read.hasCredentials = true;
            const auto colon = parsed.userInfo.find(':');
            read.user = parsed.userInfo.substr(0, colon);
            read.password = colon == std::string::npos ? std::string() : parsed.userInfo.substr(colon + 1);
            read.authorization = {"Proxy-Authorization", "Basic " + util::base64Encode(parsed.userInfo)};
        }
        if (read.enabled) {
            QS_LOG_INFO("Connect via proxy server: {}", proxyAddressForLog(read));
        }
    }
    proxySettings = std::move(read);
    proxyRead = true;
    return proxySettings;
}

void Client::resetProxyConfiguration() {
    std::lock_guard lock(proxyMutex);
    proxyRead = false;
    proxySettings = ProxySettings{};
}

class Client::Impl {
public:
    enum class SendStage { full, flushTrace };

    explicit Impl(Client& owner)
        : owner(owner), trace(settings::netLogOn() || logs::retryLogging || logs::temporaryNetlog) {}

    void execute();

    Client& owner;
    TcpClientEntryPtr entry;
    uint64_t contentLength = 0;
    bool trace = false;
    bool expectContinue = false;
    bool proxyPlain = false;
    std::string targetPrefix;
    uint64_t bytesSent = 0;
    std::shared_ptr<std::stringstream> sendLog;

    // What the running exchange has done so far, for the judgement of a kept connection that
    // turned out closed: the exchange went out on a kept connection; the next connectSocket
    // must connect anew on the held entry; a streaming source gave a piece of the body; the
    // whole request went out; a byte of an answer came.
    bool onKeptConnection = false;
    bool connectAnew = false;
    bool bodyTaken = false;
    bool requestWhole = false;
    bool answerStarted = false;

private:
    void prepareHeaders(http::request& r);
    std::string userAgent() const;
    void logTryError(const std::string& error) const;
    // One attempt: an exchange, and once more on a new connection when its kept connection was
    // found closed before it could carry the request.
    void runAttempt();
    // The failed exchange ran on a kept connection that the server had closed, before any byte
    // of an answer and without anything the server may have acted on (or only what is harmless
    // to repeat), and its body can be given again.
    bool keptConnectionWasClosed(const std::exception& failure) const;
    void exchange();
    void connectSocket();
    void openTunnel(const ProxySettings& proxy);
    void setUpTls();
    void send(const http::request& r, SendStage stage);
    void sendFull(const http::request& r);
    void writeBody(const http::request& r);
    void openSendTrace(const http::request& r);
    void writeSendTrace();
    // Reads one reply: its status line, its headers, then its body as the headers frame it.
    void receive(const http::request& r, http::reply& rep);

    // What a reply's headers say about where its body ends.
    struct BodyFraming {
        bool hasLength = false;
        uint64_t length = 0;
        bool chunked = false;
    };
    // Where the bytes of one reply's body go. A body of announced length goes to the caller's sink
    // whenever there is one; a chunked body only when `toSink` (a success reply). What no sink
    // takes is kept in `collected` for the reply's body.
    struct BodyTarget {
        const ResponseSink& sink;
        const Progress& progress;
        bool toSink;
        std::string collected;
        std::stringstream* recvLog;
    };
    // The status line and headers, up to and with the blank line that ends them.
    std::string readHead();
    // Fills the status and reason from the head's first line; returns where the headers start.
    static size_t parseStatusLine(const std::string& head, http::reply& rep, std::stringstream* recvLog);
    // What a reply's headers say about its connection.
    struct ConnectionTerms {
        bool close = false;
        bool keepAlive = false;
        // "Keep-Alive: timeout=N": the server closes the connection after N idle seconds.
        std::optional<uint64_t> idleSeconds;
    };
    // Fills the headers from `pos` on and returns the body's framing and, in `terms`, what they
    // say about the connection.
    BodyFraming parseHeaders(const std::string& head, size_t pos, http::reply& rep, ConnectionTerms& terms,
                             std::stringstream* recvLog);
    // After a final reply: a connection that its server will not keep, or whose reply has no end
    // but the connection's, is retired; the others get the idle limit the reply announced.
    void applyConnectionTerms(const std::string& head, const http::request& r, const http::reply& rep,
                              const BodyFraming& framing, const ConnectionTerms& terms);
    // The body of a reply that has one, chunked or of announced length; none without either.
    void receiveBody(const http::request& r, http::reply& rep, const BodyFraming& framing, const ResponseSink& sink,
                     const Progress& progress, std::stringstream* recvLog);
    void readChunkedBody(BodyTarget& target, uint64_t announcedLength);
    void readSizedBody(BodyTarget& target, uint64_t length);

    template <typename Call>
    void check_conn(const std::string& step, Call&& call);
    void callNetworkTest(const std::string& operation);
    static void recvLogDeleter(std::stringstream* log);

    BlockingTcpClient& connection() const { return *entry->client; }
    // Bytes read from the connection but not yet parsed: an interim reply can arrive in one read
    // with what follows it. Kept with the connection, so that its room serves every request on
    // it; emptied at the start of every exchange (BlockingTcpClient::startExchange).
    boost::asio::streambuf& received() const { return connection().received(); }
    std::string connectionText() const { return entry && entry->client ? entry->client->endpointsText() : " -> "; }
    void write(const char* data, size_t size) {
        if (!heldHead.empty()) {
            // The request's head goes out with the first piece of its body, in one send.
            check_conn("write", [&] { connection().write(heldHead.data(), heldHead.size(), data, size); });
            heldHead.clear();
            return;
        }
        check_conn("write", [&] { connection().write(data, size); });
    }
    void sendHeldHead() {
        if (!heldHead.empty()) {
            const std::string head = std::move(heldHead);
            heldHead.clear();
            write(head.data(), head.size());
        }
    }
    // A request's head waiting for the first piece of its body: written on its own, each would
    // cost a send and a wake-up of the server, which then reads the request in two pieces.
    std::string heldHead;
};

Client::Client() : impl_(*this) {}

Client::~Client() = default;

void Client::execute() {
    impl_->execute();
}

void Client::Impl::execute() {
    http::request& r = owner.request;
    parseUrl(r);
    prepareHeaders(r);
    for (uint64_t attempt = 1;; ++attempt) {
        std::optional<exchange_watch::Exchange> watched;
        if (!owner.watchedAs.empty()) {
            watched.emplace(r.url, owner.watchedAs);
        }
        try {
            if (owner.beforeTry) {
                owner.beforeTry(attempt);
            }
            runAttempt();
            if (watched) {
                watched->answered(owner.response);
            }
            return;
        } catch (const BreakExecution&) {
            // Broken off in the middle of an exchange: what the connection holds is unknown, so
            // no later request may go out on it.
            if (entry) {
                entry->touch(0);
            }
            throw;
        } catch (...) {
            if (watched) {
                try {
                    throw;
                } catch (const std::exception& failure) {
                    watched->failed(failure);
                } catch (...) {
                }
            }
            const bool last = attempt >= owner.tries;
            if (!last) {
                logTryError(currentExceptionInfo());
            }
            if (entry) {
                entry->touch(0);
            }
            if (last) {
                throw;
            }
        }
        clock().sleepFor(pauseBetweenTries);
    }
}

void Client::Impl::runAttempt() {
    try {
        exchange();
        return;
    } catch (const std::exception& failure) {
        if (!keptConnectionWasClosed(failure)) {
            throw;
        }
        QS_LOG_TRACE("Kept connection {} was closed by the server before it answered: {} {} goes again on a new connection",
                     connectionText(), owner.request.method, forLog(owner.request.url));
    }
    // No pause and no attempt of its own: the server never had the request, or only one that
    // is harmless to repeat.
    entry->touch(0);
    connectAnew = true;
    exchange();
}

bool Client::Impl::keptConnectionWasClosed(const std::exception& failure) const {
    if (!onKeptConnection || answerStarted || bodyTaken || !closedByPeer(failure)) {
        return false;
    }
    // A request that went out whole may have been carried out before the connection went down:
    // its caller's checks for a lost answer decide about it.
    return !requestWhole || safeMethod(owner.request.method);
}

void Client::Impl::logTryError(const std::string& error) const {
    const auto& r = owner.request;
    if (entry && entry->client && !entry->client->remoteEndpointText().empty()) {
        QS_LOG_TRACE("HTTP request try error: {}. Socket info: endpoints {}, opened at {}, last use at {}, used {} times",
                     forLog(error), entry->client->endpointsText(), formatTime(entry->createdAt, "%H:%M:%S"),
                     formatTime(entry->lastUsed, "%H:%M:%S"), entry->useCount);
    } else {
        QS_LOG_TRACE("HTTP request try error: {}. Address: {}:{}", forLog(error), r.host, r.port);
    }
}

std::string Client::Impl::userAgent() const {
    // Every request sends it; only its environment tag may change while the engine runs.
    static const SettingsDerived<std::string> agent([] {
        std::string text = fmt::format("{}/{}", QS_PRODUCT_NAME, QS_VERSION);
        if (const auto system = platform::getSystemInfo()) {
            text = fmt::format("{} ({}; {}; {})", text, system->name, system->vendorVersion, system->arch);
        }
        // The environment tag belongs to the auto-upgrader; an engine built without it sends none.
        const Setting* envTag = findSettingExact("EnvTag");
        return text + " " + (envTag ? envTag->value() : std::string());
    });
    return *agent.get();
}

void Client::Impl::prepareHeaders(http::request& r) {
    // Plain-HTTP requests travel through the proxy's tunnel like "https" ones; their Host header
    // names host and port, as the tunnel's far end may serve several.
    proxyPlain = r.tls == 0 && Client::getProxyConiguratoin().enabled;
    if (r.versionMinor > 0 || r.versionMajor >= 2) {
        r.setHeader(names::connection, owner.keepAlive ? "Keep-Alive" : "close");
    }
    r.setHeader("User-Agent", userAgent());

    bool hasHost = false;
    std::optional<std::string> givenLength;
    for (auto& [name, value] : r.headers) {
        if (util::equalsIgnoringAsciiCase(name, "Host")) {
            hasHost = true;
            if (proxyPlain) {
                if (value.find(':') == std::string::npos) {
                    value += ":" + r.port;
                }
                targetPrefix = value;
            }
        } else if (util::equalsIgnoringAsciiCase(name, names::contentLength)) {
            givenLength = value;
        }
    }
    if (!hasHost) {
        if (proxyPlain) {
            targetPrefix = r.host + ":" + r.port;
            r.setHeader("Host", targetPrefix);
        } else {
            r.setHeader("Host", r.host);
        }
    }

    const bool streaming = owner.bodyReader || owner.bodySource;
    contentLength = 0;
    if (givenLength) {
        if (!parseDecimal(util::trim(*givenLength), contentLength)) {
            throw std::runtime_error("Invalid Content-Length header: " + *givenLength);
        }
    } else if (!streaming) {
        contentLength = r.body.size();
        r.setHeader(names::contentLength, std::to_string(contentLength));
    }

    expectContinue = contentLength > 0 && streaming && r.versionMajor > 0 && r.versionMinor > 0;
    if (expectContinue) {
        r.setHeader("Expect", "100-Continue");
    }
}

void Client::Impl::exchange() {
    onKeptConnection = false;
    try {
        connectSocket();
        connection().startExchange();
        bodyTaken = false;
        requestWhole = false;
        answerStarted = false;
        owner.response = http::reply{};
        send(owner.request, SendStage::full);
    } catch (http::reply& early) {
        owner.response = std::move(early);
        return;
    }
    receive(owner.request, owner.response);
    // A server may send interim replies (1xx) before the final one, and some repeat "100 Continue"
    // after the body: only a final reply answers the request.
    while (owner.response.status >= 100 && owner.response.status < 200 && owner.response.status != 101) {
        owner.response = http::reply{};
        receive(owner.request, owner.response);
    }
}

void Client::Impl::connectSocket() {
    const auto& r = owner.request;
    // A kept connection found closed is replaced in its own entry: another free entry may hold
    // one that its server closed as well.
    if (!connectAnew || !entry) {
        entry = acquireTcpClientEntry(r.host, r.port);
    }
    const bool reuseAllowed = !std::exchange(connectAnew, false);

    const int64_t now = currentTime();
    onKeptConnection = reuseAllowed && entry->client && now - entry->lastUsed <= connectionReuseSeconds &&
                       owner.keepAlive && !entry->broken && clock().steadyNow() - entry->idleSince < entry->idleLimit &&
                       connection().usableAfterIdle();
    if (onKeptConnection) {
        return;
    }
    if (entry->client && trace) {
        QS_NETLOG(logs::NETLOG_CLIENT, fmt::format("---------- [Close TCP/IP: {}] ----------\r\n", connectionText()));
    }
    entry->client = std::make_shared<BlockingTcpClient>(std::chrono::seconds(settings::socketTimeout()));
    entry->client->setLowSpeedRule(static_cast<uint64_t>(settings::lowSpeedBytes()),
                                   std::chrono::seconds(settings::lowSpeedSeconds()));
    entry->createdAt = now;
    entry->useCount = 0;
    entry->broken = false;
    entry->idleLimit = defaultIdleLimit;

    if (r.tls == 1) {
        setUpTls();
    }

    const ProxySettings& proxy = Client::getProxyConiguratoin();
    const std::string& host = proxy.enabled ? proxy.host : r.host;
    const std::string& port = proxy.enabled ? proxy.port : r.port;
    std::vector<boost::asio::ip::tcp::endpoint> endpoints;
    try {
        endpoints = connection().resolve(host, port, settings::internalDns());
    } catch (const std::exception& error) {
        if (trace) {
            QS_NETLOG(logs::NETLOG_CLIENT, fmt::format("---------- [Unable resolve TCP/IP: {}:{}] ----------\r\nerror: {}\r\n",
                                                       host, port, error.what()));
        }
        throw;
    }
    check_conn("connect", [&] { connection().connect(endpoints); });

    if (owner.keepAlive) {
        connection().setKeepAlive(true);
    }
    if (proxy.enabled) {
        openTunnel(proxy);
    }
    entry->touch(currentTime());

    if (r.tls == 1) {
        auto* stream = connection().tlsStream();
        if (tls::serverVerification()) {
            stream->set_verify_mode(boost::asio::ssl::verify_peer);
            stream->set_verify_callback(boost::asio::ssl::host_name_verification(r.host));
        } else {
            stream->set_verify_mode(boost::asio::ssl::verify_none);
        }
        check_conn("handshake", [&] { connection().handshake(); });
    }
}

void Client::Impl::openTunnel(const ProxySettings& proxy) {
    const auto& r = owner.request;
    std::string head = fmt::format("CONNECT {}:{} HTTP/{}.{}\r\nUser-Agent: {}\r\n", r.host, r.port, r.versionMajor,
                                   r.versionMinor, userAgent());
    const auto givenHost = std::find_if(r.headers.begin(), r.headers.end(),
                                        [](const auto& header) { return util::equalsIgnoringAsciiCase(header.first, "Host"); });
    if (givenHost == r.headers.end()) {
        head += fmt::format("Host: {}:{}\r\n", r.host, r.port);
    } else if (givenHost->second.find(':') == std::string::npos) {
        head += fmt::format("Host: {}:{}\r\n", givenHost->second, r.port);
    } else {
        head += fmt::format("Host: {}\r\n", givenHost->second);
    }
    // An authenticating proxy asks for its credentials on every tunnel, "https" targets included.
    if (proxy.hasCredentials) {
        head += proxy.authorization.first + ": " + proxy.authorization.second + "\r\n";
    }
    head += "\r\n";

    http::request tunnel;
    tunnel.method = names::CONNECT;
    tunnel.url = fmt::format("http://{}:{}/", proxy.host, proxy.port);
    if (trace) {
        openSendTrace(tunnel);
        *sendLog << head;
    }
    write(head.data(), head.size());
    writeSendTrace();

    http::reply answer;
    receive(tunnel, answer);
    // What follows the proxy's answer belongs to the TLS layer, which reads the socket itself.
    received().consume(received().size());
    if (answer.status != 200) {
        entry->touch(0);
        throw answer;
    }
}

void Client::Impl::setUpTls() {
    connection().createTlsStream(tls::makeClientContext(), owner.request.host);
}

template <typename Call>
void Client::Impl::check_conn(const std::string& step, Call&& call) {
    callNetworkTest("init");
    try {
        call();
    } catch (boost::exception& error) {
        entry->broken = true;
        callNetworkTest(step);
        if (trace) {
            if (const auto* standard = dynamic_cast<const std::exception*>(&error)) {
                if (step == "connect") {
                    QS_NETLOG(logs::NETLOG_CLIENT, fmt::format("---------- [Unable connect TCP/IP: {}] ----------\r\nerror: {}\r\n",
                                                               connection().remoteEndpointText(), standard->what()));
                } else {
                    QS_NETLOG(logs::NETLOG_CLIENT, fmt::format("---------- [Error and close TCP/IP: {}] ----------\r\n{} error: {}\r\n",
                                                               connectionText(), step, standard->what()));
                }
            }
        }
        error << socket_disconnected_info(true);
        if (entry->client && connection().lowSpeedBreached()) {
            error << low_speed_info(true);
        }
        throw;
    }
    if (trace && (step == "connect" || step == "handshake")) {
        QS_NETLOG(logs::NETLOG_CLIENT, fmt::format("---------- [{} TCP/IP: {}] ----------\r\n", step, connectionText()));
    }
}

void Client::Impl::callNetworkTest(const std::string& operation) {
    // The hook hears "init" once per process, before the first step, and every failed step.
    static std::atomic<bool> called{false};
    if (operation == "init" && called) {
        return;
    }
    try {
        if (const auto hook = platform::findHook(*svc<SettingsManager>(), "nettest")) {
            std::string address;
            if (entry && entry->client && !entry->client->endpoints().empty()) {
                address = entry->client->endpoints().front().address().to_string();
            }
            const auto& r = owner.request;
            startDetached(*hook, {"hook"}, {{"OPERATION", operation}, {"URL", r.url}, {"HOST", r.host}, {"ADDRESS", address}});
        }
    } catch (const std::exception& error) {
        QS_LOG_TRACE("Unable to call nettest: {}", forLog(error.what()));
    }
    called = true;
}

void Client::Impl::openSendTrace(const http::request& r) {
    sendLog = std::make_shared<std::stringstream>();
    *sendLog << "---------- [To: " << r.method << " " << r.url << "] ----------\r\n"
             << "---------- [TCP/IP: " << connectionText() << "] ----------\r\n";
}

void Client::Impl::writeSendTrace() {
    if (sendLog) {
        const std::string text = sendLog->str();
        if (!text.empty()) {
            QS_NETLOG(logs::NETLOG_CLIENT, text);
        }
        sendLog.reset();
    }
}

void Client::Impl::send(const http::request& r, SendStage stage) {
    if (stage == SendStage::full) {
        try {
            sendFull(r);
        } catch (...) {
            send(r, SendStage::flushTrace);
            throw;
        }
    }
    if (sendLog) {
        if (!r.body.empty()) {
            *sendLog << r.body;
        } else if (bytesSent > 0 && (owner.bodyReader || owner.bodySource || expectContinue)) {
            *sendLog << "[Binary data " << bytesSent << "B]";
        }
    }
    writeSendTrace();
}

void Client::Impl::sendFull(const http::request& r) {
    // Inside a tunnel the origin server reads the request: the origin form serves both cases.
    std::string head = fmt::format("{} {} HTTP/{}.{}\r\n", r.method, r.path.empty() ? "/" : r.path, r.versionMajor,
                                   r.versionMinor);
    for (const auto& [name, value] : r.headers) {
        head += name + ": " + value + "\r\n";
    }
    head += "\r\n";
    if (trace) {
        openSendTrace(r);
        *sendLog << head;
    }
    bytesSent = 0;
    heldHead = std::move(head);
    try {
        if (contentLength > 0) {
            writeBody(r);
        }
        sendHeldHead();
        requestWhole = true;
    } catch (...) {
        heldHead.clear();
        throw;
    }
}

void Client::Impl::writeBody(const http::request& r) {
    if (owner.onProgress) {
        owner.onProgress(contentLength, 0, true);
    }
    if (!owner.bodyReader && !owner.bodySource) {
        write(r.body.data(), r.body.size());
        bytesSent += r.body.size();
    } else {
        if (expectContinue) {
            // The server answers the head alone before it is sent the body.
            sendHeldHead();
            if (trace) {
                writeSendTrace();
                sendLog = std::make_shared<std::stringstream>();
            }
            http::reply interim;
            receive(r, interim);
            if (interim.status != 100) {
                entry->touch(0);
                throw interim;
            }
            if (trace) {
                openSendTrace(r);
            }
        }
        auto pieceSize = [] { return std::max<uint64_t>(1, ioChunkSize.load()); };
        bodyTaken = true;
        if (owner.bodyReader) {
            std::vector<char> buffer(pieceSize());
            while (bytesSent < contentLength) {
                const size_t n = std::min<uint64_t>(contentLength - bytesSent, buffer.size());
                const size_t read = owner.bodyReader(buffer.data(), n);
                if (read != n) {
                    throw std::runtime_error(fmt::format("Read error. Expected {}. Read {}", n, read));
                }
                write(buffer.data(), n);
                bytesSent += n;
                if (bytesSent < contentLength && owner.onProgress) {
                    owner.onProgress(contentLength, bytesSent, true);
                }
                if (pieceSize() != buffer.size()) {
                    buffer.resize(pieceSize());
                }
            }
        } else {
            while (bytesSent < contentLength) {
                const size_t n = std::min<uint64_t>(contentLength - bytesSent, pieceSize());
                const std::string_view piece = owner.bodySource(n);
                if (piece.size() != n) {
                    throw std::runtime_error(fmt::format("Read error. Expected {}. Read {}", n, piece.size()));
                }
                write(piece.data(), n);
                bytesSent += n;
            }
        }
    }
    if (owner.onProgress) {
        owner.onProgress(contentLength, bytesSent, true);
    }
}

void Client::Impl::recvLogDeleter(std::stringstream* log) {
    try {
        QS_NETLOG(logs::NETLOG_SERVER, log->str());
    } catch (...) {
        // A trace record is never worth failing the request for.
    }
    delete log;
}

void Client::Impl::receive(const http::request& r, http::reply& rep) {
    // The proxy's answer to a tunnel request belongs to the client, not to the caller's sink.
    const bool tunnelReply = r.method == names::CONNECT;
    const ResponseSink noSink;
    const Progress noProgress;
    std::unique_ptr<std::stringstream, void (*)(std::stringstream*)> recvLog(nullptr, &recvLogDeleter);
    if (trace) {
        recvLog.reset(new std::stringstream);
        *recvLog << "---------- [From: " << r.method << " " << r.url << "] ----------\r\n"
                 << "---------- [TCP/IP: " << connectionText() << "] ----------\r\n";
    }

    const std::string head = readHead();
    const size_t headersStart = parseStatusLine(head, rep, recvLog.get());
    ConnectionTerms terms;
    const BodyFraming framing = parseHeaders(head, headersStart, rep, terms, recvLog.get());
    if (terms.close && !tunnelReply) {
        entry->touch(0);
    }

    const bool noBody = (rep.status >= 100 && rep.status < 200) || (rep.status == 200 && r.method == names::CONNECT);
    if (!noBody) {
        receiveBody(r, rep, framing, tunnelReply ? noSink : owner.responseSink, tunnelReply ? noProgress : owner.onProgress,
                    recvLog.get());
    }
    if (!tunnelReply && rep.status >= 200) {
        applyConnectionTerms(head, r, rep, framing, terms);
    }

    if (entry->lastUsed > 0) {
        entry->touch(currentTime());
    }
    entry->idleSince = clock().steadyNow();
}

void Client::Impl::applyConnectionTerms(const std::string& head, const http::request& r, const http::reply& rep,
                                        const BodyFraming& framing, const ConnectionTerms& terms) {
    // An HTTP/1.0 server keeps a connection only when it says so.
    const bool oldVersion = boost::starts_with(head, "HTTP/1.0") || boost::starts_with(head, "HTTP/0.");
    // Without a length or chunks, a body ends where the connection does: what is left of it must
    // not be read as the next reply.
    const bool bodyMayFollow = r.method != names::HEAD && rep.status != 204 && rep.status != 304;
    if ((oldVersion && !terms.keepAlive) || (bodyMayFollow && !framing.hasLength && !framing.chunked)) {
        entry->touch(0);
    }
    if (terms.idleSeconds) {
        const auto announced = std::chrono::milliseconds(std::min<uint64_t>(*terms.idleSeconds, 3600) * 1000);
        entry->idleLimit = std::max(announced - idleLimitMargin, std::chrono::milliseconds(0));
    } else {
        entry->idleLimit = defaultIdleLimit;
    }
}

std::string Client::Impl::readHead() {
    size_t headSize = 0;
    try {
        check_conn("read_until", [&] { headSize = connection().readUntil(received(), "\r\n\r\n"); });
    } catch (...) {
        answerStarted = answerStarted || received().size() > 0;
        throw;
    }
    answerStarted = true;
    std::string head(bufferText(received()).substr(0, headSize));
    received().consume(headSize);
    return head;
}

size_t Client::Impl::parseStatusLine(const std::string& head, http::reply& rep, std::stringstream* recvLog) {
    // Status line: version token, blank, status number; the reason keeps its blank and "\r".
    const auto lineEnd = head.find('\n');
    const std::string statusLine = head.substr(0, lineEnd);
    const auto blank = statusLine.find(' ');
    const std::string version = statusLine.substr(0, blank);
    uint64_t status = 0;
    size_t reasonStart = 0;
    {
        const std::string_view rest = blank == std::string::npos ? std::string_view() : std::string_view(statusLine).substr(blank + 1);
        const auto result = std::from_chars(rest.data(), rest.data() + rest.size(), status);
        if (!boost::starts_with(version, "HTTP/") || result.ec != std::errc() || result.ptr == rest.data() || status > 999) {
            throw std::runtime_error("Invalid response");
        }
        reasonStart = blank + 1 + static_cast<size_t>(result.ptr - rest.data());
    }
    rep.status = static_cast<int32_t>(status);
    rep.reason = statusLine.substr(reasonStart);
    if (recvLog) {
        *recvLog << version << " " << rep.status << " " << rep.reason << "\n";
    }
    return lineEnd == std::string::npos ? head.size() : lineEnd + 1;
}

Client::Impl::BodyFraming Client::Impl::parseHeaders(const std::string& head, size_t pos, http::reply& rep,
                                                     ConnectionTerms& terms, std::stringstream* recvLog) {
    BodyFraming framing;
    const std::string_view text(head);
    while (pos < text.size()) {
        auto end = text.find('\n', pos);
        if (end == std::string_view::npos) {
            end = text.size();
        }
        const std::string_view line = text.substr(pos, end - pos);
        pos = end + 1;
        if (line == "\r") {
            break;
        }
        // A line without ": " names no header; it is skipped rather than guessed at.
        const auto separator = line.find(": ");
        if (separator == std::string_view::npos) {
            continue;
        }
        const std::string_view name = line.substr(0, separator);
        const auto valueEnd = line.find('\r', separator + 2);
        const std::string_view value =
            line.substr(separator + 2, valueEnd == std::string_view::npos ? std::string_view::npos : valueEnd - separator - 2);
        rep.headers.emplace_back(std::string(name), std::string(value));
        if (recvLog) {
            *recvLog << name << ": " << value << "\r\n";
        }
        if (util::equalsIgnoringAsciiCase(name, names::contentLength)) {
            if (!parseDecimal(value, framing.length)) {
                throw std::runtime_error("Invalid response");
            }
            framing.hasLength = true;
        } else if (util::equalsIgnoringAsciiCase(name, "Transfer-Encoding")) {
            framing.chunked = util::equalsIgnoringAsciiCase(value, "chunked");
        } else if (util::equalsIgnoringAsciiCase(name, names::connection)) {
            forEachListElement(value, [&](std::string_view option) {
                terms.close = terms.close || util::equalsIgnoringAsciiCase(option, "close");
                terms.keepAlive = terms.keepAlive || util::equalsIgnoringAsciiCase(option, "keep-alive");
            });
        } else if (util::equalsIgnoringAsciiCase(name, "Keep-Alive")) {
            forEachListElement(value, [&](std::string_view parameter) {
                const auto equals = parameter.find('=');
                uint64_t seconds = 0;
                if (equals != std::string_view::npos && util::equalsIgnoringAsciiCase(parameter.substr(0, equals), "timeout") &&
                    parseDecimal(parameter.substr(equals + 1), seconds)) {
                    terms.idleSeconds = seconds;
                }
            });
        }
    }
    if (recvLog) {
        *recvLog << "\r\n";
    }
    return framing;
}

void Client::Impl::receiveBody(const http::request& r, http::reply& rep, const BodyFraming& framing, const ResponseSink& sink,
                               const Progress& progress, std::stringstream* recvLog) {
    if (progress) {
        progress(framing.hasLength ? framing.length : 0, 0, false);
    }
    if (r.method == names::HEAD || rep.status == 204) {
        return;
    }
    BodyTarget target{sink, progress, sink && rep.status >= 200 && rep.status <= 299, {}, recvLog};
    if (framing.chunked) {
        readChunkedBody(target, framing.length);
    } else if (framing.hasLength) {
        readSizedBody(target, framing.length);
    }
    if (progress) {
        progress(framing.length, framing.length, false);
    }
    // An error body that was not given to the sink is kept: callers put it into their errors.
    if (!sink || (!target.toSink && framing.chunked)) {
        rep.body = std::move(target.collected);
    }
}

void Client::Impl::readChunkedBody(BodyTarget& target, uint64_t announcedLength) {
    boost::asio::streambuf& buffer = received();
    uint64_t total = 0;
    for (;;) {
        size_t lineSize = 0;
        check_conn("read_until", [&] { lineSize = connection().readUntil(buffer, "\r\n"); });
        const std::string_view sizeLine = bufferText(buffer).substr(0, lineSize);
        uint64_t size = 0;
        const auto parsed = std::from_chars(sizeLine.data(), sizeLine.data() + sizeLine.size(), size, 16);
        if (parsed.ec != std::errc() || parsed.ptr == sizeLine.data()) {
            throw std::runtime_error("Invalid response");
        }
        buffer.consume(lineSize);
        if (size == 0) {
            break;
        }
        if (buffer.size() < size + 2) {
            const size_t missing = size + 2 - buffer.size();
            check_conn("read", [&] { connection().readExactly(buffer, missing); });
        }
        const char* data = bufferText(buffer).data();
        if (target.toSink) {
            target.sink(data, size);
        } else {
            target.collected.append(data, size);
            if (target.recvLog) {
                target.recvLog->write(data, static_cast<std::streamsize>(size));
            }
        }
        buffer.consume(size + 2);
        total += size;
        if (target.progress) {
            target.progress(announcedLength, total, false);
        }
    }
    if (target.recvLog && target.toSink && total != 0) {
        *target.recvLog << "[Binary data " << total << "B]";
    }
}

void Client::Impl::readSizedBody(BodyTarget& target, uint64_t length) {
    boost::asio::streambuf& buffer = received();
    uint64_t delivered = 0;
    // Bytes beyond the announced length belong to nobody: they are dropped.
    auto deliverBuffered = [&] {
        const size_t take = std::min<uint64_t>(buffer.size(), length - delivered);
        const char* data = bufferText(buffer).data();
        if (target.sink) {
            target.sink(data, take);
        } else {
            target.collected.append(data, take);
        }
        buffer.consume(take);
        delivered += take;
    };
    deliverBuffered();
    while (delivered < length) {
        check_conn("read", [&] { connection().readAtLeast(buffer, 1); });
        deliverBuffered();
        if (delivered >= length) {
            break;
        }
        if (target.progress) {
            target.progress(length, delivered, false);
        }
    }
    if (target.recvLog) {
        if (target.toSink) {
            if (delivered != 0) {
                *target.recvLog << "[Binary data " << delivered << "B]";
            }
        } else if (!target.sink) {
            *target.recvLog << target.collected;
        }
    }
}

namespace {

// Rounds in a row that may end without a new byte before a download gives up.
constexpr int downloadRoundsWithoutProgress = 5;
// How much of an error reply's body a download keeps for its error.
constexpr size_t errorBodyLimit = 64 * 1024;

// "bytes {first}-{last}/{total}" of a Content-Range header; total is unknown for "*".
struct ContentRange {
    uint64_t first = 0;
    std::optional<uint64_t> total;
};

std::optional<ContentRange> parseContentRange(const std::string& text) {
    static const std::regex pattern(R"(^\s*bytes\s+(\d+)-(\d+)/(\d+|\*)\s*$)", std::regex::icase);
    std::smatch match;
    if (!std::regex_match(text, match, pattern)) {
        return std::nullopt;
    }
    ContentRange range;
    if (!parseDecimal(match.str(1), range.first)) {
        return std::nullopt;
    }
    uint64_t total = 0;
    if (match.str(3) != "*" && parseDecimal(match.str(3), total)) {
        range.total = total;
    }
    return range;
}

std::optional<uint64_t> firstContentLength(const http::reply& reply) {
    const auto values = reply.headerValues(names::contentLength);
    uint64_t length = 0;
    if (values.empty() || !parseDecimal(util::trim(values.front()), length)) {
        return std::nullopt;
    }
    return length;
}

} // namespace

http::reply Client::putFile(const std::string& path, const std::string& url, const std::string& contentType,
                            const Progress& progress) {
    Client client;
    client.onProgress = progress;
    client.keepAlive = false;
    client.tries = 1;
    client.request.method = "PUT";
    client.request.setHeader(names::contentLength, std::to_string(util::fileSize(path)));
    if (!contentType.empty()) {
        client.request.setHeader("Content-Type", contentType);
    }
    client.request.url = url;
    FileContentReader reader(path, 0);
    client.bodyReader = [&reader](char* buffer, size_t size) { return static_cast<size_t>(reader.read(buffer, size)); };
    client.beforeTry = [&reader](uint64_t) { reader.rewind(); };
    client.execute();
    return client.response;
}

void Client::downloadToFile(const std::string& path, const std::string& url, const Progress& progress) {
    {
        std::ofstream create(path, std::ios::binary | std::ios::trunc);
        if (!create) {
            throw std::runtime_error("Can't open target file " + path);
        }
    }
    struct FileSink : ContentSink {
        explicit FileSink(const std::string& path) : writer(path, nullptr, 0) {}
        void write(uint64_t offset, const char* data, size_t size) override {
            writer.seek(offset);
            writer.write(data, size);
        }
        void truncate(uint64_t size) override { writer.truncate(size); }
        FileContentWriter writer;
    };
    FileSink sink(path);
    downloadTo(sink, url, progress);
}

void Client::downloadTo(ContentSink& sink, const std::string& url, const Progress& progress,
                        const std::string& watchedAs) {
    uint64_t done = 0;
    std::optional<uint64_t> total;
    int idleRounds = 0;
    for (;;) {
        const uint64_t roundStart = done;
        Client client;
        client.onProgress = progress;
        client.request.method = "GET";
        client.request.url = url;
        client.tries = 10;
        client.watchedAs = watchedAs;

        // What the current attempt asked for and how its reply turned out.
        uint64_t requested = 0;
        bool headSeen = false;
        bool usable = false;
        std::string unusableRange;
        std::string errorBody;
        auto takeHead = [&] {
            headSeen = true;
            const auto& reply = client.response;
            if (reply.status == 206) {
                const auto values = reply.headerValues("Content-Range");
                const auto range = values.empty() ? std::nullopt : parseContentRange(values.front());
                usable = range && range->first == requested;
                if (!usable) {
                    unusableRange = values.empty() ? "none" : values.front();
                    return;
                }
                if (!total) {
                    const auto length = firstContentLength(reply);
                    total = range->total ? range->total : length ? std::optional<uint64_t>(requested + *length) : std::nullopt;
                }
            } else if (reply.status == 200) {
                usable = true;
                // A server that ignores the range sends the whole content: start the file again.
                if (requested > 0) {
                    QS_LOG_TRACE("Download of {} restarts: range request answered in full", forLog(url));
                    sink.truncate(0);
                    done = 0;
                }
                total = firstContentLength(reply);
            }
        };
        client.beforeTry = [&](uint64_t) {
            requested = done;
            headSeen = false;
            usable = false;
            unusableRange.clear();
            errorBody.clear();
            if (done > 0) {
                client.request.setHeader("Range", fmt::format("bytes={}-", done));
            }
        };
        client.responseSink = [&](const char* data, size_t size) -> size_t {
            if (!headSeen) {
                takeHead();
            }
            if (usable) {
                sink.write(done, data, size);
                done += size;
            } else if (errorBody.size() < errorBodyLimit) {
                errorBody.append(data, std::min(size, errorBodyLimit - errorBody.size()));
            }
            return size;
        };

        try {
            client.execute();
        } catch (const boost::exception& error) {
            const bool* disconnected = boost::get_error_info<socket_disconnected_info>(error);
            if (!disconnected || !*disconnected) {
                throw;
            }
            if (done == roundStart && ++idleRounds >= downloadRoundsWithoutProgress) {
                throw std::runtime_error(fmt::format("Download of {} stopped: no data received in {} rounds",
                                                     forLog(url), downloadRoundsWithoutProgress));
            }
            if (done != roundStart) {
                idleRounds = 0;
            }
            continue;
        }

        const auto& reply = client.response;
        if (!headSeen) {
            takeHead();
        }
        if (reply.status == 200 || reply.status == 206) {
            if (!unusableRange.empty()) {
                throw std::runtime_error(fmt::format("Download of {} failed: asked for bytes from {} and got Content-Range {}",
                                                     forLog(url), requested, unusableRange));
            }
            if (!total) {
                throw std::runtime_error("Init download error. Response does not contains Content-Length header.");
            }
            if (done >= *total) {
                return;
            }
            idleRounds = done == roundStart ? idleRounds + 1 : 0;
            if (idleRounds >= downloadRoundsWithoutProgress) {
                throw std::runtime_error(fmt::format("Download of {} stopped: no data received in {} rounds",
                                                     forLog(url), downloadRoundsWithoutProgress));
            }
            continue;
        }
        http::reply failed = reply;
        failed.body = errorBody.empty() ? reply.body : errorBody;
        std::replace(failed.body.begin(), failed.body.end(), '\r', ' ');
        std::replace(failed.body.begin(), failed.body.end(), '\n', ' ');
        throw HttpError(failed, fmt::format("Get file error. HTTP status {}", reply.status));
    }
}

} // namespace qs::http
