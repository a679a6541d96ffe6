// Labels: https
#include "http/Client.h"
#include "http/BlockingTcpClient.h"
#include "http/TlsTrust.h"

#include "core/SettingsManager.h"
#include "tests/support/LoopbackServers.h"
#include "tests/support/LogCapture.h"
#include "tests/support/NetworkSettings.h"
#include "tests/support/ScriptedHttpServer.h"
#include "tests/support/SettingsSupport.h"
#include "tests/support/TestSupport.h"

#include <boost/algorithm/string/predicate.hpp>
#include <boost/test/unit_test.hpp>
#include <fmt/format.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <memory>

using qs::test::ScriptedHttpServer;
using qs::test::TlsTestServer;

namespace {

// Content-Length matches the five bytes of "hello", and the server announces that the connection
// ends with this reply.
const std::string okReply = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nConnection: close\r\n\r\nhello";

// One test CA for the whole suite: making keys is the slow part.
const qs::test::TestPki& pki() {
    // Both statics are made on the first call and live until the process ends. The folder comes
    // first because the certificates are made in it, and being destroyed in reverse order it
    // outlasts them.
    static qs::test::TempDir folder;
    static const qs::test::TestPki made = qs::test::makeTestPki(folder.path());
    return made;
}

// The test CA as the system's trusted roots, with fresh network settings.
struct TlsSettings {
    // Declared before `settings`, so the environment variable is still in place while the settings
    // are destroyed.
    std::unique_ptr<qs::test::ScopedEnv> caFile;
    std::unique_ptr<qs::test::NetworkSettings> settings;
    explicit TlsSettings(const std::vector<std::string>& arguments = {}, bool trustTestCa = true) {
        if (trustTestCa) {
            // OpenSSL takes its default CA file from SSL_CERT_FILE. Setting it makes the test CA a
            // system root, but it counts for a client context only where the settings ask for the
            // system roots.
            caFile = std::make_unique<qs::test::ScopedEnv>("SSL_CERT_FILE", pki().caFile.string());
        }
        settings = std::make_unique<qs::test::NetworkSettings>(arguments);
    }
};

using qs::test::httpGet;

} // namespace

BOOST_AUTO_TEST_SUITE(TlsTrustTest)

BOOST_AUTO_TEST_CASE(serversAreVerifiedAgainstTrustedRootsAndHostName) {
    // One server certificate and one set of settings, with the expected outcome. With neither flag
    // set the server shows the good certificate; `useOtherHost` takes precedence if both are set.
    struct Case {
        std::string name;
        std::vector<std::string> settings;
        bool useOtherHost;
        bool useStranger;
        bool succeeds;
    };
    const std::string systemRoots = "SslUseOsCaCerts=yes";
    // The first three cases change the certificate under the same settings; the next two keep the
    // good certificate and take away the roots that would vouch for it. The last two expect
    // success with a certificate that fails under the system roots alone, so they show what the
    // user name and the authentication setting change.
    const Case cases[] = {
        {"certificate of the trusted CA for the address", {systemRoots}, false, false, true},
        {"certificate for another host name", {systemRoots}, true, false, false},
        {"certificate of an unknown CA", {systemRoots}, false, true, false},
        {"test CA not trusted without the system roots", {}, false, false, false},
        {"no trusted roots at all", {"SslUseBuiltinCaCerts=no"}, false, false, false},
        {"test deployment: another host name accepted", {systemRoots, "UserName=QA/someone"}, true, false, true},
        {"verification switched off: unknown CA accepted", {"SslServerAuthentication=no"}, false, true, true},
    };
    for (const auto& c : cases) {
        BOOST_TEST_CONTEXT(c.name) {
            TlsSettings settings(c.settings);
            // Certificate and key are picked by the same conditions in the same order, because the
            // server needs a matching pair.
            const auto& cert = c.useOtherHost ? pki().otherHostCert : c.useStranger ? pki().strangerCert : pki().goodCert;
            const auto& key = c.useOtherHost ? pki().otherHostKey : c.useStranger ? pki().strangerKey : pki().goodKey;
            TlsTestServer server(cert, key, okReply);
            if (c.succeeds) {
                const auto reply = httpGet(server.url("/doc"));
                BOOST_TEST(reply.status == 200);
                BOOST_TEST(reply.body == "hello");
                BOOST_TEST(server.requests().size() == 1u);
            } else {
                // The message must begin with the step that failed. A refused connection or an
                // unreadable reply would also throw, but would not show that the certificate was
                // turned down.
                BOOST_CHECK_EXCEPTION(httpGet(server.url("/doc")), std::exception, [](const std::exception& error) {
                    return boost::starts_with(std::string(error.what()), "handshake");
                });
                // The handshake fails before the HTTP request is written, so the server has read
                // none.
                BOOST_TEST(server.requests().empty());
            }
        }
    }
}

BOOST_AUTO_TEST_CASE(serverNameIsSentForHostNamesOnly) {
    TlsSettings settings({"SslUseOsCaCerts=yes"});
    TlsTestServer server(pki().goodCert, pki().goodKey, okReply);
    httpGet(server.url());
    BOOST_REQUIRE(server.serverNames().size() == 1u);
    BOOST_TEST(server.serverNames()[0] == "");  // an address literal cannot be a server name


    // A host name goes into the handshake; the connection layer is driven directly because only
    // the loopback address may be dialled here.
    BlockingTcpClient connection(std::chrono::seconds(10));
    connection.createTlsStream(qs::http::tls::makeClientContext(), "api.quillstone.example");
    connection.connect(connection.resolve("127.0.0.1", std::to_string(server.port()), false));
    connection.handshake();
    // The server records the name on its own side, possibly after the client's call has returned,
    // so the test waits for the second entry before it reads it.
    BOOST_REQUIRE(qs::test::waitUntil([&] { return server.serverNames().size() == 2u; }, qs::test::patience));
    BOOST_TEST(server.serverNames()[1] == "api.quillstone.example");
}

// A request's head and body go out together through the TLS stream: the server reads both whole,
// for a small body and for one of several TLS records.
BOOST_AUTO_TEST_CASE(requestBodyTravelsWithItsHead) {
    TlsSettings settings({"SslUseOsCaCerts=yes"});
    // A TLS record carries at most 16384 bytes of plain text, so 70000 bytes need at least five
    // records, while 5 bytes fit into one.
    for (const size_t size : {size_t{5}, size_t{70000}}) {
        BOOST_TEST_CONTEXT("body of " << size << " bytes") {
            TlsTestServer server(pki().goodCert, pki().goodKey, okReply);
            std::string body(size, 'b');
            // Distinct first and last characters make a body that lost or gained bytes at either
            // end differ from the one sent.
            body.front() = '<';
            body.back() = '>';
            qs::http::Client client;
            client.request.method = "POST";
            client.request.url = server.url("/files");
            client.request.body = body;
            client.execute();
            BOOST_TEST(client.response.status == 200);
            BOOST_REQUIRE(server.requests().size() == 1u);
            const std::string request = server.requests()[0];
            BOOST_TEST(boost::starts_with(request, "POST /files HTTP/1.1\r\n"));
            // The line ends on both sides make this a whole header line: without the closing one,
            // "Content-Length: 5" would also be found in "Content-Length: 500".
            BOOST_TEST(request.find(fmt::format("\r\nContent-Length: {}\r\n", size)) != std::string::npos);
            // The blank line stands directly before the body and nothing follows it, so head and
            // body arrived complete and in order.
            BOOST_TEST(boost::ends_with(request, "\r\n\r\n" + body));
        }
    }
}

BOOST_AUTO_TEST_CASE(builtinBundleIsParsedIntoTheStore) {
    TlsSettings settings;
    auto context = qs::http::tls::makeClientContext();
    // The store belongs to the context and the object list belongs to the store; neither is freed
    // here, and `context` must stay alive while they are used.
    X509_STORE* store = SSL_CTX_get_cert_store(context->native_handle());
    const int count = sk_X509_OBJECT_num(X509_STORE_get0_objects(store));
    // A lower bound instead of an exact number, so that the bundle can gain or lose some
    // certificates without breaking the test.
    BOOST_TEST(count > 100);

    // With the built-in bundle switched off and the system roots not asked for, no source of
    // certificates is left and the store stays empty.
    TlsSettings noRoots({"SslUseBuiltinCaCerts=no"}, false);
    auto empty = qs::http::tls::makeClientContext();
    BOOST_TEST(sk_X509_OBJECT_num(X509_STORE_get0_objects(SSL_CTX_get_cert_store(empty->native_handle()))) == 0);
}

BOOST_AUTO_TEST_CASE(keyLogReceivesTheSessionSecrets) {
    qs::test::TempDir folder;
    const auto keyLog = folder.path() / "keys.log";
    // Old content planted in the file shows that logging starts the file anew instead of appending
    // to it.
    qs::test::writeFile(keyLog, "stale line\n");
    qs::test::ScopedEnv variable("SSLKEYLOGFILE", keyLog.string());
    TlsSettings settings({"SslUseOsCaCerts=yes"});
    TlsTestServer server(pki().goodCert, pki().goodKey, okReply);
    BOOST_TEST(httpGet(server.url()).status == 200);
    const std::string text = qs::test::readFile(keyLog);
    BOOST_TEST(text.find("stale line") == std::string::npos);
    // The key log labels of TLS 1.2 and of TLS 1.3 both include names that start with this prefix,
    // so the check does not depend on the negotiated version.
    BOOST_TEST(text.find("CLIENT_") != std::string::npos);

    // An unwritable key log is reported and switched off; connections still work.
    qs::test::ScopedEnv unwritable("SSLKEYLOGFILE", (folder.path() / "missing" / "keys.log").string());
    // The folder "missing" is never created, so the log cannot be opened. The reset follows the
    // change of the variable, so that the next connection looks at the new path and not at state
    // kept from the first half.
    qs::http::tls::resetProcessState();
    qs::test::LogCapture log;
    TlsTestServer second(pki().goodCert, pki().goodKey, okReply);
    BOOST_TEST(httpGet(second.url()).status == 200);
    BOOST_TEST(log.count(qs::logs::ERROR, "Unable write SSL log to ") == 1u);
}

BOOST_AUTO_TEST_SUITE_END()
