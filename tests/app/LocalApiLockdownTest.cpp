// Labels: lockdown
// Fixtures: fakecloud
// The engine's local API tried as an attacker would, on the engine program itself (-b) against the
// stand-in cloud service, over real sockets: without the session nothing is answered or changed,
// a web page can't post across sites or rebind a DNS name to the engine, no setting can be
// smuggled into the configuration file, the pass-through forwards only what was asked, and 300
// slow connections don't lock out a normal client. With the session, the same routes work.
#include "tests/support/ChildProcess.h"
#include "tests/support/EngineCli.h"
#include "tests/support/FakeCloud.h"
#include "tests/support/LocalApi.h"
#include "tests/support/RawHttpConnection.h"
#include "tests/support/TestSupport.h"

#include <boost/filesystem/operations.hpp>
#include <boost/test/unit_test.hpp>

#include <sys/stat.h>

#include <memory>
#include <regex>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using qs::test::HeaderList;
constexpr auto kApiLimit = 120s;
const std::string kApiUser = "ada@example.com";

// One engine of its own: folders, configuration file, an account of the stand-in service, and the
// engine running in -b mode (signed in, or waiting for credentials).
struct ApiEngine {
    qs::test::TempDir dir;
    qs::test::FakeCloud cloud;
    std::unique_ptr<qs::test::ChildProcess> child;
    std::string base;
    uint16_t port = 0;

    explicit ApiEngine(bool signedIn, const std::vector<std::string>& extra = {}) {
        cloud.addAccount(kApiUser, "pw");
        for (const char* name : {"config", "var", "log", "tmp"}) {
            boost::filesystem::create_directories(dir / name);
        }
        qs::test::writeFile(configFile(), "");
        std::vector<std::string> args = qs::test::engineRunArguments("-b", dir.path(), cloud.baseUrl(), "lockdownhost");
        if (signedIn) {
            args.insert(args.end(), {"UserName=" + kApiUser, "Password=pw"});
        }
        args.insert(args.end(), extra.begin(), extra.end());
        child = std::make_unique<qs::test::ChildProcess>(args);
        BOOST_TEST_REQUIRE(child->waitForErrors(signedIn ? "Dispatcher started" : "Waiting for credentials", kApiLimit),
                           child->errors());
        std::smatch match;
        const std::string out = child->output();
        BOOST_TEST_REQUIRE(std::regex_search(out, match, std::regex("PORT=(\\d+)")));
        port = static_cast<uint16_t>(std::stoi(match[1]));
        base = "http://127.0.0.1:" + std::to_string(port);
    }

    ~ApiEngine() {
        child->signal(SIGTERM);
        child->wait(kApiLimit);
    }

    qs::Path configFile() const { return dir / "config" / "Quillstone-Core.config"; }
    qs::Path varDir() const { return dir / "var"; }

    qs::test::HttpResult call(const std::string& method, const std::string& path, const HeaderList& headers = {},
                              const std::string& body = {}) const {
        return qs::test::httpRequest(method, base + path, headers, body);
    }
    // As the desktop program calls: with the session.
    qs::test::HttpResult own(const std::string& method, const std::string& path, const HeaderList& headers = {},
                             const std::string& body = {}) const {
        return call(method, path, qs::test::withSession(varDir(), headers), body);
    }
    // The engine still answers its own client.
    bool serving() const { return own("GET", "/rest/info").status == 200; }
};

const HeaderList kJson = {{"Content-Type", "application/json"}};

struct Attack {
    std::string method;
    std::string path;
    std::string body;
};

// What the attacker tried on the engine's defaults; every one reads, changes or ends something.
std::vector<Attack> attacks(const qs::Path& rootOnly, const qs::Path& target) {
    return {{"GET", "/rest/info", ""},
            {"GET", "/backend/devices", ""},
            {"GET", "/rest/autologin", ""},
            {"GET", "/log", ""},
            {"GET", "/diagnostics.zip", ""},
            {"GET", "/index.html", ""},
            {"PUT", "/rest/pause", R"({"forTime":60})"},
            {"POST", "/rest/backup", R"({"localPaths":[")" + rootOnly.string() + R"("]})"},
            {"POST", "/rest/restorejob",
             R"({"name":"r","localPath":")" + target.string() + R"(","cloudPath":"/My Computers/lockdownhost"})"},
            {"PUT", "/rest/defaultjobs",
             R"({"syncFolderName":"s","localSyncPath":")" + target.string() + R"(","backupJobName":"b","localBackupPath":")" +
                 target.string() + R"("})"},
            {"DELETE", "/rest/process/SIGSEGV", ""},
            {"DELETE", "/rest/user", ""}};
}

} // namespace

BOOST_AUTO_TEST_SUITE(LocalApiLockdownTest)

// The session file is the engine's own; without its text (or with a wrong one) every route, the
// pass-through, the log, the diagnostics and the static files answer 401 and nothing changes.
BOOST_AUTO_TEST_CASE(withoutTheSessionNothingIsAnsweredOrChanged) {
    ApiEngine engine(true);
    struct stat status {};
    BOOST_TEST_REQUIRE(::stat((engine.varDir() / "webUISession").c_str(), &status) == 0);
    BOOST_TEST((status.st_mode & 0777) == 0600u);
    const std::string configBefore = qs::test::readFile(engine.configFile());
    const qs::Path target = engine.dir / "target";
    boost::filesystem::create_directories(target);

    for (const HeaderList& credentials :
         {HeaderList{}, HeaderList{{"Authorization", "00000000-0000-4000-8000-000000000000"}},
          HeaderList{{"Authorization", "session GUID"}}}) {
        for (const auto& attack : attacks(engine.dir / "root-only", target)) {
            HeaderList headers = credentials;
            headers.insert(headers.end(), kJson.begin(), kJson.end());
            const auto reply = engine.call(attack.method, attack.path, headers, attack.body);
            BOOST_TEST(reply.status == 401, attack.method << " " << attack.path);
            BOOST_TEST(reply.header("WWW-Authenticate") == "session GUID", attack.path);
            BOOST_TEST(reply.body.find("Missing or invalid header: Authorization") != std::string::npos, attack.path);
        }
    }
    BOOST_TEST(engine.serving());
    BOOST_TEST(qs::test::readFile(engine.configFile()) == configBefore);
    BOOST_TEST(boost::filesystem::is_empty(target));
    BOOST_TEST(engine.own("GET", "/rest/info").json()["appStatus"] != "pause");

    // The same routes work for the owner of the session (the documentation page is open to all).
    BOOST_TEST(engine.call("GET", "/rest").status == 200);
    const auto info = engine.own("GET", "/rest/info");
    BOOST_TEST(info.status == 200);
    BOOST_TEST(info.json()["isAuthenticated"] == true);
    BOOST_TEST(engine.own("GET", "/backend/devices").status == 200);
    BOOST_TEST(engine.own("GET", "/rest/autologin").json().contains("autologinToken"));
    BOOST_TEST(engine.own("GET", "/log").body.find("Dispatcher started") != std::string::npos);
    BOOST_TEST(engine.own("PUT", "/rest/pause", kJson, R"({"forTime":1})").status == 204);
    BOOST_TEST(engine.own("GET", "/rest/info").json()["appStatus"] == "pause");
}

// A web page in the person's browser: a cross-site POST dressed as text/plain, a JSON check
// fooled by a parameter, and a page on a rebound DNS name are refused; the engine's own origin
// and names still work.
BOOST_AUTO_TEST_CASE(aWebPageCantDriveTheEngine) {
    ApiEngine engine(true);
    const std::string port = std::to_string(engine.port);
    const std::string pause = R"({"forTime":60})";

    const auto crossSite =
        engine.own("PUT", "/rest/pause", {{"Origin", "http://evil.example"}, {"Content-Type", "text/plain"}}, pause);
    BOOST_TEST(crossSite.status == 403);
    const auto crossSiteJson = engine.own("PUT", "/rest/pause", {{"Origin", "null"}, kJson.front()}, pause);
    BOOST_TEST(crossSiteJson.status == 403);
    const auto disguised =
        engine.own("PUT", "/rest/pause", {{"Content-Type", "text/plain; x=application/json"}}, pause);
    BOOST_TEST(disguised.status == 400);
    BOOST_TEST(disguised.json()["errorMessage"] == "Bad content type");
    BOOST_TEST(engine.own("GET", "/rest/info").json()["appStatus"] != "pause");

    for (const std::string& host : std::vector<std::string>{"evil.example:" + port, "evil.example",
                                                          "127.0.0.1.evil.example:" + port, "localhost:1", "localhost"}) {
        BOOST_TEST(engine.own("GET", "/rest/info", {{"Host", host}}).status == 403, host);
    }
    // A rebound name is refused even for the page that needs no session.
    BOOST_TEST(engine.call("GET", "/rest", {{"Host", "evil.example:" + port}}).status == 403);

    for (const std::string& host : std::vector<std::string>{"localhost:" + port, "127.0.0.1:" + port, "LOCALHOST:" + port}) {
        BOOST_TEST(engine.own("GET", "/rest/info", {{"Host", host}}).status == 200, host);
    }
    const std::string ownOrigin = "http://localhost:" + port;
    const auto preflight = engine.call("OPTIONS", "/rest/pause",
                                       {{"Origin", ownOrigin}, {"Access-Control-Request-Method", "PUT"}});
    BOOST_TEST(preflight.status == 204);
    BOOST_TEST(preflight.header("Access-Control-Allow-Origin") == ownOrigin);
    const auto own = engine.own("PUT", "/rest/pause", {{"Origin", ownOrigin}, kJson.front()}, pause);
    BOOST_TEST(own.status == 204);
    BOOST_TEST(own.header("Access-Control-Allow-Origin") == ownOrigin);
    // Reading across sites is not refused at the door; the browser keeps the reply from the page.
    const auto read = engine.own("GET", "/rest/info", {{"Origin", "http://evil.example"}});
    BOOST_TEST(read.status == 200);
    BOOST_TEST(read.header("Access-Control-Allow-Origin").empty());
}

// Settings lines smuggled in through a user name: refused where they enter, the file untouched,
// and a proper log-in afterwards still works. On the command line the same text stops the start.
BOOST_AUTO_TEST_CASE(noSettingCanBeSmuggledIn) {
    {
        ApiEngine engine(false);
        const std::string configBefore = qs::test::readFile(engine.configFile());
        for (const std::string& user : std::vector<std::string>{
                 "evil@example.com\nHttpProxy http://127.0.0.1:9\nSslServerAuthentication no",
                 "evil@example.com\rHttpProxy http://127.0.0.1:9", std::string("a\0b", 3)}) {
            const nlohmann::json body = {{"user", user}, {"pass", "x"}};
            const auto reply = engine.own("POST", "/rest/user", kJson, body.dump());
            BOOST_TEST(reply.status == 400);
            BOOST_TEST(reply.json()["errorMessage"].get<std::string>().find("control character") != std::string::npos);
        }
        const nlohmann::json encrypted = {{"user", kApiUser}, {"pass", "key\nHttpProxy x|hash"}, {"passEncrypted", true}};
        BOOST_TEST(engine.own("POST", "/rest/user", kJson, encrypted.dump()).status == 400);
        BOOST_TEST(qs::test::readFile(engine.configFile()) == configBefore);

        const nlohmann::json proper = {{"user", kApiUser}, {"pass", "pw"}};
        BOOST_TEST(engine.own("POST", "/rest/user", kJson, proper.dump()).status == 202);
        BOOST_TEST_REQUIRE(engine.child->waitForErrors("Dispatcher started", kApiLimit));
        const std::string config = qs::test::readFile(engine.configFile());
        BOOST_TEST(config.find("UserName " + kApiUser + "\n") != std::string::npos, config);
        BOOST_TEST(config.find("HttpProxy") == std::string::npos, config);
        struct stat status {};
        BOOST_TEST_REQUIRE(::stat(engine.configFile().c_str(), &status) == 0);
        BOOST_TEST((status.st_mode & 0777) == 0600u);
    }
    qs::test::TempDir dir;
    qs::test::ChildProcess injected([&] {
        auto args = qs::test::engineRunArguments("-b", dir.path(), "http://127.0.0.1:9", "h");
        args.push_back("UserName=a@example.com\nHttpProxy http://127.0.0.1:9");
        return args;
    }());
    BOOST_TEST(injected.wait(kApiLimit) != 0);
    BOOST_TEST(injected.errors().find("can't hold a line break or other control character") != std::string::npos,
               injected.errors());
}

// The pass-through sends the service only what the desktop program asked for: an escaped CR LF
// in a query key stays in the target, a chunked body goes out with one framing, and headers of
// the local connection stay behind.
BOOST_AUTO_TEST_CASE(passThroughForwardsOnlyWhatWasAsked) {
    ApiEngine engine(true);
    engine.cloud.clearRequests();
    const auto injected = engine.own("GET", "/backend/devices?x%20HTTP/1.1%0D%0AX-Evil:%20injected%0D%0AX-A=1");
    BOOST_TEST(injected.status == 200);
    const auto sent = engine.cloud.requests("^/devices");
    BOOST_TEST_REQUIRE(sent.size() == 1u);
    BOOST_TEST(!sent[0]["headers"].contains("x-evil"), sent[0].dump());
    BOOST_TEST(sent[0]["path"].get<std::string>().find('\n') == std::string::npos);

    qs::test::RawHttpConnection connection(engine.port);
    const std::string session = qs::test::readSession(engine.varDir());
    BOOST_TEST_REQUIRE(connection.send("PUT /backend/devices/lockdown HTTP/1.1\r\nHost: 127.0.0.1:" +
                                       std::to_string(engine.port) + "\r\nAuthorization: " + session +
                                       "\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n"
                                       "Connection: keep-alive, X-Secret\r\nX-Secret: 1\r\nX-Forwarded-For: 10.0.0.1\r\n"
                                       "Proxy-Authorization: Basic eDp5\r\nUpgrade: websocket\r\n\r\n"
                                       "2\r\n{}\r\n0\r\n\r\n"));
    const auto reply = connection.readReply();
    BOOST_TEST_REQUIRE(reply.has_value());
    const auto put = engine.cloud.requests("^/devices/lockdown", "PUT");
    BOOST_TEST_REQUIRE(put.size() == 1u);
    const auto& headers = put[0]["headers"];
    BOOST_TEST(!headers.contains("transfer-encoding"), headers.dump());
    BOOST_TEST(headers.value("content-length", "") == "2", headers.dump());
    BOOST_TEST(!headers.contains("x-secret"));
    BOOST_TEST(!headers.contains("x-forwarded-for"));
    BOOST_TEST(!headers.contains("proxy-authorization"));
    BOOST_TEST(!headers.contains("upgrade"));
}

// Smaller holes: a NUL in the target and a pause without end.
BOOST_AUTO_TEST_CASE(nulTargetsAndEndlessPausesAreRefused) {
    ApiEngine engine(true);
    for (const std::string path : {"/index.html%00.png", "/rest/info%00", "/rest/info?a=%00", "/log%00.png"}) {
        BOOST_TEST(engine.own("GET", path).status == 400, path);
    }
    for (const std::string body : {R"({"forTime":-1})", R"({"forTime":"60"})", R"({"forTime":1.5})", R"({})"}) {
        BOOST_TEST(engine.own("PUT", "/rest/pause", kJson, body).status == 400, body);
    }
    BOOST_TEST(engine.own("GET", "/rest/info").json()["appStatus"] != "pause");
}

// 300 connections that never finish their request head: a normal request on a new connection is
// still answered, because the oldest waiting connection gives way to it.
BOOST_AUTO_TEST_CASE(slowClientsDontLockOthersOut) {
    ApiEngine engine(true);
    std::vector<std::unique_ptr<qs::test::RawHttpConnection>> slow;
    for (int i = 0; i < 300; ++i) {
        slow.push_back(std::make_unique<qs::test::RawHttpConnection>(engine.port));
        slow.back()->send("G");
    }
    const auto reply = engine.own("GET", "/rest/info");
    BOOST_TEST(reply.status == 200);
    // The ones that gave way were closed, the earliest first.
    BOOST_TEST(slow.front()->waitClosed());
    BOOST_TEST(engine.serving());
}

BOOST_AUTO_TEST_SUITE_END()
