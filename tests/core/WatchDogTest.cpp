// Labels: runtime
#include "core/WatchDog.h"

#include "core/SettingsManager.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/LogCapture.h"
#include "tests/support/SettingsSupport.h"
#include "tests/support/TestClock.h"

#include <boost/algorithm/string/predicate.hpp>
#include <boost/test/data/test_case.hpp>
#include <boost/test/unit_test.hpp>

#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <condition_variable>
#include <future>
#include <mutex>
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

// Runs body while a second registered thread, silent since just before the body began, is warned
// twice: both warnings show that the watchdog looked at every thread after the idle limit.
void whileAWitnessIsWarned(WatchDog& watchDog, LogCapture& logs, const std::function<void()>& body) {
    std::promise<void> silent;
    std::promise<void> done;
    std::thread witness([&]() {
        qs::WatchDogHelper watch(&watchDog, "void witness()");
        watchDog.touch("witness");
        silent.set_value();
        done.get_future().wait();
    });
    silent.get_future().wait();
    body();
    BOOST_TEST(logs.waitFor(WARNING, "Thread started in 'void witness()'", 2, qs::test::patience));
    done.set_value();
    witness.join();
}

size_t idleWarningsOtherThanTheWitness(const LogCapture& logs) {
    return logs.count(WARNING, "Long thread idle.") - logs.count(WARNING, "Thread started in 'void witness()'");
}

// True while the thread waits in the kernel for a lock (the futex call).
bool sleepsOnALock(pid_t thread) {
    const std::string call = qs::test::readFile(fmt::format("/proc/self/task/{}/syscall", thread));
    return call.rfind(std::to_string(SYS_futex) + " ", 0) == 0;
}

std::vector<std::string> child(const std::vector<std::string>& arguments) {
    std::vector<std::string> all{qs::test::helperProgram("qs_runtime_child").string()};
    all.insert(all.end(), arguments.begin(), arguments.end());
    return all;
}

} // namespace

BOOST_FIXTURE_TEST_SUITE(WatchDogTest, qs::test::SettingsFilled)

// The busy worker touches the watchdog all the time; an idle limit of a second keeps a machine
// that holds it back a moment from getting it warned.
BOOST_AUTO_TEST_CASE(aSilentThreadIsWarnedRepeatedlyAndABusyOneNever) {
    LogCapture logs;
    WatchDog::Timing timing = quickTiming();
    timing.idleWarning = 1s;
    WatchDog watchDog(timing);
    std::mutex mutex;
    std::condition_variable warned;
    bool silentWarned = false;
    std::thread busy([&]() {
        qs::WatchDogHelper watch(&watchDog, "void busyWorker()");
        std::unique_lock lock(mutex);
        do {
            watchDog.touch("step");
        } while (!warned.wait_for(lock, 10ms, [&]() { return silentWarned; }));
    });
    onRegisteredThread(watchDog, "void silentWorker()", [&]() {
        watchDog.touch("last words");
        BOOST_TEST(logs.waitFor(WARNING, "Long thread idle.", 2, qs::test::patience));
    });
    {
        std::lock_guard lock(mutex);
        silentWarned = true;
    }
    warned.notify_all();
    busy.join();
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
        whileAWitnessIsWarned(watchDog, logs, []() {});
        BOOST_TEST(idleWarningsOtherThanTheWitness(logs) == 0u);
        watchDog.touch("awake");
        BOOST_TEST(logs.waitFor(WARNING, "Last call message: 'awake'", 1, qs::test::patience));
    });
}

BOOST_AUTO_TEST_CASE(anUnregisteredThreadIsForgotten) {
    LogCapture logs;
    WatchDog watchDog(quickTiming());
    onRegisteredThread(watchDog, "void shortWorker()", []() {});
    watchDog.touch("not registered");
    whileAWitnessIsWarned(watchDog, logs, []() {});
    BOOST_TEST(idleWarningsOtherThanTheWitness(logs) == 0u);
}

// Threads that unregister while their idle deadlines and the watchdog's next round of requests
// fall due together, as when the clock jumps or the watchdog thread was held back: the round
// removes their entries before the deadline handlers, already queued, run. Those must find
// nothing (a freed entry was read and re-armed here once). The witness stays registered; its
// warnings tell when the watchdog has run everything that fell due.
BOOST_AUTO_TEST_CASE(threadsLeavingAsTheirDeadlinesPassAreForgotten) {
    qs::test::TestClock clock(qs::test::TestClock::WallTime(std::chrono::seconds(1796083200)),
                              qs::test::TestClock::Waits::Block);
    LogCapture logs;
    WatchDog::Timing timing;
    timing.fatalAfterWarning = std::chrono::hours(100000);
    timing.suspensionGuard = std::chrono::hours(100000);
    WatchDog watchDog(timing);
    const auto witnessWarnings = [&logs]() { return logs.count(WARNING, "Thread started in 'void witness()'"); };
    // Moves the clock a minute at a time until `done` holds.
    const auto advanceUntil = [&clock](const std::function<bool()>& done) {
        return qs::test::waitUntil(
            [&]() {
                clock.advance(1min);
                return done();
            },
            qs::test::patience);
    };
    std::promise<void> witnessDone;
    std::promise<void> witnessIn;
    std::thread witness([&]() {
        qs::WatchDogHelper watch(&watchDog, "void witness()");
        witnessIn.set_value();
        witnessDone.get_future().wait();
    });
    witnessIn.get_future().wait();
    constexpr size_t threads = 48;
    for (int round = 0; round < 4; ++round) {
        std::promise<void> leave;
        std::shared_future<void> leaving = leave.get_future().share();
        std::atomic<size_t> registered{0};
        std::vector<std::thread> workers;
        for (size_t i = 0; i < threads; ++i) {
            workers.emplace_back([&, i]() {
                qs::WatchDogHelper watch(&watchDog, fmt::format("void leaving{}x{}()", round, i));
                ++registered;
                leaving.wait();
            });
        }
        BOOST_REQUIRE(qs::test::waitUntil([&]() { return registered == threads; }, qs::test::patience));
        // Each thread warned once: every entry exists and has its idle deadline armed.
        BOOST_REQUIRE(advanceUntil([&]() {
            for (size_t i = 0; i < threads; ++i) {
                if (logs.count(WARNING, fmt::format("'void leaving{}x{}()'", round, i)) == 0) {
                    return false;
                }
            }
            return true;
        }));
        leave.set_value();
        for (std::thread& worker : workers) {
            worker.join();
        }
        const size_t warnedBefore = idleWarningsOtherThanTheWitness(logs);
        const size_t witnessBefore = witnessWarnings();
        clock.advance(std::chrono::hours(1000));
        BOOST_REQUIRE(logs.waitFor(WARNING, "Thread started in 'void witness()'", witnessBefore + 1, qs::test::patience));
        const size_t witnessWarned = witnessWarnings();
        BOOST_REQUIRE(advanceUntil([&]() { return witnessWarnings() > witnessWarned; }));
        BOOST_TEST(idleWarningsOtherThanTheWitness(logs) == warnedBefore, "round " << round);
    }
    witnessDone.set_value();
    witness.join();
}

BOOST_AUTO_TEST_CASE(warningsAreSkippedWhenTheTickIsStale) {
    // The watchdog's first tick is an hour away, as after a suspension no tick is recent enough;
    // the fatal deadline, which comes after the skipped warnings, still ends the process.
    ChildProcess engine(child({"stalestall", "Dumpable=no"}));
    BOOST_TEST(engine.wait(qs::test::patience) == 150);
    const std::string output = engine.output();
    BOOST_TEST(output.find("LOG FATAL Too long thread idle. Thread ID 0x") != std::string::npos);
    BOOST_TEST(output.find("staleWorker") != std::string::npos);
    BOOST_TEST(output.find("Long thread idle.") == std::string::npos);
    BOOST_TEST(output.find("Long heartbeat handler invocation.") == std::string::npos);
}

BOOST_AUTO_TEST_CASE(aLongMainLoopHandlerIsReportedAgainAndAgain) {
    LogCapture logs;
    WatchDog watchDog(quickTiming());
    watchDog.updateHeartbeat("Quick");
    watchDog.updateHeartbeat("Slow");
    BOOST_TEST(logs.waitFor(ERROR, "Long heartbeat handler invocation. Slow", 2, qs::test::patience));
    BOOST_TEST(logs.count(ERROR, "Quick") == 0u);
    watchDog.updateHeartbeat("none");
}

BOOST_AUTO_TEST_CASE(theWatchdogRunsOnAThreadOfItsOwnUnlessInBatchMode) {
    {
        WatchDog watchDog(quickTiming());
        BOOST_TEST(qs::test::waitUntil([]() { return threadsNamed("watchdog") == 1; }, qs::test::patience));
        watchDog.stop();
        BOOST_TEST(threadsNamed("watchdog") == 0u);
        watchDog.touch("after stop"); // posted, never run
    }
    qs::svc<qs::SettingsManager>()->setRunArg("BatchMode", "yes");
    {
        // Without its thread the watchdog arms no timer: nothing could ever warn.
        LogCapture logs;
        WatchDog watchDog(quickTiming());
        onRegisteredThread(watchDog, "void batchWorker()", []() {});
        watchDog.updateHeartbeat("Slow");
        BOOST_TEST(threadsNamed("watchdog") == 0u);
        BOOST_TEST(logs.count(WARNING, "Long thread idle.") == 0u);
        BOOST_TEST(logs.count(ERROR, "Long heartbeat") == 0u);
    }
    qs::svc<qs::SettingsManager>()->setRunArg("BatchMode", "no");
}

// The wait watch of a command line run looks at the network through this, in BatchMode too; at
// the exit its handle may end while a look runs, and what the look reads is destroyed next.
BOOST_AUTO_TEST_CASE(aLookRunsOnTheWatchdogThreadUntilItsHandleEnds) {
    qs::svc<qs::SettingsManager>()->setRunArg("BatchMode", "yes");
    WatchDog watchDog(quickTiming());
    std::mutex mutex;
    std::condition_variable changed;
    int looks = 0;
    bool holdNext = false;
    bool held = false;
    bool release = false;
    bool lookFinished = false;
    std::string lookThread;
    auto first = std::make_unique<WatchDog::Look>(watchDog.addLook(1ms, [&]() {
        std::unique_lock lock(mutex);
        char name[16] = {};
        pthread_getname_np(pthread_self(), name, sizeof name);
        lookThread = name;
        ++looks;
        if (holdNext) {
            holdNext = false;
            held = true;
            changed.notify_all();
            changed.wait(lock, [&]() { return release; });
            lookFinished = true;
        }
        changed.notify_all();
    }));
    {
        std::unique_lock lock(mutex);
        BOOST_REQUIRE(changed.wait_for(lock, qs::test::patience, [&]() { return looks >= 2; }));
        BOOST_TEST(lookThread == "watchdog");
        holdNext = true;
        BOOST_REQUIRE(changed.wait_for(lock, qs::test::patience, [&]() { return held; }));
    }
    // The handle ends while a look is under way: its end waits for that look. The look goes on
    // once the ending thread sleeps in that wait, or has come back without one.
    std::atomic<pid_t> enderId{0};
    std::atomic<bool> endReturned{false};
    bool endedAfterTheLook = false;
    std::thread ender([&]() {
        enderId = static_cast<pid_t>(::syscall(SYS_gettid));
        first.reset();
        endReturned = true;
        std::lock_guard lock(mutex);
        endedAfterTheLook = lookFinished;
    });
    BOOST_REQUIRE(qs::test::waitUntil([&]() { return endReturned || (enderId != 0 && sleepsOnALock(enderId)); },
                                      qs::test::patience));
    {
        std::lock_guard lock(mutex);
        release = true;
    }
    changed.notify_all();
    ender.join();
    BOOST_TEST(endedAfterTheLook);
    // No look follows the end: a second look on the same thread runs twice meanwhile.
    int looksAtTheEnd = 0;
    {
        std::lock_guard lock(mutex);
        looksAtTheEnd = looks;
    }
    int second = 0;
    const WatchDog::Look other = watchDog.addLook(1ms, [&]() {
        std::lock_guard lock(mutex);
        ++second;
        changed.notify_all();
    });
    {
        std::unique_lock lock(mutex);
        BOOST_REQUIRE(changed.wait_for(lock, qs::test::patience, [&]() { return second >= 2; }));
        BOOST_TEST(looks == looksAtTheEnd);
    }
    watchDog.stop();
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
    ChildProcess parent({"/bin/sleep", "3600"}); // a stand-in parent, ended by the test
    ChildProcess engine(child({"heartbeat", "-slice=50", "ParentPid=" + std::to_string(parent.pid())}));
    BOOST_REQUIRE(engine.waitForOutput("heartbeat\n", qs::test::patience));
    parent.signal(SIGTERM);
    BOOST_REQUIRE(parent.wait(qs::test::patience) == 128 + SIGTERM);
    BOOST_TEST(engine.wait(qs::test::patience) == 0);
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
    BOOST_REQUIRE(parent.wait(qs::test::patience) == 0);
    ChildProcess engine(child({"heartbeat", "ParentPid=" + std::to_string(parent.pid())}));
    BOOST_TEST(engine.wait(qs::test::patience) == 0);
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

// With the time scale 0.001 a line may come every 60 ms; a turn pauses 5 s of that clock (5 ms),
// so 200 turns leave time for many more lines than a lifetime's three.
const HeartbeatLineCase heartbeatLineCases[] = {
    {"no parent: no line", {}, 0},
    {"test mode: three lines in a lifetime", {"ParentPid=0", "HeartbeatTest=on"}, 3},
};

BOOST_DATA_TEST_CASE(heartbeatLines, heartbeatLineCases, c) {
    std::vector<std::string> arguments{"heartbeat", "-slice=1000", "-scale=0.001", "-turns=200"};
    arguments.insert(arguments.end(), c.settings.begin(), c.settings.end());
    ChildProcess engine(child(arguments));
    BOOST_REQUIRE(engine.wait(qs::test::patience) == 0);
    const std::string output = engine.output();
    size_t lines = 0;
    for (size_t at = output.find("heartbeat\n"); at != std::string::npos; at = output.find("heartbeat\n", at + 1)) {
        ++lines;
    }
    BOOST_TEST(lines == c.expectedLines);
}

BOOST_AUTO_TEST_CASE(aParentOfZeroBeatsWithoutWatching) {
    ChildProcess engine(child({"heartbeat", "-slice=1000", "-scale=0.001", "ParentPid=0"}));
    BOOST_REQUIRE(engine.waitForOutput("heartbeat", qs::test::patience));
    BOOST_TEST(qs::test::waitUntil(
        [&]() { return engine.output().find("heartbeat\nheartbeat\n") != std::string::npos; }, qs::test::patience));
    BOOST_TEST(engine.wait(0ms) == -1); // still beating: a parent of zero is not watched
    BOOST_TEST(engine.output().find("Parent alive watcher") == std::string::npos);
}

BOOST_AUTO_TEST_CASE(aStuckThreadEndsTheProcessWithItsOwnTrace) {
    // Scaled: warnings every 300 ms, the fatal deadline about 1.2 s after the last update.
    ChildProcess engine(child({"stall", "-scale=0.001", "Dumpable=no"}));
    BOOST_TEST(engine.wait(qs::test::patience) == 150);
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
