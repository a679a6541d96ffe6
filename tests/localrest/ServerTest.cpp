// Labels: localrest
#include "localrest/Server.h"

#include "localrest/ReplyWire.h"
#include "localrest/TlsIdentity.h"
#include "tests/support/LocalRestSupport.h"
#include "tests/support/LogCapture.h"
#include "tests/support/RawHttpConnection.h"
#include "tests/support/TestSupport.h"

#include <boost/asio/ssl/context.hpp>
#include <boost/test/unit_test.hpp>

#include <atomic>
#include <future>
#include <openssl/ssl.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <atomic>
#include <stdexcept>
#include <thread>

namespace {

using namespace qs::http;
using qs::test::RawHttpConnection;

// Answers every request with 200 and "<method> <url>" as the body; "/throw" throws, "/close"
// asks for the connection to be closed.
void echoHandler(const request& req, reply& rep) {
    if (req.url == "/throw") {
        throw std::runtime_error("boom");
    }
    rep.status = 200;
    rep.body = req.method + " " + req.url + (req.body.empty() ? "" : " " + req.body);
    rep.headers.emplace_back(names::contentLength, std::to_string(rep.body.size()));
    if (req.url == "/close") {
        rep.headers.emplace_back(names::connection, "close");
    }
}

server3::server::Options echoOptions(std::chrono::milliseconds keepAlive = std::chrono::seconds(5),
                                     std::chrono::milliseconds requestLimit = std::chrono::seconds(30)) {
    server3::server::Options options;
    options.handler = &echoHandler;
    options.keepAliveIdle = keepAlive;
    options.requestTimeLimit = requestLimit;
    return options;
}

// Short limits, so that closing after them is an event a test can wait for.
struct QuickServer {
    server3::server srv{"127.0.0.1", "0", 2, echoOptions(std::chrono::milliseconds(300), std::chrono::milliseconds(500))};
};

const std::string kGet11 = "GET /a HTTP/1.1\r\nHost: x\r\n\r\n";

} // namespace

BOOST_AUTO_TEST_SUITE(ServerTest)

BOOST_AUTO_TEST_CASE(http11_connections_stay_open_for_the_next_request) {
    server3::server srv("127.0.0.1", "0", 1, echoOptions());
    BOOST_TEST(srv.port() != 0);
    RawHttpConnection connection(srv.port());
    for (const char* path : {"/one", "/two"}) {
        connection.send(std::string("GET ") + path + " HTTP/1.1\r\n\r\n");
        const auto reply = connection.readReply();
        BOOST_TEST_REQUIRE(reply.has_value());
        BOOST_TEST(reply->status == 200);
        BOOST_TEST(reply->body == std::string("GET ") + path);
        BOOST_TEST(reply->header("Connection").value_or("") == "Keep-Alive");
        BOOST_TEST(reply->header("Keep-Alive").value_or("") == "timeout=5");
    }
}

BOOST_AUTO_TEST_CASE(connection_header_and_version_decide_keep_alive) {
    server3::server srv("127.0.0.1", "0", 1, echoOptions());
    {
        RawHttpConnection connection(srv.port());
        connection.send("GET /a HTTP/1.0\r\n\r\n");
        const auto reply = connection.readReply();
        BOOST_TEST(reply->header("Connection").value_or("") == "close");
        BOOST_TEST(!reply->header("Keep-Alive"));
        BOOST_TEST(connection.waitClosed());
    }
    {
        RawHttpConnection connection(srv.port());
        connection.send("GET /a HTTP/1.0\r\nConnection: KEEP-alive\r\n\r\n");
        BOOST_TEST(connection.readReply()->header("Connection").value_or("") == "Keep-Alive");
        connection.send("GET /b HTTP/1.0\r\nConnection: keep-alive\r\n\r\n");
        BOOST_TEST(connection.readReply()->body == "GET /b");
    }
    {
        RawHttpConnection connection(srv.port());
        connection.send("GET /a HTTP/1.1\r\nConnection: close\r\n\r\n");
        BOOST_TEST(connection.readReply()->header("Connection").value_or("") == "close");
        BOOST_TEST(connection.waitClosed());
    }
    {
        // The handler's own "close" wins and nothing is added to it.
        RawHttpConnection connection(srv.port());
        connection.send("GET /close HTTP/1.1\r\n\r\n");
        const auto reply = connection.readReply();
        BOOST_TEST(reply->header("Connection").value_or("") == "close");
        BOOST_TEST(!reply->header("Keep-Alive"));
        BOOST_TEST(connection.waitClosed());
    }
}

BOOST_AUTO_TEST_CASE(malformed_request_gets_stock_400_and_the_connection_closes) {
    server3::server srv("127.0.0.1", "0", 1, echoOptions());
    for (const std::string bad : {"GARBAGE\r\n\r\n", "GET / HTTP/1.1\r\nHost:x\r\n\r\n",
                                  "POST / HTTP/1.1\r\nContent-Length: 2000000\r\n\r\n"}) {
        RawHttpConnection connection(srv.port());
        connection.send(bad);
        const auto reply = connection.readReply();
        BOOST_TEST_REQUIRE(reply.has_value());
        BOOST_TEST(reply->status == 400);
        BOOST_TEST(reply->body == stockReply(400).body);
        BOOST_TEST(!reply->header("Connection"));
        BOOST_TEST(connection.waitClosed());
    }
}

BOOST_AUTO_TEST_CASE(throwing_handler_gets_stock_500_and_one_error_record) {
    qs::test::LogCapture log;
    server3::server srv("127.0.0.1", "0", 1, echoOptions());
    const auto reply = qs::test::rawExchange(srv.port(), "GET /throw HTTP/1.1\r\n\r\n");
    BOOST_TEST_REQUIRE(reply.has_value());
    BOOST_TEST(reply->status == 500);
    BOOST_TEST(!reply->header("Keep-Alive"));
    BOOST_TEST(log.waitFor(qs::logs::ERROR, "HTTP server error: boom", 1, std::chrono::seconds(30)));
    BOOST_TEST(log.count(qs::logs::ERROR, "HTTP server error") == 1u);
    // The server goes on serving.
    BOOST_TEST(qs::test::rawExchange(srv.port(), kGet11)->status == 200);
}

BOOST_AUTO_TEST_CASE(bytes_after_a_complete_request_are_dropped) {
    QuickServer quick;
    RawHttpConnection connection(quick.srv.port());
    connection.send("GET /first HTTP/1.1\r\n\r\nGET /second HTTP/1.1\r\n\r\n");
    BOOST_TEST(connection.readReply()->body == "GET /first");
    // No second answer: the kept connection idles out.
    BOOST_TEST(!connection.readReply().has_value());
}

BOOST_AUTO_TEST_CASE(kept_connection_closes_when_idle) {
    QuickServer quick;
    RawHttpConnection connection(quick.srv.port());
    connection.send(kGet11);
    BOOST_TEST(connection.readReply()->status == 200);
    BOOST_TEST(connection.waitClosed());
    BOOST_TEST(qs::test::waitUntil([&]() { return quick.srv.openConnections() == 0; }, std::chrono::seconds(30)));
}

BOOST_AUTO_TEST_CASE(silent_and_stalled_clients_do_not_hold_the_server) {
    QuickServer quick;
    RawHttpConnection silent(quick.srv.port());
    RawHttpConnection stalled(quick.srv.port());
    stalled.send("GET /slow HTTP/1.1\r\nX-Slow: ");
    // Others are served while both hang.
    for (int i = 0; i < 3; ++i) {
        BOOST_TEST(qs::test::rawExchange(quick.srv.port(), kGet11)->status == 200);
    }
    // Both are closed without an answer once their request time is up.
    BOOST_TEST(silent.waitClosed());
    BOOST_TEST(!stalled.readReply().has_value());
    BOOST_TEST(qs::test::waitUntil([&]() { return quick.srv.openConnections() == 0; }, std::chrono::seconds(30)));
}

// A client that keeps sending one header byte at a time never finishes its request: the request
// time limit ends it even though bytes keep arriving.
BOOST_AUTO_TEST_CASE(trickling_client_is_cut_off) {
    QuickServer quick;
    RawHttpConnection trickle(quick.srv.port());
    BOOST_TEST_REQUIRE(trickle.send("GET /trickle HTTP/1.1\r\nX-Long: "));
    bool closed = false;
    for (int i = 0; i < 100000 && !closed; ++i) {
        if (!trickle.send("a")) {
            closed = true;
            break;
        }
        // Paces the bytes; returns early when the server closes the connection.
        closed = trickle.closedWithin(std::chrono::milliseconds(20));
        BOOST_TEST(qs::test::rawExchange(quick.srv.port(), kGet11)->status == 200);
    }
    BOOST_TEST(closed);
}

// At the connection cap, clients that hold connections without finishing a request (slow or
// silent ones) give way, the oldest first, so a new client is still served.
BOOST_AUTO_TEST_CASE(a_new_connection_at_the_limit_takes_the_place_of_the_oldest_waiting_one) {
    auto options = echoOptions();
    options.maxConnections = 2;
    server3::server srv("127.0.0.1", "0", 1, std::move(options));
    RawHttpConnection first(srv.port());
    BOOST_TEST_REQUIRE(qs::test::waitUntil([&]() { return srv.openConnections() == 1; }, std::chrono::seconds(30)));
    RawHttpConnection second(srv.port());
    BOOST_TEST_REQUIRE(qs::test::waitUntil([&]() { return srv.openConnections() == 2; }, std::chrono::seconds(30)));
    second.send("GET /second HTTP/1.1\r\nX-Slow: ");
    RawHttpConnection third(srv.port());
    third.send(kGet11);
    BOOST_TEST(third.readReply()->status == 200);
    BOOST_TEST(first.waitClosed());
    // The younger waiting one stays and finishes its request.
    second.send("1\r\n\r\n");
    BOOST_TEST(second.readReply()->body == "GET /second");
}

// Connections busy with a request are never given up: a new one beyond the cap is closed.
BOOST_AUTO_TEST_CASE(when_every_connection_is_busy_the_new_one_is_closed) {
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<int> holding{0};
    server3::server::Options options;
    options.handler = [&](const request& req, reply& rep) {
        ++holding;
        released.wait();
        echoHandler(req, rep);
    };
    options.maxConnections = 2;
    // Two listeners held by the two requests, one left to accept.
    server3::server srv("127.0.0.1", "0", 3, std::move(options));
    RawHttpConnection first(srv.port());
    RawHttpConnection second(srv.port());
    first.send(kGet11);
    second.send(kGet11);
    BOOST_TEST_REQUIRE(qs::test::waitUntil([&]() { return holding.load() == 2; }, std::chrono::seconds(30)));
    RawHttpConnection third(srv.port());
    BOOST_TEST(third.waitClosed());
    release.set_value();
    BOOST_TEST(first.readReply()->status == 200);
    BOOST_TEST(second.readReply()->status == 200);
}

// The head of a request has a limit of its own, shorter than the whole request's.
BOOST_AUTO_TEST_CASE(a_head_that_does_not_arrive_in_time_closes_the_connection) {
    auto options = echoOptions(std::chrono::seconds(5), std::chrono::seconds(120));
    options.headTimeLimit = std::chrono::milliseconds(300);
    server3::server srv("127.0.0.1", "0", 1, std::move(options));
    RawHttpConnection slow(srv.port());
    slow.send("GET /slow HTTP/1.1\r\nX-Slow: ");
    BOOST_TEST(slow.waitClosed());
    // A head that arrived in time leaves the body the whole request's time.
    RawHttpConnection body(srv.port());
    body.send("POST /b HTTP/1.1\r\nContent-Length: 2\r\n\r\n1");
    BOOST_TEST(!body.closedWithin(std::chrono::milliseconds(900)));
    body.send("2");
    BOOST_TEST(body.readReply()->body == "POST /b 12");
}

BOOST_AUTO_TEST_CASE(port_zero_listens_on_a_chosen_port_and_only_on_loopback) {
    server3::server srv("127.0.0.1", "0", 1, echoOptions());
    BOOST_TEST(srv.port() > 0);
    BOOST_CHECK_THROW(server3::server("0.0.0.0", "0", 1, echoOptions()), boost::system::system_error);
    // A port that is taken can't be bound twice.
    BOOST_CHECK_THROW(server3::server("127.0.0.1", std::to_string(srv.port()), 1, echoOptions()), boost::system::system_error);
}

BOOST_AUTO_TEST_CASE(tls_server_serves_with_its_generated_identity) {
    qs::test::TempDir folder;
    const auto file = folder / "webUITls.pem";
    const auto identity = server3::loadOrCreateTlsIdentity(file);
    struct stat status {};
    BOOST_TEST_REQUIRE(::stat(file.c_str(), &status) == 0);
    BOOST_TEST((status.st_mode & 0777) == 0600u);
    // The second start reads the same identity back.
    BOOST_TEST(server3::loadOrCreateTlsIdentity(file).certificatePem == identity.certificatePem);

    auto context = std::make_shared<boost::asio::ssl::context>(boost::asio::ssl::context::tls_server);
    context->use_certificate_chain(boost::asio::buffer(identity.certificatePem));
    context->use_private_key(boost::asio::buffer(identity.keyPem), boost::asio::ssl::context::pem);
    auto options = echoOptions();
    options.tls = context;
    server3::server srv("127.0.0.1", "0", 1, std::move(options));

    const auto body = qs::test::httpsGet("https://127.0.0.1:" + std::to_string(srv.port()) + "/secure", file.string());
    BOOST_TEST(body.value_or("failed") == "GET /secure");

    // Plain HTTP on the TLS port fails the handshake: dropped without an answer.
    RawHttpConnection plain(srv.port());
    plain.send(kGet11);
    const auto reply = plain.readReply();
    BOOST_TEST(!(reply && reply->status == 200));
}

BOOST_AUTO_TEST_CASE(stop_ends_the_listeners) {
    auto srv = std::make_unique<server3::server>("127.0.0.1", "0", 3, echoOptions());
    const auto port = srv->port();
    BOOST_TEST(qs::test::rawExchange(port, kGet11)->status == 200);
    srv->stop();
    srv.reset();
    BOOST_CHECK_THROW(RawHttpConnection{port}, std::runtime_error);
}

BOOST_AUTO_TEST_SUITE_END()
