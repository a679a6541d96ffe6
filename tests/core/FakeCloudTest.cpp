// Labels: fakecloud
// Fixtures: fakecloud
// The stand-in cloud service that the other tests run against: it is up, it accepts a correctly
// signed log-in and refuses wrong ones, it hands recorded requests back, and it holds requests at
// a gate until the test opens it.
#include "tests/support/FakeCloud.h"

#include "utils/TimeUtil.h"

#include <boost/test/unit_test.hpp>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <future>
#include <string>
#include <thread>

using qs::test::FakeCloud;
using qs::test::HeaderList;

namespace {

// signedHeaders puts this key into both the signed text and the Authorization header, so one
// constant keeps the two equal.
const std::string apiKey = "7C0E5A19-B3D6-4E82-A1F7-0D9C3B6E2A48";

// The password hash the service keys signatures with: the MD5 bytes as decimal numbers.
std::string md5Decimal(const std::string& password) {
    // EVP_MAX_MD_SIZE fits the largest digest OpenSSL has; MD5 fills 16 bytes of it, and length
    // tells the loop where to stop.
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(password.data(), password.size(), digest, &length, EVP_md5(), nullptr);
    std::string text;
    for (unsigned int i = 0; i < length; ++i) {
        // Bytes are joined without padding or separators, so the length of the text varies: bytes
        // 7, 200 and 15 become "720015", not "007200015".
        text += std::to_string(digest[i]);
    }
    return text;
}

std::string hmacSha1Base64(const std::string& key, const std::string& text) {
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    HMAC(EVP_sha1(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(text.data()),
         text.size(), mac, &length);
    // The 20 bytes of SHA-1 need 4 * ((20 + 2) / 3) = 28 characters. EVP_EncodeBlock also writes a
    // zero byte after them, which lands on the string's own terminator.
    std::string encoded(4 * ((length + 2) / 3), '\0');
    EVP_EncodeBlock(reinterpret_cast<unsigned char*>(encoded.data()), mac, static_cast<int>(length));
    return encoded;
}

// The method and path to sign are given apart from the request itself, so a test can sign one
// thing and send another. The path is signed exactly as passed in, so the caller must decode
// percent-escapes first.
HeaderList signedHeaders(const std::string& user, const std::string& passwordHash, const std::string& method,
                         const std::string& signedPath, time_t when) {
    const auto stamp = qs::toIsoString(when);
    // The order key, method, path, time and the "|" between them are part of what is signed. The
    // stamp must be the same text as in the date-iso header, which is why it is built once.
    const auto signature = hmacSha1Base64(passwordHash, apiKey + "|" + method + "|" + signedPath + "|" + stamp);
    return {{"Authorization", "hmac " + apiKey + ":" + user + ":" + signature}, {"date-iso", stamp}};
}

// A service with one registered account. The user and password members are initialised before the
// constructor body runs, so addAccount can already use them.
struct Account {
    FakeCloud cloud;
    const std::string user = "ada@example.com";
    const std::string password = "correct horse";
    Account() { cloud.addAccount(user, password); }
};

} // namespace

BOOST_AUTO_TEST_SUITE(FakeCloudTest)

BOOST_AUTO_TEST_CASE(fixtureServiceIsRunningAndTenantsAreSeparate) {
    FakeCloud first;
    FakeCloud second;
    // rfind with start position 0 can match only at the front, so this is a test for the prefix.
    BOOST_TEST(first.baseUrl().rfind(FakeCloud::serviceUrl() + "/t/", 0) == 0u);
    BOOST_TEST(first.baseUrl() != second.baseUrl());

    // The account goes to one tenant only; looking at both states afterwards shows that it arrived
    // there and did not spill into the other.
    first.addAccount("only-in-first@example.com", "pw");
    BOOST_TEST(first.state().at("accounts").size() == 1u);
    BOOST_TEST(second.state().at("accounts").empty());
}

BOOST_AUTO_TEST_CASE(signedLoginIsAcceptedAndWrongSignaturesAreRefused) {
    Account account;
    const auto hash = md5Decimal(account.password);
    BOOST_TEST(hash.find_first_not_of("0123456789") == std::string::npos);

    // Each refused case differs from the correct one in a single field, so its status can be put
    // down to that field. signedPath is only what gets signed; the request always goes to
    // /account/session.
    struct Case {
        const char* what;
        std::string user;
        std::string key;
        std::string signedPath;
        time_t when;
        long status;
        std::string errorMessage;
    };
    // Read once, so that the rows share one clock and the last one lies exactly 600 seconds before
    // the others.
    const time_t now = qs::currentTime();
    const Case cases[] = {
        {"correct signature", account.user, hash, "/account/session", now, 200, ""},
        {"key is not the password hash", account.user, md5Decimal("wrong"), "/account/session", now, 401,
         "AUTH_CODE_INVALID_PASSWORD"},
        {"signed over another path", account.user, hash, "/account/information", now, 401,
         "AUTH_CODE_INVALID_PASSWORD"},
        {"unknown user", "nobody@example.com", hash, "/account/session", now, 401, "AUTH_CODE_USER_NOT_FOUND"},
        {"request time ten minutes old", account.user, hash, "/account/session", now - 600, 403,
         "The difference between the request time and the current time is too large."},
    };
    for (const auto& c : cases) {
        BOOST_TEST_CONTEXT(c.what) {
            auto reply = account.cloud.send("GET", "/account/session",
                                            signedHeaders(c.user, c.key, "GET", c.signedPath, c.when));
            BOOST_TEST(reply.status == c.status);
            if (c.status == 200) {
                // The made-up session id further down has the same length, so that one is not
                // refused merely for being too short or too long.
                BOOST_TEST(reply.json().at("sessionId").get<std::string>().size() == 36u);
            } else {
                // The default "" makes an object without errorMessage fail the comparison instead
                // of throwing out of the loop.
                BOOST_TEST(reply.json().value("errorMessage", "") == c.errorMessage);
            }
        }
    }

    // The session then authorises account routes; a made-up one does not.
    auto session = account.cloud
                       .send("GET", "/account/session",
                             signedHeaders(account.user, hash, "GET", "/account/session", now))
                       .json()
                       .at("sessionId")
                       .get<std::string>();
    // A session id is sent bare, without the "hmac " prefix and signature of a log-in.
    BOOST_TEST(account.cloud.send("GET", "/account/information", {{"Authorization", session}}).status == 200);
    BOOST_TEST(account.cloud.send("GET", "/account/information",
                                  {{"Authorization", "00000000-0000-0000-0000-000000000000"}})
                   .status == 401);
}

BOOST_AUTO_TEST_CASE(recordedRequestsCanBeReadBack) {
    Account account;
    const auto hash = md5Decimal(account.password);
    // A percent-escape is signed decoded, while the request keeps it as sent.
    auto reply = account.cloud.send(
        "GET", "/files/metadata/ids?path=%2Fno%20such",
        signedHeaders(account.user, hash, "GET", "/files/metadata/ids?path=/no such", qs::currentTime()));
    // A 404 rather than a 401: the signature over the decoded path was accepted, and only the path
    // was not found.
    BOOST_TEST(reply.status == 404);
    account.cloud.send("POST", "/links", {{"Authorization", "not-a-session"}, {"Content-Type", "application/json"}},
                       R"({"objectIds":[1],"passwordProtected":false})");

    // Exactly the two requests above, oldest first. The second was refused, yet it is recorded
    // with its body and status.
    auto all = account.cloud.requests();
    BOOST_REQUIRE(all.size() == 2u);
    BOOST_TEST(all[0].at("method") == "GET");
    BOOST_TEST(all[0].at("path") == "/files/metadata/ids?path=%2Fno%20such");
    BOOST_TEST(all[0].at("query").at("path") == "/no such");
    BOOST_TEST(all[0].at("auth") == "hmac");
    BOOST_TEST(all[0].at("user") == account.user);
    BOOST_TEST(all[0].at("headers").contains("date-iso"));
    BOOST_TEST(all[0].at("status") == 404);
    BOOST_TEST(all[1].at("body") == nlohmann::json::parse(R"({"objectIds":[1],"passwordProtected":false})"));
    BOOST_TEST(all[1].at("status") == 401);

    auto posts = account.cloud.requests("^/links$", "POST");
    BOOST_REQUIRE(posts.size() == 1u);
    // An equal sequence number shows that the filter returned the same record, not just a similar
    // one.
    BOOST_TEST(posts[0].at("seq") == all[1].at("seq"));

    account.cloud.clearRequests();
    BOOST_TEST(account.cloud.requests().empty());
}

BOOST_AUTO_TEST_CASE(heldRequestsGoOnOnceTheirGateOpens) {
    FakeCloud cloud;
    // The hold name must be the one given to openGate below, or the request would stay held and
    // status.get() would wait on.
    cloud.injectFault({{"path", "^/held$"}, {"hold", "gate"}, {"times", nullptr}});
    const std::string url = cloud.baseUrl() + "/held";
    // The task carries the status, or an exception from the request, over to the future. It refers
    // to url, which stays valid because the thread is joined before url goes out of scope.
    std::packaged_task<long()> request([&url] { return qs::test::httpRequest("GET", url).status; });
    // The future has to be taken before the task is moved into the thread.
    auto status = request.get_future();
    std::thread caller(std::move(request));
    // The request has arrived and waits: it has no status yet.
    for (;;) {
        // The request is sent from the other thread and may not have arrived yet, so the record is
        // polled until it shows up.
        const auto seen = cloud.requests("^/held$");
        if (!seen.empty()) {
            BOOST_TEST(seen[0].at("status").is_null());
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // A wait of zero only asks whether a result is there; timeout means that the caller is still
    // held.
    BOOST_TEST((status.wait_for(std::chrono::milliseconds(0)) == std::future_status::timeout));
    cloud.openGate("gate");
    // It goes on to the credentials check, which it fails.
    BOOST_TEST(status.get() == 401);
    // A thread object destroyed while still joinable would end the program, so the join is needed
    // even though the result is already in.
    caller.join();
}

BOOST_AUTO_TEST_SUITE_END()
