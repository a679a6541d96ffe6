// Labels: http
#include "utils/Clock.h"
#include "http/Client.h"

#include "core/Log.h"
#include "core/SettingsManager.h"
#include "http/HttpError.h"
#include "tests/support/FreshSettings.h"
#include "tests/support/LogCapture.h"
#include "tests/support/ScriptedHttpServer.h"
#include "tests/support/TestClock.h"
#include "tests/support/TestSupport.h"
#include "utils/LogEntry.h"
#include "utils/TimeUtil.h"

#include <boost/algorithm/string/predicate.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/exception/get_error_info.hpp>
#include <boost/test/unit_test.hpp>

#include <boost/filesystem/operations.hpp>

#include <thread>

using qs::test::ScriptedHttpServer;
using Answer = ScriptedHttpServer::Answer;

namespace {

// Pauses between attempts are recorded instead of slept.
struct NoPause {
    // Has to exist before the client runs and until it is done. The callback captures this
    // object's address, so a NoPause must not be moved or copied.
    qs::test::InstantPauses clock;
    std::vector<int64_t> slept;
    NoPause() {
        clock.onPause([this](std::chrono::nanoseconds s) { slept.push_back(std::chrono::duration_cast<std::chrono::seconds>(s).count()); });
    }
};

// Binds port 0 so that the kernel picks a free port, reads its number and lets the acceptor close
// on return. Nothing listens there afterwards, so a connection attempt is refused at once instead
// of waiting for a time limit.
uint16_t closedPort() {
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor acceptor(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
    return acceptor.local_endpoint().port();
}

// Frames the pieces as a chunked body, sizes in hexadecimal: {"abc", "de"} becomes 3, abc, 2, de
// and the closing 0 with its blank line. Pass no empty piece, as its zero size would end the body
// early.
std::string chunked(const std::vector<std::string>& chunks) {
    std::string text;
    for (const auto& chunk : chunks) {
        text += fmt::format("{:x}\r\n{}\r\n", chunk.size(), chunk);
    }
    return text + "0\r\n\r\n";
}

// Tells whether the client marked the error as a lost connection. The mark travels as Boost error
// info beside the system_error, hence the cross-cast; an exception without the Boost base, or
// without the mark, counts as not disconnected.
bool disconnected(const std::exception& error) {
    const auto* boostError = dynamic_cast<const boost::exception*>(&error);
    const bool* flag = boostError ? boost::get_error_info<qs::http::socket_disconnected_info>(*boostError) : nullptr;
    return flag && *flag;
}

} // namespace

BOOST_FIXTURE_TEST_SUITE(ClientTest, qs::test::FreshSettings)

BOOST_AUTO_TEST_CASE(repliesOfEveryFramingAreRead) {
    struct Case {
        std::string name;
        std::string method;
        Answer answer;
        int status;
        std::string reason;
        std::string body;
    };
    const std::string head = "HTTP/1.1 200 OK\r\n";
    // The expected reason is everything between the status code and the line feed, so it keeps its
    // leading space and trailing carriage return. In the split chunked case the size line arrives
    // as "1" and "0;ext=1": hexadecimal 10 is 16 bytes, the extension is ignored, and the 16 bytes
    // themselves come in two reads (12 and 4) before the 3-byte chunk.
    const Case cases[] = {
        {"length in the head's packet", "GET", Answer::send({head + "Content-Length: 5\r\n\r\nhello"}), 200, " OK\r", "hello"},
        {"length in slow pieces", "GET",
         Answer::send({head + "Content-Length: 11\r\n\r\nhel", "lo wo", "rld"}, std::chrono::milliseconds(50)),
         200, " OK\r", "hello world"},
        {"head's blank line split over two reads", "GET",
         Answer::send({head + "Content-Length: 2\r\n\r", "\nok"}, std::chrono::milliseconds(50)), 200, " OK\r", "ok"},
        {"bytes beyond the length are dropped", "GET", Answer::send({head + "Content-Length: 3\r\n\r\nabcdef"}), 200, " OK\r", "abc"},
        {"chunked", "GET", Answer::send({head + "Transfer-Encoding: chunked\r\n\r\n" + chunked({"hello"})}), 200, " OK\r", "hello"},
        {"chunked split inside size lines and data", "GET",
         Answer::send({head + "Transfer-Encoding: chunked\r\n\r\n1", "0;ext=1\r\n0123456789ab", "cdef\r\n3\r\nxyz\r\n0\r\n\r\n"},
                      std::chrono::milliseconds(50)),
         200, " OK\r", "0123456789abcdefxyz"},
        {"chunked wins over a length", "GET",
         Answer::send({head + "Content-Length: 2\r\nTransfer-Encoding: chunked\r\n\r\n" + chunked({"abc", "de"})}), 200, " OK\r", "abcde"},
        {"unframed body is not read", "GET", Answer::send({head + "\r\nsome data"}, {}, true), 200, " OK\r", ""},
        {"HEAD reads no body", "HEAD", Answer::send({head + "Content-Length: 1000\r\n\r\n"}), 200, " OK\r", ""},
        {"204 reads no body", "DELETE", Answer::send({"HTTP/1.1 204 No Content\r\nContent-Length: 4\r\n\r\n"}), 204, " No Content\r", ""},
        {"error status returns normally", "GET", Answer::send({ScriptedHttpServer::reply(404, "nope")}), 404, " Not Found\r", "nope"},
        {"reason may be empty", "GET", Answer::send({"HTTP/1.1 200\r\nContent-Length: 0\r\n\r\n"}), 200, "\r", ""},
    };
    for (const auto& c : cases) {
        BOOST_TEST_CONTEXT(c.name) {
            // A new server for each case, so an answer or connection left over from one framing
            // cannot reach the next.
            ScriptedHttpServer server;
            server.push(c.answer);
            qs::http::Client client;
            client.request.method = c.method;
            client.request.url = server.url("/doc");
            client.execute();
            BOOST_TEST(client.response.status == c.status);
            BOOST_TEST(client.response.reason == c.reason);
            BOOST_TEST(client.response.body == c.body);
        }
    }
}

// Covers what the client adds by itself and what it leaves to the caller. No answer is scripted
// here, and the server then replies by itself.
BOOST_AUTO_TEST_CASE(requestHeadCarriesThePreparedHeaders) {
    ScriptedHttpServer server;
    qs::http::Client get;
    get.request.method = "GET";
    get.request.url = server.url("/files?id=7");
    get.execute();

    qs::http::Client old;
    old.request.method = "POST";
    old.request.url = server.url("/old");
    old.request.versionMinor = 0;
    old.request.body = "abc";
    // The lower-case name checks that a caller's header is recognised whatever its case: it must
    // be sent as given, and stand in the place of the client's own Host line.
    old.request.headers = {{"host", "given.example"}};
    old.execute();

    const auto requests = server.requests();
    BOOST_REQUIRE(requests.size() == 2);
    BOOST_TEST(boost::starts_with(requests[0], "GET /files?id=7 HTTP/1.1\r\n"));
    BOOST_TEST(requests[0].find("\r\nConnection: Keep-Alive\r\n") != std::string::npos);
    BOOST_TEST(requests[0].find("\r\nUser-Agent: Quillstone/") != std::string::npos);
    // The Host line carries the address without the port, although the server listens on a port
    // other than 80.
    BOOST_TEST(requests[0].find("\r\nHost: 127.0.0.1\r\n") != std::string::npos);
    BOOST_TEST(requests[0].find("\r\nContent-Length: 0\r\n") != std::string::npos);

    // The given header directly follows the request line, so no second Host line can stand before
    // it. With HTTP/1.0 no Connection header is sent at all.
    BOOST_TEST(boost::starts_with(requests[1], "POST /old HTTP/1.0\r\nhost: given.example\r\n"));
    BOOST_TEST(requests[1].find("Connection:") == std::string::npos);
    BOOST_TEST(boost::ends_with(requests[1], "Content-Length: 3\r\n\r\nabc"));
}

// A body that comes from a reader is announced with an Expect header and sent only after 100
// Continue. A final status in place of that interim reply must end the exchange normally, with the
// reader never called.
BOOST_AUTO_TEST_CASE(expectationRefusedReturnsItsStatusWithoutTheBody) {
    ScriptedHttpServer server;
    server.push(Answer::afterInterim(ScriptedHttpServer::reply(417, "")));
    server.push(Answer::afterInterim("HTTP/1.1 100 Continue\r\n\r\n", {ScriptedHttpServer::reply(200, "stored")}));

    for (const int expected : {417, 200}) {
        BOOST_TEST_CONTEXT("answer " << expected) {
            qs::http::Client client;
            client.request.method = "PUT";
            client.request.url = server.url("/upload");
            // With a reader the client cannot know the size of the body, so the caller has to
            // state it in this header.
            client.request.headers = {{"Content-Length", "10"}};
            size_t asked = 0;
            client.bodyReader = [&](char* buffer, size_t size) {
                asked += size;
                std::fill(buffer, buffer + size, 'x');
                return size;
            };
            client.execute();
            BOOST_TEST(client.response.status == expected);
            // Counts the bytes requested from the reader: none after 417, exactly the announced 10
            // after 100 Continue.
            BOOST_TEST(asked == (expected == 417 ? 0u : 10u));
        }
    }
    const auto requests = server.requests();
    BOOST_REQUIRE(requests.size() == 2);
    BOOST_TEST(requests[0].find("\r\nExpect: 100-Continue\r\n") != std::string::npos);
    // The refused request ends with the blank line of its head, so no byte of the body went out.
    BOOST_TEST(boost::ends_with(requests[0], "\r\n\r\n"));
    BOOST_TEST(boost::ends_with(requests[1], "\r\n\r\nxxxxxxxxxx"));
    // The refused exchange left its connection unusable.
    BOOST_TEST(server.accepted() == 2);
}

// Sends a body through bodySource, which hands out views where bodyReader fills a buffer. The
// viewed memory must therefore outlive the sending; here content lives until the end of the case.
BOOST_AUTO_TEST_CASE(streamingSourcesSendTheWholeBody) {
    ScriptedHttpServer server;
    server.push(Answer::afterInterim("HTTP/1.1 100 Continue\r\n\r\n", {ScriptedHttpServer::reply(201, "")}));
    const std::string content(150'000, 'q');
    qs::http::Client client;
    client.request.method = "PUT";
    client.request.url = server.url("/part");
    client.request.headers = {{"Content-Length", std::to_string(content.size())}};
    size_t offset = 0;
    // Does no bounds check of its own: it relies on the client asking for no more than the
    // announced length in total. An extra request would give a view past the end of content.
    client.bodySource = [&](size_t size) {
        std::string_view piece(content.data() + offset, size);
        offset += size;
        return piece;
    };
    std::vector<uint64_t> sentProgress;
    client.onProgress = [&](uint64_t total, uint64_t done, bool sending) {
        if (sending) {
            BOOST_TEST(total == content.size());
            sentProgress.push_back(done);
        }
    };
    client.execute();
    BOOST_TEST(client.response.status == 201);
    BOOST_TEST(boost::ends_with(server.requests().at(0), "\r\n\r\n" + content));
    // Sending reports progress twice here, once before the first byte and once with the full
    // 150000, not once for each piece.
    BOOST_TEST((sentProgress == std::vector<uint64_t>{0, content.size()}));
}

// A reader that returns less than it was asked for would leave the request shorter than its
// Content-Length, and the server waiting for the rest. The client therefore fails the attempt
// instead of sending the short piece.
BOOST_AUTO_TEST_CASE(shortBodyReaderFailsTheAttempt) {
    ScriptedHttpServer server;
    server.push(Answer::afterInterim("HTTP/1.1 100 Continue\r\n\r\n"));
    qs::http::Client client;
    client.request.method = "PUT";
    client.request.url = server.url("/upload");
    client.request.headers = {{"Content-Length", "200000"}};
    client.bodyReader = [](char*, size_t) { return size_t(100); };
    // Of the announced 200000 bytes the first block asked for is 65536, so that number, not the
    // total, appears in the message.
    BOOST_CHECK_EXCEPTION(client.execute(), std::runtime_error, [](const std::runtime_error& error) {
        return std::string(error.what()) == "Read error. Expected 65536. Read 100";
    });
}

// Where a body goes depends on both status and framing. A body with a length goes to the sink even
// for a 404, a chunked one only if the status is a success; the chunked 500 stays in
// response.body, where the caller can read the error text. No body lands in both places.
BOOST_AUTO_TEST_CASE(responseSinkTakesBodiesAsTheStatusSays) {
    struct Case {
        std::string name;
        Answer answer;
        std::string toSink;
        std::string body;
    };
    const Case cases[] = {
        {"2xx chunked", Answer::send({"HTTP/1.1 206 Partial\r\nTransfer-Encoding: chunked\r\n\r\n" + chunked({"ab", "cd"})}), "abcd", ""},
        {"error with a length still goes to the sink", Answer::send({ScriptedHttpServer::reply(404, "missing")}), "missing", ""},
        {"chunked error body stays in the reply",
         Answer::send({"HTTP/1.1 500 Oops\r\nTransfer-Encoding: chunked\r\n\r\n" + chunked({"failed"})}), "", "failed"},
    };
    for (const auto& c : cases) {
        BOOST_TEST_CONTEXT(c.name) {
            ScriptedHttpServer server;
            server.push(c.answer);
            qs::http::Client client;
            client.request.method = "GET";
            client.request.url = server.url("/obj");
            std::string sunk;
            // The return value is the number of bytes taken; the sink accepts the whole piece.
            client.responseSink = [&](const char* data, size_t size) {
                sunk.append(data, size);
                return size;
            };
            client.execute();
            BOOST_TEST(sunk == c.toSink);
            BOOST_TEST(client.response.body == c.body);
        }
    }
}

// Each request has its own Client, destroyed before the next one starts. The open connection must
// thus be kept outside the Client object for the second request to find it.
BOOST_AUTO_TEST_CASE(keepAliveSharesOneConnection) {
    for (const bool keepAlive : {true, false}) {
        BOOST_TEST_CONTEXT("keepAlive " << keepAlive) {
            ScriptedHttpServer server;
            for (int i = 0; i < 2; ++i) {
                qs::http::Client client;
                client.keepAlive = keepAlive;
                client.request.method = "GET";
                client.request.url = server.url("/ping");
                client.execute();
                BOOST_TEST(client.response.status == 200);
            }
            BOOST_TEST(server.accepted() == (keepAlive ? 1u : 2u));
            BOOST_TEST(server.requests().at(0).find(keepAlive ? "Connection: Keep-Alive" : "Connection: close") != std::string::npos);
        }
    }
}

// The server's Connection: close outweighs the client's own wish to keep the connection: the
// second request must open a new one rather than write to one the server is giving up.
BOOST_AUTO_TEST_CASE(connectionCloseReplyMakesTheNextRequestReconnect) {
    ScriptedHttpServer server;
    server.pushReply(200, "one", "Connection: close\r\n");
    server.pushReply(200, "two");
    for (const char* expected : {"one", "two"}) {
        qs::http::Client client;
        client.request.method = "GET";
        client.request.url = server.url();
        client.execute();
        BOOST_TEST(client.response.body == expected);
    }
    BOOST_TEST(server.accepted() == 2);
}

// A reply whose body was broken off leaves unread bytes behind: the next request must not read
// them as its own reply.
BOOST_AUTO_TEST_CASE(anExchangeBrokenOffLeavesItsConnectionUnused) {
    ScriptedHttpServer server;
    server.pushReply(200, std::string(1 << 20, 'x')); // more than one read takes
    server.pushReply(200, "second");
    {
        qs::http::Client client;
        client.request.method = "GET";
        client.request.url = server.url();
        // Throws on the first piece, while most of the 1 MiB reply is still unread on the
        // connection.
        client.responseSink = [](const char*, size_t) -> size_t { throw qs::http::BreakExecution("Interrupt occurred", "", false); };
        BOOST_CHECK_THROW(client.execute(), qs::http::BreakExecution);
    }
    qs::http::Client client;
    client.request.method = "GET";
    client.request.url = server.url();
    client.execute();
    BOOST_TEST(client.response.body == "second");
    // The second connection is the proof: reusing the first would have given the next request the
    // remaining x bytes where it expects a status line.
    BOOST_TEST(server.accepted() == 2);
}

// Three tries make two pauses of 3 s, one between each pair of attempts and none after the last.
// Attempts are numbered from 1, and beforeTry runs ahead of the first one too.
BOOST_AUTO_TEST_CASE(closedPortIsTriedAsOftenAsAsked) {
    NoPause pause;
    qs::test::LogCapture logs;
    const uint16_t port = closedPort();
    qs::http::Client client;
    client.tries = 3;
    client.request.method = "GET";
    client.request.url = fmt::format("http://127.0.0.1:{}/x", port);
    std::vector<uint64_t> attempts;
    client.beforeTry = [&](uint64_t attempt) { attempts.push_back(attempt); };
    try {
        client.execute();
        BOOST_ERROR("no failure");
    } catch (const boost::system::system_error& error) {
        // The message starts with the name of the step that failed, which lets a caller tell a
        // refused connection from a failed read or write.
        BOOST_TEST(boost::starts_with(std::string(error.what()), "connect"));
        BOOST_TEST(disconnected(error));
    }
    BOOST_TEST((attempts == std::vector<uint64_t>{1, 2, 3}));
    BOOST_TEST((pause.slept == std::vector<int64_t>{3, 3}));
    const auto lines = logs.find(qs::logs::TRACE, "");
    // Only failures followed by another try are logged. The third reaches the caller as the
    // exception, so three attempts leave two lines.
    BOOST_REQUIRE(lines.size() == 2);
    for (const auto& line : lines) {
        BOOST_TEST(boost::starts_with(line, "HTTP request try error: connect"));
        BOOST_TEST(line.find(fmt::format(" -> 127.0.0.1:{}, opened at ", port)) != std::string::npos);
    }
}

BOOST_AUTO_TEST_CASE(bodyCutMidwayIsRetriedOnANewConnection) {
    NoPause pause;
    qs::test::LogCapture logs;
    ScriptedHttpServer server;
    // Promises 100 bytes, sends 10 and closes the connection, so the failure comes in the middle
    // of the body, after a valid head has been read.
    server.push(Answer::send({"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n0123456789"}, {}, true));
    server.pushReply(200, "complete");
    qs::http::Client client;
    client.tries = 2;
    client.request.method = "GET";
    client.request.url = server.url("/big");
    client.execute();
    // The whole body must come from the second attempt; the 10 bytes of the first must not be left
    // in front of it.
    BOOST_TEST(client.response.body == "complete");
    BOOST_TEST(server.accepted() == 2);
    const auto lines = logs.find(qs::logs::TRACE, "");
    BOOST_REQUIRE(lines.size() == 1);
    BOOST_TEST(boost::starts_with(lines[0], "HTTP request try error: read"));
    // The log line describes the connection that broke, which had carried one request.
    BOOST_TEST(lines[0].find(", used 1 times") != std::string::npos);
    BOOST_TEST(lines[0].find("Socket info: endpoints 127.0.0.1:") != std::string::npos);
}

// Covers errors that come from the reply, the caller's sink or the URL rather than from the
// connection.
BOOST_AUTO_TEST_CASE(failuresThatAreNotTransportFailures) {
    NoPause pause;
    {
        ScriptedHttpServer server;
        server.push(Answer::send({"FOO 200 OK\r\n\r\n"}));
        qs::http::Client client;
        client.request.method = "GET";
        client.request.url = server.url();
        // system_error derives from runtime_error, so the type alone would also accept a transport
        // failure; the exact message tells the two apart.
        BOOST_CHECK_EXCEPTION(client.execute(), std::runtime_error,
                              [](const std::runtime_error& e) { return std::string(e.what()) == "Invalid response"; });
    }
    {
        // A sink that aborts is never retried.
        ScriptedHttpServer server;
        qs::http::Client client;
        client.tries = 3;
        client.request.method = "GET";
        client.request.url = server.url();
        server.pushReply(200, "data");
        client.responseSink = [](const char*, size_t) -> size_t { throw qs::http::BreakExecution("Interrupt occurred", "", false); };
        BOOST_CHECK_THROW(client.execute(), qs::http::BreakExecution);
        // Three tries were allowed, so a single request and no recorded pause show that the abort
        // went straight to the caller.
        BOOST_TEST(server.requests().size() == 1);
        BOOST_TEST(pause.slept.empty());
    }
    {
        qs::http::Client client;
        // A scheme the client does not support is refused with an exception.
        client.request.url = "ftp://127.0.0.1/x";
        BOOST_CHECK_THROW(client.execute(), std::runtime_error);
    }
}

// The server takes the request and never answers. The wait for the reply's head must end by the
// client's own time limit, reported as a lost connection.
BOOST_AUTO_TEST_CASE(silentServerFailsTheReadStepAfterTheTimeLimit) {
    set("SocketTimeout", "1");
    ScriptedHttpServer server;
    server.push(Answer::silence());
    qs::http::Client client;
    client.request.method = "GET";
    client.request.url = server.url("/wait");
    const auto started = std::chrono::steady_clock::now();
    try {
        client.execute();
        BOOST_ERROR("no time-out");
    } catch (const boost::system::system_error& error) {
        BOOST_TEST(error.code() == boost::asio::error::timed_out);
        // read_until is the step that reads the head, so the limit struck before any reply was
        // parsed.
        BOOST_TEST(boost::starts_with(std::string(error.what()), "read_until"));
        BOOST_TEST(disconnected(error));
    }
    // The limit is 1 s; the 100 ms below it allow for differences in how the two clocks and timers
    // round.
    BOOST_TEST((std::chrono::steady_clock::now() - started >= std::chrono::milliseconds(900))); // not early
}

BOOST_AUTO_TEST_CASE(serverThatReadsNothingFailsTheWriteStepAfterTheTimeLimit) {
    // A listener that never accepts: the kernel takes the connection and fills its buffers, then
    // the send waits for room that never comes.
    set("SocketTimeout", "1");
    boost::asio::io_context io;
    // Has to stay open until execute() returns: closing it would reset the connection and replace
    // the time-out with another error.
    boost::asio::ip::tcp::acceptor listener(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
    qs::http::Client client;
    client.request.method = "POST";
    client.request.url = fmt::format("http://127.0.0.1:{}/upload", listener.local_endpoint().port());
    // 64 MiB is meant to be far more than the kernel's send and receive buffers hold together. A
    // small body would fit into them, the write would succeed, and the time-out would come from
    // the read step instead.
    client.request.body.assign(64 * 1024 * 1024, 'x');
    try {
        client.execute();
        BOOST_ERROR("no time-out");
    } catch (const boost::system::system_error& error) {
        BOOST_TEST(error.code() == boost::asio::error::timed_out);
        BOOST_TEST(boost::starts_with(std::string(error.what()), "write"));
        BOOST_TEST(disconnected(error));
    }
}

BOOST_AUTO_TEST_CASE(slowPiecesWithinTheLimitOfEachReadSucceed) {
    // The limit applies to every read on its own: three pauses of 0.8 s exceed two seconds in all,
    // and each leaves a busy machine more than a second to spare.
    set("SocketTimeout", "2");
    ScriptedHttpServer server;
    server.push(Answer::send({"HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\n", "ab", "cd", "ef"},
                             std::chrono::milliseconds(800)));
    qs::http::Client client;
    client.request.method = "GET";
    client.request.url = server.url("/slow");
    client.execute();
    BOOST_TEST(client.response.body == "abcdef");
}

// The shift adds up over the loop, so each request sees the connection idle for 0, 59 and 61 s
// since the previous one. The first opens it, the second reuses it, and the third finds it too old
// and opens another: 1, 1, 2.
BOOST_AUTO_TEST_CASE(idleConnectionIsReusedWithinSixtySeconds) {
    ScriptedHttpServer server;
    const int shift = qs::clock().fakeShift();
    std::vector<size_t> accepted;
    for (const int idle : {0, 59, 61}) {
        qs::clock().setFakeShift(qs::clock().fakeShift() + idle);
        qs::http::Client client;
        client.request.method = "GET";
        client.request.url = server.url();
        client.execute();
        accepted.push_back(server.accepted());
    }
    // The clock is shared by the whole process, so the shift is put back before the check; later
    // cases would otherwise run two minutes ahead.
    qs::clock().setFakeShift(shift);
    BOOST_TEST((accepted == std::vector<size_t>{1, 1, 2}));
}

// Puts a secret in each place the trace has to mask: a query parameter, a header, a field of the
// request's JSON and a field of the reply's JSON. Names and harmless values next to them must stay
// readable.
BOOST_AUTO_TEST_CASE(networkTraceRecordsTheExchangeWithCredentialsMasked) {
    set("NetLog", "yes");
    qs::test::LogCapture logs;
    ScriptedHttpServer server;
    server.pushReply(200, R"({"sessionId":"6f1c2a3e","user":"u"})", "Content-Type: application/json\r\n");
    server.pushReply(200, "second");
    {
        qs::http::Client client;
        client.request.method = "POST";
        client.request.url = server.url("/account/session?Signature=abc123&v=1");
        client.request.headers = {{"Authorization", "hmac key:2024:c2ln"}};
        client.request.body = R"({"userName":"u","password":"pw1"})";
        client.execute();
    }
    {
        qs::http::Client client;
        client.request.method = "GET";
        client.request.url = server.url("/again");
        client.execute();
    }

    const auto sent = logs.find(qs::logs::NETLOG_CLIENT, "");
    const auto received = logs.find(qs::logs::NETLOG_SERVER, "");
    // The second request reuses the connection of the first, so there is one connect record and
    // not two.
    BOOST_REQUIRE(sent.size() == 3);  // the connect step, then one record per request
    BOOST_REQUIRE(received.size() == 2);
    const std::string connection = fmt::format("127.0.0.1:{}", server.port());
    BOOST_TEST(boost::starts_with(sent[0], "---------- [connect TCP/IP: 127.0.0.1:"));
    BOOST_TEST(boost::ends_with(sent[0], " -> " + connection + "] ----------\r\n"));

    // Only the value of Signature is replaced; its name and the parameter v remain. The same
    // masked address heads the records of both directions.
    const std::string url = server.url("/account/session?Signature=********&v=1");
    BOOST_TEST(boost::starts_with(sent[1], "---------- [To: POST " + url + "] ----------\r\n---------- [TCP/IP: 127.0.0.1:"));
    BOOST_TEST(sent[1].find("POST /account/session?Signature=********&v=1 HTTP/1.1\r\n") != std::string::npos);
    BOOST_TEST(sent[1].find("\r\nAuthorization: ********\r\n") != std::string::npos);
    BOOST_TEST(boost::ends_with(sent[1], "\r\n\r\n{\"userName\":\"u\",\"password\":\"********\"}"));

    BOOST_TEST(boost::starts_with(received[0], "---------- [From: POST " + url + "] ----------\r\n---------- [TCP/IP: "));
    // Two spaces follow 200 because the stored reason keeps its own leading space and the trace
    // puts another before it.
    BOOST_TEST(received[0].find("] ----------\r\nHTTP/1.1 200  OK\r\nContent-Length: 35\r\nContent-Type: application/json\r\n\r\n") !=
               std::string::npos);
    BOOST_TEST(boost::ends_with(received[0], R"({"sessionId":"********","user":"u"})"));
    BOOST_TEST(boost::ends_with(received[1], "\r\n\r\nsecond"));
    // The checks above look at known positions; this one searches whole records, so a secret
    // repeated elsewhere, such as in a heading, is found too.
    for (const auto& record : sent) {
        BOOST_TEST(record.find("abc123") == std::string::npos);
        BOOST_TEST(record.find("pw1") == std::string::npos);
        BOOST_TEST(record.find("c2ln") == std::string::npos);
    }
}

// Bodies passing through a reader or a sink are traced by size only, even when they are printable,
// as "bbb" and "DATA" are here. Failures get a record of their own.
BOOST_AUTO_TEST_CASE(networkTraceRecordsBinaryBodiesAndFailures) {
    set("NetLog", "yes");
    qs::test::LogCapture logs;
    ScriptedHttpServer server;
    server.push(Answer::afterInterim("HTTP/1.1 100 Continue\r\n\r\n", {"HTTP/1.1 206 Partial Content\r\nContent-Length: 4\r\n\r\nDATA"}));
    // Sends 4 of the promised 10 bytes and closes the connection.
    server.push(Answer::send({"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nhalf"}, {}, true));
    {
        qs::http::Client upload;
        upload.request.method = "PUT";
        upload.request.url = server.url("/up");
        upload.request.headers = {{"Content-Length", "3"}};
        upload.bodyReader = [](char* buffer, size_t size) {
            std::fill(buffer, buffer + size, 'b');
            return size;
        };
        upload.responseSink = [](const char*, size_t size) { return size; };
        upload.execute();
    }
    {
        qs::http::Client cut;
        cut.request.method = "GET";
        cut.request.url = server.url("/cut");
        BOOST_CHECK_THROW(cut.execute(), boost::system::system_error);
    }
    const auto sent = logs.find(qs::logs::NETLOG_CLIENT, "");
    const auto received = logs.find(qs::logs::NETLOG_SERVER, "");
    // connect; the head before the interim reply; the body after it; the cut request; its failure.
    BOOST_REQUIRE(sent.size() == 5);
    // Head and body are separate records because the interim reply comes between them; the head's
    // record must end at its blank line.
    BOOST_TEST(boost::ends_with(sent[1], "Expect: 100-Continue\r\n\r\n"));
    BOOST_TEST(boost::starts_with(sent[2], "---------- [To: PUT "));
    BOOST_TEST(boost::ends_with(sent[2], "] ----------\r\n[Binary data 3B]"));
    BOOST_TEST(boost::starts_with(sent[4], "---------- [Error and close TCP/IP: "));
    // The record names the step twice: once as the kind of error, once at the start of the
    // exception's own message.
    BOOST_TEST(sent[4].find("] ----------\r\nread error: read: End of file") != std::string::npos);

    // The interim 100, the final 206 and the cut 200 make three: an interim reply gets its own
    // record.
    BOOST_REQUIRE(received.size() == 3);
    BOOST_TEST(received[0].find("HTTP/1.1 100  Continue\r\n\r\n") != std::string::npos);
    BOOST_TEST(boost::ends_with(received[1], "Content-Length: 4\r\n\r\n[Binary data 4B]"));
    // The cut reply still shows up, ending where reading stopped.
    BOOST_TEST(boost::ends_with(received[2], "Content-Length: 10\r\n\r\n"));
}

// The trace must not suggest that a request was sent when no connection came about: one record of
// the failed connect, no "To:" record after it and nothing on the server's side.
BOOST_AUTO_TEST_CASE(unreachableServerIsTracedWithoutARequestRecord) {
    set("NetLog", "yes");
    qs::test::LogCapture logs;
    const uint16_t port = closedPort();
    qs::http::Client client;
    client.request.method = "GET";
    client.request.url = fmt::format("http://127.0.0.1:{}/", port);
    BOOST_CHECK_THROW(client.execute(), boost::system::system_error);
    const auto sent = logs.find(qs::logs::NETLOG_CLIENT, "");
    BOOST_REQUIRE(sent.size() == 1);
    BOOST_TEST(boost::starts_with(sent[0], fmt::format("---------- [Unable connect TCP/IP: 127.0.0.1:{}] ----------\r\nerror: connect: ", port)));
    BOOST_TEST(logs.find(qs::logs::NETLOG_SERVER, "").empty());
}

BOOST_AUTO_TEST_CASE(internalDnsNeverAsksTheSystemResolver) {
    // "localhost" is known to the system resolver only; the own DNS client asks a closed port.
    set("FallbackDnsServers", fmt::format("127.0.0.1:{}", closedPort()));
    set("InternalDns", "yes");
    qs::http::Client client;
    client.request.method = "GET";
    client.request.url = "http://localhost:9/";
    // The message has to start with "resolve". Had the system resolver been asked, localhost would
    // have been found and the client would have gone on to the connect step for port 9.
    BOOST_CHECK_EXCEPTION(client.execute(), boost::system::system_error, [](const boost::system::system_error& e) {
        return boost::starts_with(std::string(e.what()), "resolve") && e.code() == boost::asio::error::host_not_found;
    });
    set("InternalDns", "no");
}

// A failed network step starts an executable from the hooks folder under VarDir. The script here
// writes down its first argument and the environment it was given, so the case can check both.
BOOST_AUTO_TEST_CASE(failedStepRunsTheNetworkHook) {
    qs::test::TempDir varDir;
    const qs::Path record = varDir / "hook.log";
    const qs::Path hook = varDir / "hooks" / "nettest";
    qs::test::writeFile(hook, "#!/bin/sh\necho \"$1|$OPERATION|$HOST|$ADDRESS|$URL\" >> '" + record.string() + "'\n");
    // A freshly written file is not executable, and the hook is run as a program.
    boost::filesystem::permissions(hook, boost::filesystem::owner_all);
    set("VarDir", varDir.path().string());

    const uint16_t port = closedPort();
    qs::http::Client client;
    client.request.method = "GET";
    client.request.url = fmt::format("http://127.0.0.1:{}/probe", port);
    BOOST_CHECK_THROW(client.execute(), boost::system::system_error);

    // The client does not wait for the hook: wait for its line here.
    const std::string expected = fmt::format("hook|connect|127.0.0.1|127.0.0.1|{}\n", client.request.url);
    std::string seen;
    // The file exists only once the script has run, so a missing one reads as empty. The line is
    // searched for, not compared with the whole file, and seen keeps the last content for the
    // failure message.
    const auto hookHasWritten = [&]() {
        seen = boost::filesystem::exists(record) ? qs::test::readFile(record) : "";
        return seen.find(expected) != std::string::npos;
    };
    qs::test::waitUntil(hookHasWritten, qs::test::patience);
    BOOST_TEST(seen.find(expected) != std::string::npos, seen);
}

// NetLog is not set in this case, so only the two process-wide flags can turn tracing on. The
// decision is taken when a Client is constructed and holds for its whole life.
BOOST_AUTO_TEST_CASE(forcingFlagsTraceOnlyRequestsCreatedWhileSet) {
    qs::test::LogCapture logs;
    ScriptedHttpServer server;
    {
        qs::http::Client plain;
        plain.request.method = "GET";
        plain.request.url = server.url();
        plain.execute();
        BOOST_TEST(logs.find(qs::logs::NETLOG_SERVER, "").empty());
    }

    for (std::atomic<bool>* flag : {&qs::logs::retryLogging, &qs::logs::temporaryNetlog}) {
        // Constructed before the flag is raised, while traced is constructed with it raised. Both
        // run after it is lowered, so only the moment of construction can make them differ.
        qs::http::Client untraced;
        untraced.request.method = "GET";
        untraced.request.url = server.url();
        *flag = true;
        qs::http::Client traced;
        traced.request.method = "GET";
        traced.request.url = server.url();
        *flag = false;
        untraced.execute();
        traced.execute();
    }
    // One traced request for each of the two flags; reading the flag at execution would have given
    // none.
    BOOST_TEST(logs.find(qs::logs::NETLOG_SERVER, "").size() == 2u);
}

BOOST_AUTO_TEST_SUITE_END()
