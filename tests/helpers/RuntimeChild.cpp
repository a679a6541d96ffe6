// A child process for the runtime tests. Usage:
//   qs_runtime_child <command> [-limit=<ms>] [-scale=<factor>] [-slice=<ms>] [-turns=<n>] [key=value...]
// It fills the settings from the key=value items, prints every log record as "LOG <level>
// <message>" and every shutdown as "shutdown slot crash=<0|1>" on standard output, installs the
// signal handlers and then does what the command says. "ready" on standard output means the
// handlers are in place. "heartbeat" runs the main loop, for ever or for that many turns;
// "stall" leaves a registered thread silent until the watchdog ends the process, and
// "stalestall" does so under a watchdog whose tick is never recent.
//
// "busyexit -via=return|exit" keeps the scheduler, the worker pool and the configuration monitor
// busy with settings and a probe service, then leaves main that way; the probe reports, when it
// is destroyed, whether an engine thread still ran.

#include "core/ConfigMonitor.h"
#include "core/Heartbeat.h"
#include "core/MultiThreadExecutor.h"
#include "core/Platform.h"
#include "core/ProcessState.h"
#include "core/Scheduler.h"
#include "core/SettingsManager.h"
#include "core/Signals.h"
#include "core/WatchDog.h"
#include "tests/support/TestClock.h"
#include "utils/LogEntry.h"

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

std::mutex outputMutex;

void say(const std::string& line) {
    std::lock_guard lock(outputMutex);
    std::fputs((line + "\n").c_str(), stdout);
    std::fflush(stdout);
}

[[noreturn]] void idleForever() {
    for (;;) {
        std::this_thread::sleep_for(std::chrono::hours(1));
    }
}

pid_t osThreadId() {
    return static_cast<pid_t>(::syscall(SYS_gettid));
}

int niceOfThread() {
    return ::getpriority(PRIO_PROCESS, static_cast<id_t>(osThreadId()));
}

std::atomic<pid_t> schedulerThread{0};
std::atomic<int64_t> busyTurns{0};

// Created before the engine's threads start; the threads use it to the end.
struct Probe {
    ~Probe() {
        const pid_t scheduler = schedulerThread.load();
        const bool schedulerRuns =
            scheduler != 0 && std::filesystem::exists("/proc/self/task/" + std::to_string(scheduler));
        say(schedulerRuns ? "probe destroyed while the scheduler runs" : "probe destroyed after the scheduler stopped");
        say(fmt::format("workers at probe end {}", qs::MultiThreadExecutor::liveWorkerThreads()));
    }
    std::atomic<int64_t> uses{0};
};

void schedulerTurn() {
    schedulerThread = osThreadId();
    ++qs::svc<Probe>()->uses;
    qs::svc<qs::SettingsManager>()->get("ParallelTasks");
    ++busyTurns;
    qs::svc<qs::Scheduler>()->scheduleDetached(schedulerTurn);
}

void workerTurn() {
    ++qs::svc<Probe>()->uses;
    qs::svc<qs::SettingsManager>()->get("ParallelTasks");
    qs::svc<qs::MultiThreadExecutor>()->post(workerTurn);
}

// The crash commands and the shutdown after a signal leave the shutdown task's thread running on
// purpose (a hung slot must not hold up the exit); no leak of it is worth a report.
extern "C" const char* __tsan_default_options() {
    return "report_thread_leaks=0";
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fputs("usage: qs_runtime_child <command> [options] [key=value...]\n", stderr);
        return 2;
    }
    const std::string command = argv[1];
    std::map<std::string, std::string> options;
    std::vector<const char*> settingArgs{argv[0]};
    for (int i = 2; i < argc; ++i) {
        const std::string item = argv[i];
        if (item.size() > 1 && item[0] == '-') {
            const auto equals = item.find('=');
            options[item.substr(1, equals - 1)] = equals == std::string::npos ? "" : item.substr(equals + 1);
        } else {
            settingArgs.push_back(argv[i]);
        }
    }
    qs::svc<qs::SettingsManager>()->fillRunArgs(static_cast<int>(settingArgs.size()), settingArgs.data());
    if (options.count("limit")) {
        qs::platform::setShutdownTimeLimit(std::chrono::milliseconds(std::stol(options["limit"])));
    }
    // The watchdog's minutes in milliseconds: the clock runs 1/scale times faster. Never
    // destroyed, as the watchdog's thread reads it to the end of the process.
    if (options.count("scale")) {
        new qs::test::FastClock(1.0 / std::stod(options["scale"]));
    }

    qs::logs::logSignal.connect([](const qs::LogEntry& entry) {
        say(std::string("LOG ") + qs::logs::levelName(entry.level) + " " + entry.message);
    });
    qs::applicationShutdownSignal.connect([](bool crash) { say(fmt::format("shutdown slot crash={}", crash ? 1 : 0)); });
    if (command == "slowslot") {
        qs::applicationShutdownSignal.connect([](bool) { std::this_thread::sleep_for(std::chrono::seconds(60)); });
    } else if (command == "throwslot") {
        qs::applicationShutdownSignal.connect([](bool) { throw std::runtime_error("slot failed"); });
    }

    qs::platform::installSignalHandlers();
    say("ready");

    if (command == "wait" || command == "slowslot" || command == "throwslot") {
        idleForever();
    } else if (command == "segv") {
        volatile int* nowhere = nullptr;
        *nowhere = 1;
    } else if (command == "fpe") {
        std::raise(SIGFPE);
    } else if (command == "ill") {
        __builtin_trap();
    } else if (command == "abort") {
        std::abort();
    } else if (command == "throw") {
        std::thread([]() {
            QS_THREAD_PROC({ throw std::runtime_error("worker failed"); });
        }).join();
    } else if (command == "heartbeat") {
        const auto slice = std::chrono::milliseconds(options.count("slice") ? std::stol(options["slice"]) : 1000);
        const long turns = options.count("turns") ? std::stol(options["turns"]) : -1;
        qs::Heartbeat loop(slice);
        loop.addHandler("Tick", [&loop, turns]() {
            if (turns >= 0 && loop.turns() + 1 >= static_cast<uint64_t>(turns)) {
                loop.stop();
            }
        });
        loop.run();
    } else if (command == "stall") {
        std::thread([]() {
            qs::WatchDogHelper watch(qs::svc<qs::WatchDog>().operator->(), "void stuckWorker()");
            idleForever();
        }).detach();
        idleForever();
    } else if (command == "stalestall") {
        // The first tick is an hour away: every warning finds the tick stale and is skipped,
        // the fatal deadline is not.
        qs::WatchDog::Timing timing;
        timing.idleWarning = std::chrono::milliseconds(100);
        timing.fatalAfterWarning = std::chrono::milliseconds(300);
        timing.mainLoopDeadline = std::chrono::milliseconds(50);
        timing.suspensionGuard = std::chrono::milliseconds(50);
        timing.tick = std::chrono::hours(1);
        static qs::WatchDog watchDog(timing);
        watchDog.updateHeartbeat("Slow");
        std::thread([]() {
            qs::WatchDogHelper watch(&watchDog, "void staleWorker()");
            idleForever();
        }).detach();
        idleForever();
    } else if (command == "priority") {
        qs::platform::setProcessPriority(std::stoul(options["level"]));
        int threadNice = 0;
        std::thread([&threadNice]() { threadNice = niceOfThread(); }).join();
        say(fmt::format("nice main={} thread={}", niceOfThread(), threadNice));
    } else if (command == "busyexit") {
        qs::svc<Probe>()->uses = 0;
        qs::startConfigMonitor(*qs::svc<qs::SettingsManager>());
        qs::svc<qs::Scheduler>()->scheduleDetached(schedulerTurn);
        qs::svc<qs::MultiThreadExecutor>()->post(workerTurn);
        while (busyTurns.load() < 100) {
            std::this_thread::yield();
        }
        say("leaving main");
        if (options["via"] == "exit") {
            std::exit(0);
        }
    } else if (command == "twowatchdogs") {
        // Each watchdog paces its own line: both print their first one at once.
        qs::WatchDog first;
        first.updateHeartbeat("none");
        qs::WatchDog second;
        second.updateHeartbeat("none");
    } else if (command == "disable") {
        qs::platform::disableHost();
    } else {
        std::fprintf(stderr, "unknown command %s\n", command.c_str());
        return 2;
    }
    return 0;
}
