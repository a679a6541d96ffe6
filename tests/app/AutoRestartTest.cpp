// Labels: supervisor engine
// Fixtures: fakecloud
// The automatic restart in a logged-in engine, with the 24-hour step shortened.
#include "tests/support/ChildProcess.h"
#include "tests/support/FakeCloud.h"
#include "tests/support/TestSupport.h"

#include <boost/filesystem/operations.hpp>
#include <boost/test/unit_test.hpp>

#include <csignal>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
constexpr auto kAutoRestartLimit = 120s;

std::vector<std::string> engineArguments(const qs::test::TempDir& dir, const qs::test::FakeCloud& cloud, const std::string& policy) {
    for (const char* name : {"config", "var", "log", "tmp"}) {
        boost::filesystem::create_directories(dir / name);
    }
    const char* binaryDir = std::getenv("QS_BINARY_DIR");
    return {std::string(binaryDir ? binaryDir : ".") + "/bin/Quillstone-Core",
            "-b",
            "-v",
            "-c",
            (dir / "config").string(),
            "VarDir=" + (dir / "var").string(),
            "LogDir=" + (dir / "log").string(),
            "TmpDir=" + (dir / "tmp").string(),
            "WebUIPort=0",
            "ServiceBaseUrl=" + cloud.baseUrl(),
            "Auth=hmac",
            "ForceHostname=restarttest",
            "UserName=ada@example.com",
            "Password=pw",
            "AutoRestart=" + policy};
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
    BOOST_TEST(engine.output().find("Restarting on AutoRestart event...") != std::string::npos, engine.output());
    BOOST_TEST(engine.output().find("Dispatcher started") != std::string::npos);
}

BOOST_AUTO_TEST_SUITE_END()
