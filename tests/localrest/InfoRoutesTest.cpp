// Labels: localrest restoresvc
// Fixtures: fakecloud
// The engine-level routes (info, process, autologin, pause, default jobs) and the pass-through to
// the cloud REST API, run through the server's own handler chain; the process route against a
// real server child, whose exit code is the point.
#include "localrest/InfoRoutes.h"

#include "cloud/AccountInfo.h"
#include "cloud/ClientInfo.h"
#include "cloud/RestLogin.h"
#include "core/Signals.h"
#include "daemon/BackupService.h"
#include "daemon/RestoreService.h"
#include "daemon/Throttle.h"
#include "localrest/UiEvents.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/LocalApi.h"
#include "tests/support/LocalRestSupport.h"
#include "tests/support/LogCapture.h"
#include "tests/support/ObjectTenant.h"
#include "tests/support/TestSupport.h"
#include "utils/Base64.h"
#include "utils/HashInterface.h"

#include <boost/asio/io_context.hpp>
#include <boost/test/unit_test.hpp>
#include <nlohmann/json.hpp>

#include <csignal>
#include <memory>
#include <regex>

namespace {

using namespace qs;
using namespace qs::http;
using qs::test::HeaderPairs;

const HeaderPairs kJsonBody = {{"Content-Type", "application/json"}};

// A tenant with a logged-in account, the local handler chain and a clean UI state.
struct Local {
    // With the state database: adding a backup job records the include paths there.
    test::ObjectTenant tenant;
    test::TempDir folder;
    test::LocalChain local;

    Local() {
        resetUiEvents();
        // Uploads and restores are paused separately, in the throttle and in the restore service.
        // Both are cleared, along with the UI events, because these services are looked up
        // globally and a pause left by an earlier test would change what this one sees.
        svc<RestoreService>()->setPauseUntil(std::nullopt);
        svc<BackupService>()->throttle().setPauseUntil(std::nullopt);
    }

    // The engine's start-up log-in, as far as the routes see it.
    // The latest request to a matching path; fails the test when there is none.
    nlohmann::json lastRequest(const std::string& pathRegex, const std::string& method) const {
        const auto seen = tenant.cloud.requests(pathRegex, method);
        // Calling back() on an empty vector is undefined, so a missing request is turned into an
        // exception that names the method and pattern and fails the test.
        if (seen.empty()) {
            throw std::runtime_error("no " + method + " request matched " + pathRegex);
        }
        return seen.back();
    }

    // Signs in against the tenant's fake cloud, then hands the login event straight to the core's
    // listener. A failed sign-in aborts the test at the REQUIRE, before the event is reported, so
    // no test goes on half logged in.
    void logIn() const {
        BOOST_TEST_REQUIRE(rest::auth(true, tenant.user, ClientInfo::getPasswordHash(), "testhost").code == 0);
        coreLifecycleEventSuccessListener("login", "ada@example.com");
    }

    nlohmann::json info() const {
        const auto rep = local.call("GET", "/rest/info");
        BOOST_TEST_REQUIRE(rep.status == 200, rep.body);
        return nlohmann::json::parse(rep.body);
    }

    // Filters the queued UI events by source, in order. Reading with false leaves the events in
    // place: the tests ask for one source after another and find both. Older events therefore stay
    // in the list, and callers that want the latest outcome must look at the last element.
    std::vector<nlohmann::json> eventsOf(const std::string& sourceType) const {
        std::vector<nlohmann::json> found;
        for (const auto& event : qs::test::eventsInOrder(takeEventsText(false))) {
            if (event.value("sourceType", "") == sourceType) {
                found.push_back(event);
            }
        }
        return found;
    }
};

// Runs what the routes posted to the main loop.
void runMainLoopWork() {
    // An io_context that has run out of work is stopped, and poll() would then return at once
    // without running anything posted later. The restart clears that state. poll() runs what is
    // ready and does not wait for more.
    ioContext.restart();
    ioContext.poll();
}

} // namespace

BOOST_AUTO_TEST_SUITE(InfoRoutesTest)

BOOST_AUTO_TEST_CASE(info_has_sixteen_members_before_log_in_and_usage_after) {
    Local local;
    const auto before = local.info();
    BOOST_TEST(before.size() == 16u);
    BOOST_TEST(before.at("isAuthenticated") == false);
    // The user name is already reported before the log-in, so clients must judge by
    // isAuthenticated and not by whether a name is present.
    BOOST_TEST(before.at("user") == "ada@example.com");
    // The handler chain runs inside the test program, so the reported pid is the test's own.
    BOOST_TEST(before.at("pid").get<int64_t>() == ::getpid());
    BOOST_TEST(before.at("gitCommit").get<std::string>().size() == 7u);
    BOOST_TEST(!before.contains("capacity"));

    local.logIn();
    const auto after = local.info();
    // The seven size and limit keys checked below match the growth in members: 16 + 7 = 23.
    BOOST_TEST(after.size() == 23u);
    BOOST_TEST(after.at("isAuthenticated") == true);
    BOOST_TEST(after.at("authMessage") == "AUTH_SUCCESS");
    for (const char* key : {"activeSize", "archivedSize", "versionSize", "trashSize", "accountUsedSize", "maxFileLength",
                            "capacity"}) {
        BOOST_TEST(after.at(key).is_number_integer(), key);
    }
}

BOOST_AUTO_TEST_CASE(autologin_token_is_signed_with_the_password_hash) {
    Local local;
    const auto refused = local.local.call("GET", "/rest/autologin");
    BOOST_TEST(refused.status == 400);
    BOOST_TEST(refused.body.find("User is not logged in") != std::string::npos);

    local.logIn();
    const auto rep = local.local.call("GET", "/rest/autologin");
    BOOST_TEST_REQUIRE(rep.status == 200, rep.body);
    const auto body = nlohmann::json::parse(rep.body);
    BOOST_TEST(body.at("autologinToken").at("user") == ClientInfo::getUserName());
    const std::string token = util::base64Decode(body.at("autologinToken").at("hmacsession").get<std::string>());
    std::smatch parts;
    // Decoded, the token is three fields joined by "|": the API key, the signature and the date.
    // Excluding "|" from each group makes the split unambiguous.
    BOOST_TEST_REQUIRE(std::regex_match(token, parts, std::regex("apikey=([^|]+)\\|signature=([^|]+)\\|date=([^|]+)")),
                       token);
    BOOST_TEST(parts[1].str() == ClientInfo::getApiKey());
    // The date is taken from the token because the moment of signing cannot be predicted. Method
    // and path are part of the signed text though the token does not show them, so a verifier has
    // to know both.
    const std::string signedText = parts[1].str() + "|GET|/account/session|" + parts[3].str();
    const std::string key = ClientInfo::getPasswordHash();
    // The signature is computed again with HMAC-SHA1 keyed by the password hash. Comparing it in
    // base64 checks the key, the order of the fields and the encoding together.
    const auto mac = crypto::HashInterface::hmac("sha1", crypto::Vstring(signedText.begin(), signedText.end()),
                                                 crypto::Vstring(key.begin(), key.end()));
    BOOST_TEST(parts[2].str() == util::base64Encode(std::string(mac.begin(), mac.end())));
    BOOST_TEST(std::regex_match(parts[3].str(), std::regex("\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\dZ")));
}

BOOST_AUTO_TEST_CASE(pause_holds_uploads_and_restores_until_ended) {
    Local local;
    local.logIn();
    // A body without forTime is refused and must leave the state untouched, which the next line
    // checks.
    BOOST_TEST(local.local.call("PUT", "/rest/pause", kJsonBody, "{}").status == 400);
    BOOST_TEST(local.info().at("appStatus") != "pause");

    BOOST_TEST(local.local.call("PUT", "/rest/pause", kJsonBody, R"({"forTime": 1})").status == 204);
    BOOST_TEST(local.info().at("appStatus") == "pause");
    // The status text alone would not prove that anything is held, so the upload throttle and the
    // restore service are asked separately, here and after the DELETE.
    BOOST_TEST(svc<BackupService>()->throttle().isPaused());
    BOOST_TEST(svc<RestoreService>()->isPaused());

    BOOST_TEST(local.local.call("DELETE", "/rest/pause").status == 204);
    BOOST_TEST(local.info().at("appStatus") != "pause");
    BOOST_TEST(!svc<BackupService>()->throttle().isPaused());
    BOOST_TEST(!svc<RestoreService>()->isPaused());

    // A pause that has already run out does not show.
    BOOST_TEST(local.local.call("PUT", "/rest/pause", kJsonBody, R"({"forTime": 0})").status == 204);
    BOOST_TEST(local.info().at("appStatus") != "pause");
}

BOOST_AUTO_TEST_CASE(default_jobs_report_each_step_by_its_own_event) {
    Local local;
    local.logIn();
    // Both folders get a file below, so they exist and the later valid request passes the path
    // checks.
    const std::string backupFolder = (local.folder / "documents").string();
    const std::string syncFolder = (local.folder / "sync").string();
    test::writeFile(local.folder / "documents" / "a.txt", "a");
    test::writeFile(local.folder / "sync" / "b.txt", "b");
    auto body = [&](const std::string& syncPath, const std::string& name, const std::string& backupPath) {
        return nlohmann::json{{"syncFolderName", "Everywhere"}, {"localSyncPath", syncPath}, {"backupJobName", name},
                              {"localBackupPath", backupPath}}
            .dump();
    };
    // Gives the message of the newest event from one source. The REQUIRE keeps back() off an empty
    // list, and an event without errorMessage yields an empty string.
    auto lastError = [&](const std::string& sourceType) {
        const auto events = local.eventsOf(sourceType);
        BOOST_TEST_REQUIRE(!events.empty());
        return events.back().value("errorMessage", std::string());
    };

    // An incomplete body is refused before any work is posted: even after the main loop has run,
    // there is no event.
    BOOST_TEST(local.local.call("PUT", "/rest/defaultjobs", kJsonBody, R"({"syncFolderName": "x"})").status == 400);
    runMainLoopWork();
    BOOST_TEST(local.eventsOf("addSyncJob").empty());

    // The reply is 204 although both steps fail, since it only says that the request was taken.
    // The outcome arrives as events once the main loop runs. The backup part has both an empty
    // name and a missing folder, and the name is what gets reported.
    BOOST_TEST(local.local.call("PUT", "/rest/defaultjobs", kJsonBody, body("sync", "", "/no/such/folder")).status == 204);
    runMainLoopWork();
    BOOST_TEST(lastError("addSyncJob") == "Sync path does not exist");
    BOOST_TEST(lastError("addBackupJob") == "Backup name is empty");

    BOOST_TEST(local.local.call("PUT", "/rest/defaultjobs", kJsonBody, body(syncFolder, "Documents", backupFolder)).status == 204);
    runMainLoopWork();
    // The errors of the previous request are still queued, hence the last event and not the first.
    BOOST_TEST(local.eventsOf("addSyncJob").back().at("type") == "success");
    BOOST_TEST(local.eventsOf("addBackupJob").back().at("type") == "success");
    BOOST_TEST(svc<RestoreService>()->getConfiguration()->findSyncJob());

    // A new job name makes no difference: the same folders count as already configured, and each
    // step says so by its own event.
    BOOST_TEST(local.local.call("PUT", "/rest/defaultjobs", kJsonBody, body(syncFolder, "Again", backupFolder)).status == 204);
    runMainLoopWork();
    BOOST_TEST(lastError("addSyncJob") == "Sync already configured");
    BOOST_TEST(lastError("addBackupJob") == "Backup already configured");
}

BOOST_AUTO_TEST_CASE(pass_through_speaks_for_the_account) {
    Local local;
    local.logIn();
    const auto rep = local.local.call("GET", "/backend/devices?a=1&b=x%20y", {{"Host", "127.0.0.1:4242"}});
    BOOST_TEST(rep.status == 200, rep.body);
    // The body is passed on complete, so its length is stated and Transfer-Encoding must not come
    // through; HTTP does not allow a message to carry both.
    BOOST_TEST(test::firstHeader(rep, "Content-Length") == std::to_string(rep.body.size()));
    BOOST_TEST(rep.headerValues("Transfer-Encoding").empty());
    const auto seen = local.lastRequest("^/devices(\\?.*)?$", "GET");
    BOOST_TEST(seen.at("auth") == "session");
    // The "%20" in the query reaches the service still encoded and is decoded there to a space.
    // The caller's Host, which names the local server, must not be forwarded.
    BOOST_TEST(seen.at("query").at("b") == "x y");
    BOOST_TEST(seen.at("headers").at("host").get<std::string>() != "127.0.0.1:4242");

    BOOST_TEST(local.local.call("GET", "/backend/service/status").status == 200);
    // Not every route uses the account's session: the status route is sent with the API key as its
    // Authorization header.
    BOOST_TEST(local.lastRequest("/service/status$", "GET").at("headers").at("authorization") ==
               ClientInfo::getApiKey());

    // Segments are sent percent-encoded, whatever the service then answers.
    local.local.call("GET", "/backend/devices/a%20b.c");
    // Even the dot is encoded, so "a%20b.c" goes out as "a%20b%2Ec". The pattern matches the
    // encoded form and would miss a plain dot.
    BOOST_TEST(local.tenant.cloud.requests("/devices/a%20b%2Ec$", "GET").size() == 1u);

    // A service answer with an error status passes back as it is.
    const auto missing = local.local.call("GET", "/backend/no/such/route");
    BOOST_TEST(missing.status == 404);
}

BOOST_AUTO_TEST_CASE(pass_through_answers_502_when_the_service_is_unreachable) {
    Local local;
    // The restart points the service address away from the tenant's fake cloud to port 1 on the
    // loopback address, where normally nothing listens. This has to come after Local is built,
    // because the tenant sets up an address of its own.
    test::restartSettings({"ServiceBaseUrl=http://127.0.0.1:1", "UserName=ada@example.com", "Password=pw"});
    const auto rep = local.local.call("GET", "/backend/service/status");
    BOOST_TEST(rep.status == 502);
    BOOST_TEST(!nlohmann::json::parse(rep.body).at("errorMessage").get<std::string>().empty());
}

// The process route ends a real server process with the requested code.

struct ProcessCase {
    const char* path;
    int exitCode;
};

// A process exit status keeps only the low eight bits, so -3 is seen by the parent as 256 - 3 =
// 253. The signal name is accepted in either case and, like the bare path, ends the engine with 0.
const ProcessCase kProcessCases[] = {
    {"/rest/process", 0}, {"/rest/process/7", 7}, {"/rest/process/-3", 253},
    {"/rest/process/sigterm", 0}, {"/rest/process/SIGTERM", 0},
};

// A server child and the base address of its port.
struct ServerChild {
    // The folder is declared before the child, so it is destroyed after it, and the child's
    // directories are still there while its object is torn down.
    test::TempDir folder;
    std::unique_ptr<test::ChildProcess> child;
    std::string base;

    explicit ServerChild(std::vector<std::string> settings = {}) {
        std::vector<std::string> arguments = {test::helperProgram("qs_localrest_child").string(),
                                              "ConfigDir=" + folder.path().string(), "VarDir=" + (folder / "var").string(),
                                              "LogDir=" + (folder / "log").string(), "TmpDir=" + (folder / "tmp").string(),
                                              "WebUIPort=0"};
        arguments.insert(arguments.end(), settings.begin(), settings.end());
        child = std::make_unique<test::ChildProcess>(arguments);
        // The constructor returns only once the child has reported its port, so a test can send
        // requests right away.
        BOOST_TEST_REQUIRE(child->waitForOutput("PORT=", test::patience));
        std::smatch match;
        const std::string output = child->output();
        BOOST_TEST_REQUIRE(std::regex_search(output, match, std::regex("PORT=(\\d+)\n")));
        base = "http://127.0.0.1:" + match[1].str();
    }
};

BOOST_AUTO_TEST_CASE(process_route_ends_the_engine_with_the_code) {
    for (const auto& row : kProcessCases) {
        // Each row needs a server of its own, because the request under test ends it.
        ServerChild server;
        const auto reply = test::httpRequest("DELETE", server.base + row.path, test::withSession(server.folder / "var"));
        BOOST_TEST(reply.status == 204, row.path);
        // The 204 above must reach the caller before the process ends, so the engine has to answer
        // first and exit afterwards.
        BOOST_TEST(server.child->wait(test::patience) == row.exitCode, row.path);
    }
}

// With authorisation on, the routes that end the engine, sign in to the web site or speak for the
// account refuse a caller without the session.
BOOST_AUTO_TEST_CASE(powerful_routes_require_the_session_when_authorisation_is_on) {
    ServerChild server;
    for (const auto& [method, path] : std::vector<std::pair<std::string, std::string>>{
             {"DELETE", "/rest/process/7"}, {"GET", "/rest/autologin"}, {"GET", "/backend/devices"}}) {
        BOOST_TEST(test::httpRequest(method, server.base + path).status == 401, path);
    }
    server.child->signal(SIGTERM);
    // An exit code of 0 also proves that the refused DELETE had no effect; had it been carried
    // out, the child would have ended with 7.
    BOOST_TEST(server.child->wait(test::patience) == 0);
}

// Before anyone has signed in, a pass-through to the account's routes says so; the engine goes on
// serving.
BOOST_AUTO_TEST_CASE(pass_through_before_sign_in_says_so) {
    ServerChild server;
    // The session is sent so that the request gets past the 401 check. The 502 then comes from the
    // pass-through, which has no account to speak for.
    const auto rep = test::httpRequest("GET", server.base + "/backend/devices", test::withSession(server.folder / "var"));
    BOOST_TEST(rep.status == 502);
    BOOST_TEST(nlohmann::json::parse(rep.body).at("errorMessage") == "Not signed in", rep.body);
    // Asking a second time shows that the first failure did not bring the engine down.
    BOOST_TEST(test::httpRequest("GET", server.base + "/backend/devices", test::withSession(server.folder / "var")).status ==
               502);
    server.child->signal(SIGTERM);
    BOOST_TEST(server.child->wait(test::patience) == 0);
}

BOOST_AUTO_TEST_SUITE_END()
