// Labels: https
#include "http/Client.h"
#include "http/TlsTrust.h"

#include "tests/support/LoopbackServers.h"
#include "tests/support/LogCapture.h"
#include "tests/support/NetworkSettings.h"
#include "tests/support/ScriptedHttpServer.h"
#include "tests/support/SettingsSupport.h"
#include "tests/support/TestSupport.h"
#include "utils/LogEntry.h"

#include <boost/test/unit_test.hpp>

using qs::test::ConnectProxy;
using qs::test::ScriptedHttpServer;

namespace {

// A proxy address in HttpProxy, read afresh.
struct ProxySettings : qs::test::NetworkSettings {
    explicit ProxySettings(const std::string& address, std::vector<std::string> more = {})
        : NetworkSettings(withProxy(address, std::move(more))) {}
    static std::vector<std::string> withProxy(const std::string& address, std::vector<std::string> more) {
        more.push_back("HttpProxy=" + address);
        return more;
    }
};

qs::http::Client::ProxySettings readProxy(const std::string& address) {
    ProxySettings settings(address);
    return qs::http::Client::getProxyConiguratoin();
}

using qs::test::httpGet;

} // namespace

BOOST_AUTO_TEST_SUITE(HttpProxyTest)

BOOST_AUTO_TEST_CASE(addressIsParsed) {
    qs::test::LogCapture log;
    const auto bare = readProxy("proxy.quillstone.example");
    BOOST_TEST(bare.enabled);
    BOOST_TEST(bare.host == "proxy.quillstone.example");
    BOOST_TEST(bare.port == "3128");
    BOOST_TEST(!bare.hasCredentials);
    BOOST_TEST(log.count(qs::logs::INFO, "Connect via proxy server: http://proxy.quillstone.example:3128") == 1u);

    const auto withUser = readProxy("http://anna:pa:ss@10.1.2.3:8080");
    BOOST_TEST(withUser.enabled);
    BOOST_TEST(withUser.host == "10.1.2.3");
    BOOST_TEST(withUser.port == "8080");
    BOOST_TEST(withUser.user == "anna");
    BOOST_TEST(withUser.password == "pa:ss");
    BOOST_TEST(withUser.authorization.first == "Proxy-Authorization");
    BOOST_TEST(withUser.authorization.second == "Basic YW5uYTpwYTpzcw==");
    BOOST_TEST(log.count(qs::logs::INFO, "pa:ss") == 0u);

    qs::test::ScopedEnv noVariable("http_proxy", "");
    BOOST_TEST(!readProxy("").enabled);

    ProxySettings bad("http://host:port/");
    BOOST_CHECK_EXCEPTION(qs::http::Client::getProxyConiguratoin(), std::runtime_error,
                          [](const std::runtime_error& error) { return std::string(error.what()) == "Invalid proxy address"; });
}

BOOST_AUTO_TEST_CASE(requestsTravelThroughTheTunnelWithCredentials) {
    ConnectProxy proxy("anna:secret");
    qs::test::LogCapture log;
    ProxySettings settings(fmt::format("anna:secret@127.0.0.1:{}", proxy.port()), {"NetLog=yes"});
    ScriptedHttpServer server;
    server.pushReply(200, "through");
    const auto reply = httpGet(server.url("/doc?x=1"));
    BOOST_TEST(reply.status == 200);
    BOOST_TEST(reply.body == "through");

    BOOST_REQUIRE(proxy.requests().size() == 1u);
    const std::string connect = proxy.requests()[0];
    BOOST_TEST(connect.rfind(fmt::format("CONNECT 127.0.0.1:{} HTTP/1.1\r\n", server.port()), 0) == 0u);
    BOOST_TEST(connect.find(fmt::format("\r\nHost: 127.0.0.1:{}\r\n", server.port())) != std::string::npos);
    BOOST_TEST(connect.find("\r\nUser-Agent: ") != std::string::npos);
    // The origin server, at the tunnel's end, gets the origin form of the target.
    BOOST_REQUIRE(server.requests().size() == 1u);
    BOOST_TEST(server.requests()[0].rfind("GET /doc?x=1 HTTP/1.1\r\n", 0) == 0u);

    BOOST_TEST(log.count(qs::logs::INFO, "Connect via proxy server: http://anna:********@127.0.0.1:") == 1u);
    for (auto level : {qs::logs::INFO, qs::logs::TRACE, qs::logs::NETLOG_CLIENT, qs::logs::NETLOG_SERVER}) {
        BOOST_TEST(log.count(level, "secret") == 0u);
        BOOST_TEST(log.count(level, "YW5uYTpzZWNyZXQ=") == 0u);
    }
    BOOST_TEST(log.count(qs::logs::NETLOG_CLIENT, "CONNECT 127.0.0.1:") == 1u);
}

BOOST_AUTO_TEST_CASE(httpsTunnelCarriesCredentialsAndVerifiesTheTarget) {
    qs::test::TempDir folder;
    const auto pki = qs::test::makeTestPki(folder.path());
    qs::test::ScopedEnv caFile("SSL_CERT_FILE", pki.caFile.string());
    ConnectProxy proxy("anna:secret");
    ProxySettings settings(fmt::format("anna:secret@127.0.0.1:{}", proxy.port()), {"SslUseOsCaCerts=yes"});
    qs::test::TlsTestServer server(pki.goodCert, pki.goodKey, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
    const auto reply = httpGet(server.url("/secure"));
    BOOST_TEST(reply.status == 200);
    BOOST_TEST(reply.body == "ok");
    BOOST_REQUIRE(server.requests().size() == 1u);
    BOOST_TEST(server.requests()[0].rfind("GET /secure HTTP/1.1\r\n", 0) == 0u);

    qs::test::TlsTestServer stranger(pki.strangerCert, pki.strangerKey, "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
    BOOST_CHECK_THROW(httpGet(stranger.url()), std::exception);
}

BOOST_AUTO_TEST_CASE(refusedTunnelGivesTheProxysStatus) {
    ConnectProxy proxy("anna:secret");
    ScriptedHttpServer server;
    for (const std::string& address : {fmt::format("127.0.0.1:{}", proxy.port()),
                                       fmt::format("anna:wrong@127.0.0.1:{}", proxy.port())}) {
        BOOST_TEST_CONTEXT(address) {
            ProxySettings settings(address);
            qs::http::Client client;
            client.request.method = "GET";
            client.request.url = server.url("/doc");
            client.responseSink = [](const char*, size_t size) {
                BOOST_ERROR("the proxy's reply reached the caller's sink");
                return size;
            };
            client.execute();
            BOOST_TEST(client.response.status == 407);
        }
    }
    BOOST_TEST(proxy.requests().size() == 2u);
    BOOST_TEST(server.accepted() == 0u);
}

BOOST_AUTO_TEST_SUITE_END()
