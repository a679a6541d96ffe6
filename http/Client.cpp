#include "http/Client.h"

#include "core/Log.h"
#include "core/Platform.h"
#include "core/SecretMask.h"
#include "core/Setting.h"
#include "core/SettingsManager.h"
#include "http/BlockingTcpClient.h"
#include "http/DetachedProcess.h"
#include "http/HttpError.h"
#include "http/HttpSettings.h"
#include "http/RetryPause.h"
#include "http/TcpClientEntry.h"
#include "utils/ErrorInfo.h"
#include "utils/LogEntry.h"
#include "utils/PlatformUtil.h"
#include "utils/StringUtil.h"
#include "utils/TimeUtil.h"

#include <boost/algorithm/string/predicate.hpp>
#include <boost/asio/buffers_iterator.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/exception/exception.hpp>
#include <boost/exception/info.hpp>

#include <algorithm>
#include <charconv>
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

#define QS_NETLOG(level, text) QS_LOG((level), "{}", forLog(text))

bool parseDecimal(std::string_view text, uint64_t& value) {
    const auto* end = text.data() + text.size();
    const auto result = std::from_chars(text.data(), end, value);
    return result.ec == std::errc() && result.ptr != text.data();
}

std::string_view bufferText(const boost::asio::streambuf& buffer) {
    const auto data = buffer.data();
    return {static_cast<const char*>(data.data()), data.size()};
}

} // namespace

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

private:
    void prepareHeaders(http::request& r);
    std::string userAgent() const;
    void logTryError(const std::string& error) const;
    void exchange();
    void connectSocket();
    void setUpTls();
    void send(const http::request& r, SendStage stage);
    void sendFull(const http::request& r);
    void writeBody(const http::request& r);
    void openSendTrace(const http::request& r);
    void writeSendTrace();
    void receive(const http::request& r, http::reply& rep);
    template <typename Call>
    void check_conn(const std::string& step, Call&& call);
    void callNetworkTest(const std::string& operation);
    static void recvLogDeleter(std::stringstream* log);

    BlockingTcpClient& connection() const { return *entry->client; }
    std::string connectionText() const { return entry && entry->client ? entry->client->endpointsText() : " -> "; }
    void write(const char* data, size_t size) {
        check_conn("write", [&] { connection().write(data, size); });
    }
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
        try {
            if (owner.beforeTry) {
                owner.beforeTry(attempt);
            }
            exchange();
            return;
        } catch (const BreakExecution&) {
            throw;
        } catch (...) {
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
        pause::sleep(pauseBetweenTries);
    }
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
    std::string text = fmt::format("{}/{}", QS_PRODUCT_NAME, QS_VERSION);
    if (const auto system = platform::getSystemInfo()) {
        text = fmt::format("{} ({}; {}; {})", text, system->name, system->vendorVersion, system->arch);
    }
    // The environment tag belongs to the auto-upgrader; an engine built without it sends none.
    const Setting* envTag = findSettingExact("EnvTag");
    return text + " " + (envTag ? envTag->value() : std::string());
}

void Client::Impl::prepareHeaders(http::request& r) {
    // Plain-HTTP requests through a proxy carry an absolute target; the proxy set-up decides.
    proxyPlain = false;
    if (r.versionMinor > 0 || r.versionMajor >= 2) {
        r.setHeader(names::connection, owner.keepAlive ? "Keep-Alive" : "close");
    }
    r.setHeader("User-Agent", userAgent());

    bool hasHost = false;
    std::optional<std::string> givenLength;
    for (auto& [name, value] : r.headers) {
        if (boost::iequals(name, "Host")) {
            hasHost = true;
            if (proxyPlain) {
                if (value.find(':') == std::string::npos) {
                    value += ":" + r.port;
                }
                targetPrefix = value;
            }
        } else if (boost::iequals(name, names::contentLength)) {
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
    try {
        connectSocket();
        owner.response = http::reply{};
        send(owner.request, SendStage::full);
    } catch (http::reply& early) {
        owner.response = std::move(early);
        return;
    }
    receive(owner.request, owner.response);
}

void Client::Impl::connectSocket() {
    const auto& r = owner.request;
    entry = acquireTcpClientEntry(r.host, r.port);

    const int64_t now = currentTime();
    if (entry->client && now - entry->lastUsed <= connectionReuseSeconds && owner.keepAlive && !entry->broken) {
        return;
    }
    if (entry->client && trace) {
        QS_NETLOG(logs::NETLOG_CLIENT, fmt::format("---------- [Close TCP/IP: {}] ----------\r\n", connectionText()));
    }
    entry->client = std::make_shared<BlockingTcpClient>(std::chrono::seconds(settings::socketTimeout()));
    entry->createdAt = now;
    entry->useCount = 0;
    entry->broken = false;

    if (r.tls == 1) {
        setUpTls();
    }

    std::vector<boost::asio::ip::tcp::endpoint> endpoints;
    try {
        endpoints = connection().resolve(r.host, r.port, settings::internalDns());
    } catch (const std::exception& error) {
        if (trace) {
            QS_NETLOG(logs::NETLOG_CLIENT, fmt::format("---------- [Unable resolve TCP/IP: {}:{}] ----------\r\nerror: {}\r\n",
                                                       r.host, r.port, error.what()));
        }
        throw;
    }
    check_conn("connect", [&] { connection().connect(endpoints); });

    if (owner.keepAlive) {
        connection().setKeepAlive(true);
    }
    entry->touch(currentTime());

    if (r.tls == 1) {
        connection().tlsStream()->set_verify_callback(boost::asio::ssl::host_name_verification(r.host));
        check_conn("handshake", [&] { connection().handshake(); });
    }
}

void Client::Impl::setUpTls() {
    // The system's trusted roots and host-name verification: the least a TLS request needs.
    static boost::asio::ssl::context context = [] {
        boost::asio::ssl::context created(boost::asio::ssl::context::tls_client);
        created.set_default_verify_paths();
        created.set_verify_mode(boost::asio::ssl::verify_peer);
        return created;
    }();
    connection().createTlsStream(context, owner.request.host);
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
        if (const auto hook = platform::findHook(*svc<SettingsManager>().operator->(), "nettest")) {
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
    std::string head = fmt::format("{} {} HTTP/{}.{}\r\n", r.method,
                                   proxyPlain ? "http://" + targetPrefix + (r.path.empty() ? "/" : r.path)
                                              : (r.path.empty() ? "/" : r.path),
                                   r.versionMajor, r.versionMinor);
    for (const auto& [name, value] : r.headers) {
        head += name + ": " + value + "\r\n";
    }
    head += "\r\n";
    if (trace) {
        openSendTrace(r);
        *sendLog << head;
    }
    write(head.data(), head.size());
    bytesSent = 0;
    if (contentLength > 0) {
        writeBody(r);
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
    std::unique_ptr<std::stringstream, void (*)(std::stringstream*)> recvLog(nullptr, &recvLogDeleter);
    if (trace) {
        recvLog.reset(new std::stringstream);
        *recvLog << "---------- [From: " << r.method << " " << r.url << "] ----------\r\n"
                 << "---------- [TCP/IP: " << connectionText() << "] ----------\r\n";
    }

    boost::asio::streambuf buffer;
    size_t headSize = 0;
    check_conn("read_until", [&] { headSize = connection().readUntil(buffer, "\r\n\r\n"); });
    const std::string head(bufferText(buffer).substr(0, headSize));
    buffer.consume(headSize);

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

    bool hasLength = false;
    uint64_t length = 0;
    bool chunked = false;
    size_t pos = lineEnd == std::string::npos ? head.size() : lineEnd + 1;
    while (pos < head.size()) {
        auto end = head.find('\n', pos);
        if (end == std::string::npos) {
            end = head.size();
        }
        const std::string line = head.substr(pos, end - pos);
        pos = end + 1;
        if (line == "\r") {
            break;
        }
        // A line without ": " names no header; it is skipped rather than guessed at.
        const auto separator = line.find(": ");
        if (separator == std::string::npos) {
            continue;
        }
        const std::string name = line.substr(0, separator);
        const auto valueEnd = line.find('\r', separator + 2);
        const std::string value = line.substr(separator + 2, valueEnd == std::string::npos ? std::string::npos : valueEnd - separator - 2);
        rep.headers.emplace_back(name, value);
        if (recvLog) {
            *recvLog << name << ": " << value << "\r\n";
        }
        if (boost::iequals(name, names::contentLength)) {
            if (!parseDecimal(value, length)) {
                throw std::runtime_error("Invalid response");
            }
            hasLength = true;
        } else if (boost::iequals(name, "Transfer-Encoding")) {
            chunked = boost::iequals(value, "chunked");
        } else if (boost::iequals(name, names::connection) && boost::iequals(value, "close") && r.method != names::CONNECT) {
            entry->touch(0);
        }
    }
    if (recvLog) {
        *recvLog << "\r\n";
    }

    const bool noBody = rep.status == 100 || (rep.status == 200 && r.method == names::CONNECT);
    if (!noBody) {
        if (owner.onProgress) {
            owner.onProgress(hasLength ? length : 0, 0, false);
        }
        if (r.method != names::HEAD && rep.status != 204) {
            const bool toSink = owner.responseSink && rep.status >= 200 && rep.status <= 299;
            std::string collected;
            if (chunked) {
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
                    if (toSink) {
                        owner.responseSink(data, size);
                    } else {
                        collected.append(data, size);
                        if (recvLog) {
                            recvLog->write(data, static_cast<std::streamsize>(size));
                        }
                    }
                    buffer.consume(size + 2);
                    total += size;
                    if (owner.onProgress) {
                        owner.onProgress(length, total, false);
                    }
                }
                if (recvLog && toSink && total != 0) {
                    *recvLog << "[Binary data " << total << "B]";
                }
            } else if (hasLength) {
                uint64_t delivered = 0;
                // Bytes beyond the announced length belong to nobody: they are dropped.
                auto deliverBuffered = [&] {
                    const size_t take = std::min<uint64_t>(buffer.size(), length - delivered);
                    const char* data = bufferText(buffer).data();
                    if (owner.responseSink) {
                        owner.responseSink(data, take);
                    } else {
                        collected.append(data, take);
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
                    if (owner.onProgress) {
                        owner.onProgress(length, delivered, false);
                    }
                }
                if (recvLog) {
                    if (toSink) {
                        if (delivered != 0) {
                            *recvLog << "[Binary data " << delivered << "B]";
                        }
                    } else if (!owner.responseSink) {
                        *recvLog << collected;
                    }
                }
            }
            if (owner.onProgress) {
                owner.onProgress(length, length, false);
            }
            // An error body that was not given to the sink is kept: callers put it into their errors.
            if (!owner.responseSink || (!toSink && chunked)) {
                rep.body = std::move(collected);
            }
        }
    }

    if (entry->lastUsed > 0) {
        entry->touch(currentTime());
    }
}

} // namespace qs::http
