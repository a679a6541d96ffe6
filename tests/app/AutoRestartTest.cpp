// Labels: supervisor engine
// Fixtures: fakecloud
// The automatic restart in a logged-in engine, with the 24-hour step shortened.
#include "tests/support/EngineCli.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/FakeCloud.h"
#include "tests/support/LogCapture.h"
#include "tests/support/ProcessSupport.h"
#include "tests/support/TestSupport.h"

#include <boost/filesystem/operations.hpp>
#include <boost/test/unit_test.hpp>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
constexpr auto kAutoRestartLimit = 120s;

std::vector<std::string> engineArguments(const qs::test::TempDir& dir, const qs::test::FakeCloud& cloud, const std::string& policy) {
    for (const char* name : {"config", "var", "log", "tmp"}) {
        boost::filesystem::create_directories(dir / name);
    }
    std::vector<std::string> arguments = qs::test::engineRunArguments("-b", dir.path(), cloud.baseUrl(), "restarttest");
    arguments.insert(arguments.end(), {"UserName=ada@example.com", "Password=pw", "AutoRestart=" + policy});
    return arguments;
}

} // namespace

BOOST_AUTO_TEST_SUITE(AutoRestartTest)

BOOST_AUTO_TEST_CASE(hardPolicyEndsTheEngineWithZeroAtTheMark) {
    qs::test::TempDir dir;
    qs::test::FakeCloud cloud;
    cloud.addAccount("ada@example.com", "pw");
    qs::test::ScopedEnv step("QS_AUTORESTART_STEP_MS", "500");
    qs::test::ChildProcess engine(engineArguments(dir, cloud, "hard"));
    BOOST_TEST(engine.wait(kAutoRestartLimit) == 0);
    BOOST_TEST(engine.errors().find("Restarting on AutoRestart event...") != std::string::npos, engine.errors());
    // Logged in: the line comes before the restart mark starts to count. (The mark may come before
    // the rest of the start-up on a loaded machine.)
    BOOST_TEST(engine.errors().find("Username: ada@example.com") != std::string::npos);
}

BOOST_AUTO_TEST_CASE(supervisorStartsTheEngineAgainAfterItsAutomaticRestart) {
    qs::test::TempDir dir;
    qs::test::FakeCloud cloud;
    cloud.addAccount("ada@example.com", "pw");
    qs::test::ScopedEnv step("QS_AUTORESTART_STEP_MS", "500");
    qs::test::ScopedEnv scale("QS_SUPERVISOR_TIME_SCALE", "0.01");
    auto arguments = engineArguments(dir, cloud, "hard");
    arguments[1] = "-l";
    qs::test::ChildProcess supervisor(arguments);
    const qs::Path log = dir / "log" / "Quillstone-Core.log";
    // The engine logs in with the password it read from its standard input, and runs until the
    // automatic restart; the supervisor then starts it again.
    BOOST_REQUIRE(qs::test::waitUntil(
        [&] { return qs::test::linesContaining(qs::test::fileLines(log), "Restarting on AutoRestart event...") >= 2; },
        kAutoRestartLimit));
    BOOST_TEST(qs::test::linesContaining(qs::test::fileLines(log), "Username: ada@example.com") >= 2u);
    // Each engine runs half a second: read the command line of one that is there. A child
    // between its fork and its exec still shows the supervisor's own command line: wait for one
    // that runs the engine's.
    const auto commandLineOf = [](int pid) {
        std::ifstream commandLine("/proc/" + std::to_string(pid) + "/cmdline");
        return std::string(std::istreambuf_iterator<char>(commandLine), std::istreambuf_iterator<char>());
    };
    const std::string supervisorArguments = commandLineOf(supervisor.pid());
    std::vector<int> children;
    std::string childArguments;
    BOOST_REQUIRE(qs::test::waitUntil(
        [&] {
            children = qs::test::childProcessesOf(supervisor.pid());
            for (const int child : children) {
                childArguments = commandLineOf(child);
                if (!childArguments.empty() && childArguments != supervisorArguments) {
                    return true;
                }
            }
            return false;
        },
        kAutoRestartLimit));
    // The user name is handed on (its value is overwritten in the child's visible arguments as
    // the child starts, so the value itself may be gone already).
    BOOST_TEST(childArguments.find("UserName=") != std::string::npos);
    BOOST_TEST(childArguments.find("Password") == std::string::npos);
    BOOST_TEST(childArguments.find(std::string("-s") + '\0') != std::string::npos);
    // Restarts after code 0 are no failures.
    BOOST_TEST(qs::test::linesContaining(qs::test::fileLines(dir / "log" / "Quillstone-Core.errlog"), "exit status") == 0u);
    supervisor.signal(SIGKILL);
    supervisor.wait(kAutoRestartLimit);
    for (const int child : children) {
        BOOST_TEST(qs::test::waitUntil([&] { return !qs::test::processRunning(child); }, kAutoRestartLimit));
    }
}

BOOST_AUTO_TEST_SUITE_END()
