#include "http/BlockingTcpClient.h"

#include "core/Resolver.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/write.hpp>
#include <boost/throw_exception.hpp>
#include <fmt/format.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/uio.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <mutex>
#include <optional>

namespace asio = boost::asio;
using boost::system::error_code;

namespace {

std::string endpointText(const asio::ip::tcp::endpoint& endpoint) {
    return fmt::format("{}:{}", endpoint.address().to_string(), endpoint.port());
}

// The engine's own DNS client, asked when the system resolver fails or instead of it.
std::vector<asio::ip::tcp::endpoint> resolveWithOwnDns(asio::io_context& io, const std::string& host, const std::string& port,
                                                       error_code& error) {
    std::vector<asio::ip::tcp::endpoint> found;
    for (const auto& entry : qs::resolve(io, qs::TcpResolverQuery(host, port), error)) {
        found.push_back(entry.endpoint());
    }
    return found;
}

// An address literal needs no name service at all.
std::optional<asio::ip::tcp::endpoint> literalEndpoint(const std::string& host, const std::string& port) {
    error_code error;
    const auto address = asio::ip::make_address(host, error);
    unsigned short number = 0;
    const auto parsed = std::from_chars(port.data(), port.data() + port.size(), number);
    if (error || parsed.ec != std::errc() || parsed.ptr != port.data() + port.size()) {
        return std::nullopt;
    }
    return asio::ip::tcp::endpoint(address, number);
}

// Room offered to one read of a reply's head, and of a body.
constexpr size_t readRoom = 16 * 1024;
constexpr size_t bodyReadRoom = 64 * 1024;

[[noreturn]] void throwStepError(const error_code& error, const char* context) {
    boost::throw_exception(boost::system::system_error(error, context));
}

} // namespace

namespace {

// Contexts of connections that are gone, each emptied of handlers and ready to run again. Never
// destroyed: pooled connections may still be let go while the program's statics are torn down.
struct ContextStore {
    std::mutex mutex;
    std::vector<std::unique_ptr<asio::io_context>> idle;
};
ContextStore& contextStore() {
    static auto* store = new ContextStore;
    return *store;
}
// More idle contexts than this are not worth their descriptors.
constexpr size_t contextStoreLimit = 64;

} // namespace

BlockingTcpClient::ContextLease::ContextLease() {
    {
        auto& store = contextStore();
        std::lock_guard lock(store.mutex);
        if (!store.idle.empty()) {
            context = std::move(store.idle.back());
            store.idle.pop_back();
            return;
        }
    }
    context = std::make_unique<asio::io_context>();
}

BlockingTcpClient::ContextLease::~ContextLease() {
    auto& store = contextStore();
    std::lock_guard lock(store.mutex);
    if (reusable && store.idle.size() < contextStoreLimit) {
        store.idle.push_back(std::move(context));
    }
}

BlockingTcpClient::BlockingTcpClient(std::chrono::seconds timeLimit)
    : timeLimit_(timeLimit), io_(*lease_.context), socket_(io_), deadline_(io_) {
    io_.restart();
    deadline_.expires_at(asio::steady_timer::time_point::max());
    watchDeadline();
}

BlockingTcpClient::~BlockingTcpClient() {
    // Every handler still queued or pending names this object: run them all (as cancelled) before
    // the context goes back, so that none of them is left for the next connection to call.
    closing_ = true;
    lease_.reusable = !resolving_;
    error_code ignored;
    socket_.close(ignored);
    if (resolver_) {
        resolver_->cancel();
    }
    deadline_.cancel();
    io_.restart();
    while (io_.poll() > 0) {
    }
    tls_.reset();
    resolver_.reset();
}

void BlockingTcpClient::watchDeadline() {
    deadline_.async_wait([this](const error_code&) {
        if (closing_) {
            return;
        }
        const auto now = asio::steady_timer::clock_type::now();
        if (stepDeadline_ <= now) {
            closeOnDeadline();
            stepDeadline_ = asio::steady_timer::time_point::max();
            deadline_.expires_at(stepDeadline_);
        } else if (deadline_.expiry() <= now) {
            // An earlier step's deadline: the running step has time left.
            deadline_.expires_at(stepDeadline_);
        }
        watchDeadline();
    });
}

void BlockingTcpClient::closeOnDeadline() {
    // Closing aborts the running operation, which run() then reports as timed out. The TLS
    // stream lies over the same socket, so closing the socket closes both.
    error_code ignored;
    socket_.close(ignored);
    if (resolver_) {
        resolver_->cancel();
    }
}

template <typename Start>
size_t BlockingTcpClient::run(const char* context, Start&& start) {
    stepDeadline_ = asio::steady_timer::clock_type::now() + timeLimit_;
    if (deadline_.expiry() > stepDeadline_) {
        deadline_.expires_at(stepDeadline_);
    }
    lastError_ = asio::error::would_block;
    size_t result = 0;
    start([this, &result](const error_code& error, size_t count) {
        lastError_ = error;
        result = count;
    });
    while (lastError_ == asio::error::would_block) {
        if (io_.run_one() == 0) {
            io_.restart();
        }
    }
    if (lastError_ == asio::error::operation_aborted) {
        lastError_ = asio::error::timed_out;
    }
    if (lastError_) {
        throwStepError(lastError_, context);
    }
    return result;
}

std::vector<asio::ip::tcp::endpoint> BlockingTcpClient::resolve(const std::string& host, const std::string& port,
                                                                bool internalDns) {
    if (const auto literal = literalEndpoint(host, port)) {
        endpoints_.assign(1, *literal);
        return endpoints_;
    }
    std::vector<tcp::endpoint> found;
    if (!internalDns) {
        if (!resolver_) {
            resolver_ = std::make_unique<tcp::resolver>(io_);
        }
        try {
            resolving_ = true;
            run("resolve", [&](auto done) {
                resolver_->async_resolve(host, port, [this, &found, done](const error_code& error, tcp::resolver::results_type results) {
                    resolving_ = false;
                    for (const auto& entry : results) {
                        found.push_back(entry.endpoint());
                    }
                    done(error, found.size());
                });
            });
            endpoints_ = found;
            return found;
        } catch (const boost::system::system_error&) {
            found.clear();
        }
    }
    error_code error;
    found = resolveWithOwnDns(io_, host, port, error);
    if (error) {
        throwStepError(error, "resolve");
    }
    endpoints_ = found;
    return found;
}

void BlockingTcpClient::connect(const std::vector<tcp::endpoint>& endpoints) {
    // While connecting (and after a failure) the list names what was tried, so failure records
    // and the network hook can say where the connection was going.
    endpoints_ = endpoints;
    if (endpoints.empty()) {
        throwStepError(asio::error::host_not_found, "connect");
    }
    run("connect", [&](auto done) {
        asio::async_connect(socket_, endpoints, [this, done](const error_code& error, const tcp::endpoint& endpoint) {
            if (!error) {
                endpoints_.assign(1, endpoint);
                // A request's body can follow its head in a send of its own (after a 100 Continue,
                // or piece by piece): held back for the peer's (delayed) acknowledgement of what
                // went before, each such send would wait up to 40 ms.
                error_code ignored;
                socket_.set_option(tcp::no_delay(true), ignored);
            }
            done(error, 0);
        });
    });
    makeBlocking();
}

void BlockingTcpClient::createTlsStream(std::shared_ptr<asio::ssl::context> context, const std::string& serverName) {
    tls_ = std::make_unique<TlsStream>(blocking_, *context);
    tlsContext_ = std::move(context);
    tlsReady_ = false;
    error_code notAddress;
    asio::ip::make_address(serverName, notAddress);
    if (!serverName.empty() && notAddress) {
        SSL_set_tlsext_host_name(tls_->native_handle(), serverName.c_str());
    }
}

bool BlockingTcpClient::SpeedFloor::record(size_t count) {
    moved += count;
    if (floorBytes == 0) {
        return true;
    }
    const auto now = Clock::now();
    if (now - windowStart < window) {
        return true;
    }
    if (moved < floorBytes) {
        breached = true;
        return false;
    }
    windowStart = now;
    moved = 0;
    return true;
}

size_t BlockingTcpClient::BlockingSocket::receive(void* data, size_t size, error_code& error) {
    for (;;) {
        const ssize_t got = ::recv(socket_.native_handle(), data, size, 0);
        if (got > 0 || (got == 0 && size == 0)) {
            if (!floor_.record(static_cast<size_t>(got))) {
                // Bytes came, too few for the time they took: the exchange ends as timed out.
                error = asio::error::timed_out;
                return 0;
            }
            error = error_code();
            return static_cast<size_t>(got);
        }
        if (got == 0) {
            error = asio::error::eof;
            return 0;
        }
        if (errno == EINTR) {
            continue;
        }
        // The receive time-out of the socket ran out without a byte.
        error = errno == EAGAIN || errno == EWOULDBLOCK ? error_code(asio::error::timed_out)
                                                        : error_code(errno, asio::error::get_system_category());
        return 0;
    }
}

size_t BlockingTcpClient::BlockingSocket::send(const asio::const_buffer* pieces, size_t count, error_code& error) {
    std::array<iovec, 16> vectors{};
    count = std::min(count, vectors.size());
    for (size_t i = 0; i < count; ++i) {
        vectors[i].iov_base = const_cast<void*>(pieces[i].data());
        vectors[i].iov_len = pieces[i].size();
    }
    msghdr message{};
    message.msg_iov = vectors.data();
    message.msg_iovlen = count;
    for (;;) {
        // No SIGPIPE for a peer that went away: the error says so.
        const ssize_t sent = ::sendmsg(socket_.native_handle(), &message, MSG_NOSIGNAL);
        if (sent >= 0) {
            if (!floor_.record(static_cast<size_t>(sent))) {
                error = asio::error::timed_out;
                return 0;
            }
            error = error_code();
            return static_cast<size_t>(sent);
        }
        if (errno == EINTR) {
            continue;
        }
        error = errno == EAGAIN || errno == EWOULDBLOCK ? error_code(asio::error::timed_out)
                                                        : error_code(errno, asio::error::get_system_category());
        return 0;
    }
}

void BlockingTcpClient::makeBlocking() {
    // From here on the socket waits in the kernel, at most the time limit per call.
    error_code error;
    socket_.native_non_blocking(false, error);
    if (error) {
        throwStepError(error, "connect");
    }
    timeval limit{};
    limit.tv_sec = static_cast<time_t>(timeLimit_.count());
    if (::setsockopt(socket_.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit) != 0 ||
        ::setsockopt(socket_.native_handle(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit) != 0) {
        throwStepError(error_code(errno, asio::error::get_system_category()), "connect");
    }
}

void BlockingTcpClient::failStep(error_code error, const char* context) {
    if (error == asio::error::timed_out) {
        // As a time-out of resolve or connect: the socket is closed, both streams with it.
        error_code ignored;
        socket_.close(ignored);
    }
    throwStepError(error, context);
}

void BlockingTcpClient::handshake() {
    if (!tls_) {
        throwStepError(asio::error::operation_not_supported, "handshake");
    }
    error_code error;
    tls_->handshake(asio::ssl::stream_base::client, error);
    if (error) {
        failStep(error, "handshake");
    }
    tlsReady_ = true;
}

void BlockingTcpClient::write(const char* data, size_t size) {
    write(data, size, nullptr, 0);
}

void BlockingTcpClient::write(const char* first, size_t firstSize, const char* second, size_t secondSize) {
    const std::array<asio::const_buffer, 2> pieces{asio::buffer(first, firstSize), asio::buffer(second, secondSize)};
    error_code error;
    if (tls_ && tlsReady_) {
        asio::write(*tls_, pieces, error);
    } else {
        asio::write(blocking_, pieces, error);
    }
    if (error) {
        failStep(error, "write");
    }
}

size_t BlockingTcpClient::readOnce(asio::streambuf& buffer, size_t room, const char* context) {
    const auto space = buffer.prepare(room);
    error_code error;
    const size_t got = tls_ && tlsReady_ ? tls_->read_some(space, error) : blocking_.read_some(space, error);
    buffer.commit(got);
    if (got == 0) {
        failStep(error ? error : error_code(asio::error::eof), context);
    }
    return got;
}

size_t BlockingTcpClient::readUntil(asio::streambuf& buffer, const std::string& delimiter) {
    size_t searched = 0;
    for (;;) {
        const auto data = buffer.data();
        const std::string_view text(static_cast<const char*>(data.data()), data.size());
        const auto found = text.find(delimiter, searched);
        if (found != std::string_view::npos) {
            return found + delimiter.size();
        }
        // A delimiter split over two reads is found from the bytes before the new ones.
        searched = text.size() >= delimiter.size() ? text.size() - delimiter.size() + 1 : 0;
        readOnce(buffer, readRoom, "read_until");
    }
}

size_t BlockingTcpClient::readExactly(asio::streambuf& buffer, size_t count) {
    size_t done = 0;
    while (done < count) {
        done += readOnce(buffer, std::min(count - done, bodyReadRoom), "read");
    }
    return done;
}

void BlockingTcpClient::startExchange() {
    // Room beyond what a body read takes is room a large chunk needed once: not kept for the
    // connection's life.
    constexpr size_t keptRoom = 4 * bodyReadRoom;
    if (received_->capacity() > keptRoom) {
        received_ = std::make_unique<asio::streambuf>();
    } else {
        received_->consume(received_->size());
    }
    speedFloor_.restart();
}

void BlockingTcpClient::setLowSpeedRule(uint64_t floorBytes, std::chrono::seconds window) {
    speedFloor_.floorBytes = floorBytes;
    speedFloor_.window = window;
    speedFloor_.restart();
}

bool BlockingTcpClient::usableAfterIdle() {
    if (!socket_.is_open()) {
        return false;
    }
    // An idle connection has nothing to read: a byte, the end of the stream or an error all say
    // the peer is done with it.
    char byte = 0;
    const ssize_t got = ::recv(socket_.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    return got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

size_t BlockingTcpClient::readAtLeast(asio::streambuf& buffer, size_t count) {
    size_t done = 0;
    while (done < count) {
        done += readOnce(buffer, std::max(count - done, bodyReadRoom), "read");
    }
    return done;
}

void BlockingTcpClient::setKeepAlive(bool on) {
    error_code ignored;
    socket_.set_option(asio::socket_base::keep_alive(on), ignored);
}

std::string BlockingTcpClient::localEndpointText() const {
    error_code error;
    const auto endpoint = socket_.local_endpoint(error);
    return error ? std::string() : endpointText(endpoint);
}

std::string BlockingTcpClient::remoteEndpointText() const {
    return endpoints_.empty() ? std::string() : endpointText(endpoints_.front());
}

std::string BlockingTcpClient::endpointsText() const {
    return localEndpointText() + " -> " + remoteEndpointText();
}
