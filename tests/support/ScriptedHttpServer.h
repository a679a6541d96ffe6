#pragma once
// A loopback HTTP server for client tests that answers each request with scripted raw bytes, so
// a test can send exactly the framing or the misbehaviour it is about: Content-Length, chunked or
// unframed bodies, slow pieces, silence, a connection cut mid-body, a refused "100-Continue".
//
// It listens on 127.0.0.1 on a free port from construction to destruction; one thread per
// connection reads a request head (and its Content-Length body), takes the next queued Answer
// and sends it. Requests arriving when the queue is empty get an empty 200 reply. Thread-safe.
// A request is recorded before the reply that ends its exchange is sent, so a client that has its
// reply always finds its request in requests().

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace qs::test {

class ScriptedHttpServer {
public:
    struct Answer {
        // Sent right after the request head, before the body is read. A final status here (not
        // "HTTP/1.1 100 ...") refuses the body: it is not read, and the pieces follow at once.
        std::string interim;
        // Written in order, with `pause` after every piece but the last.
        std::vector<std::string> pieces;
        std::chrono::milliseconds pause{0};
        // Close the connection once the pieces are sent.
        bool close = false;
        // Read the request and never answer; the connection stays open until the server goes.
        bool silent = false;
        // Read the request's head and close the connection without a word, as a server does
        // that closed an idle connection just as a request came.
        bool hangUp = false;

        static Answer send(std::vector<std::string> pieces, std::chrono::milliseconds pause = {}, bool close = false) {
            Answer answer;
            answer.pieces = std::move(pieces);
            answer.pause = pause;
            answer.close = close;
            return answer;
        }
        static Answer afterInterim(std::string interim, std::vector<std::string> pieces = {}) {
            Answer answer;
            answer.interim = std::move(interim);
            answer.pieces = std::move(pieces);
            return answer;
        }
        static Answer silence() {
            Answer answer;
            answer.silent = true;
            return answer;
        }
        static Answer hangingUp() {
            Answer answer;
            answer.hangUp = true;
            return answer;
        }
    };

    ScriptedHttpServer();
    ~ScriptedHttpServer();
    ScriptedHttpServer(const ScriptedHttpServer&) = delete;
    ScriptedHttpServer& operator=(const ScriptedHttpServer&) = delete;

    uint16_t port() const { return port_; }
    // "http://127.0.0.1:<port><path>".
    std::string url(const std::string& path = "/") const;

    void push(Answer answer);
    // A whole reply with a Content-Length body.
    void pushReply(int status, const std::string& body, const std::string& extraHeaders = "");

    // From now on a connection that brings no new request for this long after an answer is
    // closed by the server, as servers close idle connections (none by default).
    void closeIdleAfter(std::chrono::milliseconds idle);

    // Connections accepted so far.
    size_t accepted() const;
    // Connections the server closed so far (after an answer with `close`, or idle), and a wait
    // of up to `timeout` until `count` of them are.
    size_t closed() const;
    bool waitForClosed(size_t count, std::chrono::milliseconds timeout) const;
    // Every request received so far: head and body as sent.
    std::vector<std::string> requests() const;
    // Waits up to `timeout` until `count` requests have been received.
    bool waitForRequests(size_t count, std::chrono::milliseconds timeout) const;

    // "HTTP/1.1 <status> <reason>\r\nContent-Length: ...\r\n<extra>\r\n<body>".
    static std::string reply(int status, const std::string& body, const std::string& extraHeaders = "");

private:
    struct State;
    std::shared_ptr<State> state_;
    uint16_t port_ = 0;
    std::thread acceptor_;
};

} // namespace qs::test
