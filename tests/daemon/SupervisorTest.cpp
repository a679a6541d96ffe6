// Labels: supervisor
// The supervisor's child loop in this process, with real child processes (the stand-in child of
// tests/helpers) and a test clock that moves only when the supervisor waits or a child says so.
#include "daemon/Supervisor.h"

#include "core/SettingsManager.h"
#include "core/StartArgsHolder.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/LogCapture.h"
#include "tests/support/ProcessSupport.h"
#include "tests/support/ScriptedHttpServer.h"
#include "tests/support/TestClock.h"
#include "tests/support/TestSupport.h"
#include "utils/PlatformUtil.h"

#include <boost/algorithm/string/split.hpp>
#include <boost/filesystem/operations.hpp>
#include <boost/test/unit_test.hpp>

#include <signal.h>

#include <atomic>
#include <sstream>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using qs::Supervisor;
using qs::test::fileLines;
using qs::test::linesContaining;

// The supervisor starts this program in place of the engine while the record lives.
class ChildProgram {
public:
    // The call hands back the program that was set before, so records can nest: each one puts back
    // what it replaced, provided they end in reverse order of their creation, as scoped variables
    // do.
    explicit ChildProgram(const qs::Path& program) : previous_(Supervisor::replaceChildProgram(program)) {}
    ~ChildProgram() { Supervisor::replaceChildProgram(previous_); }
    // A copy would put the old program back a second time, perhaps over one that a later record
    // had set.
    ChildProgram(const ChildProgram&) = delete;
    ChildProgram& operator=(const ChildProgram&) = delete;

private:
    qs::Path previous_;
};

// One supervisor set up as "-l -c <folder> ..." with the stand-in child and a recorded clock.
struct SupervisorSite {
    qs::test::TempDir dir;
    ChildProgram child{qs::test::helperProgram("qs_supervised_child")};
    // The site owns the start arguments. The supervisors built from it hold a shared pointer whose
    // deleter does nothing, so a supervisor must not outlive its site.
    std::unique_ptr<qs::StartArgsHolder> args;
    // Guards `pauses`, which the clock's hook fills and pauseSeconds() reads.
    std::mutex mutex;
    std::vector<std::chrono::nanoseconds> pauses;
    // Declared last so that it is destroyed first: its hooks capture this site and use the folder,
    // the mutex and the pauses.
    std::optional<qs::test::TestClock> clock;

    explicit SupervisorSite(const std::vector<std::string>& extra = {}) {
        std::vector<std::string> arguments{"Quillstone-Core", "-l", "-c", dir.path().string(), "LogDir=" + (dir / "log").string()};
        arguments.insert(arguments.end(), extra.begin(), extra.end());
        // The pointers are taken only once `arguments` is full, because a vector that grows may
        // move its strings and leave earlier pointers dangling.
        std::vector<const char*> argv;
        for (const auto& argument : arguments) {
            argv.push_back(argument.c_str());
        }
        // The settings manager is shared by the whole process, so what an earlier case set, such
        // as VarDir, is dropped before these arguments are read.
        qs::svc<qs::SettingsManager>()->clear();
        std::istringstream noInput;
        args = std::make_unique<qs::StartArgsHolder>(static_cast<int>(argv.size()), argv.data(), noInput);
    }

    void plan(const std::string& lines) const { qs::test::writeFile(dir / "plan", lines); }

    // Seconds the children said they ran.
    std::chrono::seconds advanced() const {
        // The sum covers all children so far, not the last one: after "advance:20" and later
        // "advance:15" it is 35 s, so the clock keeps what earlier children added.
        long total = 0;
        for (const auto& line : fileLines(dir / "advance")) {
            total += std::stol(line);
        }
        return std::chrono::seconds(total);
    }

    // The test clock: the supervisor's waits cost nothing and are recorded, and the children's
    // "advance" lines move it on. `onPause` runs after each recorded wait. Its monotonic time runs
    // with the machine's: the watchdog timers a case sets are of real lengths.
    qs::test::TestClock& recordingClock(std::function<void()> onPause = {}) {
        // A fixed start, 18250 days after the epoch, keeps runs alike. A repeated call destroys
        // the earlier clock along with its hooks, so hooks have to be added after the last call.
        clock.emplace(std::chrono::system_clock::time_point(std::chrono::hours(24 * 365 * 50)));
        clock->steadyFollowsMachine();
        clock->onSkip([this, onPause](std::chrono::nanoseconds duration) {
            {
                std::lock_guard lock(mutex);
                pauses.push_back(duration);
            }
            // Called with the mutex released, since the hook may call pauseSeconds(), which takes
            // the same non-recursive mutex.
            if (onPause) {
                onPause();
            }
        });
        clock->addElapsed([this] { return std::chrono::nanoseconds(advanced()); });
        return *clock;
    }

    // Installs a plain recording clock of its own, which would drop an `onPause` or an extra
    // elapsed source set earlier. Cases that need those build their supervisor by hand.
    std::unique_ptr<Supervisor> supervisor(Supervisor::Timing timing = {}) {
        recordingClock();
        auto result = std::make_unique<Supervisor>(std::shared_ptr<const qs::StartArgsHolder>(args.get(), [](auto*) {}), timing);
        result->buildChildArguments();
        return result;
    }

    // The logs are named after the running program.
    qs::Path logFile(const std::string& extension) const {
        return dir / "log" / (qs::svc<qs::SettingsManager>()->getApplicationName() + extension);
    }
    std::vector<std::string> errLog() const { return fileLines(logFile(".errlog")); }
    std::vector<std::string> runs() const { return fileLines(dir / "runs"); }
    std::vector<long> pauseSeconds() {
        std::lock_guard lock(mutex);
        std::vector<long> seconds;
        for (const auto& pause : pauses) {
            // The cast cuts fractions off, so a pause of 10.9 s would show as 10.
            seconds.push_back(static_cast<long>(std::chrono::duration_cast<std::chrono::seconds>(pause).count()));
        }
        return seconds;
    }
};

// The supervisor runs inside the test program, so this is both the ParentPid handed to children
// and the number that starts its error log lines.
std::string supervisorTestPid() {
    return std::to_string(qs::platform::currentProcessId());
}

} // namespace

BOOST_AUTO_TEST_SUITE(SupervisorTest)

BOOST_AUTO_TEST_CASE(childCommandLineKeepsSettingsAndLeavesSecretsToStandardInput) {
    // `expectedTail` is what stands between the LogDir item and ParentPid. An empty
    // `expectedInput` also means that "-s" must be missing from the command line.
    struct Case {
        const char* name;
        std::vector<std::string> extra;
        std::vector<std::string> expectedTail;
        std::string expectedInput;
    };
    // In the second case the quote inside the password comes out as \" within a quoted item, and
    // the proxy item goes to standard input whole. In the third, ServiceMode=1 appears twice: once
    // passed on as a setting, once added for the mode.
    const std::vector<Case> cases = {
        {"settings pass, plain words do not", {"WebUIPort=5000", "--loglevel=trace", "word"},
         {"WebUIPort=5000", "--loglevel=trace"}, ""},
        {"secrets go to standard input", {"UserName=ada", "Password=p w\"x", "--HttpProxy=http://u:pw@proxy:3128"},
         {"UserName=ada"}, "\"Password=p w\\\"x\" \"--HttpProxy=http://u:pw@proxy:3128\"\n"},
        {"service mode adds its item", {"ServiceMode=1"}, {"ServiceMode=1", "ServiceMode=1"}, ""},
    };
    for (const auto& c : cases) {
        BOOST_TEST_CONTEXT(c.name) {
            SupervisorSite site(c.extra);
            const auto supervisor = site.supervisor();
            std::vector<std::string> expected{"-b"};
            if (!c.expectedInput.empty()) {
                expected.emplace_back("-s");
            }
            expected.insert(expected.end(), {"-c", site.dir.path().string(), "LogDir=" + (site.dir / "log").string()});
            expected.insert(expected.end(), c.expectedTail.begin(), c.expectedTail.end());
            expected.push_back("ParentPid=" + supervisorTestPid());
            // The order counts too. For the first case the whole line is -b, -c, the folder,
            // LogDir, WebUIPort=5000, --loglevel=trace, ParentPid: "-l" has given way to "-b" and
            // "word" is gone.
            BOOST_TEST(supervisor->arguments() == expected, boost::test_tools::per_element());
            BOOST_TEST(supervisor->childInput() == c.expectedInput);
            BOOST_TEST(supervisor->program() == qs::test::helperProgram("qs_supervised_child"));
        }
    }
}

BOOST_AUTO_TEST_CASE(restartsQuicklyAfterSuccessAndBacksOffAfterFailures) {
    SupervisorSite site({"StopSupervizorOnStopBackuper=yes", "Password=secret"});
    // ok, fail, fail, a long run that fails (the count starts anew), ok, fail, exactly 15 s and
    // fail (no new start), then code 10 ends the supervisor.
    site.plan("exit:0\nexit:3\nexit:4\nadvance:20 exit:5\nexit:0\nexit:6\nadvance:15 exit:7\nexit:10\n");
    const auto supervisor = site.supervisor();
    BOOST_TEST(static_cast<int>(supervisor->run()) == static_cast<int>(Supervisor::End::ChildAskedToStop));
    // Traced along the plan: 0 waits 1 s; 3 and 4 wait 10 and 20; 5 came after 20 s of running, so
    // it waits 10 again; 0 waits 1 and clears the count, so 6 waits 10; 7 ran for exactly 15 s,
    // which is not long enough to clear it, so 20. Code 10 ends the loop without a pause, hence
    // seven pauses for eight runs.
    BOOST_TEST(site.pauseSeconds() == (std::vector<long>{1, 10, 20, 10, 1, 10, 20}), boost::test_tools::per_element());
    const auto errLog = site.errLog();
    for (const int code : {3, 4, 5, 6, 7}) {
        BOOST_TEST(linesContaining(errLog, "| The child finished with exit status " + std::to_string(code)) == 1u);
    }
    // A success and the agreed stop code are not failures, so neither leaves a line in the error
    // log.
    BOOST_TEST(linesContaining(errLog, "exit status 0") == 0u);
    BOOST_TEST(linesContaining(errLog, "exit status 10") == 0u);
    const auto runs = site.runs();
    BOOST_REQUIRE(runs.size() == 8u);
    for (const auto& run : runs) {
        // Together with the next check this shows that the password reached the child by standard
        // input alone: it occurs once, and that place is the last field of the run's record, not
        // the command line.
        BOOST_TEST(run.find("secret") == run.rfind("secret"));
        BOOST_TEST(run.ends_with("\t\"Password=secret\""));
        BOOST_TEST(run.find("-b -s -c ") != std::string::npos);
    }
}

BOOST_AUTO_TEST_CASE(givesUpOnTheEleventhQuickFailure) {
    for (const char* setting : {"StopSupervizorOnStopBackuper=no", "StopSupervizorOnStopBackuper=yes"}) {
        BOOST_TEST_CONTEXT(setting) {
            // A fresh site for each setting gives the second round its own folder, plan and
            // failure count.
            SupervisorSite site({setting});
            // Code 10 counts as a failure while the setting is off; with it on, 3 is used.
            site.plan(std::string(setting).ends_with("no") ? "exit:10\n" : "exit:3\n");
            const auto supervisor = site.supervisor();
            BOOST_TEST(static_cast<int>(supervisor->run()) == static_cast<int>(Supervisor::End::TooManyFailures));
            // The pause grows by 10 s with each failure in a row, up to 100 s after the tenth. The
            // eleventh failure ends the loop at once, so there are eleven runs but ten pauses.
            BOOST_TEST(site.pauseSeconds() == (std::vector<long>{10, 20, 30, 40, 50, 60, 70, 80, 90, 100}),
                       boost::test_tools::per_element());
            BOOST_TEST(site.runs().size() == 11u);
            const auto errLog = site.errLog();
            BOOST_TEST(linesContaining(errLog, "The child finished with exit status") == 11u);
            BOOST_REQUIRE(!errLog.empty());
            BOOST_TEST(errLog.back().ends_with("| Child restart attemts limit reached 10. Stop supervizor"));
        }
    }
}

BOOST_AUTO_TEST_CASE(childOutputGoesToTheErrorLogExceptHeartbeatAndPort) {
    SupervisorSite site({"StopSupervizorOnStopBackuper=1"});
    site.plan("print:heartbeat print:PORT=4242 print:hello exit:10\n");
    const auto supervisor = site.supervisor();
    BOOST_TEST(static_cast<int>(supervisor->run()) == static_cast<int>(Supervisor::End::ChildAskedToStop));
    const auto errLog = site.errLog();
    // One line in all: the heartbeat and the port were taken out, and exit code 10 was not
    // reported as a failure, as "1" switches the setting on just like "yes".
    BOOST_REQUIRE(errLog.size() == 1u);
    BOOST_TEST(errLog.front().starts_with(supervisorTestPid() + " | "));
    BOOST_TEST(errLog.front().ends_with(" | hello"));
}

BOOST_AUTO_TEST_CASE(silentChildIsAskedToStopThroughItsServerThenKilled) {
    // Stands in for the child's own web server. The child prints no port in this case, so the
    // supervisor has to use the configured address and port.
    qs::test::ScriptedHttpServer server;
    server.pushReply(204, "");
    SupervisorSite site({"StopSupervizorOnStopBackuper=yes", "WebUIAddress=127.0.0.1", "WebUIPort=" + std::to_string(server.port())});
    // The first child beats once and then hangs; the second exits with 10, which is what lets
    // run() return.
    site.plan("print:heartbeat hang\nexit:10\n");
    Supervisor::Timing timing;
    // These are real milliseconds, because the recording clock's monotonic time follows the
    // machine. The tick is far shorter than the silence, so the ticker is seen to run while the
    // child is quiet.
    timing.heartbeatSilence = 300ms;
    timing.tick = 10ms;
    timing.killGrace = 20ms;
    site.recordingClock();
    auto supervisor = std::make_unique<Supervisor>(std::shared_ptr<const qs::StartArgsHolder>(site.args.get(), [](auto*) {}), timing);
    supervisor->buildChildArguments();
    BOOST_TEST(static_cast<int>(supervisor->run()) == static_cast<int>(Supervisor::End::ChildAskedToStop));
    BOOST_REQUIRE(server.waitForRequests(1, qs::test::patience));
    BOOST_TEST(server.requests().front().starts_with("DELETE /rest/process/SIGTERM HTTP/1.1\r\n"));
    const auto errLog = site.errLog();
    // The order is part of the check: the polite request goes out first and the kill follows when
    // the child is still there. A killed child is reported with status 1 and counts as a failure,
    // hence the single pause of 10 s below.
    const std::vector<std::string> expected = {
        "| The backuper is stuck. Terminating it...",
        "| Calling DELETE http://127.0.0.1:" + std::to_string(server.port()) + "/rest/process/SIGTERM...",
        "| The backuper still alive. Killing it...",
        "| The child finished with exit status 1",
    };
    BOOST_REQUIRE(errLog.size() == expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
        // Only the ends are compared, since each line begins with a process id and other changing
        // text.
        BOOST_TEST(errLog[i].ends_with(expected[i]), errLog[i]);
    }
    BOOST_TEST(linesContaining(fileLines(site.logFile(".log")), "| The backuper has been killed by supervisor") == 1u);
    BOOST_TEST(site.pauseSeconds() == std::vector<long>{10}, boost::test_tools::per_element());
}

BOOST_AUTO_TEST_CASE(stopRequestCallsThePortTheChildPrintedWithItsSessionAndWarnsBeforeAKill) {
    qs::test::ScriptedHttpServer server;
    server.pushReply(204, "");
    // The configured port is not where the child listens: it printed its own.
    SupervisorSite site({"WebUIPort=1"});
    const qs::Path varDir = site.dir / "var";
    boost::filesystem::create_directories(varDir);
    // Set after the site is built, because its constructor clears the settings. The supervisor
    // finds the session file through this folder.
    qs::svc<qs::SettingsManager>()->setRunArg("VarDir", varDir.string());
    qs::test::writeFile(varDir / "webUISession", "5b0c6a52-8f1e-4d2a-9c3b-0e7f1a2b3c4d\n");
    site.plan("print:PORT=" + std::to_string(server.port()) + " hang\n");
    Supervisor::Timing timing;
    timing.stopWait = 100ms;
    // Atomic because the supervisor's callback writes it while the stopper thread polls it.
    std::atomic<int> listening{0};
    qs::SupervisorEvents events;
    events.childListening = [&](int port) { listening = port; };
    site.recordingClock();
    auto supervisor = std::make_unique<Supervisor>(std::shared_ptr<const qs::StartArgsHolder>(site.args.get(), [](auto*) {}),
                                                   timing, events);
    supervisor->buildChildArguments();
    // requestStop() is static and reaches the supervisor that was made current, so this has to
    // come before the stopper thread starts.
    supervisor->makeCurrent();
    std::thread stopper([&] {
        // A stop sent before the port was printed would go to the configured port 1. Should the
        // wait time out, the stop is still requested, so run() can end and the port check below
        // fails instead of the case hanging.
        qs::test::waitUntil([&] { return listening != 0; }, qs::test::patience);
        Supervisor::requestStop();
    });
    BOOST_TEST(static_cast<int>(supervisor->run()) == static_cast<int>(Supervisor::End::StopAfterChild));
    stopper.join();
    BOOST_TEST(listening == server.port());
    BOOST_REQUIRE(server.waitForRequests(1, qs::test::patience));
    const std::string request = server.requests().front();
    BOOST_TEST(request.starts_with("DELETE /rest/process/SIGTERM HTTP/1.1\r\n"), request);
    // The session is followed directly by the line break of the header, which shows that the
    // newline at the end of the file was stripped.
    BOOST_TEST(request.find("\r\nAuthorization: 5b0c6a52-8f1e-4d2a-9c3b-0e7f1a2b3c4d\r\nConnection") != std::string::npos, request);
    // The child took the request but did not end ("hang"): killed after the wait, and said so.
    const std::string warning = "| WARNING: The backuper did not end within 0.1 s of the stop request. Killing it...";
    BOOST_TEST(linesContaining(site.errLog(), warning) == 1u);
    BOOST_TEST(linesContaining(fileLines(site.logFile(".log")), warning) == 1u);
    const auto runs = site.runs();
    BOOST_REQUIRE(runs.size() == 1u);
    // The second tab-separated field of a run's record is the child's process id; stoi stops at
    // the next character that is not a digit.
    BOOST_TEST(!qs::test::processRunning(std::stoi(runs.front().substr(runs.front().find('\t') + 1))));
}

BOOST_AUTO_TEST_CASE(silenceWhileTheTickerStoodStillIsNotBlamedOnTheChild) {
    SupervisorSite site({"StopSupervizorOnStopBackuper=yes"});
    site.plan("print:heartbeat hang\n");
    Supervisor::Timing timing;
    timing.heartbeatSilence = 50ms;
    // The ticker never runs while the child does: the machine looks suspended.
    timing.tick = std::chrono::hours(1);
    timing.stopWait = 10ms;
    // Each watchdog round reads the clock once; the loop reads it once when the child starts.
    // Counted on this thread, the supervisor's.
    std::atomic<int> clockReadings{0};
    const std::thread::id supervisorThread = std::this_thread::get_id();
    // A second elapsed source that adds no time and only counts how often the clock is read.
    // Readings by other threads are left out, as they would say nothing about watchdog rounds.
    site.recordingClock().addElapsed([&] {
        if (std::this_thread::get_id() == supervisorThread) {
            ++clockReadings;
        }
        return std::chrono::nanoseconds(0);
    });
    auto supervisor = std::make_unique<Supervisor>(std::shared_ptr<const qs::StartArgsHolder>(site.args.get(), [](auto*) {}), timing);
    supervisor->buildChildArguments();
    supervisor->makeCurrent();
    std::thread stopper([&] {
        // Four readings are the one at the child's start plus three watchdog rounds. Stopping
        // sooner could let the check for "stuck" pass before the watchdog had looked at all.
        qs::test::waitUntil([&] { return clockReadings >= 4; }, qs::test::patience);
        Supervisor::requestStop();
    });
    BOOST_TEST(static_cast<int>(supervisor->run()) == static_cast<int>(Supervisor::End::StopAfterChild));
    stopper.join();
    BOOST_TEST(linesContaining(site.errLog(), "stuck") == 0u);
}

BOOST_AUTO_TEST_CASE(stopRequestEndsTheRunningChildOrTheWaitBetweenChildren) {
    SupervisorSite site;
    site.plan("serve\n");
    Supervisor::Timing timing;
    timing.stopWait = 50ms;
    auto supervisor = std::make_unique<Supervisor>(std::shared_ptr<const qs::StartArgsHolder>(site.args.get(), [](auto*) {}), timing);
    supervisor->buildChildArguments();
    supervisor->makeCurrent();
    std::thread stopper([&] {
        // The child has to be running first: a stop before its start would end the loop with
        // StopBeforeChild instead.
        qs::test::waitUntil([&] { return site.runs().size() == 1; }, qs::test::patience);
        Supervisor::requestStop();
    });
    BOOST_TEST(static_cast<int>(supervisor->run()) == static_cast<int>(Supervisor::End::StopAfterChild));
    stopper.join();
    const auto runs = site.runs();
    BOOST_REQUIRE(runs.size() == 1u);
    const int childPid = std::stoi(runs.front().substr(runs.front().find('\t') + 1));
    // Signal 0 sends nothing and only asks whether the process exists. A child that had ended but
    // was not yet reaped would still count as existing, so this also shows that it was reaped.
    BOOST_TEST(::kill(childPid, 0) != 0);

    // Between two children: the real wait (10 s after a failure) ends early.
    SupervisorSite waiting;
    waiting.plan("exit:3\n");
    auto second = std::make_unique<Supervisor>(std::shared_ptr<const qs::StartArgsHolder>(waiting.args.get(), [](auto*) {}),
                                               Supervisor::Timing{});
    second->buildChildArguments();
    // Moves requestStop() over to this supervisor; the first one still exists but is done.
    second->makeCurrent();
    std::thread secondStopper([&] {
        // The one error line is the report of exit status 3, so by then the child is over and the
        // pause is next or already running.
        qs::test::waitUntil([&] { return waiting.errLog().size() == 1; }, qs::test::patience);
        Supervisor::requestStop();
    });
    BOOST_TEST(static_cast<int>(second->run()) == static_cast<int>(Supervisor::End::StopBeforeChild));
    secondStopper.join();
    BOOST_TEST(waiting.runs().size() == 1u);
}

BOOST_AUTO_TEST_CASE(childThatCannotStartIsTriedAgain) {
    SupervisorSite site({"StopSupervizorOnStopBackuper=yes"});
    ChildProgram missing(site.dir / "no-such-program");
    site.recordingClock([&] {
        // Without this stop the loop would go on trying. It is asked for from within the third
        // pause, so exactly three starts are made.
        if (site.pauseSeconds().size() == 3) {
            Supervisor::requestStop();
        }
    });
    auto supervisor = std::make_unique<Supervisor>(std::shared_ptr<const qs::StartArgsHolder>(site.args.get(), [](auto*) {}),
                                                   Supervisor::Timing{});
    supervisor->buildChildArguments();
    supervisor->makeCurrent();
    BOOST_TEST(static_cast<int>(supervisor->run()) == static_cast<int>(Supervisor::End::StopBeforeChild));
    // A failed start waits 10 s each time and does not lengthen the next pause, unlike a child
    // that runs and exits with an error, where the third pause would be 30.
    BOOST_TEST(site.pauseSeconds() == (std::vector<long>{10, 10, 10}), boost::test_tools::per_element());
    BOOST_TEST(linesContaining(site.errLog(), "| Start child error Can't start ") == 3u);
}

BOOST_AUTO_TEST_SUITE_END()
