// Labels: https
#include "http/Client.h"
#include "http/HttpError.h"

#include "tests/support/LogCapture.h"
#include "tests/support/ScriptedHttpServer.h"
#include "tests/support/SettingsSupport.h"
#include "tests/support/TestClock.h"
#include "tests/support/TestSupport.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/test/unit_test.hpp>

#include <memory>
#include <random>

using qs::test::ScriptedHttpServer;
using Answer = ScriptedHttpServer::Answer;

namespace {

// Fresh settings; retry pauses are recorded and, when asked, run an action instead of sleeping.
struct Fixture {
    qs::test::TempDir folder;
    std::vector<int64_t> slept;
    std::function<void()> onSleep;
    qs::test::InstantPauses clock;
    Fixture() {
        qs::test::restartSettings();
        qs::http::Client::resetProxyConfiguration();
        clock.onPause([this](std::chrono::nanoseconds s) {
            slept.push_back(std::chrono::duration_cast<std::chrono::seconds>(s).count());
            if (onSleep) {
                onSleep();
            }
        });
    }
    std::string target() const { return (folder.path() / "download.bin").string(); }
};

std::string content(size_t size) {
    std::string data(size, '\0');
    std::mt19937 random(42);
    for (auto& byte : data) {
        byte = static_cast<char>(random());
    }
    return data;
}

std::string head(int status, uint64_t length, const std::string& extra = "") {
    return fmt::format("HTTP/1.1 {} {}\r\nContent-Length: {}\r\n{}\r\n", status, status == 206 ? "Partial Content" : "OK",
                       length, extra);
}

} // namespace

BOOST_FIXTURE_TEST_SUITE(FileTransferTest, Fixture)

BOOST_AUTO_TEST_CASE(cutDownloadResumesToAnIdenticalFile) {
    const std::string data = content(1024 * 1024);
    const size_t cut = 300 * 1024;
    struct Case {
        std::string name;
        Answer resumed;
        bool restarts;
    };
    const Case cases[] = {
        {"resume answered with the rest",
         Answer::send({head(206, data.size() - cut, fmt::format("Content-Range: bytes {}-{}/{}\r\n", cut, data.size() - 1, data.size())) +
                       data.substr(cut)}),
         false},
        {"resume answered with the whole content", Answer::send({head(200, data.size()) + data}), true},
    };
    for (const auto& c : cases) {
        BOOST_TEST_CONTEXT(c.name) {
            ScriptedHttpServer server;
            server.push(Answer::send({head(200, data.size()) + data.substr(0, cut)}, {}, true));
            server.push(c.resumed);
            std::vector<uint64_t> totals;
            qs::http::Client::downloadToFile(target(), server.url("/bundle"),
                                             [&](uint64_t total, uint64_t, bool) { totals.push_back(total); });
            BOOST_TEST((qs::test::readFile(target()) == data));
            const auto requests = server.requests();
            BOOST_REQUIRE(requests.size() == 2u);
            BOOST_TEST(requests[0].find("Range:") == std::string::npos);
            BOOST_TEST(requests[1].find("\r\nRange: bytes=307200-\r\n") != std::string::npos);
        }
    }
}

BOOST_AUTO_TEST_CASE(failedDownloadsSayWhy) {
    struct Case {
        std::string name;
        std::vector<Answer> answers;
        std::string message;
        std::string fileAfter;
    };
    std::vector<Answer> silentCuts(60, Answer::send({}, {}, true));
    const Case cases[] = {
        {"error status", {Answer::send({ScriptedHttpServer::reply(404, "no\r\nsuch file")})}, "Get file error. HTTP status 404", ""},
        {"no length", {Answer::send({"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n"})},
         "Init download error. Response does not contains Content-Length header.", "abc"},
        {"range that does not continue the file",
         {Answer::send({head(200, 10) + "01234"}, {}, true),
          Answer::send({head(206, 10, "Content-Range: bytes 0-9/10\r\n") + "0123456789"})},
         "asked for bytes from 5 and got Content-Range bytes 0-9/10", "01234"},
        {"connections that never bring a byte", silentCuts, "no data received in 5 rounds", ""},
    };
    for (const auto& c : cases) {
        BOOST_TEST_CONTEXT(c.name) {
            ScriptedHttpServer server;
            for (const auto& answer : c.answers) {
                server.push(answer);
            }
            try {
                qs::http::Client::downloadToFile(target(), server.url("/bundle"), {});
                BOOST_ERROR("no error");
            } catch (const qs::http::HttpError& error) {
                BOOST_TEST(error.what() == c.message);
                BOOST_TEST(error.response().body == "no  such file");
            } catch (const std::exception& error) {
                BOOST_TEST(std::string(error.what()).find(c.message) != std::string::npos, error.what());
            }
            // An error reply's body never lands in the target.
            BOOST_TEST(qs::test::readFile(target()) == c.fileAfter);
        }
    }

    const std::string missing = (folder.path() / "missing" / "file.bin").string();
    ScriptedHttpServer server;
    BOOST_CHECK_EXCEPTION(qs::http::Client::downloadToFile(missing, server.url(), {}), std::runtime_error,
                          [&](const std::runtime_error& error) { return error.what() == "Can't open target file " + missing; });
    BOOST_TEST(server.accepted() == 0u);
}

BOOST_AUTO_TEST_CASE(putFileStreamsTheFileAfterContinue) {
    const std::string data = content(200 * 1000);
    const auto path = folder.path() / "upload.bin";
    qs::test::writeFile(path, data);
    for (const std::string contentType : {"application/zip", ""}) {
        BOOST_TEST_CONTEXT(contentType) {
            ScriptedHttpServer server;
            server.push(Answer::afterInterim("HTTP/1.1 100 Continue\r\n\r\n", {ScriptedHttpServer::reply(201, "")}));
            uint64_t lastDone = 0;
            const auto reply = qs::http::Client::putFile(path.string(), server.url("/logs/upload"), contentType,
                                                         [&](uint64_t, uint64_t done, bool sending) {
                                                             if (sending) {
                                                                 lastDone = done;
                                                             }
                                                         });
            BOOST_TEST(reply.status == 201);
            BOOST_REQUIRE(server.requests().size() == 1u);
            const std::string request = server.requests()[0];
            const auto headEnd = request.find("\r\n\r\n") + 4;
            const std::string requestHead = request.substr(0, headEnd);
            BOOST_TEST(requestHead.rfind("PUT /logs/upload HTTP/1.1\r\n", 0) == 0u);
            BOOST_TEST(requestHead.find("\r\nExpect: 100-Continue\r\n") != std::string::npos);
            BOOST_TEST(requestHead.find(fmt::format("\r\nContent-Length: {}\r\n", data.size())) != std::string::npos);
            BOOST_TEST(requestHead.find("\r\nConnection: close\r\n") != std::string::npos);
            BOOST_TEST((requestHead.find("Content-Type:") != std::string::npos) == !contentType.empty());
            BOOST_TEST((request.substr(headEnd) == data));
            BOOST_TEST(lastDone == data.size());
        }
    }
    // A refused upload is a reply, and the body was never sent.
    ScriptedHttpServer server;
    server.push(Answer::afterInterim(ScriptedHttpServer::reply(417, "")));
    BOOST_TEST(qs::http::Client::putFile(path.string(), server.url("/x"), "", {}).status == 417);
}

BOOST_AUTO_TEST_CASE(aRepeatedContinueIsNotTheFinalReply) {
    const auto path = folder.path() / "upload.bin";
    qs::test::writeFile(path, content(70 * 1000));
    const std::string interim = "HTTP/1.1 100 Continue\r\n\r\n";
    struct Case {
        const char* name;
        std::vector<std::string> pieces;
        int status;
    };
    const Case cases[] = {
        // The repeated interim reply and the final one in separate reads, and in one read.
        {"separate", {interim, ScriptedHttpServer::reply(500, "failed")}, 500},
        {"together", {interim + ScriptedHttpServer::reply(200, "stored")}, 200},
        {"processing first", {"HTTP/1.1 102 Processing\r\n\r\n", ScriptedHttpServer::reply(201, "")}, 201},
    };
    for (const auto& c : cases) {
        BOOST_TEST_CONTEXT(c.name) {
            ScriptedHttpServer server;
            auto answer = Answer::afterInterim(interim, c.pieces);
            answer.pause = std::chrono::milliseconds(50);
            server.push(answer);
            BOOST_TEST(qs::http::Client::putFile(path.string(), server.url("/x"), "", {}).status == c.status);
        }
    }
}

BOOST_AUTO_TEST_CASE(connectionTestReturnsOnceAListenerAppears) {
    boost::asio::io_context io;
    using boost::asio::ip::tcp;
    uint16_t port = 0;
    {
        tcp::acceptor probe(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
        port = probe.local_endpoint().port();
    }
    std::unique_ptr<tcp::acceptor> listener;
    int failures = 0;
    onSleep = [&] {
        // The listener appears during the second pause.
        if (++failures == 2) {
            listener = std::make_unique<tcp::acceptor>(io, tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), port));
        }
    };
    qs::test::LogCapture log;
    const std::string url = fmt::format("https://127.0.0.1:{}/status", port);
    BOOST_TEST(qs::http::Client::testConnection(url));
    BOOST_TEST(listener != nullptr);
    BOOST_TEST(log.count(qs::logs::INFO, fmt::format("HTTP test connection to \"{}\" failed: ", url)) >= 2u);
    onSleep = {};

    // With the listener there, the next test returns after its one paced wait.
    const size_t pauses = slept.size();
    BOOST_TEST(qs::http::Client::testConnection(url));
    BOOST_TEST(slept.size() <= pauses + 1);
    BOOST_CHECK_THROW(qs::http::Client::testConnection("no url"), std::runtime_error);
}

BOOST_AUTO_TEST_SUITE_END()
