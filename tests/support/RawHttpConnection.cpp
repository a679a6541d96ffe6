/*
 * Speaks HTTP/1.1 over a blocking loopback socket, with no HTTP library between the test and the
 * bytes. Received bytes collect in pending_, from which readReply cuts one reply and leaves any
 * surplus for the next call. waitClosed and closedWithin read the socket directly and drop what
 * they get, so read the wanted replies before calling them.
 */
#include "tests/support/RawHttpConnection.h"

#include <boost/algorithm/string/predicate.hpp>
#include <boost/algorithm/string/trim.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <sstream>
#include <stdexcept>

namespace qs::test {

namespace {

// Only a guard against a hung server: tests wait for replies and closes, not for time.
constexpr int kSafetyLimitSeconds = 120;

} // namespace

std::optional<std::string> RawReply::header(const std::string& name) const {
    std::istringstream lines(head);
    std::string line;
    // The first line is the status line; skipping it keeps it from being searched as a header.
    std::getline(lines, line);
    while (std::getline(lines, line)) {
        const auto colon = line.find(':');
        if (colon != std::string::npos && boost::iequals(line.substr(0, colon), name)) {
            // getline splits at the line feed only, so the trim also removes the carriage return
            // left at the end.
            return boost::trim_copy(line.substr(colon + 1));
        }
    }
    return std::nullopt;
}

RawHttpConnection::RawHttpConnection(uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) {
        throw std::runtime_error("Can't create a test socket");
    }
    // The limit covers receiving only; once it runs out, recv returns -1, which readReply treats
    // like a close and waitClosed reports as false.
    timeval limit{kSafetyLimitSeconds, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The destructor does not run when a constructor throws, so the descriptor has to be closed
    // here.
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd_);
        throw std::runtime_error("Can't connect to the test server on port " + std::to_string(port));
    }
}

RawHttpConnection::~RawHttpConnection() {
    ::close(fd_);
}

bool RawHttpConnection::send(const std::string& bytes) {
    size_t sent = 0;
    while (sent < bytes.size()) {
        // One call may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a write to
        // a closed connection into an error instead of a SIGPIPE that would end the test process.
        const auto n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) {
            return false;
        }
        sent += static_cast<size_t>(n);
    }
    return true;
}

std::optional<RawReply> RawHttpConnection::readReply() {
    char buffer[8192];
    auto readMore = [&]() {
        const auto n = ::recv(fd_, buffer, sizeof buffer, 0);
        if (n <= 0) {
            return false;
        }
        pending_.append(buffer, static_cast<size_t>(n));
        return true;
    };
    size_t headEnd;
    while ((headEnd = pending_.find("\r\n\r\n")) == std::string::npos) {
        if (!readMore()) {
            return std::nullopt;
        }
    }
    RawReply reply;
    // The head keeps the line end of its last line, and the erase also drops the blank line: for
    // "HTTP/1.1 200 OK\r\n\r\n" headEnd is 15, head gets 17 characters and 19 leave pending_.
    reply.head = pending_.substr(0, headEnd + 2);
    pending_.erase(0, headEnd + 4);
    reply.status = std::stoi(reply.head.substr(9, 3));
    if (const auto length = reply.header("Content-Length")) {
        const size_t wanted = std::stoul(*length);
        // A close or timeout before the announced length ends the loop, and the reply then carries
        // a shorter body.
        while (pending_.size() < wanted && readMore()) {
        }
        reply.body = pending_.substr(0, wanted);
        pending_.erase(0, reply.body.size());
    } else if (reply.status != 204) {
        while (readMore()) {
        }
        reply.body = std::move(pending_);
        pending_.clear();
    }
    return reply;
}

bool RawHttpConnection::waitClosed() {
    char buffer[4096];
    while (true) {
        const auto n = ::recv(fd_, buffer, sizeof buffer, 0);
        if (n == 0 || (n < 0 && errno == ECONNRESET)) {
            return true;
        }
        if (n < 0) {
            return false;
        }
    }
}

bool RawHttpConnection::closedWithin(std::chrono::milliseconds pace) {
    pollfd descriptor{fd_, POLLIN, 0};
    if (::poll(&descriptor, 1, static_cast<int>(pace.count())) <= 0) {
        return false;
    }
    char buffer[4096];
    // Poll also reports a closed connection as readable, so only the read tells a close (0 or a
    // reset) from data.
    const auto n = ::recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT);
    return n == 0 || (n < 0 && errno == ECONNRESET);
}

std::optional<RawReply> rawExchange(uint16_t port, const std::string& request) {
    RawHttpConnection connection(port);
    connection.send(request);
    return connection.readReply();
}

} // namespace qs::test
