/*
 * Keeps one engine process running as a child and restarts it when it ends, until a stop is
 * requested, the child asks for it or it fails too often in quick succession. runSupervisor takes
 * the state folder, builds the child's command line once and enters a loop that runs one child
 * after another. Each child has its own I/O context, on which its output lines, exit and timers
 * are handled by the supervisor's thread. A stop request comes from another thread and meets that
 * loop through an atomic flag, the pause's condition variable and the mutex around the current
 * child.
 */
#include "daemon/Supervisor.h"

#include "core/Platform.h"
#include "core/ProcessState.h"
#include "core/SecretMask.h"
#include "core/SettingsManager.h"
#include "core/StartArgsHolder.h"
#include "core/StateFolderLock.h"
#include "daemon/ChildProcess.h"
#include "daemon/Dispatcher.h"
#include "http/Client.h"
#include "http/HttpMessage.h"
#include "utils/ClockTimer.h"
#include "utils/PlatformUtil.h"
#include "utils/StringUtil.h"
#include "utils/TimeUtil.h"
#include "utils/Util.h"

#include <boost/algorithm/string/trim.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/filesystem/operations.hpp>
#include <fmt/chrono.h>
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <iostream>
#include <mutex>

namespace qs {

// Matters only for a child that exits with kChildAskedToStop. With "No" that exit counts as a
// failure like other non-zero codes, and the child is restarted.
Setting StopSupervizorOnStopBackuper("StopSupervizorOnStopBackuper", "No", "Stop supervizor process on stop backuper process");

namespace {

// Read from the child as its exit code and passed on as the supervisor's own in runSupervisor.
constexpr int kChildAskedToStop = 10;
constexpr int kExitTooManyFailures = 1;

// Opens the file anew for each line. Whatever fails on the way, from finding the log folder to the
// write, sends the text to stderr instead of to the caller as an exception.
void appendSupervisorLine(const std::string& extension, string_cref text) {
    try {
        const auto& settings = svc<SettingsManager>();
        const Path file = settings->getLogDir(true) / (settings->getApplicationName() + extension);
        std::ofstream out(file.string(), std::ios::app | std::ios::binary);
        if (!out) {
            throw std::runtime_error("Can't open " + file.string());
        }
        const std::time_t now = currentSystemTime();
        out << fmt::format("{} | {:%Y-%m-%d %H:%M:%S} | {}\n", platform::currentProcessId(), fmt::localtime(now), text) << std::flush;
        // The line was flushed above, so a failed write, as on a full disk, already shows in the
        // stream's state here.
        if (!out) {
            throw std::runtime_error("Can't write " + file.string());
        }
    } catch (...) {
        std::fputs((text + "\n").c_str(), stderr);
        std::fflush(stderr);
    }
}


// One token of the argument line the child reads in slave mode.
std::string quotedForInputLine(const std::string& text) {
    // Quotes and backslashes get a backslash in front: a"b\c becomes "a\"b\\c", with the outer
    // quotes part of the result.
    std::string quoted = "\"";
    for (const char c : text) {
        if (c == '"' || c == '\\') {
            quoted += '\\';
        }
        quoted += c;
    }
    return quoted + "\"";
}

// Goes through double and cuts toward zero: 3 ns scaled by 0.5 gives 1 ns.
std::chrono::nanoseconds scaleDuration(std::chrono::nanoseconds duration, double factor) {
    return std::chrono::nanoseconds(static_cast<int64_t>(static_cast<double>(duration.count()) * factor));
}

// Guards the pointer and also the life of what it points to: a stop request holds it to its end,
// and the destructor needs it before the record may go.
std::mutex currentMutex;
Supervisor::Impl* currentSupervisor = nullptr;

// The test seam's program; empty: the engine's own executable.
std::mutex childProgramMutex;
Path childProgramReplacement;

// A setting's value with the default its module registered (the local server's settings belong to
// a higher layer, which registers them in the engine program).
std::string settingValue(const std::string& key) {
    if (const Setting* setting = findSettingExact(key)) {
        return setting->value();
    }
    return svc<SettingsManager>()->get(key);
}

// Where the child's server is reached: its listening address, or this machine's loopback when it
// listens on every address.
std::string reachableAddress(std::string address) {
    if (address.empty() || address == "0.0.0.0") {
        return "127.0.0.1";
    }
    if (address == "::" || address == "[::]") {
        return "[::1]";
    }
    // In a URL the port follows a colon, so a bare IPv6 address needs brackets: ::1 becomes [::1].
    // One that already has them is left alone.
    if (address.find(':') != std::string::npos && address.front() != '[') {
        return "[" + address + "]";
    }
    return address;
}

// The configured port when it names one (0 means "chosen at start", known only from the child).
int configuredPort() {
    try {
        // An empty or non-numeric value makes stoi throw, which counts as 0 here.
        return std::stoi(settingValue("WebUIPort"));
    } catch (const std::exception&) {
        return 0;
    }
}

// The child's local server admits only callers that show its session, which it writes into the
// variable folder both share; a child that keeps none is called without it.
std::string childSession() {
    const auto text = util::fileToString(platform::getVarDir(*svc<SettingsManager>(), false) / "webUISession");
    if (!text) {
        return {};
    }
    // The file's line end is no part of it; a text with other control characters is none.
    const std::string session = boost::algorithm::trim_copy(*text);
    // The value goes into a request header, where a line break would end it. Text such as "ab",
    // newline, "cd" therefore gives no session at all. The cast keeps bytes above 0x7F from
    // counting as negative.
    const bool plain = std::all_of(session.begin(), session.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x20; });
    return plain ? session : std::string();
}

} // namespace

// An argument is secret when the log masking would change its value. Leading dashes are dropped
// first, so --name=value is looked up as name; a key of dashes only becomes empty and is never
// secret.
bool argumentCarriesSecret(const std::string& argument) {
    auto [key, value] = util::parseKeyValue(argument, false);
    const size_t dashes = key.find_first_not_of('-');
    key = dashes == std::string::npos ? std::string() : key.substr(dashes);
    return !key.empty() && logs::maskSettingValue(key, value) != value;
}

void writeErrLog(string_cref text) {
    appendSupervisorLine(".errlog", text);
}

void writeSupervisorLog(string_cref text) {
    appendSupervisorLine(".log", text);
}

// The durations depend on each other: staleTick has to stay longer than tick, or
// terminateStuckChild would take ordinary gaps between ticks for a pause of the supervisor. One
// common factor keeps that order.
Supervisor::Timing Supervisor::Timing::scaled(double factor) const {
    Timing result;
    result.restartAfterSuccess = scaleDuration(restartAfterSuccess, factor);
    result.failureStep = scaleDuration(failureStep, factor);
    result.quickRunLimit = scaleDuration(quickRunLimit, factor);
    result.startErrorDelay = scaleDuration(startErrorDelay, factor);
    result.heartbeatSilence = scaleDuration(heartbeatSilence, factor);
    result.tick = scaleDuration(tick, factor);
    result.staleTick = scaleDuration(staleTick, factor);
    result.killGrace = scaleDuration(killGrace, factor);
    result.stopWait = scaleDuration(stopWait, factor);
    return result;
}

namespace {

std::mutex defaultTimingMutex;
Supervisor::Timing defaultTiming;

} // namespace

// Reaches only supervisors that runSupervisor creates afterwards; each works with its own copy.
void Supervisor::setDefaultTiming(const Timing& timing) {
    std::lock_guard lock(defaultTimingMutex);
    defaultTiming = timing;
}

// The state of one supervisor. run, runOneChild and the output and timer handlers share the
// supervisor's thread and need no lock among themselves. requestStop comes from outside it, so
// what both sides touch is atomic (stopRequested, childPort) or under childMutex (child). The
// command line has to be complete before run.
class Supervisor::Impl {
public:
    Impl(std::shared_ptr<const StartArgsHolder> args, Timing t, SupervisorEvents e)
        : startArgs(std::move(args)), timing(t), events(std::move(e)) {}

    // Wall-clock time of the run lengths and the ticker.
    static std::chrono::system_clock::time_point now() { return clock().systemNow(); }

    void buildChildArguments();
    End run();
    int runOneChild();
    void onChildOutputLine(std::string line);
    void terminateStuckChild(const boost::system::error_code& error);
    void killChild(const boost::system::error_code& error);
    bool stopBackuperViaRest(bool quiet);
    void requestStop();
    void pause(std::chrono::nanoseconds duration);
    void armWatchdog(std::chrono::nanoseconds after, void (Impl::*handler)(const boost::system::error_code&));
    void armTicker();

    std::shared_ptr<const StartArgsHolder> startArgs;
    Timing timing;
    SupervisorEvents events;

    // When this process last proved it was running. It is carried over from child to child; before
    // the first tick it is the clock's epoch, which counts as stale.
    std::chrono::system_clock::time_point lastTick{};
    // Guards child, and holds back its release while another thread is using it.
    std::mutex childMutex;
    std::shared_ptr<ChildProcess> child;
    Path executablePath;
    std::vector<std::string> arguments;
    std::string childInput;
    std::atomic<bool> stopRequested{false};
    // The port the running child printed ("PORT=..."); 0 until it did.
    std::atomic<int> childPort{0};
    // Protects no data of its own; it orders setting stopRequested against the wait in pause.
    std::mutex pauseMutex;
    std::condition_variable pauseWake;

    // Per child: the timers of the cycle.
    ClockTimer* watchdog = nullptr;
    // Both point at locals of runOneChild and are null while no child runs.
    ClockTimer* ticker = nullptr;
};

// Starts afresh on each call. For a config path c, a plain argument A=1 and a secret one, the
// result is -b -s -c c A=1 ParentPid=..., with the secret in childInput.
void Supervisor::Impl::buildChildArguments() {
    const auto& settings = svc<SettingsManager>();
    executablePath = settings->getExecutablePath();
    {
        std::lock_guard lock(childProgramMutex);
        if (!childProgramReplacement.empty()) {
            executablePath = childProgramReplacement;
        }
    }
    arguments = {"-b"};
    if (startArgs->registerMode) {
        arguments.emplace_back("-r");
    }
    if (!startArgs->configPath.empty()) {
        arguments.emplace_back("-c");
        arguments.push_back(startArgs->configPath);
    }
    std::vector<std::string> secretTokens;
    for (size_t i = 1; i < startArgs->argv.size(); ++i) {
        const std::string& argument = startArgs->argv[i];
        if (argument.find('=') == std::string::npos) {
            // Arguments without = are not copied; -r and -c were rebuilt above from the parsed
            // start arguments.
            continue;
        }
        if (!argumentCarriesSecret(argument)) {
            arguments.push_back(argument);
        } else if (argument.find('\n') == std::string::npos) {
            secretTokens.push_back(quotedForInputLine(argument));
        } else {
            // The child's input is a single line, which a line break inside a token would cut
            // short. Only the key is logged, since the value is secret.
            writeErrLog(fmt::format("The argument {} can't be passed to the child", util::parseKeyValue(argument, false).first));
        }
    }
    // The line read in slave mode carries what was kept off the supervisor's own command line.
    childInput = startArgs->stdinLine;
    for (const auto& token : secretTokens) {
        childInput += (childInput.empty() ? "" : " ") + token;
    }
    if (!childInput.empty()) {
        childInput += "\n";
        // Goes right behind -b, and only when there is a line to send.
        arguments.insert(arguments.begin() + 1, "-s");
    }
    // Comes before the ServiceMode check, so the child is given the setting as reloaded.
    settings->reload();
    if (ServiceMode.toBool()) {
        arguments.emplace_back("ServiceMode=1");
    }
    arguments.push_back(fmt::format("ParentPid={}", platform::currentProcessId()));
}

// Returns early once stopRequested is set, also when it was set before the call, so a long restart
// delay does not hold up a stop.
void Supervisor::Impl::pause(std::chrono::nanoseconds duration) {
    std::unique_lock lock(pauseMutex);
    clock().waitFor(lock, pauseWake, duration, [this] { return stopRequested.load(); });
}

// One timer serves both stages, so arming it replaces the wait before. A heartbeat that arrives
// after the stop call thus puts terminateStuckChild back in place of the pending killChild.
void Supervisor::Impl::armWatchdog(std::chrono::nanoseconds after, void (Impl::*handler)(const boost::system::error_code&)) {
    watchdog->expires_after(after);
    watchdog->async_wait([this, handler](const boost::system::error_code& error) { (this->*handler)(error); });
}

// Rearms itself until its wait ends with an error. The time it records lets terminateStuckChild
// tell a silent child from a supervisor that did not run itself.
void Supervisor::Impl::armTicker() {
    ticker->expires_after(timing.tick);
    ticker->async_wait([this](const boost::system::error_code& error) {
        if (error) {
            return;
        }
        lastTick = now();
        armTicker();
    });
}

// Sorts the child's output: heartbeat, port and start lines are signals to the supervisor, the
// rest is text for the error log. The watchdog is first armed by a heartbeat, so a child that has
// not sent one yet is not timed.
void Supervisor::Impl::onChildOutputLine(std::string line) {
    if (!line.empty() && line.back() == '\r') {
        line.pop_back();
    }
    if (line == "heartbeat") {
        armWatchdog(timing.heartbeatSilence, &Impl::terminateStuckChild);
    } else if (line.rfind("PORT=", 0) == 0) {
        // The port the child really listens on: a configured 0 is chosen at its start.
        try {
            // "PORT=8080" leaves "8080" after the first five characters. An unreadable number
            // keeps the port as it was.
            childPort = std::stoi(line.substr(5));
        } catch (const std::exception&) {
        }
        if (childPort > 0 && events.childListening) {
            events.childListening(childPort);
        }
    } else if (line == kEngineStartedLine) {
        if (events.childStarted) {
            events.childStarted();
        }
    } else {
        writeErrLog(line);
        if (events.childSaid) {
            events.childSaid(line);
        }
    }
}

void Supervisor::Impl::terminateStuckChild(const boost::system::error_code& error) {
    if (error) {
        return;
    }
    // The silence counts against the child only if this process was ticking lately. With a
    // staleTick of 10 s, a tick 3 s ago means the child is stuck; one an hour ago means the
    // supervisor was held up too, as in a system sleep, and the child gets a full new silence
    // period.
    if (now() < lastTick + timing.staleTick) {
        writeErrLog("The backuper is stuck. Terminating it...");
        stopBackuperViaRest(false);
        // The stop call may fail or be ignored, so the kill is armed whatever it returned.
        armWatchdog(timing.killGrace, &Impl::killChild);
    } else {
        armWatchdog(timing.heartbeatSilence, &Impl::terminateStuckChild);
    }
}

void Supervisor::Impl::killChild(const boost::system::error_code& error) {
    if (error) {
        return;
    }
    // Ends only this child. Its exit reaches runOneChild as usual, and run then decides about a
    // restart.
    writeErrLog("The backuper still alive. Killing it...");
    {
        std::lock_guard lock(childMutex);
        if (child) {
            child->terminate();
        }
    }
    writeSupervisorLog("The backuper has been killed by supervisor");
}

// Returns true only for a 2xx answer, which means the request was accepted, not that the child has
// ended. `quiet` drops the announcement; failures are logged either way.
bool Supervisor::Impl::stopBackuperViaRest(bool quiet) {
    // The port the child printed wins over the configured one. If neither is above 0 there is
    // nowhere to call.
    const int port = childPort > 0 ? childPort.load() : configuredPort();
    if (port <= 0) {
        return false;
    }
    const std::string method = "DELETE";
    const std::string address = reachableAddress(settingValue("WebUIAddress"));
    const std::string url = fmt::format("http://{}:{}/rest/process/SIGTERM", address, port);
    if (!quiet) {
        writeErrLog(fmt::format("Calling {} {}...", method, url));
    }
    try {
        http::Client client;
        client.request.method = method;
        client.request.url = url;
        // The engine's server refuses a Host without its port (a rebinding guard); the client
        // would send the bare address.
        client.request.setHeader("Host", fmt::format("{}:{}", address, port));
        if (const std::string session = childSession(); !session.empty()) {
            client.request.setHeader(http::names::authorization, session);
        }
        client.keepAlive = false;
        client.execute();
        if (client.response.status >= 200 && client.response.status <= 299) {
            return true;
        }
        writeErrLog(fmt::format("Call {} {} failed: status {}", method, url, client.response.status));
    } catch (const std::exception& failure) {
        writeErrLog(fmt::format("Call {} {} failed: {}", method, url, failure.what()));
    }
    return false;
}

// Runs one child to its end; returns its exit code. Throws what starting it throws.
int Supervisor::Impl::runOneChild() {
    // Declared first and so destroyed last, after the timers that use it.
    boost::asio::io_context context;
    ClockTimer watchdogTimer(context);
    ClockTimer tickerTimer(context);
    watchdog = &watchdogTimer;
    ticker = &tickerTimer;
    int exitCode = 0;
    // The previous child's port must not receive a stop call meant for this one.
    childPort = 0;
    auto started = std::make_shared<ChildProcess>(
        context, executablePath, arguments, childInput, [this](std::string line) { onChildOutputLine(std::move(line)); },
        [&exitCode, &context](int code) {
            // The ticker keeps rearming, so the context would not run out of work by itself;
            // stopping it is what lets run() below return.
            exitCode = code;
            context.stop();
        });
    {
        std::lock_guard lock(childMutex);
        child = started;
        // A stop request that came while the child was being started found no child to end.
        if (stopRequested) {
            child->terminate();
        }
    }
    armTicker();
    context.run();
    {
        // Waits for a stop request that is still using the child. Both references go here, while
        // the context and the locals captured by the callbacks still exist.
        std::lock_guard lock(childMutex);
        child.reset();
        started.reset();
    }
    watchdog = nullptr;
    ticker = nullptr;
    return exitCode;
}

// Decides after each child whether to start another. Only failures of short runs add up; a clean
// exit or a long run starts the count again.
Supervisor::End Supervisor::Impl::run() {
    int quickFailures = 0;
    while (!stopRequested) {
        const auto started = now();
        int exitCode = 0;
        try {
            exitCode = runOneChild();
        } catch (const std::exception& error) {
            // The exception left runOneChild before it cleared these, and the timers they point to
            // are gone. A failed start is not counted toward kFailureLimit; it is tried again
            // after startErrorDelay.
            watchdog = nullptr;
            ticker = nullptr;
            writeErrLog(fmt::format("Start child error {}", error.what()));
            pause(timing.startErrorDelay);
            continue;
        }
        if (events.childEnded) {
            events.childEnded(exitCode);
        }
        // Checked before the exit code, so a child ended by the stop is neither counted as a
        // failure nor restarted.
        if (stopRequested) {
            return End::StopAfterChild;
        }
        if (exitCode == kChildAskedToStop && StopSupervizorOnStopBackuper.toBool()) {
            return End::ChildAskedToStop;
        }
        if (exitCode == 0) {
            pause(timing.restartAfterSuccess);
            quickFailures = 0;
            continue;
        }
        writeErrLog(fmt::format("The child finished with exit status {}", exitCode));
        // A long run clears the earlier failures, but its own still counts as the first of a new
        // series.
        if (now() - started > timing.quickRunLimit) {
            quickFailures = 0;
        }
        // The pause grows by one failureStep per failure. If the limit were 3, the first three
        // failures would be followed by pauses of 1, 2 and 3 steps, and the fourth would end the
        // supervisor.
        const int previous = quickFailures++;
        if (previous >= kFailureLimit) {
            writeErrLog(fmt::format("Child restart attemts limit reached {}. Stop supervizor", kFailureLimit));
            return End::TooManyFailures;
        }
        pause(timing.failureStep * quickFailures);
    }
    // Reached when the stop came before the first child or during a pause, with no child running.
    return End::StopBeforeChild;
}

// Sets the flag first, so no new child is started, then wakes a pause, asks the child to end and
// waits for it up to stopWait before killing it.
void Supervisor::Impl::requestStop() {
    stopRequested = true;
    {
        // Taken and released at once: a pause that has checked the flag but is not yet waiting
        // holds this mutex, and notifying in that gap would be lost.
        std::lock_guard lock(pauseMutex);
    }
    pauseWake.notify_all();
    const bool asked = stopBackuperViaRest(true);
    // The child can't go meanwhile: the supervisor's thread lets it go under the same lock, and its
    // I/O context must outlive it.
    std::lock_guard lock(childMutex);
    if (!child) {
        return;
    }
    try {
        if (!asked) {
            // Not reachable through its server (not listening yet, or it refused): the stop signal
            // ends it as cleanly.
            child->askToEnd();
        }
        // The supervisor's thread keeps running the child's context meanwhile, and blocks on
        // childMutex only once that context has stopped.
        if (child->waitForEnd(std::chrono::duration_cast<std::chrono::milliseconds>(timing.stopWait))) {
            return;
        }
        const std::string warning = fmt::format("WARNING: The backuper did not end within {:.1f} s of the stop request. Killing it...",
                                                std::chrono::duration<double>(timing.stopWait).count());
        writeErrLog(warning);
        writeSupervisorLog(warning);
        child->terminate();
    } catch (...) {
    }
}

Supervisor::Supervisor(std::shared_ptr<const StartArgsHolder> arguments, Timing timing, SupervisorEvents events)
    : impl_(std::move(arguments), timing, std::move(events)) {}

// Waits for a stop request in progress. The pointer is cleared only if it still names this object,
// as another supervisor may have become current since.
Supervisor::~Supervisor() {
    std::lock_guard lock(currentMutex);
    if (currentSupervisor == impl_.operator->()) {
        currentSupervisor = nullptr;
    }
}

void Supervisor::buildChildArguments() {
    impl_->buildChildArguments();
}

const Path& Supervisor::program() const {
    return impl_->executablePath;
}

const std::vector<std::string>& Supervisor::arguments() const {
    return impl_->arguments;
}

const SupervisorEvents& Supervisor::events() const {
    return impl_->events;
}

const std::string& Supervisor::childInput() const {
    return impl_->childInput;
}

Supervisor::End Supervisor::run() {
    return impl_->run();
}

// Returns the previous replacement, so a caller can put it back. It takes effect at the next
// buildChildArguments; an empty path brings back the engine's own executable.
Path Supervisor::replaceChildProgram(Path program) {
    std::lock_guard lock(childProgramMutex);
    std::swap(childProgramReplacement, program);
    return program;
}

// The last caller wins; requestStop reaches only that supervisor.
void Supervisor::makeCurrent() {
    std::lock_guard lock(currentMutex);
    currentSupervisor = impl_.operator->();
}

void Supervisor::requestStop() {
    // Held for the whole request, so the record can't go while it is stopped.
    std::lock_guard lock(currentMutex);
    // With no current supervisor the request does nothing and is not remembered.
    if (currentSupervisor) {
        currentSupervisor->requestStop();
    }
}

bool Supervisor::stopBackuperViaRest(bool quiet) {
    return impl_->stopBackuperViaRest(quiet);
}

// Returns 1 when the state folder is refused, and 0 when a stop came while no child was running.
// The other ends leave through a process exit with their own code.
int runSupervisor(std::shared_ptr<StartArgsHolder> arguments, SupervisorEvents events) {
    Supervisor::Timing timing;
    {
        std::lock_guard lock(defaultTimingMutex);
        timing = defaultTiming;
    }
    auto supervisor = std::make_unique<Supervisor>(std::move(arguments), timing, std::move(events));
    // Comes before the slower steps below, so a stop that arrives during them is kept in
    // stopRequested and run() returns without starting a child.
    supervisor->makeCurrent();
    supervisor->buildChildArguments();
    // Two supervisors on one state folder would each keep an engine on the same database; one
    // beside an engine that holds the folder would only start children that are refused.
    try {
        const Path varDir = platform::getVarDir(*svc<SettingsManager>(), true);
        // Takes the supervisor's own lock before checking the engine's, so of two supervisors
        // starting together only one gets as far as the check.
        platform::lockStateFolder(varDir, platform::StateLockKind::Supervisor);
        platform::requireStateFolderFree(varDir, platform::StateLockKind::Engine);
    } catch (const std::exception& error) {
        std::cerr << "Error: " << error.what() << std::endl;
        writeErrLog(fmt::format("Not started: {}", error.what()));
        // Read through the supervisor, because `events` was moved into it.
        if (supervisor->events().refused) {
            supervisor->events().refused(error.what());
        }
        return 1;
    }
    switch (supervisor->run()) {
    case Supervisor::End::StopBeforeChild: break;
    case Supervisor::End::StopAfterChild: platform::exitApplication(0);
    case Supervisor::End::ChildAskedToStop: platform::exitImmediately(kChildAskedToStop);
    case Supervisor::End::TooManyFailures: platform::exitImmediately(kExitTooManyFailures);
    }
    // Also takes the supervisor out of requestStop's reach, waiting for a request still under way.
    supervisor.reset();
    return 0;
}

} // namespace qs
