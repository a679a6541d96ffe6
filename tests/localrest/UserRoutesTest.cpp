// Labels: localrest
// Fixtures: fakecloud
#include "localrest/UserRoutes.h"

#include "core/SettingsManager.h"
#include "localrest/UiEvents.h"
#include "tests/support/LocalRestSupport.h"
#include "tests/support/FakeCloud.h"
#include "tests/support/LogCapture.h"
#include "tests/support/SettingsSupport.h"
#include "tests/support/TestSupport.h"
#include "utils/HashInterface.h"
#include "utils/PasswordText.h"

#include <boost/filesystem.hpp>
#include <boost/test/unit_test.hpp>
#include <nlohmann/json.hpp>

namespace {

using namespace qs::http;

// Logins and sign-ups go on after the route has answered 202, so results are polled for. This is
// the limit of a single wait, and it is used up only when the expected result does not come.
constexpr auto kEventLimit = std::chrono::seconds(60);

// Starts a case without an account: the settings are restarted with their folders inside a
// temporary directory, and the event state is reset. The folder is declared first, so it exists
// before the other members and is removed after them.
struct NoAccount {
    qs::test::TempDir folder;
    qs::test::LocalChain local;
    const qs::InjectPtr<qs::SettingsManager>& settings = qs::svc<qs::SettingsManager>();

    // Extra entries have the form "Key=value" and are handed over in the same restart as the two
    // folders, so a case can preset a setting before any request is made.
    explicit NoAccount(std::vector<std::string> extra = {}) {
        extra.push_back("ConfigDir=" + folder.path().string());
        extra.push_back("VarDir=" + (folder / "var").string());
        qs::test::restartSettings(extra);
        connectUiEventListeners();
        resetUiEvents();
    }

    qs::Path configFile() const { return settings->getConfigFile(); }

    // Waits for an event with this type and source type; null at the limit.
    nlohmann::json waitForEvent(const std::string& type, const std::string& sourceType) const {
        // Stays null until a match is found. Calling value() on a null result throws, so a wait
        // that ran out fails the test even where the caller does not check for null.
        nlohmann::json found;
        qs::test::waitUntil(
            [&]() {
                // The queue is read without clearing it, so every poll sees the earlier events
                // again. A case that waits twice for the same kind has to reset the queue in
                // between, or the old event matches.
                for (const auto& event : qs::test::eventsInOrder(takeEventsText(false))) {
                    // Some events carry no source type. The default of "" lets them be passed
                    // over, where at() would throw.
                    if (event.at("type") == type && event.value("sourceType", "") == sourceType) {
                        found = event;
                        return true;
                    }
                }
                return false;
            },
            kEventLimit);
        return found;
    }

    // Looks once and does not wait. To show that an event is absent, call it after waiting for the
    // event that ends the operation, otherwise it may simply be too early.
    bool hasEvent(const std::string& type, const std::string& sourceType) const {
        const auto events = nlohmann::json::parse(takeEventsText(false));
        for (const auto& [id, event] : events.items()) {
            if (event.at("type") == type && event.value("sourceType", "") == sourceType) {
                return true;
            }
        }
        return false;
    }

    // Cases wait for HashedPersonalKey and then read UserName and HashedPassword straight away, so
    // they depend on those two being set no later than the key.
    bool waitForSetting(const std::string& key) const {
        return qs::test::waitUntil([&]() { return !settings->get(key).empty(); }, kEventLimit);
    }
};

std::string loginBody(const nlohmann::json& extra) {
    nlohmann::json body = {{"user", "ada@example.com"}, {"pass", "correct horse"}};
    // Members in extra replace the defaults of the same name and the others stay: {"pass":
    // "nobar"} keeps the user, and an empty object keeps the whole default pair.
    body.update(extra);
    return body.dump();
}

} // namespace

BOOST_AUTO_TEST_SUITE(UserRoutesTest)

BOOST_AUTO_TEST_CASE(login_for_this_run_keeps_the_hashed_pair_in_run_arguments) {
    NoAccount fixture;
    const auto rep = fixture.local.postJson("POST", "/rest/user", loginBody({{"rememberMe", false}}));
    BOOST_TEST(rep.status == 202);
    BOOST_TEST(rep.body.empty());
    // The 202 says that the login was accepted, not that it is done, so the settings can't be
    // checked before this wait.
    BOOST_TEST_REQUIRE(fixture.waitForSetting("HashedPersonalKey"));
    BOOST_TEST(fixture.settings->get("UserName") == "ada@example.com");
    const std::string hashed = fixture.settings->get("HashedPassword");
    BOOST_TEST(hashed == qs::crypto::md5Hex("correct horse"));
    // The two stored values belong together: the hash is the MD5 hex of the password, and it is
    // also the key that turns HashedPersonalKey back into the password.
    BOOST_TEST(qs::crypto::decryptPassword(fixture.settings->get("HashedPersonalKey"), hashed) == "correct horse");
    BOOST_TEST(fixture.settings->get("Password").empty());
    // With rememberMe false the login lives in the run arguments alone, so no configuration file
    // may have appeared.
    BOOST_TEST(!boost::filesystem::exists(fixture.configFile()));
}

BOOST_AUTO_TEST_CASE(remembered_login_writes_no_plain_password_to_the_file) {
    for (const char* createHashed : {"yes", "no"}) {
        // Built anew in each pass, with a folder of its own, so the file written for "yes" can't
        // satisfy the checks for "no".
        NoAccount fixture({std::string("CreateHashedPassword=") + createHashed});
        // A remember flag that is no boolean counts as true.
        const auto rep = fixture.local.postJson("POST", "/rest/user", loginBody({{"rememberMe", "no"}}));
        BOOST_TEST(rep.status == 202);
        BOOST_TEST_REQUIRE(qs::test::waitUntil(
            [&]() {
                // The file may exist before the hashed pair is in it, so existence alone is not
                // enough. The test for it comes first, so that a missing file is not read.
                return boost::filesystem::exists(fixture.configFile()) &&
                       qs::test::readFile(fixture.configFile()).find("HashedPersonalKey") != std::string::npos;
            },
            kEventLimit));
        const std::string text = qs::test::readFile(fixture.configFile());
        BOOST_TEST(text.find("UserName ada@example.com") != std::string::npos);
        BOOST_TEST(text.find("correct horse") == std::string::npos);
        // The added line break lets the search match a key on the very first line too. Searching
        // from the line start keeps "HashedPassword " from being taken for "Password ".
        BOOST_TEST(("\n" + text).find("\nPassword ") == std::string::npos);
        BOOST_TEST(fixture.settings->get("Password").empty());
    }
}

BOOST_AUTO_TEST_CASE(pre_encrypted_password_splits_at_the_first_bar) {
    NoAccount fixture;
    // With passEncrypted the text is an already hashed pair. It is cut at the first bar, so
    // "key|hash|more" gives "key" and "hash|more", and later bars belong to the hash.
    fixture.local.postJson("POST", "/rest/user", loginBody({{"pass", "key|hash|more"}, {"passEncrypted", true}, {"rememberMe", false}}));
    BOOST_TEST_REQUIRE(fixture.waitForSetting("HashedPersonalKey"));
    BOOST_TEST(fixture.settings->get("HashedPersonalKey") == "key");
    BOOST_TEST(fixture.settings->get("HashedPassword") == "hash|more");
}

BOOST_AUTO_TEST_CASE(login_failures_arrive_as_events) {
    NoAccount fixture;
    // Without a bar there is no pair to split. The failure comes as a login event, and the user
    // name must stay unset.
    fixture.local.postJson("POST", "/rest/user", loginBody({{"pass", "nobar"}, {"passEncrypted", true}, {"rememberMe", false}}));
    auto event = fixture.waitForEvent("error", "login");
    BOOST_TEST(event.value("errorMessage", "") == "Bad encPass");
    BOOST_TEST(event.value("errorKey", "") == "ERROR_LOGIN");
    BOOST_TEST(fixture.settings->get("UserName").empty());

    // Puts a user in place without a login, which is all the next request needs to be refused.
    fixture.settings->setRunArg("UserName", "bob@example.com");
    // Removes the "Bad encPass" event, which has the same type and source and would end the next
    // wait at once.
    resetUiEvents();
    const auto rep = fixture.local.postJson("POST", "/rest/user", loginBody(nlohmann::json::object()));
    // The refusal is not visible in the status code: the answer is 202 as for a good login, and
    // the reason follows as an event.
    BOOST_TEST(rep.status == 202);
    event = fixture.waitForEvent("error", "login");
    BOOST_TEST(event.value("errorMessage", "") == "User 'bob@example.com' already logged in");
    BOOST_TEST(event.value("errorKey", "") == "AUTH_CODE_ALREADY_LOGGEDIN");
    BOOST_TEST(fixture.settings->get("UserName") == "bob@example.com");
}

BOOST_AUTO_TEST_CASE(malformed_login_requests_get_400_and_change_nothing) {
    NoAccount fixture;
    // In order: no password, a user that is not text, broken JSON, a sign-up without "c", and a
    // sign-up whose "c" is text instead of a number.
    const std::pair<std::string, std::string> cases[] = {
        {"POST", R"({"user":"a@b.c"})"},
        {"POST", R"({"user":5,"pass":"x"})"},
        {"POST", "{broken"},
        {"PUT", R"({"user":"a@b.c","pass":"secret pw"})"},
        {"PUT", R"({"user":"a@b.c","pass":"secret pw","c":"x"})"},
    };
    for (const auto& [method, body] : cases) {
        const auto rep = fixture.local.postJson(method, "/rest/user", body);
        // The method and body are printed on failure, since the loop would otherwise not tell
        // which case it was.
        BOOST_TEST(rep.status == 400, method << " " << body);
        BOOST_TEST(nlohmann::json::parse(rep.body).contains("errorMessage"));
    }
    // This body would be a valid login, so the content type alone is the reason for the 400.
    const auto rep = fixture.local.call("POST", "/rest/user", {{"Content-Type", "text/plain"}}, loginBody(nlohmann::json::object()));
    BOOST_TEST(rep.status == 400);
    BOOST_TEST(rep.body == R"({"errorMessage":"Bad content type"})");
    BOOST_TEST(fixture.settings->get("UserName").empty());
}

BOOST_AUTO_TEST_CASE(sign_up_registers_the_digest_then_logs_in) {
    // The fake service must exist before the fixture, because its address goes into the settings.
    // Being declared first, it also outlives the fixture.
    qs::test::FakeCloud cloud;
    NoAccount fixture({"ServiceBaseUrl=" + cloud.baseUrl()});
    const auto rep = fixture.local.postJson(
        "PUT", "/rest/user", R"({"user":"new@example.com","pass":"s3cret pass","c":144,"rememberMe":false})");
    BOOST_TEST(rep.status == 202);
    // The registration is reported first, then the sign-up continues as a login, which the wait
    // for the hashed key below confirms.
    const auto event = fixture.waitForEvent("success", "register");
    BOOST_TEST_REQUIRE(!event.is_null());
    BOOST_TEST_REQUIRE(fixture.waitForSetting("HashedPersonalKey"));
    BOOST_TEST(fixture.settings->get("UserName") == "new@example.com");
    const auto posted = cloud.requests("/account$", "POST");
    BOOST_TEST_REQUIRE(posted.size() == 1u);
    // The service receives the MD5 hex of the password, and "c" travels on as campaignID. The raw
    // request text is searched as well, so the plain password can't hide in another member.
    BOOST_TEST(posted[0]["body"]["password"] == qs::crypto::md5Hex("s3cret pass"));
    BOOST_TEST(posted[0]["body"]["campaignID"] == 144);
    BOOST_TEST(posted[0]["text"].get<std::string>().find("s3cret pass") == std::string::npos);
}

BOOST_AUTO_TEST_CASE(refused_sign_up_is_a_register_failure) {
    qs::test::FakeCloud cloud;
    // The address is registered beforehand, so the service refuses the sign-up that follows.
    cloud.addAccount("taken@example.com", "whatever");
    NoAccount fixture({"ServiceBaseUrl=" + cloud.baseUrl()});
    fixture.local.postJson("PUT", "/rest/user", R"({"user":"taken@example.com","pass":"s3cret pass","c":1})");
    // The failure carries the source "register", not "login", together with the service's own
    // message. Waiting for it first gives the check for a missing success event its meaning.
    const auto event = fixture.waitForEvent("error", "register");
    BOOST_TEST(event.value("errorMessage", "") == "Account already exists");
    BOOST_TEST(event.value("errorKey", "") == "ERROR_REGISTER");
    BOOST_TEST(!fixture.hasEvent("success", "register"));
    BOOST_TEST(fixture.settings->get("UserName").empty());
}

BOOST_AUTO_TEST_CASE(oauth_sets_the_channel_and_the_given_members) {
    // An old code is preset to show that a member left out of the request keeps its earlier value:
    // the token is set while authCode stays "old-code".
    NoAccount fixture({"authCode=old-code"});
    auto rep = fixture.local.postJson("POST", "/rest/oauth", R"({"channel":"Ezu","access_token":"tok"})");
    BOOST_TEST(rep.status == 202);
    BOOST_TEST(fixture.settings->get("Auth") == "Ezu");
    BOOST_TEST(fixture.settings->get("authAccessToken") == "tok");
    BOOST_TEST(fixture.settings->get("authCode") == "old-code");

    // The numeric code is refused with 400, but the channel has been applied by then, so Auth
    // already reads "Other". A refused request is not rolled back.
    rep = fixture.local.postJson("POST", "/rest/oauth", R"({"channel":"Other","code":5})");
    BOOST_TEST(rep.status == 400);
    BOOST_TEST(fixture.settings->get("Auth") == "Other");

    fixture.settings->setRunArg("UserName", "bob@example.com");
    // With a user present the body no longer matters: even text that is not JSON gets 202, and the
    // "already logged in" error arrives as an event.
    rep = fixture.local.postJson("POST", "/rest/oauth", "not json at all");
    BOOST_TEST(rep.status == 202);
    BOOST_TEST(fixture.waitForEvent("error", "login").value("errorKey", "") == "AUTH_CODE_ALREADY_LOGGEDIN");
}

BOOST_AUTO_TEST_SUITE_END()
