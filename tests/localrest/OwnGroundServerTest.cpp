// Labels: ownground ownground4
// The engine's own ground on a computer shared with other users: its folders, configuration file
// and hooks, its log lines, and its local server as a client of another user meets it.
#include "core/Platform.h"
#include "core/SettingsManager.h"
#include "utils/FileModes.h"
#include "utils/LogEntry.h"

#include "tests/support/ChildProcess.h"
#include "tests/support/LocalRestSupport.h"
#include "tests/support/LogCapture.h"
#include "tests/support/OtherUser.h"
#include "tests/support/RawHttpConnection.h"
#include "tests/support/SettingsSupport.h"
#include "tests/support/TestSupport.h"

#include <boost/filesystem.hpp>
#include <boost/test/unit_test.hpp>
#include <curl/curl.h>

#include <fmt/format.h>

#include <regex>

#include <sys/stat.h>

namespace {

using qs::test::ChildProcess;
using qs::test::OtherUser;

constexpr auto kStartLimit = std::chrono::seconds(60);

// The server as the engine starts it, in a child process with the engine's private file mask.
struct Engine {
    qs::test::TempDir folder;
    std::unique_ptr<ChildProcess> child;
    uint16_t port = 0;

    void startServing(const std::vector<std::string>& settings) {
        std::vector<std::string> arguments = {"/bin/sh", "-c", "umask 077 && exec \"$0\" \"$@\"",
                                              qs::test::helperProgram("qs_localrest_child").string(),
                                              "ServiceBaseUrl=http://127.0.0.1:1", "WebUIPort=0"};
        arguments.insert(arguments.end(), settings.begin(), settings.end());
        child = std::make_unique<ChildProcess>(arguments);
        BOOST_TEST_REQUIRE(child->waitForOutput("PORT=", kStartLimit));
        std::smatch match;
        const std::string output = child->output();
        BOOST_TEST_REQUIRE(std::regex_search(output, match, std::regex("PORT=(\\d+)\n")));
        port = static_cast<uint16_t>(std::stoi(match[1]));
    }
};

// A TLS handshake and GET of "/rest" with only the given TLS 1.2 cipher suites offered.
bool tlsGetWith(uint16_t port, const char* ciphers) {
    CURL* curl = curl_easy_init();
    const std::string url = "https://127.0.0.1:" + std::to_string(port) + "/rest";
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 0L);
    curl_easy_setopt(curl, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2) | static_cast<long>(CURL_SSLVERSION_MAX_TLSv1_2));
    curl_easy_setopt(curl, CURLOPT_SSL_CIPHER_LIST, ciphers);
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, 60L);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, +[](char*, size_t size, size_t count, void*) { return size * count; });
    const CURLcode result = curl_easy_perform(curl);
    curl_easy_cleanup(curl);
    return result == CURLE_OK;
}

// The configuration file's name: the running program's name plus ".config".
std::string configName() {
    return boost::filesystem::read_symlink("/proc/self/exe").stem().string() + ".config";
}

unsigned modeOf(const qs::Path& path) {
    return qs::test::fileMode(path) & 0777;
}

} // namespace

BOOST_AUTO_TEST_SUITE(OwnGroundServerTest)

BOOST_FIXTURE_TEST_CASE(foldersOfAnotherUserAreRefusedAndOwnWiderOnesNarrowed, qs::test::SharedGround,
                        *qs::test::needsOtherUser()) {
    QS_REQUIRE_OTHER_USER(other);
    int code = -1;
    other.run("mkdir -m 0755 " + OtherUser::quote((shared / "var").string()), &code);
    BOOST_TEST_REQUIRE(code == 0);

    qs::test::restartSettings({"AppRoot=" + (dir / "root").string(), "VarDir=" + (shared / "var").string(),
                               "LogDir=" + (dir / "log").string()});
    const auto& settings = *qs::svc<qs::SettingsManager>();
    try {
        qs::platform::getVarDir(settings, true);
        BOOST_FAIL("a folder of another user was taken");
    } catch (const std::runtime_error& error) {
        const std::string text = error.what();
        BOOST_TEST(text.find((shared / "var").string()) != std::string::npos, text);
        BOOST_TEST(text.find("belongs to user " + other.name()) != std::string::npos, text);
    }

    // The engine's own folder, left wider by hand or by an older version, is narrowed.
    boost::filesystem::create_directories(dir / "log");
    ::chmod((dir / "log").c_str(), 0755);
    settings.getLogDir(true);
    BOOST_TEST(modeOf(dir / "log") == 0700u);
    // A folder every user may write is refused even when it is this user's.
    ::chmod((dir / "log").c_str(), 0777);
    BOOST_CHECK_THROW(settings.getLogDir(true), std::runtime_error);
    qs::test::restartSettings();
}

BOOST_AUTO_TEST_CASE(configurationNoneReadsNothingAndAForeignFileIsRefused, *qs::test::needsOtherUser()) {
    qs::test::TempDir dir;
    OtherUser other;
    QS_REQUIRE_OTHER_USER(other);
    // "none" in a working directory where another user made a folder of that name.
    const qs::Path work = qs::test::sharedFolder(dir.path());
    int code = -1;
    other.run("cd " + OtherUser::quote(work.string()) + " && mkdir none && printf 'ProxyServer planted.example:3128\\n' >"
                  " none/" + configName(),
              &code);
    BOOST_TEST_REQUIRE(code == 0);
    const qs::Path previous = boost::filesystem::current_path();
    boost::filesystem::current_path(work);
    qs::test::restartSettings({"AppRoot=" + (dir / "root").string(), "ConfigDir=none"});
    auto& settings = *qs::svc<qs::SettingsManager>();
    BOOST_TEST(settings.getConfigFile().empty());
    BOOST_TEST(settings.reload().empty());
    BOOST_TEST(settings.get("ProxyServer") != "planted.example:3128");
    settings.save(false);
    boost::filesystem::current_path(previous);

    // A configuration folder of another user: its file is refused, with the file and its owner named.
    qs::test::restartSettings({"AppRoot=" + (dir / "root").string(), "ConfigDir=" + (work / "none").string()});
    const std::string error = settings.reload();
    BOOST_TEST(error.find("Refusing configuration file " + (work / "none" / configName()).string()) != std::string::npos, error);
    BOOST_TEST(error.find("belongs to user " + other.name()) != std::string::npos, error);
    BOOST_TEST(settings.get("ProxyServer") != "planted.example:3128");
    // Nothing is written into it either.
    settings.set("ProxyServer", "mine.example:1");
    settings.save(false);
    BOOST_TEST(qs::test::readFile(work / "none" / configName()) == "ProxyServer planted.example:3128\n");

    // Its own file that others may write is refused as well.
    qs::test::writeFile(dir / "cfg" / configName(), "ProxyServer planted.example:3128\n");
    ::chmod((dir / "cfg" / configName()).c_str(), 0666);
    qs::test::restartSettings({"AppRoot=" + (dir / "root").string(), "ConfigDir=" + (dir / "cfg").string()});
    BOOST_TEST(settings.reload().find("can be written by every user") != std::string::npos);
    BOOST_TEST(settings.get("ProxyServer") != "planted.example:3128");
    qs::test::restartSettings();
}

BOOST_AUTO_TEST_CASE(hooksRunOnlyFromAFolderChainNoOtherUserCanChange, *qs::test::needsOtherUser()) {
    qs::test::TempDir dir;
    OtherUser other;
    QS_REQUIRE_OTHER_USER(other);
    const qs::Path var = dir / "var";
    qs::test::writeFile(var / "hooks" / "nettest", "#!/bin/sh\n");
    ::chmod((var / "hooks" / "nettest").c_str(), 0700);
    ::chmod(var.c_str(), 0700);
    ::chmod((var / "hooks").c_str(), 0700);
    qs::test::restartSettings({"AppRoot=" + (dir / "root").string(), "VarDir=" + var.string()});
    const auto& settings = *qs::svc<qs::SettingsManager>();
    BOOST_TEST(qs::platform::findHook(settings, "nettest").has_value());

    struct Case {
        const char* what;
        std::function<void()> spoil;
        std::string reason;
    };
    const std::vector<Case> cases = {
        {"hooks folder of another user", [&] { BOOST_TEST_REQUIRE(::chown((var / "hooks").c_str(), other.uid(), other.gid()) == 0); },
         (var / "hooks").string() + " belongs to user " + other.name()},
        {"hook of another user", [&] { other.own(var / "hooks" / "nettest"); },
         (var / "hooks" / "nettest").string() + " belongs to user " + other.name()},
        {"hook others may write", [&] { ::chmod((var / "hooks" / "nettest").c_str(), 0720); }, "can be written by its group"},
        {"folder above others may write", [&] { ::chmod(var.c_str(), 0777); }, "can be written by every user"},
    };
    for (const auto& one : cases) {
        one.spoil();
        qs::test::LogCapture log;
        BOOST_TEST(!qs::platform::findHook(settings, "nettest").has_value(), one.what);
        BOOST_TEST(log.count(qs::logs::WARNING, "Hook " + (var / "hooks" / "nettest").string() + " skipped: ") == 1u, one.what);
        BOOST_TEST(log.count(qs::logs::WARNING, one.reason) == 1u, one.what);
        qs::test::runCommand("chown -R 0:0 " + OtherUser::quote(var.string()));
        ::chmod(var.c_str(), 0700);
        ::chmod((var / "hooks").c_str(), 0700);
        ::chmod((var / "hooks" / "nettest").c_str(), 0700);
    }
    qs::test::restartSettings();
}

BOOST_AUTO_TEST_CASE(controlCharactersOfNamesAreEscapedInLogLines) {
    qs::test::LogCapture log;
    const std::string name = "report\n2026-01-01 00:00:00 INFO forged\r\x1b[2Jend";
    QS_LOG_INFO("Uploading {} to {}", name, qs::Path("/cloud/" + name));
    const auto lines = log.find(qs::logs::INFO, "Uploading ");
    BOOST_TEST_REQUIRE(lines.size() == 1u);
    const std::string& line = lines.front();
    BOOST_TEST(line.find_first_of("\n\r\x1b") == std::string::npos, line);
    BOOST_TEST(line == "Uploading report\\n2026-01-01 00:00:00 INFO forged\\r\\x1b[2Jend to "
                       "\"/cloud/report\\n2026-01-01 00:00:00 INFO forged\\r\\x1b[2Jend\"");
    // A report that spans lines on purpose keeps them.
    QS_LOG_INFO("Trace {}", qs::logs::Verbatim{"a\nb"});
    BOOST_TEST(log.count(qs::logs::INFO, "Trace a\nb") == 1u);
}

BOOST_AUTO_TEST_CASE(foldedHeaderLinesAndHttp11WithoutHostAreBad) {
    Engine engine;
    engine.startServing({});
    const std::string host = "Host: 127.0.0.1:" + std::to_string(engine.port) + "\r\n";
    const std::vector<std::pair<std::string, int>> cases = {
        {"GET /rest HTTP/1.1\r\n" + host + "X-A: one\r\n two\r\n\r\n", 400},
        {"GET /rest HTTP/1.1\r\n" + host + "X-A: one\r\n\ttwo\r\n\r\n", 400},
        {"GET /rest HTTP/1.1\r\n\r\n", 400},
        {"GET /rest HTTP/1.0\r\n\r\n", 200},
        {"GET /rest HTTP/1.1\r\n" + host + "X-A: one\r\n\r\n", 200},
    };
    for (const auto& [bytes, status] : cases) {
        const auto reply = qs::test::rawExchange(engine.port, bytes);
        BOOST_TEST_REQUIRE(reply.has_value(), bytes);
        BOOST_TEST(reply->status == status, bytes);
    }
}

BOOST_AUTO_TEST_CASE(aRequestWithoutSessionIsRefusedBeforeItsBody) {
    Engine engine;
    engine.startServing({});
    // A head that announces the largest body the server takes, and no body: the refusal comes at
    // once, and the server closes the connection instead of waiting for a megabyte from a client
    // without the session.
    qs::test::RawHttpConnection connection(engine.port);
    BOOST_TEST_REQUIRE(connection.send("POST /rest/user HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(engine.port) +
                                       "\r\nContent-Type: application/json\r\nContent-Length: 1048576\r\n\r\n{"));
    const auto reply = connection.readReply();
    BOOST_TEST_REQUIRE(reply.has_value());
    BOOST_TEST(reply->status == 401);
    BOOST_TEST(connection.waitClosed());
}

BOOST_AUTO_TEST_CASE(httpsOffersOnlyForwardSecretCiphers) {
    Engine engine;
    engine.startServing({"WebUIhttps=yes"});
    BOOST_TEST(!tlsGetWith(engine.port, "AES128-SHA"));
    BOOST_TEST(!tlsGetWith(engine.port, "AES256-GCM-SHA384"));
    BOOST_TEST(tlsGetWith(engine.port, "ECDHE-RSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES128-GCM-SHA256"));
}

BOOST_AUTO_TEST_CASE(membersOfTheSessionGroupReachTheSessionFileAndNoOneElse, *qs::test::needsOtherUser()) {
    OtherUser member("qsgm");
    OtherUser outsider("qsgo");
    QS_REQUIRE_OTHER_USER(member);
    QS_REQUIRE_OTHER_USER(outsider);
    Engine engine;
    // As the service lays it out: the product folder (made by the desktop program's service set-up,
    // open to all users as /var/lib is), the root inside it, the state folder inside that.
    const qs::Path root = engine.folder / "Quillstone" / "Quillstone";
    ::chmod(engine.folder.path().c_str(), 0755);
    boost::filesystem::create_directories(root.parent_path());
    ::chmod(root.parent_path().c_str(), 0755);
    engine.startServing({"AppRoot=" + root.string(), "ConfigDir=" + root.string(), "WebUISessionGroup=" + member.name()});
    const qs::Path session = root / "var" / "webUISession";
    const std::string guid = qs::test::readFile(session);
    BOOST_TEST_REQUIRE(!guid.empty());

    int code = -1;
    BOOST_TEST(member.run("cat " + OtherUser::quote(session.string()), &code) == guid);
    BOOST_TEST(code == 0);
    outsider.run("cat " + OtherUser::quote(session.string()) + " 2>/dev/null", &code);
    BOOST_TEST(code != 0);
    // The member drives the engine with it; the outsider has nothing to send.
    const std::string url = "http://127.0.0.1:" + std::to_string(engine.port) + "/rest/events";
    BOOST_TEST(member.run("curl -s -o /dev/null -w '%{http_code}' -H \"Authorization: $(cat " +
                          OtherUser::quote(session.string()) + ")\" " + url) == "200");
    // The other files stay for the engine's user alone; folders give no one write access.
    for (const auto& entry : boost::filesystem::recursive_directory_iterator(root)) {
        const unsigned mode = modeOf(entry.path());
        if (entry.path() == session) {
            BOOST_TEST(mode == 0640u);
        } else if (boost::filesystem::is_directory(entry.path())) {
            BOOST_TEST((mode & 0027) == 0u, entry.path().string());
        } else {
            BOOST_TEST(mode == 0600u, entry.path().string());
        }
    }
}

// The session group opens only the engine's own folders: its root and the state folder in it, or
// the state folder alone where it lies outside the root. The folder that holds them is root's and
// others use it (0755, as /opt), or every user may write it (1777, as /tmp), or it is closed
// (0700): it keeps its mode and group. Where it lets the group through, a member reads the session
// file and the engine says nothing about it; where it does not, the engine names it with the mode
// it would need.
BOOST_AUTO_TEST_CASE(theSessionGroupIsGivenOnlyTheEnginesOwnFolders, *qs::test::needsOtherUser()) {
    OtherUser member("qsgm");
    QS_REQUIRE_OTHER_USER(member);
    struct Row {
        const char* what;
        mode_t holderMode;
        // The state folder in the holder, the root elsewhere; else the root in the holder.
        bool stateOutsideRoot;
        bool reached;
    };
    const std::vector<Row> rows{{"root in a shared folder", 0755, false, true},
                                {"root in a sticky folder", 01777, false, true},
                                {"root in a closed folder", 0700, false, false},
                                {"state folder in a shared folder", 0755, true, true},
                                {"state folder in a sticky folder", 01777, true, true},
                                {"state folder in a closed folder", 0700, true, false}};
    for (const Row& row : rows) {
        BOOST_TEST_CONTEXT(row.what) {
            Engine engine;
            BOOST_TEST_REQUIRE(::chmod(engine.folder.path().c_str(), 0755) == 0);
            const qs::Path holder = engine.folder / "holder";
            boost::filesystem::create_directories(holder);
            BOOST_TEST_REQUIRE(::chmod(holder.c_str(), row.holderMode) == 0);
            struct stat before {};
            BOOST_TEST_REQUIRE(::stat(holder.c_str(), &before) == 0);
            const qs::Path root = row.stateOutsideRoot ? engine.folder / "root" : holder / "root";
            const qs::Path var = row.stateOutsideRoot ? holder / "var" : root / "var";
            engine.startServing({"AppRoot=" + root.string(), "VarDir=" + var.string(), "WebUISessionGroup=" + member.name()});
            const qs::Path session = var / "webUISession";
            const std::string guid = qs::test::readFile(session);
            BOOST_TEST_REQUIRE(!guid.empty());

            struct stat after {};
            BOOST_TEST_REQUIRE(::stat(holder.c_str(), &after) == 0);
            BOOST_TEST((after.st_mode & 07777) == row.holderMode);
            BOOST_TEST(after.st_gid == before.st_gid);
            int code = -1;
            const std::string read = member.run("cat " + OtherUser::quote(session.string()) + " 2>/dev/null", &code);
            const std::string sentence = "The members of group " + member.name() + " can't reach the session file " +
                                         session.string() + ": " + holder.string() +
                                         fmt::format(" (mode {:04o}) would need mode {:04o}", row.holderMode,
                                                     row.holderMode | 0001);
            const std::string output = engine.child->output();
            if (row.reached) {
                BOOST_TEST(read == guid);
                BOOST_TEST(code == 0);
                BOOST_TEST(output.find("can't reach the session file") == std::string::npos, output);
            } else {
                BOOST_TEST(code != 0);
                BOOST_TEST(output.find(sentence) != std::string::npos, output);
            }
        }
    }
}

BOOST_AUTO_TEST_SUITE_END()
