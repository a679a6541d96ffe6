// Labels: engine
// Fixtures: fakecloud
// The engine's backup process run as a child against the stand-in cloud service, with folders of
// its own and a local server on a free port.
#include "tests/support/EngineCli.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/FakeCloud.h"
#include "tests/support/LocalApi.h"
#include "tests/support/TestSupport.h"

#include <boost/filesystem/operations.hpp>
#include <boost/test/unit_test.hpp>

#include <csignal>
#include <cstdlib>
#include <regex>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
// Bounds a single wait, not a whole case: a case with several starts can take a multiple of it.
constexpr auto kLimit = 120s;

const std::string kUser = "ada@example.com";

// One installation of the engine: its folders, its configuration file and a tenant of the
// stand-in service with one account.
struct Installation {
    // Members are destroyed in reverse order, so the service goes before the folders. The cases
    // declare their child processes after the Installation, which therefore outlives them.
    qs::test::TempDir dir;
    qs::test::FakeCloud cloud;

    Installation() {
        cloud.addAccount(kUser, "pw");
        for (const char* name : {"config", "var", "log", "tmp"}) {
            boost::filesystem::create_directories(dir / name);
        }
        // An empty configuration file is there from the start. Cases that need content overwrite
        // it before they start the engine, since it is read at start-up.
        qs::test::writeFile(configFile(), "");
    }

    qs::Path configFile() const { return dir / "config" / "Quillstone-Core.config"; }
    qs::Path varDir() const { return dir / "var"; }
    qs::Path statusFile() const { return dir / "status"; }

    // -b, -v (log lines on standard error) and the folders, then the extra arguments.
    std::vector<std::string> arguments(const std::vector<std::string>& extra, const std::string& mode = "-b") const {
        // The order is fixed: the common run arguments, the status file, then the case's own
        // settings at the end. Only the mode varies, -b by default and -e for the idle case.
        std::vector<std::string> args = qs::test::engineRunArguments(mode, dir.path(), cloud.baseUrl(), "enginetest");
        args.push_back("StatusFile=" + statusFile().string());
        args.insert(args.end(), extra.begin(), extra.end());
        return args;
    }
    // Adds the credentials of the account that the constructor created. Cases that need no user, a
    // wrong password or another mode call arguments() directly.
    std::vector<std::string> withUser(const std::vector<std::string>& extra = {}) const {
        std::vector<std::string> args{"UserName=" + kUser, "Password=pw"};
        args.insert(args.end(), extra.begin(), extra.end());
        return arguments(args);
    }
};

// Reads the port from standard output, where "PORT=41873" gives 41873. Call it only once the
// engine has got far enough to print the line: a missing line ends the test case at once, there is
// no waiting here.
int portOf(const qs::test::ChildProcess& child) {
    std::smatch match;
    // The match keeps iterators into the searched string, so the output needs a named copy that
    // lives until match[1] is read.
    const std::string out = child.output();
    BOOST_REQUIRE(std::regex_search(out, match, std::regex("PORT=(\\d+)")));
    return std::stoi(match[1]);
}

bool fileThere(const qs::Path& path) {
    return boost::filesystem::exists(path);
}

// The executable's digest that the log header shows.
std::string headerDigest(const qs::test::ChildProcess& child) {
    std::smatch match;
    const std::string out = child.errors();
    BOOST_REQUIRE(std::regex_search(out, match, std::regex("Executable file SHA1 ([0-9a-f]{40})")));
    return match[1];
}

} // namespace

BOOST_AUTO_TEST_SUITE(EngineRunTest)

BOOST_AUTO_TEST_CASE(startsLogsInAndStopsCleanly) {
    Installation site;
    {
        // The inner block ends this child before the next one starts on the same folders.
        qs::test::ChildProcess child(site.withUser());
        // Everything checked below happens before this line is logged, so one wait is enough and
        // the checks can read the output directly.
        BOOST_REQUIRE(child.waitForErrors("Dispatcher started", kLimit));
        BOOST_TEST(child.output().find("PORT=") != std::string::npos);
        BOOST_TEST(child.errors().find("Authenticated") != std::string::npos);
        BOOST_TEST(child.errors().find("The previous run was unexpectedly interrupted") == std::string::npos);
        // The file "halted" exists while the engine runs and is removed by an orderly stop. One
        // that is left over is how the next start recognises an interrupted run; the three starts
        // of this case go through both outcomes.
        BOOST_TEST(fileThere(site.varDir() / "halted"));
        BOOST_TEST(qs::test::readFile(site.statusFile()) == "login successful\n\n\n");
        BOOST_TEST(site.cloud.requests("/account/session").size() >= 1u);
        // Kept for the next start's header, which reads it instead of the whole executable.
        BOOST_TEST(qs::test::readFile(site.varDir() / "executable.sha1").substr(0, 41) == headerDigest(child) + " ");
        child.signal(SIGTERM);
        BOOST_TEST(child.wait(kLimit) == 0);
        BOOST_TEST(!fileThere(site.varDir() / "halted"));
    }
    {
        qs::test::ChildProcess child(site.withUser());
        BOOST_REQUIRE(child.waitForErrors("Dispatcher started", kLimit));
        // SIGKILL can't be caught, so the engine has no chance to remove "halted".
        child.signal(SIGKILL);
        child.wait(kLimit);
        BOOST_TEST(fileThere(site.varDir() / "halted"));
    }
    qs::test::ChildProcess child(site.withUser());
    BOOST_REQUIRE(child.waitForErrors("Dispatcher started", kLimit));
    // The counterpart of the first start, where the same message had to be absent. The marker is
    // then in place again for this run, and the orderly stop below removes it.
    BOOST_TEST(child.errors().find("The previous run was unexpectedly interrupted") != std::string::npos);
    // The file begins with the 40 hexadecimal digits and a space, so 40 characters are the digest
    // alone. The header still shows the same value two starts later.
    BOOST_TEST(headerDigest(child) == qs::test::readFile(site.varDir() / "executable.sha1").substr(0, 40));
    BOOST_TEST(fileThere(site.varDir() / "halted"));
    child.signal(SIGTERM);
    BOOST_TEST(child.wait(kLimit) == 0);
    BOOST_TEST(!fileThere(site.varDir() / "halted"));
}

BOOST_AUTO_TEST_CASE(waitsForCredentialsFromTheLocalServer) {
    Installation site;
    qs::test::ChildProcess child(site.arguments({}));
    // Without a user name the engine doesn't give up: it stays in this wait with its local server
    // running, which is what makes the request below possible.
    BOOST_REQUIRE(child.waitForErrors("Waiting for credentials ...", kLimit));
    // The first round without a user name writes the status file directly.
    BOOST_TEST(qs::test::readFile(site.statusFile()) == "login failed\nAUTH_ERROR_EMPTY_USERNAME\n");
    // The port is free to differ from run to run and is taken from the child's output. The session
    // headers are made from the engine's var folder, so the engine must have started before they
    // are built.
    const auto reply = qs::test::httpRequest("POST", "http://127.0.0.1:" + std::to_string(portOf(child)) + "/rest/user",
                                             qs::test::withSession(site.varDir(), {{"Content-Type", "application/json"}}),
                                             R"({"user":")" + kUser + R"(","pass":"pw"})");
    // 202 means accepted, not logged in: the log-in follows after the reply, hence the wait for
    // the dispatcher.
    BOOST_TEST(reply.status == 202);
    BOOST_REQUIRE(child.waitForErrors("Dispatcher started", kLimit));
    BOOST_TEST(child.errors().find("Authenticated") != std::string::npos);
    // The configuration file keeps the credentials, the password only as its hash.
    const std::string config = qs::test::readFile(site.configFile());
    BOOST_TEST(config.find(kUser) != std::string::npos);
    BOOST_TEST(config.find("HashedPassword") != std::string::npos);
    // The file separates key and value by a space, so this is how a password kept in the clear
    // would look.
    BOOST_TEST(config.find("Password pw") == std::string::npos);
    child.signal(SIGTERM);
    BOOST_TEST(child.wait(kLimit) == 0);
}

BOOST_AUTO_TEST_CASE(plainPasswordInTheConfigurationFileIsReplacedByItsHash) {
    Installation site;
    // Key and value are separated by a space here, while the command line uses "=". The engine
    // gets no credentials as arguments, so the log-in can only come from this file.
    qs::test::writeFile(site.configFile(), "UserName " + kUser + "\nPassword pw\n");
    qs::test::ChildProcess child(site.arguments({}));
    BOOST_REQUIRE(child.waitForErrors("Dispatcher started", kLimit));
    const std::string config = qs::test::readFile(site.configFile());
    BOOST_TEST(config.find("HashedPassword") != std::string::npos, config);
    // The one plain password yields two hashed entries, the second for the personal key.
    BOOST_TEST(config.find("HashedPersonalKey") != std::string::npos, config);
    BOOST_TEST(config.find("Password pw") == std::string::npos, config);
    child.signal(SIGTERM);
    BOOST_TEST(child.wait(kLimit) == 0);
}

BOOST_AUTO_TEST_CASE(startUpFailuresEndWithTen) {
    Installation site;
    {
        // Service mode with no user name in the arguments or the file: the engine ends with 10
        // instead of waiting for credentials as it does in the other mode.
        qs::test::ChildProcess child(site.arguments({"ServiceMode=1"}));
        BOOST_TEST(child.wait(kLimit) == 10);
        BOOST_TEST(child.errors().find("Service mode is not enabled (account username is not configured)") != std::string::npos);
    }
    {
        // A temporary folder below a regular file can be neither created nor written, whoever runs.
        qs::test::writeFile(site.dir / "blocker", "");
        qs::test::ChildProcess child(site.withUser({"TmpDir=" + (site.dir / "blocker" / "tmp").string()}));
        BOOST_TEST(child.wait(kLimit) == 10);
        BOOST_TEST(child.errors().find("Tmp is write protected. Stop") != std::string::npos);
        // The folder check comes before the log-in, so valid credentials make no difference and no
        // attempt is made.
        BOOST_TEST(child.errors().find("Authenticating") == std::string::npos);
    }
}

BOOST_AUTO_TEST_CASE(refusedCredentials) {
    Installation site;
    {
        // Without a service to hand the wait to, refused credentials end the process with 1 and
        // the reason; the service's configuration file is its administrator's and stays as it was.
        qs::test::writeFile(site.configFile(), "UserName " + kUser + "\nHashedPassword 123\n");
        // The code tells the two service mode failures apart: 10 where no user name is configured,
        // 1 where the service refused the one that is.
        qs::test::ChildProcess child(site.arguments({"ServiceMode=1"}));
        BOOST_TEST(child.wait(kLimit) == 1);
        BOOST_TEST(child.errors().find("Exit due bad user credentials") != std::string::npos, child.errors());
        BOOST_TEST(child.errors().find("Authentication failed: the service refused the credentials") != std::string::npos,
                   child.errors());
        // The comparison is exact: even the refused hash 123 must still be there, neither removed
        // nor rewritten.
        BOOST_TEST(qs::test::readFile(site.configFile()) == "UserName " + kUser + "\nHashedPassword 123\n");
        BOOST_TEST(qs::test::readFile(site.statusFile()).starts_with("login failed\nUsername not found or incorrect password\n"));
    }
    // Otherwise the engine waits for new credentials.
    qs::test::ChildProcess child(site.arguments({"UserName=" + kUser, "Password=wrong"}));
    // The same refusal without service mode leads to the wait, and the process then has to be
    // stopped by a signal, which gives 0.
    BOOST_REQUIRE(child.waitForErrors("Waiting for credentials ...", kLimit));
    BOOST_TEST(child.errors().find("Bad credentials: ") != std::string::npos);
    child.signal(SIGTERM);
    BOOST_TEST(child.wait(kLimit) == 0);
}

BOOST_AUTO_TEST_CASE(partnerRefreshTokenIsNotKeptInTheClear) {
    Installation site;
    // The key with the final "p" carries the token in the clear. The engine must replace it with
    // the key without the "p" during this start, although the log-in fails.
    qs::test::writeFile(site.configFile(), "authRefreshTokenp not-a-token\n");
    // Refused, with neither a rich UI nor an authorisation code to wait for: nothing can change.
    qs::test::ChildProcess child(site.arguments({"Auth=Ezu"}));
    BOOST_TEST(child.wait(kLimit) == 10);
    BOOST_TEST(child.errors().find("Bad credentials: AUTH_CODE_INVALID_GRANT") != std::string::npos);
    const std::string config = qs::test::readFile(site.configFile());
    BOOST_TEST(config.find("not-a-token") == std::string::npos, config);
    // The space after the key matters: "authRefreshTokenp not-a-token" doesn't contain
    // "authRefreshToken ", so the untouched line can't satisfy this check.
    BOOST_TEST(config.find("authRefreshToken ") != std::string::npos, config);
    const auto tried = site.cloud.requests("/account/ezu/session", "GET");
    // Exactly one attempt, as the refusal isn't retried. It must be exactly one before tried[0] is
    // read, and REQUIRE ends the case otherwise.
    BOOST_REQUIRE(tried.size() == 1u);
    // The service did receive the token as it was written, so the stored form was changed without
    // losing the value used for the log-in.
    BOOST_TEST(tried[0].dump().find("not-a-token") != std::string::npos);
}

BOOST_AUTO_TEST_CASE(connectionFailureDuringLogInIsRetried) {
    Installation site;
    // The fault is used up by the first request: attempt one gets 500, attempt two the normal
    // answer. That makes the count of 2 below exact. It has to be in place before the child
    // starts.
    site.cloud.injectFault({{"method", "GET"}, {"path", "/account/session"}, {"times", 1}, {"status", 500}});
    qs::test::ChildProcess child(site.withUser({"LogLevel=TRACE"}));
    BOOST_REQUIRE(child.waitForErrors("Dispatcher started", kLimit));
    const std::string out = child.errors();
    BOOST_TEST(out.find("Authentication error. Retrying ...") != std::string::npos);
    BOOST_TEST(out.find("Authenticated") != std::string::npos);
    BOOST_TEST(site.cloud.requests("/account/session", "GET").size() == 2u);
    child.signal(SIGTERM);
    BOOST_TEST(child.wait(kLimit) == 0);
}

BOOST_AUTO_TEST_CASE(changedConfigurationFileRestartsTheEngine) {
    Installation site;
    qs::test::ChildProcess child(site.withUser({"MonitorConfigChanges=yes"}));
    BOOST_REQUIRE(child.waitForErrors("Dispatcher started", kLimit));
    // Written only after the dispatcher has started, so the engine has already read the empty file
    // and sees this as a change.
    qs::test::writeFile(site.configFile(), "LogLevel TRACE\n");
    // Moves the modification time ten seconds ahead, so that it differs from the earlier one even
    // where file times are coarse or both writes fall within the same second.
    boost::filesystem::last_write_time(site.configFile(), std::time(nullptr) + 10);
    // No signal is sent: the engine ends by itself with 0, and starting it again is left to
    // whoever runs it. "halted" is gone afterwards, so the next start won't take this for an
    // interruption.
    BOOST_TEST(child.wait(kLimit) == 0);
    BOOST_TEST(child.errors().find("Configuration changed. Restarting ...") != std::string::npos);
    BOOST_TEST(!fileThere(site.varDir() / "halted"));
}

BOOST_AUTO_TEST_CASE(exitOnIdleEndsWhenNothingIsBusy) {
    Installation site;
    // With -e in place of -b the engine ends by itself once its scan is complete; the wait below
    // would run into its limit otherwise.
    qs::test::ChildProcess child(site.arguments({"UserName=" + kUser, "Password=pw"}, "-e"));
    BOOST_TEST(child.wait(kLimit) == 0);
    BOOST_TEST(child.errors().find("Scan complete. Exiting...") != std::string::npos);
    BOOST_TEST(!fileThere(site.varDir() / "halted"));
}

BOOST_AUTO_TEST_CASE(additionalConfigSetsOnlyJobKeys) {
    Installation site;
    boost::filesystem::create_directories(site.dir / "jobs");
    qs::test::writeFile(site.dir / "jobs" / "Quillstone-Core_additional.config",
                        "VetoFiles *.tmp\nServiceBaseUrl http://127.0.0.1:1/\nTmpDir /\n");
    qs::test::ChildProcess child(site.withUser({"DefaultJobDirs=" + (site.dir / "jobs").string()}));
    BOOST_REQUIRE(child.waitForErrors("Dispatcher started", kLimit));
    const std::string out = child.errors();
    BOOST_TEST(out.find("Ignored key ServiceBaseUrl of additional config") != std::string::npos);
    BOOST_TEST(out.find("Ignored key TmpDir of additional config") != std::string::npos);
    BOOST_TEST(out.find("Loaded additional config: ") != std::string::npos);
    child.signal(SIGTERM);
    BOOST_TEST(child.wait(kLimit) == 0);
}

BOOST_AUTO_TEST_CASE(hostNameChangeMovesTheDeviceRecord) {
    Installation site;
    // One full start and orderly stop under the given host name. The calls build on each other
    // through "lasthostname" in the var folder, so their order can't be changed.
    const auto startStop = [&](const std::string& host, const std::string& expected) {
        qs::test::ChildProcess child(site.withUser({"ForceHostname=" + host}));
        BOOST_REQUIRE(child.waitForErrors("Dispatcher started", kLimit));
        BOOST_TEST(child.errors().find(expected) != std::string::npos, expected);
        child.signal(SIGTERM);
        BOOST_TEST(child.wait(kLimit) == 0);
        // The file is read after the process has ended and must hold the name exactly as given,
        // which the next call is then compared with.
        BOOST_TEST(qs::test::readFile(site.varDir() / "lasthostname") == host);
    };
    startStop("enginetest", "Last start Host name not found");
    // The comparison ignores case: the stored "enginetest" matches "ENGINETEST". The new spelling
    // is stored all the same, which is why the next message and the request below name ENGINETEST.
    startStop("ENGINETEST", "Host name enginetest is unchanged");
    const auto devices = site.cloud.state();
    // Forgets the requests of the first two starts, so that the counts below belong to the
    // renaming alone.
    site.cloud.clearRequests();
    startStop("renamedhost", "Host name changed from ENGINETEST to renamedhost");
    // The record is looked up under the old name and then updated under its number. With no POST
    // to the collection, no second device appears; the "$" keeps longer paths out of that last
    // match.
    BOOST_TEST(site.cloud.requests("/devices/ENGINETEST", "GET").size() == 1u);
    BOOST_TEST(site.cloud.requests("/devices/\\d+", "PUT").size() >= 1u);
    BOOST_TEST(site.cloud.requests("/devices$", "POST").empty());
}

BOOST_AUTO_TEST_CASE(unreadableStateAtStartUpIsRebuiltOrLeftAlone) {
    Installation site;
    // A configuration "file" that can't be read: a folder of that name.
    boost::filesystem::remove(site.configFile());
    // The regular file from the constructor had to go first, since a folder can't be created over
    // it.
    boost::filesystem::create_directories(site.configFile());
    // The database file is named after the user; 4096 letters "x" take the place of its content.
    qs::test::writeFile(site.varDir() / (kUser + ".db"), std::string(4096, 'x'));
    // The status file's name is taken by a folder that isn't empty, which a plain remove refuses
    // to delete.
    boost::filesystem::create_directories(site.statusFile() / "inside");
    qs::test::ChildProcess child(site.withUser({"PersistentCache=yes"}));
    // None of the three obstacles stops the start: the engine logs each one and still gets as far
    // as its dispatcher.
    BOOST_REQUIRE(child.waitForErrors("Dispatcher started", kLimit));
    const std::string out = child.errors();
    BOOST_TEST(out.find("Unable to read configuration file") != std::string::npos);
    BOOST_TEST(out.find("The local state database can't be opened") != std::string::npos);
    BOOST_TEST(out.find("Unable to remove the status file") != std::string::npos);
    // The folder in the configuration file's place is left as it is, while the database is
    // replaced.
    BOOST_TEST(boost::filesystem::is_directory(site.configFile()));
    child.signal(SIGTERM);
    // The first engine must have ended before the next one opens the same folders and database.
    BOOST_TEST(child.wait(kLimit) == 0);

    // The rebuilt database opens without complaint at the next start.
    qs::test::ChildProcess again(site.withUser({"PersistentCache=yes"}));
    BOOST_REQUIRE(again.waitForErrors("Dispatcher started", kLimit));
    // A part of the earlier message is enough here. The configuration and status folders are still
    // in place, so only the database complaint can be expected to be gone.
    BOOST_TEST(again.errors().find("can't be opened") == std::string::npos);
    again.signal(SIGTERM);
    BOOST_TEST(again.wait(kLimit) == 0);
}

BOOST_AUTO_TEST_SUITE_END()
