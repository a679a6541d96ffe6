#pragma once
// The engine's local HTTP(S) server: listens on one address and port, accepts connections on an
// I/O context of its own run by a fixed number of listener threads ("http_listener"), parses each
// request (RequestParser), hands it to the request handler and writes the reply, keeping HTTP/1.1
// connections alive for the next request.
//
// Connections never hold the server: reads and writes are asynchronous, so a client that sends
// slowly or not at all only keeps its own connection. Each connection has a time limit for a
// whole request and a shorter one for its head (both from its first byte, or from the accept for
// the first request) and for writing a reply, and a kept connection is closed when no next request
// starts within the keep-alive time; a connection over its limit is closed without a reply. At
// most Options::maxConnections are open at once: a new connection beyond them takes the place of
// the oldest connection still waiting for its request (slow or silent clients can't lock out the
// others), or is closed right after the accept when every open one is busy. A malformed request gets the stock 400
// reply, a handler that throws a standard exception the stock 500 reply (and an ERROR log record
// "HTTP server error: {}"); both connections are closed after the reply.
//
// The engine's instance is the service qs::svc<qs::http::server3::server>, whose factory is declared
// in localrest/ServerStart.h: include that header wherever the service is used.
//
// Threads: the handler runs on the listener threads, for several connections at once when there
// are several threads, never twice at once for one connection. stop() (and the destructor) stop
// the context and join the threads; call it from a thread that is not a listener.
//
// Construction throws boost::system::system_error tagged with the failing step ("resolve",
// "open", "set_option", "bind", "listen"); an address that is not a loopback address fails as
// "bind". A TLS context comes ready from the caller.

#include "http/HttpMessage.h"
#include "utils/PImpl.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace boost::asio::ssl {
class context;
}

namespace qs::http::server3 {

// Fills the reply for the request; a reply whose status stays 0 goes out as it is.
using Handler = std::function<void(const request&, reply&)>;

// The TLS cipher suites the server offers below TLS 1.3: ephemeral key exchange with AEAD ciphers
// only, so that a later leak of the server's key opens no recorded session.
inline constexpr const char* kForwardSecretCiphers = "ECDHE+AESGCM:ECDHE+CHACHA20:DHE+AESGCM:DHE+CHACHA20:!aNULL:!eNULL";

class server {
public:
    struct Options {
        Handler handler;
        // Looks at a request's line and headers before its body is read: a reply it fills (status
        // not 0) goes out at once and the connection closes, so that no client the screen refuses
        // makes the server hold its body.
        Handler screen;
        // Serve TLS on every connection with this context.
        std::shared_ptr<boost::asio::ssl::context> tls;
        std::chrono::milliseconds keepAliveIdle{std::chrono::seconds(5)};
        std::chrono::milliseconds requestTimeLimit{std::chrono::seconds(30)};
        // The request line and headers must have arrived within this time.
        std::chrono::milliseconds headTimeLimit{std::chrono::seconds(10)};
        // At this many open connections, the oldest one still waiting for its request is closed
        // to make room for a new one; when none is waiting, the new one is closed at once.
        size_t maxConnections = 256;
    };

    // Address and port are resolved on this host ("0" asks the system for a free port).
    server(const std::string& address, const std::string& port, size_t threads, Options options);
    virtual ~server();
    server(const server&) = delete;
    server& operator=(const server&) = delete;

    // The port the acceptor listens on.
    uint16_t port() const;
    void stop();

    // Connections currently open.
    size_t openConnections() const;

    class Impl;

private:
    PImpl<Impl> impl_;
};

} // namespace qs::http::server3
