// Labels: http fidelity5
// Kept connections meet servers that close them (idle, after an HTTP/1.0 reply, just as a request
// comes) and peers that trickle: a closed kept connection never fails a request that the server
// cannot have acted on, a reply without keep-alive retires its connection, and an exchange that
// crawls ends as a time-out.
#include "http/Client.h"

#include "core/SettingsManager.h"
#include "http/HttpError.h"
#include "tests/support/FreshSettings.h"
#include "tests/support/LogCapture.h"
#include "tests/support/ScriptedHttpServer.h"
#include "tests/support/TestClock.h"
#include "utils/LogEntry.h"

#include <boost/algorithm/string/predicate.hpp>
#include <boost/asio/error.hpp>
#include <boost/test/unit_test.hpp>
#include <fmt/format.h>

#include <chrono>
#include <string>
#include <vector>

using qs::test::ScriptedHttpServer;
using Answer = ScriptedHttpServer::Answer;
using namespace std::chrono_literals;

namespace kept_connection_test {

constexpr auto kCloseWait = 20s;

// One request on its own Client, as the engine's callers make them; the pauses between attempts
// and the attempts themselves are recorded.
struct OneRequest {
    qs::http::Client client;
    std::vector<uint64_t> attempts;

    OneRequest(const std::string& method, const std::string& url, uint64_t tries = 1) {
        client.tries = tries;
        client.request.method = method;
        client.request.url = url;
        client.beforeTry = [this](uint64_t attempt) { attempts.push_back(attempt); };
    }
    // A streaming body of `size` bytes, which the client sends after "100 Continue".
    void streamBody(const std::string& body) {
        client.request.setHeader("Content-Length", std::to_string(body.size()));
        client.bodySource = [this, body, given = size_t(0)](size_t size) mutable {
            ++pieces;
            const std::string_view piece = std::string_view(body).substr(given, size);
            given += piece.size();
            return piece;
        };
    }
    int pieces = 0;
};

struct RecordedPauses {
    qs::test::InstantPauses clock;
    std::vector<int64_t> slept;
    RecordedPauses() {
        clock.onPause([this](std::chrono::nanoseconds s) { slept.push_back(std::chrono::duration_cast<std::chrono::seconds>(s).count()); });
    }
};

// Lines the client logs when an attempt fails.
size_t failedAttemptLines(const qs::test::LogCapture& logs) {
    size_t count = 0;
    for (const auto& line : logs.find(qs::logs::TRACE, "")) {
        count += boost::starts_with(line, "HTTP request try error") ? 1 : 0;
    }
    return count;
}

} // namespace kept_connection_test

using namespace kept_connection_test;

BOOST_FIXTURE_TEST_SUITE(KeptConnectionTest, qs::test::FreshSettings)

// Servers that close a kept connection while it is idle: after each answer (HTTP/1.0 servers,
// with or without saying so) or once it was idle for a second. Requests of every method go on
// without a failed attempt, each after the close has happened.
BOOST_AUTO_TEST_CASE(connectionClosedWhileIdleIsNotReused) {
    struct Case {
        const char* name;
        std::string reply;
        int status;
        std::string body;
        bool closeAfterAnswer;
        std::chrono::milliseconds idleClose;
    };
    const std::vector<Case> cases{
        {"HTTP/1.0 404, closed", "HTTP/1.0 404 Not Found\r\nContent-Length: 9\r\n\r\nnot found", 404, "not found", true, 0ms},
        {"HTTP/1.1, closed without a word", ScriptedHttpServer::reply(200, "answer"), 200, "answer", true, 0ms},
        {"HTTP/1.1, closed after 1 s idle", ScriptedHttpServer::reply(200, "answer"), 200, "answer", false, 1000ms},
    };
    for (const auto& c : cases) {
        BOOST_TEST_CONTEXT(c.name) {
            qs::test::LogCapture logs;
            ScriptedHttpServer server;
            server.closeIdleAfter(c.idleClose);
            size_t closes = 0;
            for (const char* method : {"GET", "POST", "PUT", "DELETE"}) {
                server.push(Answer::send({c.reply}, {}, c.closeAfterAnswer));
                OneRequest request(method, server.url("/x"));
                request.client.request.body = "payload";
                BOOST_CHECK_NO_THROW(request.client.execute());
                BOOST_TEST(request.client.response.status == c.status);
                BOOST_TEST(request.client.response.body == c.body);
                BOOST_TEST(request.attempts.size() == 1u);
                BOOST_TEST_REQUIRE(server.waitForClosed(++closes, kCloseWait));
            }
            BOOST_TEST(server.requests().size() == 4u);
            BOOST_TEST(server.accepted() == 4u);
            BOOST_TEST(failedAttemptLines(logs) == 0u);
        }
    }
}

// A reply tells whether its connection may carry the next request; the server here would take
// it every time, so only the client's judgement decides.
BOOST_AUTO_TEST_CASE(replyWithoutKeepAliveRetiresItsConnection) {
    struct Case {
        const char* name;
        std::string reply;
        size_t connections;
    };
    const std::vector<Case> cases{
        {"HTTP/1.0 without keep-alive", "HTTP/1.0 200 OK\r\nContent-Length: 3\r\n\r\nabc", 2},
        {"HTTP/1.0 with keep-alive", "HTTP/1.0 200 OK\r\nConnection: keep-alive\r\nContent-Length: 3\r\n\r\nabc", 1},
        {"HTTP/1.1 closing among other options", "HTTP/1.1 200 OK\r\nConnection: Upgrade, close\r\nContent-Length: 3\r\n\r\nabc", 2},
        {"HTTP/1.1 body that ends with the connection", "HTTP/1.1 200 OK\r\n\r\nabc", 2},
        {"HTTP/1.1 announcing a 1 s idle limit", "HTTP/1.1 200 OK\r\nKeep-Alive: timeout=1, max=100\r\nContent-Length: 3\r\n\r\nabc", 2},
        {"HTTP/1.1 plain", ScriptedHttpServer::reply(200, "abc"), 1},
    };
    for (const auto& c : cases) {
        BOOST_TEST_CONTEXT(c.name) {
            ScriptedHttpServer server;
            server.push(Answer::send({c.reply}));
            server.pushReply(200, "second");
            for (const char* expected : {"", "second"}) {
                OneRequest request("GET", server.url());
                request.client.execute();
                if (*expected != '\0') {
                    BOOST_TEST(request.client.response.body == expected);
                }
            }
            BOOST_TEST(server.accepted() == c.connections);
        }
    }
}

// A kept connection is retired before it could meet the server's idle limit: the one the server
// announced, less a second for the request's way, or a few seconds when it announced none.
BOOST_AUTO_TEST_CASE(idleConnectionIsRetiredBeforeTheServersLimit) {
    struct Case {
        const char* name;
        std::string extraHeaders;
        std::chrono::milliseconds idle;
        bool reused;
    };
    const std::vector<Case> cases{
        {"no limit announced, idle 3 s", "", 3000ms, true},
        {"no limit announced, idle 5 s", "", 5000ms, false},
        {"10 s announced, idle 8.5 s", "Keep-Alive: timeout=10\r\n", 8500ms, true},
        {"10 s announced, idle 9.5 s", "Keep-Alive: timeout=10\r\n", 9500ms, false},
        {"75 s announced, idle 58 s", "Keep-Alive: timeout=75\r\n", 58000ms, true},
    };
    for (const auto& c : cases) {
        BOOST_TEST_CONTEXT(c.name) {
            qs::test::TestClock clock;
            ScriptedHttpServer server;
            server.pushReply(200, "first", c.extraHeaders);
            {
                // A request holds its connection while it lives: this one lets it go for the next.
                OneRequest first("GET", server.url());
                first.client.execute();
            }
            clock.advance(c.idle);
            OneRequest second("GET", server.url());
            second.client.execute();
            BOOST_TEST(second.client.response.status == 200);
            BOOST_TEST(server.accepted() == (c.reused ? 1u : 2u));
        }
    }
}

// The server closes a kept connection just as a request comes (it reads the head, or part of
// it, and hangs up). What the server cannot have acted on goes again at once on a new
// connection, within its attempt; a request it may have carried out fails as any attempt does.
BOOST_AUTO_TEST_CASE(keptConnectionClosedAsTheRequestComes) {
    struct Case {
        const char* name;
        const char* method;
        bool streaming;
        bool sentAgain;
    };
    const std::vector<Case> cases{
        {"GET", "GET", false, true},
        {"HEAD", "HEAD", false, true},
        {"PUT waiting for 100 Continue", "PUT", true, true},
        {"POST sent whole", "POST", false, false},
        {"PUT sent whole", "PUT", false, false},
    };
    for (const auto& c : cases) {
        BOOST_TEST_CONTEXT(c.name) {
            RecordedPauses pause;
            qs::test::LogCapture logs;
            ScriptedHttpServer server;
            server.pushReply(200, "opened");
            {
                OneRequest opening("GET", server.url());
                opening.client.execute();
            }

            server.push(Answer::hangingUp());
            const std::string body(100000, 'b');
            if (c.streaming) {
                server.push(Answer::afterInterim("HTTP/1.1 100 Continue\r\n\r\n", {ScriptedHttpServer::reply(200, "")}));
            } else {
                server.pushReply(200, "");
            }
            OneRequest request(c.method, server.url("/object"), 3);
            if (c.streaming) {
                request.streamBody(body);
            } else if (c.method != std::string("GET") && c.method != std::string("HEAD")) {
                request.client.request.body = "data";
            }
            request.client.execute();
            BOOST_TEST(request.client.response.status == 200);
            BOOST_TEST(server.accepted() == 2u);
            BOOST_TEST_REQUIRE(server.requests().size() == 3u);
            if (c.streaming) {
                BOOST_TEST(boost::ends_with(server.requests().back(), body));
            }
            if (c.sentAgain) {
                BOOST_TEST(request.attempts == std::vector<uint64_t>{1});
                BOOST_TEST(pause.slept.empty());
                BOOST_TEST(failedAttemptLines(logs) == 0u);
            } else {
                // A failed attempt, paused and counted: a caller with one attempt sees the
                // failure, and its own checks decide about a request that may have been
                // carried out.
                BOOST_TEST(request.attempts == (std::vector<uint64_t>{1, 2}));
                BOOST_TEST(pause.slept == std::vector<int64_t>{3});
                BOOST_TEST(failedAttemptLines(logs) == 1u);
            }
        }
    }
}

// Only a kept connection is given the benefit of the doubt: a new one that the server closes
// before answering fails its attempt.
BOOST_AUTO_TEST_CASE(newConnectionClosedBeforeTheAnswerFailsItsAttempt) {
    RecordedPauses pause;
    ScriptedHttpServer server;
    server.push(Answer::hangingUp());
    server.pushReply(200, "second attempt");
    OneRequest request("GET", server.url(), 2);
    request.client.execute();
    BOOST_TEST(request.client.response.body == "second attempt");
    BOOST_TEST(request.attempts == (std::vector<uint64_t>{1, 2}));
    BOOST_TEST(pause.slept == std::vector<int64_t>{3});
}

// A peer that sends a byte now and then keeps every socket step alive; the whole exchange is
// bounded by the low-speed rule (here 1 KiB over 1 s) and ends as a time-out, then the attempt
// is made again by the usual rule.
BOOST_AUTO_TEST_CASE(tricklingPeerIsEndedAsATimeOut) {
    struct Case {
        const char* name;
        std::string before;
        std::string trickled;
        const char* step;
    };
    const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 400\r\n\r\n";
    const std::vector<Case> cases{
        {"trickling head", "", head, "read_until"},
        {"trickling body", head, std::string(400, 't'), "read"},
    };
    for (const auto& c : cases) {
        BOOST_TEST_CONTEXT(c.name) {
            set("LowSpeedBytes", "1024");
            set("LowSpeedSeconds", "1");
            RecordedPauses pause;
            qs::test::LogCapture logs;
            ScriptedHttpServer server;
            std::vector<std::string> pieces;
            if (!c.before.empty()) {
                pieces.push_back(c.before);
            }
            for (const char byte : c.trickled) {
                pieces.emplace_back(1, byte);
            }
            server.push(Answer::send(pieces, 50ms));
            server.pushReply(200, "in time");
            OneRequest request("GET", server.url("/slow"), 2);
            request.client.execute();
            BOOST_TEST(request.client.response.body == "in time");
            BOOST_TEST(request.attempts == (std::vector<uint64_t>{1, 2}));
            const auto lines = logs.find(qs::logs::TRACE, "HTTP request try error");
            BOOST_TEST_REQUIRE(lines.size() == 1u);
            BOOST_TEST(boost::starts_with(lines[0], fmt::format("HTTP request try error: {}", c.step)), lines[0]);
            BOOST_TEST(lines[0].find("timed out") != std::string::npos, lines[0]);
        }
    }
}

BOOST_AUTO_TEST_SUITE_END()
