/*
 * Plays a scripted HTTP server on loopback: one thread accepts connections and starts a further
 * thread for each, which loops over reading a request, taking the next queued answer and writing
 * it. The queue is shared by all connections, so answers go out in the order in which request
 * heads are read, whichever connection brings them. Tests push answers and read the recorded
 * requests and counters under the same mutex the threads use. The destructor wakes blocked threads
 * by shutting their sockets down and joins them.
 */
#include "tests/support/ScriptedHttpServer.h"

#include <boost/algorithm/string/find.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include <poll.h>
#include <sys/socket.h>

#include <cstdlib>
#include <list>

namespace qs::test {

namespace asio = boost::asio;
using asio::ip::tcp;

// The threads share ownership of this state with the server object. The mutex guards the queue,
// the record, the counters, the idle limit, the stop flag and both lists. Blocking socket calls
// are made without it, so a waiting connection never holds up a test.
struct ScriptedHttpServer::State {
    asio::io_context io;
    tcp::acceptor acceptor{io};
    mutable std::mutex mutex;
    mutable std::condition_variable changed;
    std::deque<Answer> answers;
    std::vector<std::string> requests;
    size_t accepted = 0;
    size_t closed = 0;
    std::chrono::milliseconds idleClose{0};
    bool stopping = false;
    std::list<std::shared_ptr<tcp::socket>> sockets;
    std::list<std::thread> threads;

    Answer nextAnswer() {
        std::lock_guard lock(mutex);
        if (answers.empty()) {
            Answer answer;
            answer.pieces.push_back(ScriptedHttpServer::reply(200, ""));
            return answer;
        }
        Answer answer = std::move(answers.front());
        answers.pop_front();
        return answer;
    }

    void record(std::string request) {
        std::lock_guard lock(mutex);
        requests.push_back(std::move(request));
        changed.notify_all();
    }

    // Closes the connection as a server does: the client reads its end.
    void closeConnection(tcp::socket& socket) {
        boost::system::error_code error;
        socket.shutdown(tcp::socket::shutdown_both, error);
        std::lock_guard lock(mutex);
        // The count rises after the shutdown, so a test woken by it finds the connection already
        // ended. The descriptor itself stays open through the socket list, which keeps its handle
        // valid for the destructor.
        ++closed;
        changed.notify_all();
    }

    // False when the connection stayed idle for the idle limit.
    bool requestComes(tcp::socket& socket, const asio::streambuf& buffer) {
        std::chrono::milliseconds idle;
        {
            std::lock_guard lock(mutex);
            idle = idleClose;
        }
        // Bytes left over from the previous read already belong to the next request. They are no
        // longer in the socket, so poll would not report them and the connection would wrongly
        // count as idle.
        if (idle.count() == 0 || buffer.size() > 0) {
            return true;
        }
        pollfd readable{socket.native_handle(), POLLIN, 0};
        // Only a timeout gives 0. Data, the client's end and a poll error all count as a coming
        // request and are left for the read to sort out.
        return ::poll(&readable, 1, static_cast<int>(idle.count())) != 0;
    }

    void serve(const std::shared_ptr<tcp::socket>& socket) {
        boost::system::error_code error;
        asio::streambuf buffer;
        for (;;) {
            if (!requestComes(*socket, buffer)) {
                closeConnection(*socket);
                return;
            }
            // The read may take in more than the head. The size returned ends just after the blank
            // line, so once that much is consumed the buffer starts with the body.
            const size_t headSize = asio::read_until(*socket, buffer, "\r\n\r\n", error);
            if (error) {
                // A connection ended by the client, or by the destructor, is not counted in
                // closed().
                return;
            }
            const std::string data(asio::buffers_begin(buffer.data()), asio::buffers_end(buffer.data()));
            std::string request = data.substr(0, headSize);
            buffer.consume(headSize);

            Answer answer = nextAnswer();
            if (answer.hangUp) {
                record(request);
                closeConnection(*socket);
                return;
            }
            if (answer.silent) {
                record(request);
                char byte;
                // Blocks until the client sends another byte or ends the connection, or the
                // destructor shuts the socket down.
                asio::read(*socket, asio::buffer(&byte, 1), error);
                return;
            }
            // A request is recorded before the client can see the end of its answer, so that a
            // test reads every request it has had an answer to.
            const bool readBody = answer.interim.empty() || answer.interim.rfind("HTTP/1.1 100", 0) == 0;
            // With an interim of "HTTP/1.1 417 ..." the body stays unread and the interim may be
            // all the client gets, so the head is recorded before it is written.
            if (!readBody) {
                record(request);
            }
            if (!answer.interim.empty()) {
                asio::write(*socket, asio::buffer(answer.interim), error);
            }
            if (readBody) {
                const size_t length = contentLength(request);
                // With Content-Length 10 and 4 bytes already in the buffer, 6 more are read.
                if (buffer.size() < length) {
                    asio::read(*socket, buffer, asio::transfer_exactly(length - buffer.size()), error);
                }
                // If the client ends early, the buffer is shorter than the announced length and
                // what did arrive is recorded. Bytes past the length stay for the next request.
                const std::string body(asio::buffers_begin(buffer.data()), asio::buffers_begin(buffer.data()) + std::min(length, buffer.size()));
                buffer.consume(body.size());
                request += body;
                record(request);
            }
            for (size_t i = 0; i < answer.pieces.size() && !error; ++i) {
                if (i > 0) {
                    std::this_thread::sleep_for(answer.pause);
                }
                asio::write(*socket, asio::buffer(answer.pieces[i]), error);
            }
            if (answer.close || error) {
                closeConnection(*socket);
                return;
            }
        }
    }

    static size_t contentLength(const std::string& head) {
        // The leading line break ties the match to the start of a header line, and case is
        // ignored. The number is read from just after the space up to the carriage return; without
        // the header the body counts as empty.
        const auto found = boost::algorithm::ifind_first(head, "\r\nContent-Length: ");
        if (found.empty()) {
            return 0;
        }
        return std::strtoull(&*found.end(), nullptr, 10);
    }
};

ScriptedHttpServer::ScriptedHttpServer() : state_(std::make_shared<State>()) {
    // Port 0 lets the system pick a free port, which is read back after the bind.
    const tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
    state_->acceptor.open(endpoint.protocol());
    state_->acceptor.set_option(tcp::acceptor::reuse_address(true));
    state_->acceptor.bind(endpoint);
    state_->acceptor.listen();
    port_ = state_->acceptor.local_endpoint().port();
    acceptor_ = std::thread([state = state_] {
        for (;;) {
            auto socket = std::make_shared<tcp::socket>(state->io);
            boost::system::error_code error;
            state->acceptor.accept(*socket, error);
            std::lock_guard lock(state->mutex);
            // Checked under the lock the destructor takes: a connection is either listed in time
            // to be shut down there, or dropped here.
            if (state->stopping) {
                return;
            }
            if (error) {
                continue;
            }
            ++state->accepted;
            state->sockets.push_back(socket);
            state->threads.emplace_back([state, socket] { state->serve(socket); });
        }
    });
}

ScriptedHttpServer::~ScriptedHttpServer() {
    {
        std::lock_guard lock(state_->mutex);
        state_->stopping = true;
        // Wakes the blocked accept and every connection thread blocked in a read.
        ::shutdown(state_->acceptor.native_handle(), SHUT_RDWR);
        for (auto& socket : state_->sockets) {
            ::shutdown(socket->native_handle(), SHUT_RDWR);
        }
    }
    // The acceptor thread goes first: after it no one adds to the thread list, which can then be
    // walked without the lock. Holding the lock here would deadlock with threads that need it to
    // finish.
    acceptor_.join();
    for (auto& thread : state_->threads) {
        thread.join();
    }
}

std::string ScriptedHttpServer::url(const std::string& path) const {
    return fmt::format("http://127.0.0.1:{}{}", port_, path);
}

void ScriptedHttpServer::push(Answer answer) {
    std::lock_guard lock(state_->mutex);
    state_->answers.push_back(std::move(answer));
}

void ScriptedHttpServer::pushReply(int status, const std::string& body, const std::string& extraHeaders) {
    Answer answer;
    answer.pieces.push_back(reply(status, body, extraHeaders));
    push(std::move(answer));
}

void ScriptedHttpServer::closeIdleAfter(std::chrono::milliseconds idle) {
    std::lock_guard lock(state_->mutex);
    state_->idleClose = idle;
}

size_t ScriptedHttpServer::accepted() const {
    std::lock_guard lock(state_->mutex);
    return state_->accepted;
}

size_t ScriptedHttpServer::closed() const {
    std::lock_guard lock(state_->mutex);
    return state_->closed;
}

bool ScriptedHttpServer::waitForClosed(size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(state_->mutex);
    // The counter only grows, so a close that came before the call counts too. False means the
    // timeout passed first.
    return state_->changed.wait_for(lock, timeout, [&] { return state_->closed >= count; });
}

std::vector<std::string> ScriptedHttpServer::requests() const {
    std::lock_guard lock(state_->mutex);
    return state_->requests;
}

bool ScriptedHttpServer::waitForRequests(size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(state_->mutex);
    return state_->changed.wait_for(lock, timeout, [&] { return state_->requests.size() >= count; });
}

std::string ScriptedHttpServer::reply(int status, const std::string& body, const std::string& extraHeaders) {
    const char* reason = status == 200 ? "OK" : status == 404 ? "Not Found" : status == 417 ? "Expectation Failed" : "Status";
    return fmt::format("HTTP/1.1 {} {}\r\nContent-Length: {}\r\n{}\r\n{}", status, reason, body.size(), extraHeaders, body);
}

} // namespace qs::test
