#pragma once
// The engine's own blocking HTTP/1.x client. One Client carries one request and, after execute(),
// its reply: fill `request` (method, absolute url, headers, body) and the options, call execute(),
// read `response`. Every HTTP status is a normal result; only transport failures throw.
//
// The client resolves, connects, optionally wraps the socket in TLS, writes the request and reads
// the reply on the calling thread; every socket step is bounded by the SocketTimeout setting.
// Connections are pooled per host and port and reused for up to 60 s (see TcpClientEntry.h).
// A Client is used by one thread at a time; different Clients run in parallel.
//
// Thrown by execute(): std::runtime_error "Bad URL: ..." / "Unsupported scheme URL: ..." before
// any attempt; the last attempt's transport failure (boost::system::system_error of a failed
// step, carrying socket_disconnected_info; std::runtime_error "Invalid response" or "Read error.
// Expected {}. Read {}"); BreakExecution from a body source or sink, at once and never retried.

#include "http/HttpMessage.h"
#include "utils/PImpl.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <string_view>

namespace qs::http {

// Size of the pieces in which bodies are streamed (65536 at start). The upload throttle changes it.
extern std::atomic<uint64_t> ioChunkSize;
void setIoChunkSize(uint64_t bytes);

class Client {
public:
    // (total bytes, bytes done, sending): progress of the body in either direction.
    using Progress = std::function<void(uint64_t, uint64_t, bool)>;
    // (attempt number from 1): called before every attempt; may change the request's headers.
    using BeforeTry = std::function<void(uint64_t)>;
    // Fills (buffer, size) and returns how many bytes it wrote; anything but `size` fails the
    // attempt.
    using BodyReader = std::function<size_t(char*, size_t)>;
    // Lends the next `size` bytes of the body; the range must stay valid until the next call.
    using BodySource = std::function<std::string_view(size_t)>;
    // Takes (data, size) of the reply body of a 2xx reply (and of any length-framed reply)
    // instead of `response.body`; takes all bytes and returns their count.
    using ResponseSink = std::function<size_t(const char*, size_t)>;

    Client();
    virtual ~Client();
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    // Sends the request with up to `tries` attempts, 3 s apart, and fills `response`.
    void execute();

    http::reply response;
    http::request request;
    // Offer and keep a persistent connection; false sends "Connection: close" and always
    // connects anew.
    bool keepAlive = true;
    uint64_t tries = 1;
    Progress onProgress;
    BeforeTry beforeTry;
    // Streaming body sources; with either one the caller gives the Content-Length header.
    BodyReader bodyReader;
    BodySource bodySource;
    ResponseSink responseSink;

    class Impl;

private:
    PImpl<Impl> impl_;
};

} // namespace qs::http
