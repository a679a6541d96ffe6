// Labels: localrest
// Fixtures: fakecloud
// The server started as the engine starts it, in a child process, driven over real sockets.
#include "localrest/ServerStart.h"

#include "tests/support/LocalRestSupport.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/FakeCloud.h"
#include "tests/support/LocalApi.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TestSupport.h"

#include <boost/algorithm/string/case_conv.hpp>
#include <boost/filesystem.hpp>
#include <boost/test/unit_test.hpp>
#include <nlohmann/json.hpp>

#include <netinet/in.h>
#include <sys/socket.h>
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <regex>

namespace {

using qs::test::ChildProcess;
using qs::test::httpRequest;

// An upper bound for each wait, not an expected duration: waits end as soon as their condition
// holds.
constexpr auto kStartLimit = std::chrono::seconds(60);

// One engine-like child with its own folders.
struct Engine {
    qs::test::TempDir folder;
    // Declared after the folder, so it is destroyed first and the folder outlives the child object
    // that uses it.
    std::unique_ptr<ChildProcess> child;
    uint16_t port = 0;

    // The program comes first, then settings as Name=value, with each directory inside this
    // engine's own folder so that two engines never share files.
    std::vector<std::string> baseArguments() const {
        return {qs::test::helperProgram("qs_localrest_child").string(), "ConfigDir=" + folder.path().string(),
                "VarDir=" + (folder / "var").string(), "LogDir=" + (folder / "log").string(),
                "TmpDir=" + (folder / "tmp").string()};
    }

    // Returns without waiting for anything, which suits the cases where the child is meant to exit
    // instead of serving.
    void start(const std::vector<std::string>& settings) {
        auto arguments = baseArguments();
        arguments.insert(arguments.end(), settings.begin(), settings.end());
        child = std::make_unique<ChildProcess>(arguments);
    }

    // Starts and waits for the port line.
    void startServing(const std::vector<std::string>& settings) {
        start(settings);
        BOOST_TEST_REQUIRE(child->waitForOutput("PORT=", kStartLimit));
        std::smatch match;
        const std::string output = child->output();
        BOOST_TEST_REQUIRE(std::regex_search(output, match, std::regex("PORT=(\\d+)\n")));
        // Read from the output because the cases pass WebUIPort=0, which leaves the choice of a
        // free port to the system.
        port = static_cast<uint16_t>(std::stoi(match[1]));
    }

    std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port) + path; }
    // The headers with the run's session, as the desktop program sends them.
    qs::test::HeaderList withSession(const qs::test::HeaderList& headers = {}) const {
        // Reads the session from the var folder, so it can be used only once the engine has
        // written it, that is after startServing().
        return qs::test::withSession(folder / "var", headers);
    }
};

// A listening socket that holds a port for the life of the object.
struct HeldPort {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    uint16_t port = 0;
    HeldPort() {
        // The zeroed address leaves the port at 0, so bind() picks a free one; getsockname() then
        // writes the real number back into the same structure.
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::listen(fd, 1);
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
        // The port is in network byte order and has to be turned round before it can go into a
        // setting.
        port = ntohs(address.sin_port);
    }
    ~HeldPort() { ::close(fd); }
};

const qs::test::HeaderList kJson = {{"Content-Type", "application/json"}};

} // namespace

BOOST_AUTO_TEST_SUITE(ServerStartTest)

BOOST_AUTO_TEST_CASE(engine_announces_its_port_documents_routes_and_reports_a_login) {
    qs::test::FakeCloud cloud;
    cloud.addAccount("ada@example.com", "correct horse");
    Engine engine;
    // Points the engine at the fake cloud, so the login below is answered there with the account
    // added above.
    engine.startServing({"WebUIPort=0", "ServiceBaseUrl=" + cloud.baseUrl()});
    BOOST_TEST(engine.port != 0);
    BOOST_TEST(engine.child->waitForOutput(
        "Internal HTTP server started listening on 127.0.0.1:" + std::to_string(engine.port), kStartLimit));

    // Sent without a session: the documentation page is open, unlike the routes it lists.
    const auto page = httpRequest("GET", engine.url("/rest"));
    BOOST_TEST(page.status == 200);
    BOOST_TEST(page.body.find("REST API documentation") != std::string::npos);
    BOOST_TEST(page.body.find("/rest/events") != std::string::npos);

    const auto login = httpRequest("POST", engine.url("/rest/user"), engine.withSession(kJson),
                                   R"({"user":"ada@example.com","pass":"correct horse","rememberMe":false})");
    // 202 with no body only says that the login was taken on. Whether it worked is learned from
    // the events.
    BOOST_TEST(login.status == 202);
    BOOST_TEST(login.body.empty());

    nlohmann::json seen = nlohmann::json::array();
    const bool loggedIn = qs::test::waitUntil(
        [&]() {
            // delete=true empties the queue after each read, so a poll brings only what is new,
            // and events already read have to be kept in seen.
            const auto events = httpRequest("GET", engine.url("/rest/events?delete=true"), engine.withSession());
            BOOST_TEST_REQUIRE(events.status == 200);
            const auto document = nlohmann::json::parse(events.body);
            for (const auto& [id, event] : document.items()) {
                seen.push_back(event);
                if (event.at("type") == "success" && event.at("sourceType") == "login") {
                    return true;
                }
            }
            return false;
        },
        kStartLimit);
    // Prints the events that did arrive when the login event was not among them.
    BOOST_TEST(loggedIn, seen.dump());
}

BOOST_AUTO_TEST_CASE(by_default_every_route_needs_the_session) {
    Engine engine;
    engine.startServing({"WebUIPort=0"});
    const auto file = engine.folder / "var" / "webUISession";
    const std::string session = qs::test::readFile(file);
    BOOST_TEST(session.size() == 36u);
    BOOST_TEST(session == boost::algorithm::to_lower_copy(session));
    struct stat status {};
    BOOST_TEST_REQUIRE(::stat(file.c_str(), &status) == 0);
    // The mask drops the file type bits that st_mode also holds, leaving the permissions.
    BOOST_TEST((status.st_mode & 0777) == 0600u);

    // Logging in and out need the session too, so knowing the account's password is not enough to
    // use the API.
    for (const auto& [method, path] : std::vector<std::pair<std::string, std::string>>{
             {"GET", "/rest/events"}, {"DELETE", "/rest/event/1"}, {"POST", "/rest/user"}, {"DELETE", "/rest/user"}}) {
        // The content type is right, so that the missing session is the only reason to refuse.
        auto refused = httpRequest(method, engine.url(path), kJson, "{}");
        BOOST_TEST(refused.status == 401, method << " " << path);
        BOOST_TEST(refused.header("WWW-Authenticate") == "session GUID");
        BOOST_TEST(refused.body == R"({"errorMessage":"Missing or invalid header: Authorization"})");
        // A well-formed GUID that isn't this run's session fares no better than none at all.
        refused = httpRequest(method, engine.url(path), {{"Authorization", "00000000-0000-0000-0000-000000000000"}});
        BOOST_TEST(refused.status == 401);
    }
    // The file holds the session in lower case, yet upper case is accepted: letter case doesn't
    // count in the comparison.
    const auto allowed = httpRequest("GET", engine.url("/rest/events"), {{"Authorization", boost::algorithm::to_upper_copy(session)}});
    BOOST_TEST(allowed.status == 200);
}

// Switched off, the API is open and the engine says so; no session file is written and an old
// one stays as it was.
BOOST_AUTO_TEST_CASE(without_authorization_the_engine_warns_and_writes_no_session) {
    Engine engine;
    const auto file = engine.folder / "var" / "webUISession";
    // Written before the start, so that a changed text would show the engine had touched the file.
    qs::test::writeFile(file, "old");
    engine.startServing({"WebUIPort=0", "WebUIUseAuthorization=no"});
    BOOST_TEST(engine.child->waitForOutput("the local REST API is open to every local process", kStartLimit));
    BOOST_TEST(httpRequest("GET", engine.url("/rest/events")).status == 200);
    BOOST_TEST(qs::test::readFile(file) == "old");
}

// In service mode the desktop programs of one group's users may read the session: the file is
// 0640 and belongs to that group. A group that does not exist leaves the file owner-only.
BOOST_AUTO_TEST_CASE(session_group_may_read_the_session_file) {
    // The test's own group is used because an ordinary user may give a file only to a group he
    // belongs to.
    const struct group* own = ::getgrgid(::getgid());
    BOOST_TEST_REQUIRE(own != nullptr);
    const std::string groupName = own->gr_name;
    struct stat status {};
    {
        // The inner block ends this engine before the next one starts.
        Engine engine;
        engine.startServing({"WebUIPort=0", "WebUISessionGroup=" + groupName});
        const auto file = engine.folder / "var" / "webUISession";
        BOOST_TEST_REQUIRE(::stat(file.c_str(), &status) == 0);
        BOOST_TEST((status.st_mode & 0777) == 0640u);
        BOOST_TEST(status.st_gid == ::getgid());
        BOOST_TEST(httpRequest("GET", engine.url("/rest/events"), engine.withSession()).status == 200);
    }
    Engine engine;
    engine.startServing({"WebUIPort=0", "WebUISessionGroup=no-such-group-of-quillstone"});
    // The unknown group costs only a warning: the engine still serves, and the file stays at 0600
    // rather than being opened wider.
    BOOST_TEST(engine.child->waitForOutput("Can't give group no-such-group-of-quillstone read access", kStartLimit));
    const auto file = engine.folder / "var" / "webUISession";
    BOOST_TEST_REQUIRE(::stat(file.c_str(), &status) == 0);
    BOOST_TEST((status.st_mode & 0777) == 0600u);
}

BOOST_AUTO_TEST_CASE(https_engine_makes_its_key_once_and_keeps_it_private) {
    Engine engine;
    engine.startServing({"WebUIPort=0", "WebUIhttps=yes"});
    const auto identity = engine.folder / "var" / "webUITls.pem";
    struct stat status {};
    BOOST_TEST_REQUIRE(::stat(identity.c_str(), &status) == 0);
    BOOST_TEST((status.st_mode & 0777) == 0600u);
    // The documentation page: its content does not depend on what the engine has done so far.
    const std::string url = "https://127.0.0.1:" + std::to_string(engine.port) + "/rest";
    // value_or turns a failed request into a text without the title, so it shows up as a failed
    // check and not as an access to an empty optional.
    BOOST_TEST(qs::test::httpsGet(url, identity.string()).value_or("failed").find("REST API documentation") != std::string::npos);

    // A configured file is used as it is, and its wider permissions are narrowed.
    const std::string first = qs::test::readFile(identity);
    const auto configured = engine.folder / "own.pem";
    // A copy of the first engine's identity, given wider permissions on purpose. Since both files
    // hold the same key, the first file also serves to check the second engine's connection below.
    qs::test::writeFile(configured, first);
    ::chmod(configured.c_str(), 0644);
    Engine second;
    second.startServing({"WebUIPort=0", "WebUIhttps=yes", "WebUITlsIdentityFile=" + configured.string()});
    // Unchanged content shows that only the permissions were touched and no new key was written
    // over the configured one.
    BOOST_TEST(qs::test::readFile(configured) == first);
    BOOST_TEST_REQUIRE(::stat(configured.c_str(), &status) == 0);
    BOOST_TEST((status.st_mode & 0777) == 0600u);
    BOOST_TEST(qs::test::httpsGet("https://127.0.0.1:" + std::to_string(second.port) + "/rest", identity.string())
                   .value_or("failed")
                   .find("REST API documentation") != std::string::npos);
}

BOOST_AUTO_TEST_CASE(a_held_port_ends_the_engine_with_11) {
    // Lives until the end of the case, so every attempt of the engine to listen meets a taken
    // port.
    HeldPort held;
    Engine engine;
    engine.start({"WebUIPort=" + std::to_string(held.port)});
    BOOST_TEST(engine.child->wait(kStartLimit) == 11);
    const std::string output = engine.child->output();
    BOOST_TEST(output.find("PORT=") == std::string::npos);
    size_t warnings = 0;
    // The full stop and the space belong to the search text: they match the repeated warning but
    // not the final message, which goes on with the address. Nine warnings and then that message
    // are expected before the exit with 11.
    for (size_t at = 0; (at = output.find("Error starting internal HTTP server listening. ", at)) != std::string::npos; ++at) {
        ++warnings;
    }
    BOOST_TEST(warnings == 9u);
    BOOST_TEST(output.find("Error starting internal HTTP server listening on 127.0.0.1:" + std::to_string(held.port)) !=
               std::string::npos);
}

BOOST_AUTO_TEST_CASE(only_loopback_addresses_are_served) {
    Engine engine;
    // The address would open the API to other machines. It is refused with the same exit code as a
    // port that can't be had.
    engine.start({"WebUIPort=0", "WebUIAddress=0.0.0.0"});
    BOOST_TEST(engine.child->wait(kStartLimit) == 11);
}

BOOST_AUTO_TEST_CASE(unusable_port_setting_means_no_server) {
    // No setting at all, a number above 65535, and no number. These end in 3, not 11, because
    // listening is never tried.
    for (const std::vector<std::string>& settings : {std::vector<std::string>{}, {"WebUIPort=70000"}, {"WebUIPort=abc"}}) {
        Engine engine;
        engine.start(settings);
        BOOST_TEST(engine.child->wait(kStartLimit) == 3);
        BOOST_TEST(engine.child->output().find("PORT=") == std::string::npos);
    }
}

BOOST_AUTO_TEST_CASE(logout_answers_then_ends_the_process_with_0) {
    Engine engine;
    // The account comes from the settings, so there is something to log out of without a login or
    // a fake cloud.
    engine.startServing({"WebUIPort=0", "UserName=ada@example.com", "HashedPassword=123"});
    const auto reply = httpRequest("DELETE", engine.url("/rest/user"), engine.withSession());
    BOOST_TEST(reply.status == 204, reply.body);
    // A second log-out while the first one winds down does nothing more.
    try {
        // Either outcome is fine, as the process may end at any moment: a second 204 if it still
        // answers, or an exception from the request if the connection fails.
        BOOST_TEST(httpRequest("DELETE", engine.url("/rest/user"), engine.withSession()).status == 204);
    } catch (const std::runtime_error&) {
        // Already gone.
    }
    // Logging out counts as a normal end, so the code is 0 and not one of the start failures
    // above.
    BOOST_TEST(engine.child->wait(kStartLimit) == 0);
    BOOST_TEST(engine.child->output().find("User logged out. Restarting ...") != std::string::npos);
}

BOOST_AUTO_TEST_CASE(web_authentication_hook_approves_or_refuses_rest_requests) {
    Engine engine;
    const auto hook = engine.folder / "var" / "hooks" / "webauth";
    // The request reaches the script as CGI-like variables, where the header X-Custom-Thing
    // becomes HTTP_X_CUSTOM_THING. Each test has to hold; the first that doesn't leads to exit 1,
    // which refuses the request.
    qs::test::writeFile(hook, "#!/bin/sh\n"
                              "[ \"$HTTP_X_CUSTOM_THING\" = yes ] && [ \"$REQUEST_METHOD\" = GET ] && "
                              "[ \"$REQUEST_PATH\" = /rest/events ] && [ \"$SERVER_PROTOCOL\" = HTTP/1.1 ] && "
                              "[ \"$REMOTE_ADDR\" = 127.0.0.1 ] || exit 1\n");
    // The script needs the execute bit to be run, which a newly written file normally lacks.
    boost::filesystem::permissions(hook, boost::filesystem::owner_all);
    engine.startServing({"WebUIPort=0"});
    auto reply = httpRequest("GET", engine.url("/rest/events"), engine.withSession({{"X-Custom-Thing", "yes"}}));
    BOOST_TEST(reply.status == 200);
    // The session is valid in both requests, so the refusal can only come from the hook. Its
    // WWW-Authenticate value also differs from the one sent for a missing session.
    reply = httpRequest("GET", engine.url("/rest/events"), engine.withSession({{"X-Custom-Thing", "no"}}));
    BOOST_TEST(reply.status == 401);
    BOOST_TEST(reply.header("WWW-Authenticate") == "NAS auth");
    BOOST_TEST(reply.header("Content-Length") == "0");
}

BOOST_AUTO_TEST_SUITE_END()
