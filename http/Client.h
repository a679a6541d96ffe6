#pragma once
// The engine's own blocking HTTP/1.x client. One Client carries one request and, after execute(),
// its reply: fill `request` (method, absolute url, headers, body) and the options, call execute(),
// read `response`. Every HTTP status is a normal result; only transport failures throw.
//
// The client resolves, connects, optionally wraps the socket in TLS, writes the request and reads
// the reply on the calling thread; every socket step is bounded by the SocketTimeout setting, and
// a whole exchange by the low-speed rule (LowSpeedBytes over LowSpeedSeconds), whose breach fails
// it as timed out. Connections are pooled per host and port and reused while their server keeps
// them (see TcpClientEntry.h): a reply without keep-alive (HTTP/1.0 without "Connection:
// keep-alive", or "Connection: close") retires its connection. A request whose kept connection
// turns out closed by the server before any byte of an answer goes again at once on a new
// connection, within the same attempt, unless the server may have acted on it (a request other
// than GET, HEAD or OPTIONS that went out whole): that one fails as any attempt does.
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
#include <string>
#include <string_view>
#include <utility>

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

    // The proxy every request goes through (HttpProxy: "[http://][user:password@]host[:port]",
    // by default the http_proxy environment variable). Every request, "http" and "https", travels
    // through a CONNECT tunnel opened on a new connection to the proxy; TLS runs inside it.
    struct ProxySettings {
        bool enabled = false;
        bool hasCredentials = false;
        std::string host;
        std::string user;
        std::string password;
        // ("Proxy-Authorization", "Basic <base64 of user:password>"), sent on every CONNECT.
        std::pair<std::string, std::string> authorization;
        std::string port;
    };

    // Sends the request with up to `tries` attempts, 3 s apart, and fills `response`. A proxy
    // that refuses the tunnel gives its own reply (407...) as the response.
    void execute();

    // The proxy settings, read from HttpProxy at the first call and kept for the process. Throws
    // std::runtime_error "Invalid proxy address" (again at the next call) when HttpProxy does not
    // parse.
    static const ProxySettings& getProxyConiguratoin();
    // Forgets the proxy settings so that the next request reads HttpProxy again. For tests.
    static void resetProxyConfiguration();

    // Uploads a file with one PUT ("Expect: 100-Continue" and Content-Length; Content-Type when
    // given; one attempt; connection closed afterwards) and returns the reply, whatever its status.
    // Throws what execute() throws, and the file layer's error when the file cannot be opened.
    static http::reply putFile(const std::string& path, const std::string& url, const std::string& contentType,
                               const Progress& progress);
    // Fetches a URL into a file (created or emptied first), resuming with "Range: bytes=N-" after
    // a broken connection. A resumed request answered with a full 200 reply starts the file
    // again from zero; an error reply's body never reaches the file. Throws std::runtime_error
    // "Can't open target file <path>" before any network use, HttpError "Get file error. HTTP
    // status N" for an error status, std::runtime_error when the reply lacks Content-Length or
    // its Content-Range does not continue the file, or when several rounds in a row brought no
    // byte; other failures of execute() as they come.
    static void downloadToFile(const std::string& path, const std::string& url, const Progress& progress);
    // Where downloadTo puts the content: bytes written at a position (a resumed round goes on
    // where the last one stopped), and a cut when a resumed request is answered in full.
    class ContentSink {
    public:
        virtual ~ContentSink() = default;
        virtual void write(uint64_t offset, const char* data, size_t size) = 0;
        virtual void truncate(uint64_t size) = 0;
    };
    // downloadToFile's request, resumption and errors, into a sink of the caller's (which starts
    // empty and throws what it cannot take).
    // Each round is watched as an exchange with `watchedAs` when it is given.
    static void downloadTo(ContentSink& sink, const std::string& url, const Progress& progress,
                           const std::string& watchedAs = {});
    // Blocks until a TCP connection to the URL's host and port opens (no proxy, no TLS); returns
    // true. Callers for one peer (scheme, host and port) take turns and share the pace of its
    // outage, which starts afresh once the peer takes a connection; other peers wait apart. The
    // wait is watched (http/ExchangeWatch.h): a run that gives up says what it waits for and ends
    // after ServiceWaitTimeout (cloud/WaitWatch.h). Throws the URL parser's error; ends the
    // process (exit code 0, for a restart) when the process has run out of file handles.
    // (http/ConnectionTest.cpp.)
    static bool testConnection(const std::string& url);

    http::reply response;
    http::request request;
    // Offer and keep a persistent connection; false sends "Connection: close" and always
    // connects anew.
    bool keepAlive = true;
    uint64_t tries = 1;
    // Names the server for a person ("the storage"): every attempt is then watched as an exchange
    // with it (http/ExchangeWatch.h), its good answer or its failure counted. Empty: not watched.
    std::string watchedAs;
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
