#pragma once
// Loopback servers for the HTTP client's TLS and proxy tests, beside ScriptedHttpServer:
//   - TlsTestServer: a TLS server on 127.0.0.1 with a given certificate that reads one request
//     (with its body) per connection, answers it with one fixed reply and closes;
//   - ConnectProxy: an HTTP proxy on 127.0.0.1 that opens CONNECT tunnels to 127.0.0.1 ports
//     only, optionally demanding Basic credentials (407 otherwise), and relays bytes both ways.
//   - CountingRelay: a plain relay to another port of 127.0.0.1 that reads the HTTP/1.1 requests
//     passing through (heads, and bodies of a Content-Length) and counts what reached the target:
//     put between a program and a server, it tells what the program sent, even for a program
//     killed in the middle of a body. Given an idle time, it closes a connection (both sides)
//     on which no byte passed for that long, as relays and servers close idle connections.
// Both listen from construction to destruction on a free port, serve each connection on a
// thread of its own, and are thread-safe.
//
// makeTestPki creates, with the openssl command, a test CA and server certificates under a
// folder at test time (nothing of it is committed).

#include <boost/filesystem/path.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace qs::test {

struct TestPki {
    boost::filesystem::path caFile;           // the trusted test CA (PEM)
    boost::filesystem::path goodCert, goodKey;    // for IP 127.0.0.1, signed by the test CA
    boost::filesystem::path otherHostCert, otherHostKey;  // for DNS elsewhere.example, same CA
    boost::filesystem::path strangerCert, strangerKey;    // for 127.0.0.1, signed by another CA
};
// Throws std::runtime_error when openssl fails.
TestPki makeTestPki(const boost::filesystem::path& folder);

class TlsTestServer {
public:
    TlsTestServer(const boost::filesystem::path& cert, const boost::filesystem::path& key, std::string reply);
    ~TlsTestServer();
    TlsTestServer(const TlsTestServer&) = delete;
    TlsTestServer& operator=(const TlsTestServer&) = delete;

    uint16_t port() const;
    // "https://127.0.0.1:<port><path>".
    std::string url(const std::string& path = "/") const;
    // The requests read after a successful handshake: each head with the body its
    // Content-Length announces.
    std::vector<std::string> requests() const;
    // The server name the clients sent (SNI), one entry per handshake, empty when none.
    std::vector<std::string> serverNames() const;

    struct State;

private:
    std::shared_ptr<State> state_;
};

class ConnectProxy {
public:
    // With credentials "user:password", tunnels need the matching Proxy-Authorization.
    explicit ConnectProxy(std::string credentials = {});
    ~ConnectProxy();
    ConnectProxy(const ConnectProxy&) = delete;
    ConnectProxy& operator=(const ConnectProxy&) = delete;

    uint16_t port() const;
    // The CONNECT request heads received.
    std::vector<std::string> requests() const;

    struct State;

private:
    std::shared_ptr<State> state_;
};

class CountingRelay {
public:
    struct Request {
        // "PUT /bucket/key?partNumber=2&uploadId=... HTTP/1.1".
        std::string line;
        // The Content-Length the head announced, and the body bytes relayed so far.
        uint64_t announced = 0;
        uint64_t relayed = 0;
    };

    explicit CountingRelay(uint16_t targetPort, std::chrono::milliseconds idleClose = {});
    ~CountingRelay();
    CountingRelay(const CountingRelay&) = delete;
    CountingRelay& operator=(const CountingRelay&) = delete;

    uint16_t port() const;
    // "http://127.0.0.1:<port>".
    std::string url() const;
    std::vector<Request> requests() const;
    // Body bytes of every request relayed so far.
    uint64_t bodyBytes() const;
    // Connections closed for being idle so far.
    size_t idleCloses() const;

    struct State;

private:
    std::shared_ptr<State> state_;
};

} // namespace qs::test
