#include "tests/support/LoopbackServers.h"

#include "tests/support/TestSupport.h"
#include "utils/Base64.h"

#include <boost/algorithm/string/find.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <list>
#include <mutex>
#include <regex>
#include <stdexcept>
#include <thread>

namespace qs::test {

namespace asio = boost::asio;
using asio::ip::tcp;
namespace fs = boost::filesystem;

namespace {

// Accepts on 127.0.0.1 and runs `serve` per connection on its own thread until destroyed.
class Listener {
public:
    // Serves one accepted connection, on a thread of its own; it gets the listener it came
    // through, so that it never reads the owner's pointer to it.
    using Serve = std::function<void(Listener&, tcp::socket&)>;

    // Port 0 lets the system pick a free port, which is read back before the accept thread starts.
    // The socket is listening by then, so clients can connect as soon as the constructor returns.
    // The io_context is never run: the calls here block, and the sockets just need it to exist.
    explicit Listener(Serve serve) : serve_(std::move(serve)) {
        const tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
        acceptor_.open(endpoint.protocol());
        acceptor_.bind(endpoint);
        acceptor_.listen();
        port = acceptor_.local_endpoint().port();
        thread_ = std::thread([this] {
            for (;;) {
                auto socket = std::make_shared<tcp::socket>(io_);
                boost::system::error_code error;
                acceptor_.accept(*socket, error);
                // Checking stopping_ and storing the socket under one lock leaves no gap for the
                // destructor: either its sweep finds the socket in the list, or this thread sees
                // stopping_ and drops the connection.
                std::lock_guard lock(mutex_);
                if (stopping_) {
                    return;
                }
                if (!error) {
                    sockets_.push_back(socket);
                    threads_.emplace_back([this, socket] { serve_(*this, *socket); });
                }
            }
        });
    }

    ~Listener() {
        {
            // Shutdown wakes threads blocked in accept or read but keeps the descriptors valid,
            // whereas closing them here could let a number be reused while another thread still
            // works with it.
            std::lock_guard lock(mutex_);
            stopping_ = true;
            ::shutdown(acceptor_.native_handle(), SHUT_RDWR);
            for (auto& socket : sockets_) {
                ::shutdown(socket->native_handle(), SHUT_RDWR);
            }
        }
        // The accept thread is joined first, so threads_ can no longer grow while it is walked.
        // The lock must be released by now, because a connection thread may still need it in adopt
        // before it can end.
        thread_.join();
        for (auto& thread : threads_) {
            thread.join();
        }
    }

    // Sockets the connection threads open themselves, shut down with the rest.
    void adopt(const std::shared_ptr<tcp::socket>& socket) {
        std::lock_guard lock(mutex_);
        sockets_.push_back(socket);
        // The destructor's sweep has already passed, so a socket arriving this late is shut down
        // here; otherwise a relay could block on it and the join would wait for that.
        if (stopping_) {
            ::shutdown(socket->native_handle(), SHUT_RDWR);
        }
    }

    asio::io_context& io() { return io_; }

    uint16_t port = 0;

private:
    Serve serve_;
    asio::io_context io_;
    tcp::acceptor acceptor_{io_};
    // Guards stopping_, sockets_ and threads_ while the accept thread and the connection threads
    // run.
    std::mutex mutex_;
    bool stopping_ = false;
    std::list<std::shared_ptr<tcp::socket>> sockets_;
    std::list<std::thread> threads_;
    std::thread thread_;
};

// Returns the head including its blank line, or an empty string on error. read_until may take in
// more than the head; after consume those extra bytes are still in the buffer, and the caller has
// to deal with them.
std::string readHead(tcp::socket& socket, asio::streambuf& buffer, boost::system::error_code& error) {
    const size_t size = asio::read_until(socket, buffer, "\r\n\r\n", error);
    if (error) {
        return {};
    }
    std::string head(asio::buffers_begin(buffer.data()), asio::buffers_begin(buffer.data()) + static_cast<std::ptrdiff_t>(size));
    buffer.consume(size);
    return head;
}

void openssl(const std::string& arguments) {
    int exitCode = 0;
    // Error output is merged into the captured text, so the exception can say why the command
    // failed.
    const std::string output = runCommand("openssl " + arguments + " 2>&1", &exitCode);
    if (exitCode != 0) {
        throw std::runtime_error("openssl " + arguments + " failed: " + output);
    }
}

std::string quoted(const fs::path& path) {
    return "'" + path.string() + "'";
}

// Copies what arrives on `from` to `to` until either side ends, then ends the sending side of
// `to`. `seen`, when set, learns each chunk once it went on.
void relay(tcp::socket& from, tcp::socket& to, const std::function<void(const char*, size_t)>& seen = {}) {
    std::array<char, 65536> data;
    boost::system::error_code error;
    for (;;) {
        const size_t n = from.read_some(asio::buffer(data), error);
        if (error) {
            break;
        }
        // asio::write returns after all n bytes are written or on an error, so a chunk reported to
        // `seen` went out whole.
        asio::write(to, asio::buffer(data.data(), n), error);
        if (error) {
            break;
        }
        if (seen) {
            seen(data.data(), n);
        }
    }
    // Ending just the sending side passes the end of the stream on while the opposite direction
    // can still deliver, for example a reply to a client that has finished sending. An error here
    // is ignored, as the connection may already be gone.
    to.shutdown(tcp::socket::shutdown_send, error);
}

} // namespace

TestPki makeTestPki(const fs::path& folder) {
    // -nodes leaves the keys unencrypted, so that they load without a passphrase.
    const std::string newKey = "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
    auto makeCa = [&](const std::string& name) {
        openssl(fmt::format("req -x509 {} -keyout {} -out {} -days 2 -subj /CN={}", newKey, quoted(folder / (name + ".key")),
                            quoted(folder / (name + ".pem")), name));
    };
    auto makeCert = [&](const std::string& name, const std::string& ca, const std::string& altName) {
        const fs::path extensions = folder / (name + ".ext");
        // The alternative name goes through an extension file because it is given to the signing
        // step, not to the request.
        writeFile(extensions, "subjectAltName=" + altName + "\n");
        openssl(fmt::format("req {} -keyout {} -out {} -subj /CN={}", newKey, quoted(folder / (name + ".key")),
                            quoted(folder / (name + ".csr")), name));
        openssl(fmt::format("x509 -req -in {} -CA {} -CAkey {} -CAcreateserial -out {} -days 2 -extfile {}",
                            quoted(folder / (name + ".csr")), quoted(folder / (ca + ".pem")), quoted(folder / (ca + ".key")),
                            quoted(folder / (name + ".pem")), quoted(extensions)));
    };
    // Both authorities must exist before makeCert signs with their files. The second one's
    // certificate is not part of the result, so a client that trusts caFile has no path to the
    // stranger certificate.
    makeCa("testca");
    makeCa("strangerca");
    makeCert("good", "testca", "IP:127.0.0.1");
    makeCert("otherhost", "testca", "DNS:elsewhere.example");
    makeCert("stranger", "strangerca", "IP:127.0.0.1");
    TestPki pki;
    pki.caFile = folder / "testca.pem";
    pki.goodCert = folder / "good.pem";
    pki.goodKey = folder / "good.key";
    pki.otherHostCert = folder / "otherhost.pem";
    pki.otherHostKey = folder / "otherhost.key";
    pki.strangerCert = folder / "stranger.pem";
    pki.strangerKey = folder / "stranger.key";
    return pki;
}

// The context and the reply are set before the listener exists and are then just read, so they
// need no lock; the mutex guards the two recorded lists.
struct TlsTestServer::State {
    asio::ssl::context context{asio::ssl::context::tls_server};
    std::string reply;
    mutable std::mutex mutex;
    std::vector<std::string> requests;
    std::vector<std::string> serverNames;
    std::unique_ptr<Listener> listener;

    void serve(Listener&, tcp::socket& socket) {
        asio::ssl::stream<tcp::socket&> stream(socket, context);
        boost::system::error_code error;
        stream.handshake(asio::ssl::stream_base::server, error);
        // A failed handshake, such as one the client breaks off over the certificate, leaves no
        // entry in either list.
        if (error) {
            return;
        }
        // The result is null when the client sent no name, and that is recorded as an empty string
        // to keep one entry per handshake.
        const char* name = SSL_get_servername(stream.native_handle(), TLSEXT_NAMETYPE_host_name);
        {
            std::lock_guard lock(mutex);
            serverNames.emplace_back(name ? name : "");
        }
        asio::streambuf buffer;
        const size_t headSize = asio::read_until(stream, buffer, "\r\n\r\n", error);
        if (error) {
            return;
        }
        // Takes everything buffered, since part of the body may have arrived with the head;
        // headSize marks where the head ends.
        std::string request(asio::buffers_begin(buffer.data()), asio::buffers_end(buffer.data()));
        static const std::regex lengthField(R"(\r\ncontent-length:[ \t]*(\d+))", std::regex::icase);
        std::smatch match;
        const std::string head = request.substr(0, headSize);
        if (std::regex_search(head, match, lengthField)) {
            // With a head of 120 bytes, a Content-Length of 300 and 350 bytes read so far, whole
            // is 420 and the remaining 70 are read below.
            const size_t whole = headSize + std::stoull(match.str(1));
            if (request.size() < whole) {
                std::string rest(whole - request.size(), '\0');
                asio::read(stream, asio::buffer(rest), error);
                if (error) {
                    return;
                }
                request += rest;
            }
        }
        {
            // Recorded before the reply is written, so a client that has its answer can rely on
            // the request being listed.
            std::lock_guard lock(mutex);
            requests.push_back(std::move(request));
        }
        asio::write(stream, asio::buffer(reply), error);
        stream.shutdown(error);
    }
};

TlsTestServer::TlsTestServer(const fs::path& cert, const fs::path& key, std::string reply) : state_(std::make_shared<State>()) {
    state_->context.use_certificate_chain_file(cert.string());
    state_->context.use_private_key_file(key.string(), asio::ssl::context::pem);
    state_->reply = std::move(reply);
    // The listener comes last because connections may be served as soon as it exists. The lambda
    // holds a plain pointer: a shared one would form a cycle from State through Listener back to
    // State, and neither would be freed.
    state_->listener = std::make_unique<Listener>([state = state_.get()](Listener& listener, tcp::socket& socket) { state->serve(listener, socket); });
}

TlsTestServer::~TlsTestServer() {
    state_->listener.reset();
}

uint16_t TlsTestServer::port() const {
    return state_->listener->port;
}

std::string TlsTestServer::url(const std::string& path) const {
    return fmt::format("https://127.0.0.1:{}{}", port(), path);
}

std::vector<std::string> TlsTestServer::requests() const {
    std::lock_guard lock(state_->mutex);
    return state_->requests;
}

std::vector<std::string> TlsTestServer::serverNames() const {
    std::lock_guard lock(state_->mutex);
    return state_->serverNames;
}

struct ConnectProxy::State {
    std::string expectedAuthorization;
    mutable std::mutex mutex;
    std::vector<std::string> requests;
    std::unique_ptr<Listener> listener;

    void serve(Listener& through, tcp::socket& client) {
        asio::streambuf buffer;
        boost::system::error_code error;
        const std::string head = readHead(client, buffer, error);
        if (error) {
            return;
        }
        {
            // Recorded ahead of the checks, so refused requests are listed too.
            std::lock_guard lock(mutex);
            requests.push_back(head);
        }
        // The expected text has a line break at both ends, so it matches a whole header line and
        // not the beginning of a longer value.
        if (!expectedAuthorization.empty() && boost::algorithm::ifind_first(head, expectedAuthorization).empty()) {
            const std::string refusal =
                "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic realm=\"test\"\r\n"
                "Content-Length: 0\r\n\r\n";
            asio::write(client, asio::buffer(refusal), error);
            return;
        }
        // Tunnels lead to this machine's loopback address only.
        static const std::regex connectLine(R"(^CONNECT 127\.0\.0\.1:(\d+) HTTP/1\.\d\r\n)");
        std::smatch match;
        if (!std::regex_search(head, match, connectLine)) {
            asio::write(client, asio::buffer(std::string("HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n")), error);
            return;
        }
        auto target = std::make_shared<tcp::socket>(through.io());
        target->connect({asio::ip::make_address("127.0.0.1"), static_cast<uint16_t>(std::stoi(match.str(1)))}, error);
        if (error) {
            asio::write(client, asio::buffer(std::string("HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n")), error);
            return;
        }
        // Adopted before any relaying, so that the listener's destructor can wake both directions.
        through.adopt(target);
        asio::write(client, asio::buffer(std::string("HTTP/1.1 200 Connection established\r\n\r\n")), error);
        // Bytes the client sent right behind its head are already in the buffer, where relay,
        // which reads from the socket, would not see them.
        if (buffer.size() > 0) {
            asio::write(*target, buffer.data(), error);
        }
        // This thread carries client to target while the second carries the answers. The join is
        // needed before returning, because the second thread uses `target` and `client` by
        // reference.
        std::thread back([&] { relay(*target, client); });
        relay(client, *target);
        back.join();
    }
};

ConnectProxy::ConnectProxy(std::string credentials) : state_(std::make_shared<State>()) {
    // Without credentials the expected text stays empty, which turns the check in serve off.
    if (!credentials.empty()) {
        state_->expectedAuthorization = "\r\nProxy-Authorization: Basic " + util::base64Encode(credentials) + "\r\n";
    }
    state_->listener = std::make_unique<Listener>([state = state_.get()](Listener& listener, tcp::socket& socket) { state->serve(listener, socket); });
}

ConnectProxy::~ConnectProxy() {
    state_->listener.reset();
}

uint16_t ConnectProxy::port() const {
    return state_->listener->port;
}

std::vector<std::string> ConnectProxy::requests() const {
    std::lock_guard lock(state_->mutex);
    return state_->requests;
}

struct CountingRelay::State {
    using Clock = std::chrono::steady_clock;
    uint16_t targetPort = 0;
    std::chrono::milliseconds idleClose{0};
    // Guards requests and idleCloses, which all connections share; the mutex in Link covers just
    // that connection's done flag.
    mutable std::mutex mutex;
    std::vector<Request> requests;
    size_t idleCloses = 0;
    std::unique_ptr<Listener> listener;

    // One relayed connection: when a byte last passed, whether the last bytes were the client's
    // (a request waits for its answer: a server thinking is not idle), and whether both ways
    // have ended.
    struct Link {
        std::atomic<Clock::rep> lastMove{Clock::now().time_since_epoch().count()};
        std::atomic<bool> clientSpokeLast{false};
        std::mutex mutex;
        std::condition_variable ended;
        bool done = false;
        void moved(bool byClient) {
            clientSpokeLast = byClient;
            lastMove = Clock::now().time_since_epoch().count();
        }
    };

    void serve(Listener& through, tcp::socket& client) {
        auto target = std::make_shared<tcp::socket>(through.io());
        boost::system::error_code error;
        target->connect({asio::ip::make_address("127.0.0.1"), targetPort}, error);
        if (error) {
            return;
        }
        through.adopt(target);
        // A new link counts as moved now, with the client not having spoken, so a connection on
        // which nothing is ever sent also becomes idle.
        Link link;
        std::thread watch;
        if (idleClose.count() > 0) {
            watch = std::thread([&] { closeWhenIdle(link, client, *target); });
        }
        std::thread back([&] { relay(*target, client, [&](const char*, size_t) { link.moved(false); }); });
        forwardRequests(client, *target, link);
        back.join();
        {
            // Setting done under the link's mutex keeps the watcher from missing the notification
            // between testing the flag and going to sleep. It is joined below because it refers to
            // link and the sockets.
            std::lock_guard lock(link.mutex);
            link.done = true;
        }
        link.ended.notify_all();
        if (watch.joinable()) {
            watch.join();
        }
    }

    void closeWhenIdle(Link& link, tcp::socket& client, tcp::socket& target) {
        std::unique_lock lock(link.mutex);
        for (;;) {
            const auto idleSince = Clock::time_point(Clock::duration(link.lastMove.load()));
            const auto closeAt = idleSince + idleClose;
            if (Clock::now() >= closeAt && !link.clientSpokeLast) {
                break;
            }
            // With an idle time of 400 ms and the last byte at 1000, the first wait ends at 1400.
            // If the client still awaits its answer at 1500, closeAt has passed, so the next check
            // comes at 1600 instead of the loop spinning.
            if (link.ended.wait_until(lock, std::max(closeAt, Clock::now() + idleClose / 4), [&] { return link.done; })) {
                return;
            }
        }
        ::shutdown(client.native_handle(), SHUT_RDWR);
        ::shutdown(target.native_handle(), SHUT_RDWR);
        // Taken while link.mutex is still held. No other place holds both, so new code that needs
        // the two must lock them in this order.
        std::lock_guard count(mutex);
        ++idleCloses;
    }

    // Relays the client's bytes, reading them as a series of requests: a head, then as many
    // body bytes as its Content-Length announces.
    void forwardRequests(tcp::socket& from, tcp::socket& to, Link& link) {
        // These live across chunks, because a head or a body may be split over several reads.
        std::string head;
        uint64_t bodyLeft = 0;
        size_t current = 0;
        relay(from, to, [&](const char* data, size_t n) {
            link.moved(true);
            static const std::regex lengthField(R"(\r\ncontent-length:[ \t]*(\d+))", std::regex::icase);
            std::lock_guard lock(mutex);
            for (size_t at = 0; at < n;) {
                if (bodyLeft > 0) {
                    // Say a head of 100 bytes announces 1000 and the first chunk has 600: 500
                    // count as body and 500 remain. If the next chunk has 700, 500 complete the
                    // body and the other 200 begin the next head.
                    const size_t take = static_cast<size_t>(std::min<uint64_t>(bodyLeft, n - at));
                    requests[current].relayed += take;
                    bodyLeft -= take;
                    at += take;
                    continue;
                }
                head.push_back(data[at++]);
                if (head.size() >= 4 && head.compare(head.size() - 4, 4, "\r\n\r\n") == 0) {
                    Request request;
                    request.line = head.substr(0, head.find("\r\n"));
                    std::smatch match;
                    if (std::regex_search(head, match, lengthField)) {
                        // Without a Content-Length announced stays 0, and the bytes that follow
                        // are read as the next head.
                        request.announced = std::stoull(match.str(1));
                    }
                    bodyLeft = request.announced;
                    // An index rather than a reference, since other connections append to the same
                    // vector and may make it reallocate; entries are never removed, so the index
                    // stays right.
                    current = requests.size();
                    requests.push_back(std::move(request));
                    head.clear();
                }
            }
        });
    }
};

CountingRelay::CountingRelay(uint16_t targetPort, std::chrono::milliseconds idleClose) : state_(std::make_shared<State>()) {
    // Both values are set before the listener starts, as connection threads read them without a
    // lock.
    state_->targetPort = targetPort;
    state_->idleClose = idleClose;
    state_->listener = std::make_unique<Listener>([state = state_.get()](Listener& listener, tcp::socket& socket) { state->serve(listener, socket); });
}

CountingRelay::~CountingRelay() {
    state_->listener.reset();
}

uint16_t CountingRelay::port() const {
    return state_->listener->port;
}

std::string CountingRelay::url() const {
    return fmt::format("http://127.0.0.1:{}", port());
}

std::vector<CountingRelay::Request> CountingRelay::requests() const {
    std::lock_guard lock(state_->mutex);
    return state_->requests;
}

size_t CountingRelay::idleCloses() const {
    std::lock_guard lock(state_->mutex);
    return state_->idleCloses;
}

uint64_t CountingRelay::bodyBytes() const {
    // One lock over the whole sum gives a total that matches a single moment, even while relays
    // are still counting.
    std::lock_guard lock(state_->mutex);
    uint64_t total = 0;
    for (const auto& request : state_->requests) {
        total += request.relayed;
    }
    return total;
}

} // namespace qs::test
