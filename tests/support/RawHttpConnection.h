#pragma once
// A plain TCP connection to a local server for tests that must control the bytes and the pace
// of a request exactly: send pieces, read one reply, see the server close the connection.
// Blocking; reads give up after a generous safety limit (a server that never answers fails the
// test instead of hanging it). One object per thread.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace qs::test {

struct RawReply {
    int status = 0;
    // The whole head, status line included, as received.
    std::string head;
    std::string body;

    // The first value of that header (name compared ignoring case), if any.
    std::optional<std::string> header(const std::string& name) const;
};

class RawHttpConnection {
public:
    explicit RawHttpConnection(uint16_t port);
    ~RawHttpConnection();
    RawHttpConnection(const RawHttpConnection&) = delete;
    RawHttpConnection& operator=(const RawHttpConnection&) = delete;

    // False when the server has closed the connection.
    bool send(const std::string& bytes);
    // One reply: head, then a Content-Length body, or everything up to the close without one.
    // Nullopt when the connection closed before a whole head arrived.
    std::optional<RawReply> readReply();
    // True once the server closed the connection (bytes still in flight are discarded).
    bool waitClosed();
    // Waits at most `pace` for the server to close the connection: a pacing step for tests that
    // send slowly on purpose. True when it closed.
    bool closedWithin(std::chrono::milliseconds pace);

private:
    int fd_ = -1;
    std::string pending_;
};

// Sends one request on a new connection and reads the reply.
std::optional<RawReply> rawExchange(uint16_t port, const std::string& request);

} // namespace qs::test
