// Signals, exit paths, priority and locale on Linux.
//
// SIGINT, SIGTERM and SIGHUP only write their number into a pipe; the "signals" thread reads it
// and runs the shutdown in an ordinary thread context. Crash signals write one line to standard
// error, hand the signal to the same thread and wait there until it has ended the process (or
// the time limit has passed). An exception that leaves a thread reaches the terminate handler,
// which still has the exception in flight and writes the full abort report on the failing thread.

#include "core/Platform.h"
#include "core/DefaultFolders.h"

#include "core/Heartbeat.h"
#include "core/ProcessLauncher.h"
#include "core/ProcessState.h"
#include "core/Setting.h"
#include "core/Signals.h"
#include "core/StackTrace.h"
#include "utils/Clock.h"
#include "utils/ErrorInfo.h"
#include "utils/InjectPtr.h"
#include "utils/LogEntry.h"

#include <boost/exception/diagnostic_information.hpp>
#include <boost/exception/get_error_info.hpp>
#include <boost/system/system_error.hpp>
#include <boost/filesystem/directory.hpp>

#include <fcntl.h>
#include <langinfo.h>
#include <malloc.h>
#include <sys/wait.h>
#include <locale.h>
#include <poll.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <future>
#include <iostream>
#include <mutex>
#include <system_error>
#include <thread>

namespace qs {

extern Setting Dumpable;

namespace platform {

namespace {

struct SignalMessage {
    int32_t signal;
    int32_t threadId;
};

int signalPipe[2] = {-1, -1};
std::atomic<int32_t> signalThreadId{0};
std::atomic<bool> dumpable{true};
std::atomic<int64_t> shutdownLimitMs{30'000};
constexpr auto secondSignalSleep = std::chrono::seconds(5);
constexpr int abortExitCode = 150;

int32_t osThreadId() {
    return static_cast<int32_t>(::syscall(SYS_gettid));
}

void writeText(int fd, const char* text) {
    size_t left = std::strlen(text);
    while (left > 0) {
        const ssize_t written = ::write(fd, text, left);
        if (written <= 0) {
            if (written < 0 && errno == EINTR) {
                continue;
            }
            return;
        }
        text += written;
        left -= static_cast<size_t>(written);
    }
}

// Async-signal-safe.
void postSignal(int signal, int32_t threadId) {
    const SignalMessage message{signal, threadId};
    // Smaller than PIPE_BUF, so the write is atomic; a full pipe means a signal is pending anyway.
    [[maybe_unused]] const ssize_t ignored = ::write(signalPipe[1], &message, sizeof message);
}

// Set once before the handlers fire (reportInterruptions); read by the exit.
std::atomic<bool> interruptionsReported{false};

// Async-signal-safe.
[[noreturn]] void exitForSignal(int signal) {
    if (signal == SIGINT || signal == SIGTERM) {
        if (interruptionsReported.load()) {
            writeText(STDERR_FILENO, "interrupted\n");
            ::_exit(128 + signal);
        }
        ::_exit(0);
    }
    if (signal == SIGABRT) {
        if (dumpable.load()) {
            struct sigaction action {};
            action.sa_handler = SIG_DFL;
            ::sigaction(SIGABRT, &action, nullptr);
            std::abort();
        }
        ::_exit(abortExitCode);
    }
    ::_exit(128 + signal);
}

void shutdownRequestHandler(int signal) {
    const int savedErrno = errno;
    // A closed terminal is the console-close of other systems: a plain stop request.
    postSignal(signal == SIGHUP ? SIGTERM : signal, osThreadId());
    errno = savedErrno;
}

void lostOutputHandler(int signal) {
    const int savedErrno = errno;
    postSignal(signal, osThreadId());
    errno = savedErrno;
}

void crashHandler(int signal) {
    const char* name = signalName(signal);
    writeText(STDERR_FILENO, name ? name : "signal");
    writeText(STDERR_FILENO, " received.\n");
    const int32_t self = osThreadId();
    const int32_t handler = signalThreadId.load();
    if (handler != 0 && handler != self) {
        postSignal(signal, self);
        // The signals thread ends the process; this is only the backstop if it cannot. A raw
        // sleep: a signal handler can't take the clock's locks.
        const int64_t waitMs = shutdownLimitMs.load() + 5'000;
        struct timespec pause {
            static_cast<time_t>(waitMs / 1000), static_cast<long>((waitMs % 1000) * 1'000'000)
        };
        while (::nanosleep(&pause, &pause) != 0 && errno == EINTR) {
        }
    }
    exitForSignal(signal);
}

std::string abortReport(int32_t sourceThread) {
    std::string report;
    bool carriesTrace = false;
    if (fatalErrorPending) {
        report = boost::current_exception_diagnostic_information(true);
        if (std::exception_ptr current = std::current_exception()) {
            try {
                std::rethrow_exception(current);
            } catch (const boost::exception& error) {
                carriesTrace = boost::get_error_info<stacktrace_info>(error) != nullptr;
            } catch (...) {
            }
        }
    }
    report += fmt::format("\nHeartbeat last called handler '{}'", svc<Heartbeat>()->currentHandler());
    if (!carriesTrace) {
        const bool self = sourceThread == osThreadId();
        report += fmt::format("\nSignal received in a thread ID {}\n[stacktrace]\n{}",
                              ThreadId(static_cast<uint32_t>(sourceThread)),
                              self ? currentStackTrace() : stack_trace(static_cast<uintmax_t>(sourceThread), 0));
    }
    return report;
}

void runShutdownWithLimit(bool crash) {
    // A detached thread and a promise: a task that hangs must not hold up the exit, and nothing
    // waits for that thread when the process ends.
    auto done = std::make_shared<std::promise<void>>();
    std::future<void> finished = done->get_future();
    std::thread([crash, done]() {
        try {
            applicationShutdownSignal(crash);
        } catch (...) {
            std::cerr << "Exception while application shutdown: "
                      << boost::current_exception_diagnostic_information(true) << std::endl;
        }
        done->set_value();
    }).detach();
    if (finished.wait_for(std::chrono::milliseconds(shutdownLimitMs.load())) == std::future_status::timeout) {
        std::cerr << "Error while application shutdown: finished by timeout in applicationShutdown() call"
                  << std::endl;
    }
}

void processSignalFrom(int signal, int32_t sourceThread) {
    shuttingDown = true;
    const char* name = signalName(signal);
    if (name == nullptr) {
        return;
    }
    int expected = 0;
    if (!firstSignal.compare_exchange_strong(expected, signal)) {
        // The handling of the first one ends the process meanwhile.
        clock().sleepFor(secondSignalSleep);
        return;
    }
    const bool crash = signal != SIGINT && signal != SIGTERM;
    if (!crash) {
        QS_LOG_INFO("{} received", name);
    } else {
        const std::string report = signal == SIGABRT ? abortReport(sourceThread) : std::string();
        QS_LOG_FATAL("{} received. {}", name, logs::Verbatim{report});
    }
    runShutdownWithLimit(crash);
    std::fflush(stdout);
    std::fflush(stderr);
    if (!crash) {
        // A crash keeps the run's folder and its log for whoever looks into it.
        removeRunFolder();
    }
    exitForSignal(signal);
}

// Whether the descriptor is a pipe or socket whose reader is gone. A closed descriptor is none:
// writing to it raises no SIGPIPE.
bool readerGone(int fd) {
    struct pollfd look {fd, POLLOUT, 0};
    return ::poll(&look, 1, 0) == 1 && (look.revents & (POLLERR | POLLHUP)) != 0;
}

// SIGPIPE: a write went to a pipe or socket nobody reads any longer. When that is standard output
// or standard error, the run's output is lost (its reader, such as "| head", has gone): the run
// ends as a run that could not write its output does, with its shutdown and clean-up and exit 1,
// where the default action would end it on the spot and leave its folder behind. The line that
// says so goes to standard error only while that is still read. Another pipe's SIGPIPE (a child
// process that went) only fails that write, whose caller handles the error.
void processLostOutput() {
    const bool outputGone = readerGone(STDOUT_FILENO);
    const bool errorsGone = readerGone(STDERR_FILENO);
    if (!outputGone && !errorsGone) {
        return;
    }
    int expected = 0;
    if (!firstSignal.compare_exchange_strong(expected, SIGPIPE)) {
        // Another signal's handling ends the process.
        return;
    }
    shuttingDown = true;
    QS_LOG_INFO("Standard {} is no longer read: the run ends", outputGone ? "output" : "error");
    if (!errorsGone && takeOutputLossReport()) {
        writeText(STDERR_FILENO, "The output could not all be written to standard output (Broken pipe); it is incomplete\n");
    }
    // One line says it: what the work says while it is stopped goes nowhere.
    if (const int nowhere = ::open("/dev/null", O_WRONLY | O_CLOEXEC); nowhere >= 0) {
        ::dup2(nowhere, STDOUT_FILENO);
        ::dup2(nowhere, STDERR_FILENO);
        ::close(nowhere);
    }
    runShutdownWithLimit(false);
    removeRunFolder();
    ::_exit(1);
}

void signalThreadMain() {
    signalThreadId = osThreadId();
    signalThreadId.notify_all();
    pthread_setname_np(pthread_self(), "signals");
    for (;;) {
        SignalMessage message{};
        const ssize_t got = ::read(signalPipe[0], &message, sizeof message);
        if (got == static_cast<ssize_t>(sizeof message) && message.signal == SIGPIPE) {
            processLostOutput();
        } else if (got == static_cast<ssize_t>(sizeof message)) {
            processSignalFrom(message.signal, message.threadId);
        } else if (got == 0 || (got < 0 && errno != EINTR)) {
            return;
        }
    }
}

void onTerminate() {
    processSignalFrom(SIGABRT, osThreadId());
    // Another signal is being handled; the abort handler waits for that handling to end the
    // process.
    std::abort();
}

void installHandler(int signal, void (*handler)(int), int flags) {
    struct sigaction action {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    action.sa_flags = flags;
    ::sigaction(signal, &action, nullptr);
}

// A crash from a stack overflow needs a stack of its own to run the handler on.
void installAlternateStack() {
    static char stack[64 * 1024];
    stack_t alternate{};
    alternate.ss_sp = stack;
    alternate.ss_size = sizeof stack;
    ::sigaltstack(&alternate, nullptr);
}

void install() {
    dumpable = Dumpable.toBoolCached();
    if (!dumpable) {
        // Stand-in for suppressing the system's crash dialogs: no core file either.
        struct rlimit noCore {0, 0};
        ::setrlimit(RLIMIT_CORE, &noCore);
    }
    if (::pipe2(signalPipe, O_CLOEXEC) != 0) {
        throw boost::system::system_error(errno, boost::system::system_category(), "pipe2");
    }
    ::fcntl(signalPipe[1], F_SETFL, O_NONBLOCK);
    std::thread(signalThreadMain).detach();
    // Sleeps until the thread has said who it is (a spin would burn the start's CPU on a busy
    // machine).
    signalThreadId.wait(0);
    installAlternateStack();
    installHandler(SIGINT, shutdownRequestHandler, SA_RESTART);
    installHandler(SIGTERM, shutdownRequestHandler, SA_RESTART);
    installHandler(SIGHUP, shutdownRequestHandler, SA_RESTART);
    installHandler(SIGPIPE, lostOutputHandler, SA_RESTART);
    for (int signal : {SIGABRT, SIGFPE, SIGSEGV, SIGILL}) {
        installHandler(signal, crashHandler, SA_ONSTACK);
    }
    std::set_terminate(onTerminate);
}

} // namespace

void keepFreedMemory() {
    // Blocks below 32 MiB come from the heap instead of a mapping of their own, and up to 256 MiB
    // of free heap stays with the process (the peak stays well under the engine's memory bounds).
    mallopt(M_MMAP_THRESHOLD, 32 * 1024 * 1024);
    mallopt(M_TRIM_THRESHOLD, 256 * 1024 * 1024);
    // Four heaps at most (the allocator's default is eight per core): each worker thread would
    // otherwise get a heap of its own that keeps its own peak, which made a third of the peak
    // memory of a backup and a restore. The per-thread caches in front of the heaps take most
    // small blocks without a lock; waiting for a shared heap costs under 1 % of the engine's CPU.
    mallopt(M_ARENA_MAX, 4);
}

void installSignalHandlers() {
    static std::once_flag once;
    std::call_once(once, install);
}

void process_signal_handler(int signal) {
    processSignalFrom(signal, osThreadId());
}

void reportInterruptions() {
    interruptionsReported = true;
}

bool takeOutputLossReport() {
    static std::atomic<bool> taken{false};
    return !taken.exchange(true);
}

void setShutdownTimeLimit(std::chrono::milliseconds limit) {
    shutdownLimitMs = limit.count();
}

std::string getLocaleName() {
    std::string name;
    for (const char* variable : {"LC_ALL", "LC_CTYPE", "LANG"}) {
        const char* value = std::getenv(variable);
        if (value != nullptr && *value != '\0') {
            name = value;
            break;
        }
    }
    name = name.substr(0, name.find_first_of(".@"));
    if (name == "C" || name == "POSIX") {
        name.clear();
    }
    std::replace(name.begin(), name.end(), '_', '-');

    std::string codeset;
    if (locale_t user = ::newlocale(LC_CTYPE_MASK, "", static_cast<locale_t>(0))) {
        codeset = ::nl_langinfo_l(CODESET, user);
        ::freelocale(user);
    }
    return name + "." + codeset;
}

namespace {

// The read end of a hook's output and the hook's process: closing the pipe first lets a hook that
// still writes end (on SIGPIPE) before it is waited for, so no zombie is left behind.
class HookProcess {
public:
    HookProcess(pid_t pid, int output) : pid_(pid), output_(output) {}
    ~HookProcess() {
        ::close(output_);
        int status = 0;
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
    }
    HookProcess(const HookProcess&) = delete;
    HookProcess& operator=(const HookProcess&) = delete;

    int output() const { return output_; }

private:
    pid_t pid_;
    int output_;
};

std::system_error systemError(int code, const std::string& what) {
    return std::system_error(code, std::generic_category(), what);
}

} // namespace

void runHook(Path_cref hook, const std::function<void(std::string_view line)>& onLine) {
    int pipeFds[2] = {-1, -1};
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) {
        throw systemError(errno, "Can't create the output pipe of " + hook.string());
    }
    const std::string program = hook.string();
    SpawnRequest request;
    request.program = hook;
    request.output = pipeFds[1];
    request.error = kInheritedDescriptor;
    request.userMask = false;
    pid_t pid = 0;
    try {
        pid = spawnProcess(request, "Can't start " + program);
    } catch (...) {
        ::close(pipeFds[0]);
        ::close(pipeFds[1]);
        throw;
    }
    ::close(pipeFds[1]);

    HookProcess process(pid, pipeFds[0]);
    std::string pending;
    char buffer[4096];
    for (;;) {
        const ssize_t got = ::read(process.output(), buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0) {
            throw systemError(errno, "Can't read the output of " + program);
        }
        if (got == 0) {
            break;
        }
        pending.append(buffer, static_cast<size_t>(got));
        size_t start = 0;
        for (size_t end; (end = pending.find('\n', start)) != std::string::npos; start = end + 1) {
            onLine(std::string_view(pending).substr(start, end - start));
        }
        pending.erase(0, start);
    }
    if (!pending.empty()) {
        onLine(pending);
    }
}

void setProcessPriority(size_t level) {
    int nice = 0;
    switch (priorityClassForLevel(level)) {
    case PriorityClass::Normal: nice = 0; break;
    case PriorityClass::BelowNormal: nice = 10; break;
    case PriorityClass::Idle: nice = 19; break;
    }
    // Linux keeps a nice value per thread: set it on every thread of the process. New threads
    // take it over from the thread that starts them.
    boost::system::error_code ignored;
    for (boost::filesystem::directory_iterator it("/proc/self/task", ignored), end; it != end; it.increment(ignored)) {
        const id_t thread = static_cast<id_t>(std::strtoul(it->path().filename().c_str(), nullptr, 10));
        if (::setpriority(PRIO_PROCESS, thread, nice) != 0 && errno != ESRCH) {
            throw boost::system::system_error(errno, boost::system::system_category(), "SetPriorityClass");
        }
    }
}

} // namespace platform
} // namespace qs
