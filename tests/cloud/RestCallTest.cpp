// Labels: rest
// Fixtures: fakecloud
// The cloud REST layer against the stand-in service: signing, sessions and their renewal,
// status handling of restCall, registration, and what reaches the network log.
#include "cloud/ClientInfo.h"
#include "cloud/RestSession.h"
#include "http/HttpError.h"
#include "cloud/RestAuth.h"
#include "cloud/RestCall.h"
#include "cloud/RestLogin.h"
#include "cloud/RestRegister.h"
#include "tests/support/FakeCloud.h"
#include "tests/support/LogCapture.h"
#include "tests/support/RestTenant.h"
#include "tests/support/SettingsSupport.h"
#include "utils/HashInterface.h"
#include "utils/UrlEncode.h"

#include <boost/test/data/test_case.hpp>
#include <boost/test/unit_test.hpp>

#include <atomic>
#include <thread>

using qs::test::FakeCloud;
using qs::test::InstantPauses;
using qs::test::LogCapture;
namespace rest = qs::rest;
namespace logs = qs::logs;

namespace {

// One account of a fresh tenant, with the engine's settings pointing at it.
struct CloudAccount {
    FakeCloud cloud;
    const std::string user = "ada@example.com";
    const std::string password = "correct horse";
    InstantPauses pauses;

    explicit CloudAccount(std::vector<std::string> extra = {}) {
        cloud.addAccount(user, password);
        // The address, user and password are appended after the settings a test passes in, such as
        // "Auth=hmac". The service has to be running by then, as its base URL is one of them.
        extra.insert(extra.end(), {"ServiceBaseUrl=" + cloud.baseUrl(), "UserName=" + user, "Password=" + password});
        qs::test::restartSettings(extra);
        // The session is shared by the whole process, so the one left by an earlier test is
        // dropped before this account is used.
        rest::setSession(qs::UUID());
    }

    // Returns the outcome of one log-in. Tests that want to work with the new session pass its
    // sessionId to rest::setSession.
    rest::AuthResult logIn() {
        return rest::auth(true, user, qs::ClientInfo::getPasswordHash(), "testhost");
    }
};

} // namespace

BOOST_AUTO_TEST_SUITE(RestCallTest)

BOOST_AUTO_TEST_CASE(signature_is_reproducible_and_covers_every_field) {
    CloudAccount account;
    // Signed within one second, the same inputs give the same value; each field changes it.
    const auto base = rest::makeHmacAuthorization("GET", "/a", "u", "123", "K");
    // The value starts with the scheme, the key "K" and the user "u"; the 28 characters after this
    // prefix are the signature.
    BOOST_TEST(base.authorization.starts_with("hmac K:u:"));
    BOOST_TEST(base.authorization.size() == std::string("hmac K:u:").size() + 28);
    for (int tries = 0; tries < 3; ++tries) {
        const auto again = rest::makeHmacAuthorization("GET", "/a", "u", "123", "K");
        // When the second has turned since the first signature, the values differ for that reason
        // alone and prove nothing about the inputs, so the attempt is skipped.
        if (again.timestamp != base.timestamp) {
            continue;
        }
        BOOST_TEST(again.authorization == base.authorization);
        BOOST_TEST(rest::makeHmacAuthorization("PUT", "/a", "u", "123", "K").authorization != base.authorization);
        BOOST_TEST(rest::makeHmacAuthorization("GET", "/b", "u", "123", "K").authorization != base.authorization);
        BOOST_TEST(rest::makeHmacAuthorization("GET", "/a", "u", "124", "K").authorization != base.authorization);
        break;
    }
}

// A path as it is requested and the text that goes into its signature.
struct DecodeCase {
    const char* raw;
    const char* signedAs;
};
std::ostream& operator<<(std::ostream& out, const DecodeCase& c) { return out << c.raw; }
// In "%4g" the 4 is read and the g is swallowed, giving the byte 0x04. "%zz" has no hexadecimal
// digit at all, so that path stays entirely as it was, and even its "+" does not become a space.
const DecodeCase decodeCases[] = {
    {"/files/a%20b", "/files/a b"},
    {"/files?q=a+b", "/files?q=a b"},
    {"/files/%", "/files/%"},
    {"/files/%4", "/files/%4"},
    {"/files/%zz+x", "/files/%zz+x"},
    {"/files/%C3%A9", "/files/\xC3\xA9"},
    {"/files/%4g", "/files/\x04"},
};

BOOST_DATA_TEST_CASE(paths_are_signed_as_decoded, boost::unit_test::data::make(decodeCases), c) {
    // Where decoding gives no value, the raw path is signed instead.
    BOOST_TEST(qs::urlDecode(c.raw).value_or(c.raw) == std::string(c.signedAs));
}

BOOST_AUTO_TEST_CASE(hmac_mode_requests_are_accepted_by_the_service) {
    CloudAccount account({"Auth=hmac"});
    // Paths with escapes and a "+" prove the service verified the decoded text; "%4g" is read
    // as far as it is hexadecimal.
    for (const char* path : {"/account/information?x=a+b%20c", "/account/information?x=%4g+%fz"}) {
        // The second path combines both rules: "%4g" becomes the byte 0x04, the "+" a space, and
        // "%fz" the byte 0x0F. A signature over different text would be refused.
        const auto reply = rest::restCall(rest::RestRequest().path(path));
        BOOST_TEST(reply.status == 200, path);
    }
    const auto seen = account.cloud.requests("/account/information");
    BOOST_REQUIRE(seen.size() == 2);
    // In this mode a request carries a date header and no userid header.
    BOOST_TEST(seen[0]["auth"] == "hmac");
    BOOST_TEST(seen[0]["headers"].contains("date"));
    BOOST_TEST(!seen[0]["headers"].contains("userid"));
}

BOOST_AUTO_TEST_CASE(racing_threads_share_one_log_in_and_401_renews_once) {
    CloudAccount account;
    BOOST_REQUIRE(account.logIn().code == 0);
    // The log-in above only proves that the credentials work. The session is dropped and the
    // requests are cleared, so both threads start without one and the count below covers only
    // their log-ins.
    rest::setSession(qs::UUID());
    account.cloud.clearRequests();

    // Each thread writes its own variable, and both are read only after the joins, so no lock is
    // needed.
    qs::UUID first, second;
    std::thread a([&] { first = rest::getSession(false); });
    std::thread b([&] { second = rest::getSession(false); });
    a.join();
    b.join();
    BOOST_TEST(first.str() == second.str());
    BOOST_TEST(!qs::isNilUuid(first.str()));
    const auto logins = account.cloud.requests("/account/session");
    BOOST_REQUIRE(logins.size() == 1);
    BOOST_TEST(logins[0]["status"] == 200);

    BOOST_TEST(rest::getJson("/account/information").is_object());
    auto info = account.cloud.requests("/account/information");
    BOOST_REQUIRE(info.size() == 1);
    BOOST_TEST(info[0]["headers"]["authorization"] == first.str());

    // The client does not notice the expiry and still sends its old session. The expected sequence
    // is a 401, one log-in, and the same request again with the new session.
    account.cloud.expireSessions();
    account.cloud.clearRequests();
    BOOST_TEST(rest::getJson("/account/information").is_object());
    BOOST_TEST(account.cloud.requests("/account/session").size() == 1);
    info = account.cloud.requests("/account/information");
    BOOST_REQUIRE(info.size() == 2);
    BOOST_TEST(info[0]["status"] == 401);
    BOOST_TEST(info[1]["status"] == 200);
    BOOST_TEST(info[1]["headers"]["authorization"] == rest::currentSession().str());
    BOOST_TEST(rest::currentSession().str() != first.str());
}

BOOST_AUTO_TEST_CASE(log_in_results_by_reply) {
    CloudAccount account;
    // "1234" takes the place of the password hash. Code 2 is the result for a wrong password,
    // while the other failures in this test give code 1.
    rest::AuthResult wrong = rest::auth(true, account.user, "1234", "testhost");
    BOOST_TEST(wrong.code == 2);
    BOOST_TEST(wrong.errorMessage == "AUTH_CODE_INVALID_PASSWORD");

    account.cloud.injectFault({{"path", "/account/session"}, {"status", 403}, {"json", {{"errorMessage", "Nope"}}}});
    // For a refusal that is not about the password, the service's own message is passed on.
    rest::AuthResult other = account.logIn();
    BOOST_TEST(other.code == 1);
    BOOST_TEST(other.errorMessage == "Nope");

    // A 200 with valid JSON is still a failed log-in when the object holds no session.
    account.cloud.injectFault({{"path", "/account/session"}, {"status", 200}, {"json", nlohmann::json::object()}});
    BOOST_TEST(account.logIn().code == 1);

    account.cloud.injectFault({{"path", "/account/session"}, {"status", 200}, {"text", "<html/>"}, {"contentType", "text/html"}});
    rest::AuthResult html = account.logIn();
    BOOST_TEST(html.code == 1);
    BOOST_TEST(html.errorMessage == "GET /account/session answered 200 without JSON: the answer is not the service's");

    // A dropped connection is named by what happened, without the networking library's source
    // position that its error text carries: the reason is shown to the person signing in.
    account.cloud.injectFault({{"path", "/account/session"}, {"drop", true}, {"times", nullptr}});
    // The drop stays in force for repeated attempts too, until the faults are cleared.
    rest::AuthResult dropped = account.logIn();
    account.cloud.clearFaults();
    BOOST_TEST(dropped.code == 1);
    BOOST_TEST(!dropped.errorMessage.empty());
    BOOST_TEST(dropped.errorMessage.find(" at /") == std::string::npos, dropped.errorMessage);
    BOOST_TEST(dropped.errorMessage.find(".hpp") == std::string::npos, dropped.errorMessage);
}

BOOST_AUTO_TEST_CASE(failures_that_reach_the_caller) {
    CloudAccount account;
    BOOST_REQUIRE(account.logIn().code == 0);
    rest::setSession(account.logIn().sessionId);

    account.cloud.injectFault({{"path", "/account/information"}, {"status", 503}, {"times", 1}});
    LogCapture log;
    // With a single attempt the 503 is final, and it is logged once. The caller sees only the
    // general "Request error".
    BOOST_CHECK_EXCEPTION(rest::restCall(rest::RestRequest().path("/account/information").attempts(1)),
                          std::runtime_error, [](const std::runtime_error& e) { return std::string(e.what()) == "Request error"; });
    BOOST_TEST(log.count(logs::TRACE, "Service unavailable") == 1);

    account.cloud.injectFault({{"path", "/account/information"}, {"status", 409},
                               {"json", {{"errorMessage", "Conflicting name"}, {"misc", "extra"}}}, {"times", 1}});
    try {
        rest::restCall(rest::RestRequest().path("/account/information"));
        // BOOST_FAIL throws a type of its own, so the handler below does not swallow it when
        // restCall returns without an error.
        BOOST_FAIL("no HttpError");
    } catch (const qs::http::HttpError& e) {
        // The text of the exception comes from "errorMessage", its detail from "misc", and the
        // response stays available with its status.
        BOOST_TEST(std::string(e.what()) == "Conflicting name");
        BOOST_TEST(e.detail() == "extra");
        BOOST_TEST(e.response().status == 409);
    }

    // Statuses that are no failure come back as they are, without a parsed body.
    account.cloud.injectFault({{"path", "/account/information"}, {"status", 404}, {"json", {{"errorMessage", "x"}}}, {"times", 1}});
    const auto missing = rest::restCall(rest::RestRequest().path("/account/information"));
    BOOST_TEST(missing.status == 404);
    // The reply did contain JSON, so a caller has to check the status before using the body.
    BOOST_TEST(missing.body.is_null());

    // A JSON success body that does not parse is retried, ten attempts in all.
    account.cloud.clearRequests();
    // The fault would last for 100 requests, so the count of ten is the client's own limit and not
    // the end of the fault.
    account.cloud.injectFault({{"path", "/account/information"}, {"status", 200}, {"text", "{oops"},
                               {"contentType", "application/json"}, {"times", 100}});
    BOOST_CHECK_THROW(rest::restCall(rest::RestRequest().path("/account/information")), std::runtime_error);
    BOOST_TEST(account.cloud.requests("/account/information").size() == 10);
    account.cloud.clearFaults();
}

BOOST_AUTO_TEST_CASE(extra_headers_body_and_reply_headers) {
    CloudAccount account;
    rest::setSession(account.logIn().sessionId);
    rest::RestRequest asObject = rest::RestRequest().path("/account/information").body(nlohmann::json::object());
    asObject.headers()["X-Share-Token"] = "one";
    // Header names are compared without regard to case, so these two keys name one header. The
    // later one wins and the service sees "two".
    asObject.headers()["x-share-token"] = "two";
    rest::RestRequest asArray = rest::RestRequest().path("/account/information");
    // Headers may also be given as an array of objects, with the same result.
    asArray.headers() = nlohmann::json::array({{{"X-Share-Token", "two"}}});
    account.cloud.clearRequests();
    rest::restCall(asObject);
    const auto reply = rest::restCall(asArray);
    const auto seen = account.cloud.requests("/account/information");
    BOOST_REQUIRE(seen.size() == 2);
    for (const auto& entry : seen) {
        BOOST_TEST(entry["headers"]["x-share-token"] == "two");
    }
    // An empty object is still a body: it is sent as "{}" with a content type. The request without
    // a body has no such header.
    BOOST_TEST(seen[0]["headers"]["content-type"] == "application/json; charset=utf-8");
    BOOST_TEST(seen[0]["text"] == "{}");
    BOOST_TEST(!seen[1]["headers"].contains("content-type"));
    BOOST_TEST(reply.headerValues("content-type").size() == 1);

    rest::RestRequest bad = rest::RestRequest().path("/account/information");
    // A header value must be a string; a number is refused with an exception and not converted.
    bad.headers()["X-Number"] = 5;
    BOOST_CHECK_THROW(rest::restCall(bad), std::exception);
}

// One reply to a registration and the result expected from it. A null errorMessage means that the
// reply has no JSON body.
struct RegisterCase {
    int status;
    const char* errorMessage;
    int code;
    const char* message;
};
std::ostream& operator<<(std::ostream& out, const RegisterCase& c) { return out << c.status; }
// The message depends on the status: a 409 gets a fixed text whatever the service says, a 400
// passes the service's text on, and a 503 is named by its number. A 404 fails with an empty
// message.
const RegisterCase registerCases[] = {
    {201, nullptr, 0, ""},
    {409, "Email already registered", 2, "Account already exists"},
    {403, nullptr, 1, "Forbidden"},
    {400, "Weak password", 1, "Weak password"},
    {503, nullptr, 1, "HTTP status: 503"},
    {404, nullptr, 1, ""},
};

BOOST_DATA_TEST_CASE(registration_results_by_status, boost::unit_test::data::make(registerCases), c) {
    CloudAccount account;
    // The "$" keeps the pattern from matching longer paths such as /account/session.
    nlohmann::json fault = {{"path", "/account$"}, {"method", "POST"}, {"status", c.status}, {"times", 1}};
    if (c.errorMessage) {
        fault["json"] = {{"errorMessage", c.errorMessage}};
    }
    if (c.status != 201) {
        account.cloud.injectFault(fault);
    }
    const auto result = rest::registerUser(true, "new@example.com", "s3cret pass", 304);
    BOOST_TEST(result.code == c.code);
    BOOST_TEST(result.message == c.message);
    const auto posted = account.cloud.requests("/account$", "POST");
    // Exactly one request is expected for each status, so even a 503 must not lead to a second
    // attempt at registering.
    BOOST_REQUIRE(posted.size() == 1);
    BOOST_TEST(posted[0]["body"]["campaignID"] == 304);
    BOOST_TEST(posted[0]["body"]["sourceAddress"].is_string());
    // Registration sends this fixed value in the header where other requests carry a session.
    BOOST_TEST(posted[0]["headers"]["authorization"] == "7C0E5A19-B3D6-4E82-A1F7-0D9C3B6E2A48");
}

BOOST_AUTO_TEST_CASE(network_log_keeps_sessions_and_passwords_hidden) {
    // The capture starts before the account is set up, so the log-in and the settings restart are
    // covered as well.
    LogCapture log;
    CloudAccount account({"NetLog=yes"});
    const auto session = account.logIn();
    BOOST_REQUIRE(session.code == 0);
    rest::setSession(session.sessionId);
    rest::getJson("/account/information");
    rest::registerUser(true, "other@example.com", "s3cret pass", 304);
    // These two checks show that the network log was really written. Without them, the zero counts
    // below would also hold for a log that is switched off.
    BOOST_TEST(log.count(logs::NETLOG_CLIENT, "/account/information") >= 1);
    BOOST_TEST(log.count(logs::NETLOG_SERVER, "") >= 1);
    // The secrets are searched for in the ordinary levels too, not only in the two of the network
    // log.
    for (const auto level : {logs::NETLOG_CLIENT, logs::NETLOG_SERVER, logs::TRACE, logs::INFO}) {
        BOOST_TEST(log.count(level, session.sessionId.str()) == 0);
        BOOST_TEST(log.count(level, "s3cret pass") == 0);
        BOOST_TEST(log.count(level, qs::ClientInfo::getPasswordHash()) == 0);
    }
}

BOOST_AUTO_TEST_SUITE_END()
