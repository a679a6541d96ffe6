#include "localrest/Server.h"

#include "localrest/ListenerThread.h"
#include "localrest/ReplyWire.h"
#include "localrest/RequestParser.h"
#include "utils/LogEntry.h"

#include <boost/algorithm/string/predicate.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include <array>
#include <list>
#include <mutex>
#include <atomic>
#include <optional>
#include <thread>
#include <vector>

namespace qs::http::server3 {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

struct ConnectionLimits {
    std::chrono::milliseconds keepAliveIdle;
    std::chrono::milliseconds requestTimeLimit;
    std::chrono::milliseconds headTimeLimit;
};

constexpr std::string_view kKeepAliveWord = "Keep-Alive";

// Whether the client wants the connection kept after this request.
bool clientWantsKeepAlive(const request& req) {
    bool keepAlive = req.versionMajor == 1 && req.versionMinor == 1;
    const auto values = req.headerValues(names::connection);
    if (!values.empty()) {
        if (boost::iequals(values.front(), kKeepAliveWord)) {
            keepAlive = true;
        } else if (boost::iequals(values.front(), "close")) {
            keepAlive = false;
        }
    }
    return keepAlive;
}

// One accepted socket. Every completion holds a shared reference and runs through the strand, so
// the request, parser, reply and timer need no lock; the connection goes when the last completion
// ends without starting another.
class HttpConnection : public std::enable_shared_from_this<HttpConnection> {
public:
    HttpConnection(asio::io_context& context, const std::shared_ptr<asio::ssl::context>& tls, const Handler& handler,
                   const Handler& screen, ConnectionLimits limits, std::atomic<size_t>& openCount)
        : strand_(asio::make_strand(context)), phaseLimit_(strand_), headLimit_(strand_), handler_(handler), screen_(screen),
          limits_(limits), openCount_(openCount) {
        if (tls) {
            tlsStream_.emplace(strand_, *tls);
            SSL_set_min_proto_version(tlsStream_->native_handle(), TLS1_2_VERSION);
            SSL_set_cipher_list(tlsStream_->native_handle(), kForwardSecretCiphers);
        } else {
            plainSocket_.emplace(strand_);
        }
    }

    ~HttpConnection() {
        if (counted_) {
            --openCount_;
        }
    }

    tcp::socket& socket() { return tlsStream_ ? tlsStream_->next_layer() : *plainSocket_; }

    // Counted from here: a connection waiting in the pending accept is no open connection.
    void start() {
        counted_ = true;
        ++openCount_;
        asio::dispatch(strand_, [self = shared_from_this()]() { self->begin(); });
    }

    // Whether the connection is still waiting for (the rest of) a request: what a slow or idle
    // client holds, and what may be given up to make room for another client.
    bool awaitingRequest() const { return awaitingRequest_.load() && !evicted_.load(); }

    // Closes the connection to make room; from any thread, at most once.
    void evict() {
        if (!evicted_.exchange(true)) {
            asio::post(strand_, [self = shared_from_this()]() { self->closeNow(); });
        }
    }

private:
    void begin() {
        armHeadLimit();
        arm(limits_.requestTimeLimit);
        if (!tlsStream_) {
            read();
            return;
        }
        tlsStream_->async_handshake(asio::ssl::stream_base::server,
                                    asio::bind_executor(strand_, [self = shared_from_this()](const boost::system::error_code& error) {
                                        if (error) {
                                            self->release();
                                            return;
                                        }
                                        self->read();
                                    }));
    }

    // A time limit that closes the connection when it passes; arming again or disarming makes an
    // earlier one harmless. Each limit has its own timer and generation.
    struct Limit {
        explicit Limit(const asio::strand<asio::io_context::executor_type>& strand) : timer(strand) {}
        asio::steady_timer timer;
        uint64_t generation = 0;
    };

    void arm(Limit& limit, std::chrono::milliseconds duration) {
        const uint64_t generation = ++limit.generation;
        limit.timer.expires_after(duration);
        limit.timer.async_wait(asio::bind_executor(
            strand_, [self = shared_from_this(), &limit, generation](const boost::system::error_code& error) {
                if (!error && generation == limit.generation) {
                    self->closeNow();
                }
            }));
    }

    static void disarm(Limit& limit) {
        ++limit.generation;
        limit.timer.cancel();
    }

    // The limit of the current phase: the whole request, the reply's write, the keep-alive idle.
    void arm(std::chrono::milliseconds duration) { arm(phaseLimit_, duration); }
    void disarm() { disarm(phaseLimit_); }

    // The head of a request (request line and headers) has a shorter limit of its own than the
    // whole request: a client that trickles its head holds a connection for seconds, not minutes.
    void armHeadLimit() { arm(headLimit_, limits_.headTimeLimit); }
    void disarmHeadLimit() { disarm(headLimit_); }

    // Over its time limit: no reply, no TLS goodbye (the peer may not be reading); pending
    // operations fail and release the connection.
    void closeNow() {
        boost::system::error_code ignored;
        socket().shutdown(tcp::socket::shutdown_both, ignored);
        socket().close(ignored);
    }

    // A failed handshake, read or write ends the connection at once: the pending timer must not
    // keep the socket open until its limit.
    void release() {
        disarm();
        disarmHeadLimit();
        closeNow();
    }

    template <typename Buffers, typename Completion>
    void asyncWrite(const Buffers& buffers, Completion&& completion) {
        if (tlsStream_) {
            asio::async_write(*tlsStream_, buffers, asio::bind_executor(strand_, std::forward<Completion>(completion)));
        } else {
            asio::async_write(*plainSocket_, buffers, asio::bind_executor(strand_, std::forward<Completion>(completion)));
        }
    }

    void read() {
        auto completion = [self = shared_from_this()](const boost::system::error_code& error, size_t bytes) {
            self->handleRead(error, bytes);
        };
        if (tlsStream_) {
            tlsStream_->async_read_some(asio::buffer(buffer_), asio::bind_executor(strand_, completion));
        } else {
            plainSocket_->async_read_some(asio::buffer(buffer_), asio::bind_executor(strand_, completion));
        }
    }

    void noteEndpoints() {
        if (!request_.remoteAddress.empty()) {
            return;
        }
        boost::system::error_code error;
        const auto remote = socket().remote_endpoint(error);
        if (!error) {
            request_.remoteAddress = remote.address().to_string();
            request_.remotePort = remote.port();
        }
        const auto local = socket().local_endpoint(error);
        if (!error) {
            request_.localAddress = local.address().to_string();
            request_.localPort = local.port();
        }
    }

    void handleRead(const boost::system::error_code& error, size_t bytes) {
        if (error) {
            release();
            return;
        }
        if (waitingForNextRequest_) {
            // The next request has begun: from now on the head and whole-request limits apply.
            waitingForNextRequest_ = false;
            armHeadLimit();
            arm(limits_.requestTimeLimit);
        }
        noteEndpoints();
        const auto outcome = parser_.parse(request_, buffer_.data(), buffer_.data() + bytes);
        if (parser_.headComplete()) {
            disarmHeadLimit();
            if (!headScreened_ && outcome.result != RequestParser::Result::bad && screen_) {
                headScreened_ = true;
                screen_(request_, reply_);
                if (reply_.status != 0) {
                    // Refused before its body: what arrived of it goes with the connection.
                    awaitingRequest_ = false;
                    disarm();
                    request_ = request();
                    keepAlive_ = false;
                    reply_.headers.emplace_back(names::connection, "close");
                    arm(limits_.requestTimeLimit);
                    write();
                    return;
                }
            }
        }
        switch (outcome.result) {
        case RequestParser::Result::needMore:
            read();
            return;
        case RequestParser::Result::bad:
            awaitingRequest_ = false;
            disarmHeadLimit();
            reply_ = stockReply(400);
            keepAlive_ = false;
            write();
            return;
        case RequestParser::Result::complete:
            break;
        }
        // Bytes after a complete request in the same read are dropped: a client that pipelines
        // gets one answer and sends again.
        awaitingRequest_ = false;
        disarm();
        std::optional<std::string> failure;
        try {
            handler_(request_, reply_);
            decideKeepAlive();
        } catch (const std::exception& e) {
            failure = e.what();
            reply_ = stockReply(500);
            keepAlive_ = false;
        }
        arm(limits_.requestTimeLimit);
        write();
        if (failure) {
            QS_LOG_ERROR("HTTP server error: {}", *failure);
        }
    }

    void decideKeepAlive() {
        keepAlive_ = clientWantsKeepAlive(request_);
        const auto replyConnection = reply_.headerValues(names::connection);
        if (!replyConnection.empty() && boost::iequals(replyConnection.front(), "close")) {
            keepAlive_ = false;
            return;
        }
        if (keepAlive_) {
            reply_.headers.emplace_back(names::connection, std::string(kKeepAliveWord));
            reply_.headers.emplace_back(std::string(kKeepAliveWord),
                                        fmt::format("timeout={}", limits_.keepAliveIdle.count() / 1000));
        } else if (replyConnection.empty()) {
            reply_.headers.emplace_back(names::connection, "close");
        }
    }

    void write() {
        wireBuffers_.clear();
        for (const auto piece : toBuffers(reply_)) {
            wireBuffers_.emplace_back(piece.data(), piece.size());
        }
        asyncWrite(wireBuffers_, [self = shared_from_this()](const boost::system::error_code& error, size_t) {
            self->handleWrite(error);
        });
    }

    void handleWrite(const boost::system::error_code& error) {
        if (error) {
            release();
            return;
        }
        disarm();
        if (!keepAlive_) {
            shutdown();
            return;
        }
        parser_.reset();
        request_ = request();
        reply_ = reply();
        headScreened_ = false;
        waitingForNextRequest_ = true;
        awaitingRequest_ = true;
        arm(limits_.keepAliveIdle);
        read();
    }

    void shutdown() {
        if (!tlsStream_) {
            closeNow();
            return;
        }
        // The TLS goodbye may wait for the peer; the time limit closes the socket if it never comes.
        arm(limits_.keepAliveIdle);
        tlsStream_->async_shutdown(asio::bind_executor(strand_, [self = shared_from_this()](const boost::system::error_code&) {
            self->disarm();
            self->closeNow();
        }));
    }

    asio::strand<asio::io_context::executor_type> strand_;
    std::optional<tcp::socket> plainSocket_;
    std::optional<asio::ssl::stream<tcp::socket>> tlsStream_;
    Limit phaseLimit_;
    Limit headLimit_;
    std::atomic<bool> awaitingRequest_{true};
    std::atomic<bool> evicted_{false};
    const Handler& handler_;
    const Handler& screen_;
    bool headScreened_ = false;
    const ConnectionLimits limits_;
    std::atomic<size_t>& openCount_;
    std::array<char, 8192> buffer_{};
    request request_;
    RequestParser parser_;
    reply reply_;
    std::vector<asio::const_buffer> wireBuffers_;
    bool keepAlive_ = false;
    bool waitingForNextRequest_ = false;
    bool counted_ = false;
};

[[noreturn]] void throwStepFailure(const boost::system::error_code& error, const char* step) {
    throw boost::system::system_error(error, step);
}

} // namespace

class server::Impl {
public:
    Impl(const std::string& address, const std::string& port, size_t threads, Options options)
        : options_(std::move(options)), acceptor_(context_), acceptRetry_(context_) {
        if (!options_.handler) {
            options_.handler = [](const request&, reply& rep) { rep = stockReply(400); };
        }
        const tcp::endpoint endpoint = resolve(address, port);
        listen(endpoint);
        accept();
        threads = std::max<size_t>(threads, 1);
        for (size_t i = 0; i < threads; ++i) {
            threads_.emplace_back([this]() { runListener(); });
        }
    }

    ~Impl() { stop(); }

    uint16_t port() const {
        boost::system::error_code error;
        const auto endpoint = acceptor_.local_endpoint(error);
        if (error) {
            throwStepFailure(error, "local_endpoint");
        }
        return endpoint.port();
    }

    void stop() {
        context_.stop();
        for (auto& thread : threads_) {
            if (thread.joinable()) {
                thread.join();
            }
        }
        threads_.clear();
    }

    size_t openConnections() const { return openCount_.load(); }

private:
    tcp::endpoint resolve(const std::string& address, const std::string& port) {
        tcp::resolver resolver(context_);
        boost::system::error_code error;
        const auto results = resolver.resolve(address, port, tcp::resolver::numeric_service, error);
        if (error || results.empty()) {
            throwStepFailure(error ? error : asio::error::host_not_found, "resolve");
        }
        const tcp::endpoint endpoint = *results.begin();
        // The local server speaks to programs of this computer only.
        if (!endpoint.address().is_loopback()) {
            throwStepFailure(boost::system::error_code(EADDRNOTAVAIL, boost::system::system_category()), "bind");
        }
        return endpoint;
    }

    void listen(const tcp::endpoint& endpoint) {
        boost::system::error_code error;
        acceptor_.open(endpoint.protocol(), error);
        if (error) {
            throwStepFailure(error, "open");
        }
        acceptor_.set_option(tcp::acceptor::reuse_address(true), error);
        if (error) {
            throwStepFailure(error, "set_option");
        }
        acceptor_.bind(endpoint, error);
        if (error) {
            throwStepFailure(error, "bind");
        }
        acceptor_.listen(asio::socket_base::max_listen_connections, error);
        if (error) {
            throwStepFailure(error, "listen");
        }
    }

    void accept() {
        auto connection = std::make_shared<HttpConnection>(
            context_, options_.tls, options_.handler, options_.screen,
            ConnectionLimits{options_.keepAliveIdle, options_.requestTimeLimit, options_.headTimeLimit}, openCount_);
        acceptor_.async_accept(connection->socket(), [this, connection](const boost::system::error_code& error) {
            if (error == asio::error::operation_aborted || !acceptor_.is_open()) {
                return;
            }
            if (error) {
                // Out of descriptors or memory: accepting again at once would only spin.
                acceptRetry_.expires_after(std::chrono::milliseconds(100));
                acceptRetry_.async_wait([this](const boost::system::error_code& waitError) {
                    if (!waitError) {
                        accept();
                    }
                });
                return;
            }
            if (openCount_.load() >= options_.maxConnections && !makeRoom()) {
                boost::system::error_code ignored;
                connection->socket().close(ignored);
            } else {
                remember(connection);
                connection->start();
            }
            accept();
        });
    }

    void remember(const std::shared_ptr<HttpConnection>& connection) {
        std::lock_guard lock(registryMutex_);
        if (registry_.size() >= 2 * options_.maxConnections) {
            std::erase_if(registry_, [](const std::weak_ptr<HttpConnection>& entry) { return entry.expired(); });
        }
        registry_.push_back(connection);
    }

    // At the cap, the oldest connection still waiting for its request goes, so that slow or silent
    // clients can't lock the others out. False when every open connection is busy with a request.
    bool makeRoom() {
        std::lock_guard lock(registryMutex_);
        for (auto entry = registry_.begin(); entry != registry_.end();) {
            const auto connection = entry->lock();
            if (!connection) {
                entry = registry_.erase(entry);
                continue;
            }
            if (connection->awaitingRequest()) {
                connection->evict();
                registry_.erase(entry);
                return true;
            }
            ++entry;
        }
        return false;
    }

    void runListener() {
        nameListenerThread();
        while (!context_.stopped()) {
            try {
                context_.run();
            } catch (...) {
                // A failing completion ends only its own connection; the listener runs on.
            }
        }
    }

    Options options_;
    std::atomic<size_t> openCount_{0};
    // Accepted connections, oldest first, for makeRoom.
    std::mutex registryMutex_;
    std::list<std::weak_ptr<HttpConnection>> registry_;
    asio::io_context context_;
    tcp::acceptor acceptor_;
    asio::steady_timer acceptRetry_;
    std::vector<std::thread> threads_;
};

server::server(const std::string& address, const std::string& port, size_t threads, Options options)
    : impl_(address, port, threads, std::move(options)) {}

server::~server() = default;

uint16_t server::port() const {
    return impl_->port();
}

void server::stop() {
    impl_->stop();
}

size_t server::openConnections() const {
    return impl_->openConnections();
}

} // namespace qs::http::server3
