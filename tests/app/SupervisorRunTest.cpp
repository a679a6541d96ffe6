// Labels: supervisor
// The engine program as supervisor (-l), with a temporary configuration folder: its child is
// either the stand-in child of tests/helpers (QS_SUPERVISOR_CHILD, a switch of the engine's test
// build, which these tests run) or the engine itself.
#include "tests/support/ChildProcess.h"
#include "tests/support/LogCapture.h"
#include "tests/support/ProcessSupport.h"
#include "tests/support/ScriptedHttpServer.h"
#include "tests/support/TestSupport.h"

#include <boost/filesystem/directory.hpp>
#include <boost/filesystem/operations.hpp>
#include <boost/test/unit_test.hpp>

#include <signal.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
constexpr auto kSupervisorRunLimit = 120s;
using qs::test::fileLines;
using qs::test::linesContaining;

struct ChildRun {
    long long startedMs = 0;
    int pid = 0;
    std::string arguments;
    std::string input;
};

// One installation for a supervisor: its folders and, for the stand-in child, its plan.
struct SupervisedSite {
    qs::test::TempDir dir;

    SupervisedSite() {
        for (const char* name : {"config", "var", "log", "tmp"}) {
            boost::filesystem::create_directories(dir / name);
        }
    }

    std::vector<std::string> arguments(const std::vector<std::string>& extra) const {
        std::vector<std::string> args{qs::test::engineProgramPath(),
                                      "-l",
                                      "-c",
                                      (dir / "config").string(),
                                      "VarDir=" + (dir / "var").string(),
                                      "LogDir=" + (dir / "log").string(),
                                      "TmpDir=" + (dir / "tmp").string()};
        args.insert(args.end(), extra.begin(), extra.end());
        return args;
    }

    void plan(const std::string& lines) const { qs::test::writeFile(dir / "config" / "plan", lines); }
    std::vector<std::string> errLog() const { return fileLines(dir / "log" / "Quillstone-Core.errlog"); }

    std::vector<ChildRun> runs() const {
        std::vector<ChildRun> result;
        for (const auto& line : fileLines(dir / "config" / "runs")) {
            std::vector<std::string> fields;
            size_t start = 0;
            for (size_t tab = line.find('\t'); tab != std::string::npos; tab = line.find('\t', start)) {
                fields.push_back(line.substr(start, tab - start));
                start = tab + 1;
            }
            fields.push_back(line.substr(start));
            BOOST_REQUIRE(fields.size() == 4u);
            result.push_back({std::stoll(fields[0]), std::stoi(fields[1]), fields[2], fields[3]});
        }
        return result;
    }
};

// The stand-in child, and every duration of the supervisor multiplied by the scale.
struct StandInChild {
    qs::test::ScopedEnv program{"QS_SUPERVISOR_CHILD", qs::test::helperProgram("qs_supervised_child").string()};
    qs::test::ScopedEnv scale;
    explicit StandInChild(const std::string& factor) : scale("QS_SUPERVISOR_TIME_SCALE", factor) {}
};

} // namespace

BOOST_AUTO_TEST_SUITE(SupervisorRunTest)

BOOST_AUTO_TEST_CASE(restartsTheChildAndEndsOnCodeTen) {
    SupervisedSite site;
    StandInChild standIn("0.01");
    // ok, fail, fail, then 10 with StopSupervizorOnStopBackuper.
    site.plan("exit:0\nexit:3\nexit:3\nprint:bye exit:10\n");
    qs::test::ChildProcess supervisor(site.arguments({"StopSupervizorOnStopBackuper=yes", "WebUIPort=5000", "Password=pw s"}));
    BOOST_TEST(supervisor.wait(kSupervisorRunLimit) == 10);

    const auto runs = site.runs();
    BOOST_REQUIRE(runs.size() == 4u);
    const std::string expectedArguments = "-b -s -c " + (site.dir / "config").string() + " VarDir=" + (site.dir / "var").string() +
                                          " LogDir=" + (site.dir / "log").string() + " TmpDir=" + (site.dir / "tmp").string() +
                                          " StopSupervizorOnStopBackuper=yes WebUIPort=5000 ParentPid=" +
                                          std::to_string(supervisor.pid());
    for (const auto& run : runs) {
        BOOST_TEST(run.arguments == expectedArguments);
        BOOST_TEST(run.input == "\"Password=pw s\"");
    }
    // Each new start waited (1 s after success, 10 s after a failure, scaled). The longer wait after
    // a second quick failure is not checked here: a loaded machine can make a run last longer than
    // the scaled quick-run limit (150 ms), which rightly starts the count anew; SupervisorTest
    // checks the back-off on its own clock.
    BOOST_TEST(runs[1].startedMs - runs[0].startedMs >= 10);
    BOOST_TEST(runs[2].startedMs - runs[1].startedMs >= 100);
    BOOST_TEST(runs[3].startedMs - runs[2].startedMs >= 100);

    const auto errLog = site.errLog();
    BOOST_REQUIRE(errLog.size() == 3u);
    const std::string prefix = std::to_string(supervisor.pid()) + " | ";
    BOOST_TEST(errLog[0].starts_with(prefix));
    BOOST_TEST(errLog[0].ends_with(" | The child finished with exit status 3"));
    BOOST_TEST(errLog[1].ends_with(" | The child finished with exit status 3"));
    BOOST_TEST(errLog[2].ends_with(" | bye"));
}

BOOST_AUTO_TEST_CASE(killsAChildThatStopsSendingHeartbeats) {
    SupervisedSite site;
    // 30 min of silence become 1.8 s; the ticker runs every 60 ms.
    StandInChild standIn("0.001");
    qs::test::ScriptedHttpServer server;
    server.pushReply(204, "");
    site.plan("print:heartbeat hang\nexit:10\n");
    qs::test::ChildProcess supervisor(
        site.arguments({"StopSupervizorOnStopBackuper=yes", "WebUIAddress=127.0.0.1", "WebUIPort=" + std::to_string(server.port())}));
    BOOST_TEST(supervisor.wait(kSupervisorRunLimit) == 10);
    BOOST_REQUIRE(server.waitForRequests(1, qs::test::patience));
    BOOST_TEST(server.requests().front().starts_with("DELETE /rest/process/SIGTERM "));
    const auto errLog = site.errLog();
    BOOST_TEST(linesContaining(errLog, "| The backuper is stuck. Terminating it...") == 1u);
    BOOST_TEST(linesContaining(errLog, "| Calling DELETE http://127.0.0.1:" + std::to_string(server.port()) + "/rest/process/SIGTERM...") == 1u);
    BOOST_TEST(linesContaining(errLog, "| The backuper still alive. Killing it...") == 1u);
    BOOST_TEST(linesContaining(errLog, "| The child finished with exit status 1") == 1u);
    BOOST_TEST(linesContaining(fileLines(site.dir / "log" / "Quillstone-Core.log"), "| The backuper has been killed by supervisor") == 1u);
    const auto runs = site.runs();
    BOOST_REQUIRE(runs.size() == 2u);
    BOOST_TEST(!qs::test::processRunning(runs[0].pid));
}

BOOST_AUTO_TEST_CASE(engineChildEndingWithTenEndsTheSupervisor) {
    SupervisedSite site;
    // The engine itself in service mode without an account user ends with 10.
    qs::test::ChildProcess supervisor(site.arguments({"ServiceMode=1", "StopSupervizorOnStopBackuper=yes"}));
    BOOST_TEST(supervisor.wait(kSupervisorRunLimit) == 10);
    // Code 10 with the setting on is no failure: nothing about it in the error log.
    BOOST_TEST(linesContaining(site.errLog(), "exit status") == 0u);
    BOOST_TEST(linesContaining(fileLines(site.dir / "log" / "Quillstone-Core.log"),
                               "Service mode is not enabled (account username is not configured)") == 1u);
}

BOOST_AUTO_TEST_CASE(killedSupervisorTakesTheEngineChildWithIt) {
    SupervisedSite site;
    // No account: the child waits for credentials, with its parent watch running.
    qs::test::ChildProcess supervisor(site.arguments({"ServiceBaseUrl=http://127.0.0.1:9", "WebUIPort=0"}));
    std::vector<int> children;
    BOOST_REQUIRE(qs::test::waitUntil([&] { return !(children = qs::test::childProcessesOf(supervisor.pid())).empty(); }, kSupervisorRunLimit));
    const int child = children.front();
    supervisor.signal(SIGKILL);
    BOOST_TEST(supervisor.wait(kSupervisorRunLimit) == 128 + SIGKILL);
    // The child notices within its 5-s parent check.
    BOOST_TEST(qs::test::waitUntil([&] { return !qs::test::processRunning(child); }, kSupervisorRunLimit));
}

BOOST_AUTO_TEST_SUITE_END()
