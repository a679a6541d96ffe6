// Labels: runtime
#include "core/WatchDog.h"

#include "core/SettingsManager.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/LogCapture.h"
#include "tests/support/SettingsSupport.h"

#include <boost/algorithm/string/predicate.hpp>
#include <boost/test/data/test_case.hpp>
#include <boost/test/unit_test.hpp>

#include <dirent.h>

#include <future>
#include <thread>

using namespace std::chrono_literals;
using qs::WatchDog;
using qs::logs::ERROR;
using qs::logs::WARNING;
using qs::test::ChildProcess;
using qs::test::LogCapture;

namespace {

// Idle warnings after 250 ms: well above the busy worker's 10 ms steps even on a loaded machine.
// The fatal deadline is out of reach, since it would end the test program (the child cases below
// cover it).
WatchDog::Timing quickTiming() {
    WatchDog::Timing timing;
    timing.idleWarning = 250ms;
    timing.fatalAfterWarning = std::chrono::hours(1);
    timing.mainLoopDeadline = 250ms;
    timing.suspensionGuard = 1h;
    timing.tick = 10ms;
    return timing;
}

// Runs body on a thread registered with the watchdog under the given name.
void onRegisteredThread(WatchDog& watchDog, const std::string& name, const std::function<void()>& body) {
    std::thread([&]() {
        qs::WatchDogHelper watch(&watchDog, name);
        body();
    }).join();
}

size_t threadsNamed(const std::string& name) {
    size_t count = 0;
    for (const auto& entry : boost::filesystem::directory_iterator("/proc/self/task")) {
        if (qs::test::readFile(entry.path() / "comm") == name + "\n") {
            ++count;
        }
    }
    return count;
}

std::vector<std::string> child(const std::vector<std::string>& arguments) {
    std::vector<std::string> all{qs::test::helperProgram("qs_runtime_child").string()};
    all.insert(all.end(), arguments.begin(), arguments.end());
    return all;
}

} // namespace

BOOST_FIXTURE_TEST_SUITE(WatchDogTest, qs::test::SettingsFilled)

BOOST_AUTO_TEST_CASE(aSilentThreadIsWarnedRepeatedlyAndABusyOneNever) {
    LogCapture logs;
    WatchDog watchDog(quickTiming());
    onRegisteredThread(watchDog, "void busyWorker()", [&]() {
        for (int i = 0; i < 20; ++i) {
            std::this_thread::sleep_for(10ms);
            watchDog.touch("step");
        }
    });
    onRegisteredThread(watchDog, "void silentWorker()", [&]() {
        watchDog.touch("last words");
        BOOST_TEST(logs.waitFor(WARNING, "Long thread idle.", 2, 5s));
    });
    const auto warnings = logs.find(WARNING, "Long thread idle.");
    BOOST_REQUIRE(!warnings.empty());
    BOOST_TEST(warnings.front().find("Thread started in 'void silentWorker()'. Last call message: 'last words'. "
                                     "Last update time ") != std::string::npos);
    BOOST_TEST(warnings.front().find("Thread ID 0x") != std::string::npos);
    for (const auto& warning : warnings) {
        BOOST_TEST(warning.find("busyWorker") == std::string::npos);
    }
}

BOOST_AUTO_TEST_CASE(pauseSilencesAThreadUntilItsNextTouch) {
    LogCapture logs;
    WatchDog watchDog(quickTiming());
    onRegisteredThread(watchDog, "void sleeper()", [&]() {
        watchDog.pause();
        std::this_thread::sleep_for(700ms);
        BOOST_TEST(logs.count(WARNING, "Long thread idle.") == 0u);
        watchDog.touch("awake");
        BOOST_TEST(logs.waitFor(WARNING, "Last call message: 'awake'", 1, 5s));
    });
}

BOOST_AUTO_TEST_CASE(anUnregisteredThreadIsForgotten) {
    LogCapture logs;
    WatchDog watchDog(quickTiming());
    onRegisteredThread(watchDog, "void shortWorker()", []() {});
    watchDog.touch("not registered");
    std::this_thread::sleep_for(700ms);
    BOOST_TEST(logs.count(WARNING, "Long thread idle.") == 0u);
}

BOOST_AUTO_TEST_CASE(warningsAreSkippedWhenTheTickIsStale) {
    // A tick far slower than the guard: as after a suspension, no tick is recent enough.
    LogCapture logs;
    WatchDog::Timing timing = quickTiming();
    timing.tick = 1h;
    timing.suspensionGuard = 50ms;
    WatchDog watchDog(timing);
    onRegisteredThread(watchDog, "void sleeper()", [&]() { std::this_thread::sleep_for(700ms); });
    watchDog.updateHeartbeat("Slow");
    std::this_thread::sleep_for(700ms);
    BOOST_TEST(logs.count(WARNING, "Long thread idle.") == 0u);
    BOOST_TEST(logs.count(ERROR, "Long heartbeat handler invocation.") == 0u);
}

BOOST_AUTO_TEST_CASE(aLongMainLoopHandlerIsReportedAgainAndAgain) {
    LogCapture logs;
    WatchDog watchDog(quickTiming());
    watchDog.updateHeartbeat("Quick");
    watchDog.updateHeartbeat("Slow");
    BOOST_TEST(logs.waitFor(ERROR, "Long heartbeat handler invocation. Slow", 2, 5s));
    BOOST_TEST(logs.count(ERROR, "Quick") == 0u);
    watchDog.updateHeartbeat("none");
}

BOOST_AUTO_TEST_CASE(theWatchdogRunsOnAThreadOfItsOwnUnlessInBatchMode) {
    {
        WatchDog watchDog(quickTiming());
        BOOST_TEST(qs::test::waitUntil([]() { return threadsNamed("watchdog") == 1; }, 5s));
        watchDog.stop();
        BOOST_TEST(threadsNamed("watchdog") == 0u);
        watchDog.touch("after stop"); // posted, never run
    }
    qs::svc<qs::SettingsManager>()->setRunArg("BatchMode", "yes");
    {
        LogCapture logs;
        WatchDog watchDog(quickTiming());
        onRegisteredThread(watchDog, "void batchWorker()", [&]() { std::this_thread::sleep_for(200ms); });
        watchDog.updateHeartbeat("Slow");
        std::this_thread::sleep_for(200ms);
        BOOST_TEST(threadsNamed("watchdog") == 0u);
        BOOST_TEST(logs.count(WARNING, "Long thread idle.") == 0u);
        BOOST_TEST(logs.count(ERROR, "Long heartbeat") == 0u);
    }
    qs::svc<qs::SettingsManager>()->setRunArg("BatchMode", "no");
}

BOOST_AUTO_TEST_CASE(aWatchdogWithARegisteredThreadCanBeDestroyed) {
    // The thread's timers are armed and use the watchdog's timer service until they are gone
    // (the address sanitizer reports a use after free when they outlive it).
    LogCapture logs;
    auto watchDog = std::make_unique<WatchDog>(quickTiming());
    watchDog->registerThread("void stillRegistered()");
    BOOST_REQUIRE(logs.waitFor(WARNING, "Thread started in 'void stillRegistered()'", 1, 5s));
    watchDog.reset();
}

BOOST_AUTO_TEST_CASE(everyWatchdogPacesItsOwnHeartbeatLine) {
    ChildProcess engine(child({"twowatchdogs", "ParentPid=0"}));
    BOOST_REQUIRE(engine.wait(10s) == 0);
    BOOST_TEST(engine.output().find("heartbeat\nheartbeat\n") != std::string::npos, engine.output());
}

BOOST_AUTO_TEST_CASE(aChildEngineBeatsAndEndsWithItsParent) {
    ChildProcess parent({"/bin/sleep", "1"});
    ChildProcess engine(child({"heartbeat", "-slice=50", "ParentPid=" + std::to_string(parent.pid())}));
    BOOST_REQUIRE(parent.wait(5s) == 0);
    const auto parentEnded = std::chrono::steady_clock::now();
    BOOST_TEST(engine.wait(8s) == 0);
    BOOST_TEST((std::chrono::steady_clock::now() - parentEnded < 6s));
    const std::string output = engine.output();
    BOOST_TEST(output.find("LOG INFO Parent alive watcher established. Parent Id: " + std::to_string(parent.pid())) !=
               std::string::npos);
    // The first line comes at once, the next not before a minute.
    BOOST_TEST(output.find("\nheartbeat\n") != std::string::npos);
    BOOST_TEST(output.find("heartbeat\n") == output.rfind("heartbeat\n"));
    BOOST_TEST(output.find("LOG INFO Parent process die. Shutting down ...") != std::string::npos);
    BOOST_TEST(output.find("shutdown slot crash=0") != std::string::npos);
}

BOOST_AUTO_TEST_CASE(aParentGoneBeforeStartEndsTheEngineAtOnce) {
    ChildProcess parent({"/bin/true"});
    BOOST_REQUIRE(parent.wait(5s) == 0);
    ChildProcess engine(child({"heartbeat", "ParentPid=" + std::to_string(parent.pid())}));
    BOOST_TEST(engine.wait(3s) == 0);
    BOOST_TEST(engine.output().find("LOG INFO Parent process die. Shutting down ...") != std::string::npos);
    BOOST_TEST(engine.output().find("heartbeat\n") == std::string::npos);
}

struct HeartbeatLineCase {
    std::string title;
    std::vector<std::string> settings;
    size_t expectedLines;
};

std::ostream& operator<<(std::ostream& out, const HeartbeatLineCase& c) {
    return out << c.title;
}

// With the time scale 0.001 a line may come every 60 ms and a turn takes 5 ms.
const HeartbeatLineCase heartbeatLineCases[] = {
    {"no parent: no line", {}, 0},
    {"test mode: three lines in a lifetime", {"ParentPid=0", "HeartbeatTest=on"}, 3},
};

BOOST_DATA_TEST_CASE(heartbeatLines, heartbeatLineCases, c) {
    std::vector<std::string> arguments{"heartbeat", "-slice=1", "-scale=0.001"};
    arguments.insert(arguments.end(), c.settings.begin(), c.settings.end());
    ChildProcess engine(child(arguments));
    BOOST_REQUIRE(engine.waitForOutput("ready", 5s));
    std::this_thread::sleep_for(600ms);
    const std::string output = engine.output();
    size_t lines = 0;
    for (size_t at = output.find("heartbeat\n"); at != std::string::npos; at = output.find("heartbeat\n", at + 1)) {
        ++lines;
    }
    BOOST_TEST(lines == c.expectedLines);
}

BOOST_AUTO_TEST_CASE(aParentOfZeroBeatsWithoutWatching) {
    ChildProcess engine(child({"heartbeat", "-slice=1", "-scale=0.001", "ParentPid=0"}));
    BOOST_REQUIRE(engine.waitForOutput("heartbeat", 5s));
    BOOST_TEST(qs::test::waitUntil([&]() { return engine.output().find("heartbeat\nheartbeat\n") != std::string::npos; }, 5s));
    BOOST_TEST(engine.wait(200ms) == -1);
    BOOST_TEST(engine.output().find("Parent alive watcher") == std::string::npos);
}

BOOST_AUTO_TEST_CASE(aStuckThreadEndsTheProcessWithItsOwnTrace) {
    // Scaled: warnings every 300 ms, the fatal deadline about 1.2 s after the last update.
    ChildProcess engine(child({"stall", "-scale=0.001", "Dumpable=no"}));
    BOOST_TEST(engine.wait(10s) == 150);
    const std::string output = engine.output();
    BOOST_TEST(output.find("LOG WARNING Long thread idle. Thread ID 0x") != std::string::npos);
    BOOST_TEST(output.find("LOG FATAL Too long thread idle. Thread ID 0x") != std::string::npos);
    const auto report = output.find("LOG FATAL SIGABRT received. ");
    BOOST_REQUIRE(report != std::string::npos);
    const std::string abortReport = output.substr(report);
    BOOST_TEST(abortReport.find("Too long thread idle.") != std::string::npos);
    BOOST_TEST(abortReport.find("stuckWorker") != std::string::npos);
    BOOST_TEST(abortReport.find("0# 0x") != std::string::npos); // the stuck thread's trace
    BOOST_TEST(abortReport.find("Heartbeat last called handler 'none'") != std::string::npos);
    BOOST_TEST(abortReport.find("[stacktrace]") == std::string::npos); // no second trace
    BOOST_TEST(output.find("shutdown slot crash=1") != std::string::npos);
}

BOOST_AUTO_TEST_SUITE_END()
