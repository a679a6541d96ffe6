// Stack traces on Linux: another thread is interrupted with a real-time signal and records its own
// frames; Boost.Stacktrace with the libbacktrace back end reads DWARF of the loaded modules.
#define BOOST_STACKTRACE_LINK
#include "core/StackTrace.h"

#include "core/ProcessState.h"
#include "utils/LogEntry.h"
#include "utils/Util.h"

#include <boost/stacktrace.hpp>
#include <fmt/format.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <dlfcn.h>
#include <elf.h>
#include <fstream>
#include <mutex>
#include <semaphore.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <vector>

namespace qs {

namespace {

constexpr size_t maxFrames = 256;
constexpr auto answerTimeout = std::chrono::seconds(2);
// Frames of the signal handler and of the kernel's return trampoline above the interrupted one.
constexpr size_t handlerFrames = 2;

int traceSignal() {
    return SIGRTMIN + 4;
}

// One request at a time, guarded by requestMutex. pendingThread holds the id of the thread asked
// to record its stack; that thread's handler claims it (sets -1) before it writes, so a handler
// that comes too late finds 0 and leaves the buffer alone.
std::mutex requestMutex;
std::atomic<long> pendingThread{0};
std::array<boost::stacktrace::frame::native_frame_ptr_t, maxFrames> dumpBuffer;
std::atomic<size_t> dumpedFrames{0};
sem_t answered;

void recordStackHandler(int) {
    const int savedErrno = errno;
    long expected = static_cast<long>(::gettid());
    if (pendingThread.compare_exchange_strong(expected, -1)) {
        const size_t count = boost::stacktrace::safe_dump_to(handlerFrames, dumpBuffer.data(), sizeof(dumpBuffer));
        dumpedFrames.store(count);
        pendingThread.store(0);
        ::sem_post(&answered);
    }
    errno = savedErrno;
}

void installHandlerOnce() {
    static std::once_flag once;
    std::call_once(once, [] {
        ::sem_init(&answered, 0, 0);
        struct sigaction action {};
        action.sa_handler = recordStackHandler;
        sigemptyset(&action.sa_mask);
        action.sa_flags = SA_RESTART;
        ::sigaction(traceSignal(), &action, nullptr);
    });
}

// On the machine's clock, not qs::clock(): a signal handler can only wake a semaphore, which
// the clock's condition-variable waits can't wait on.
bool waitAnswer(std::chrono::steady_clock::time_point deadline) {
    while (true) {
        const auto left = deadline - std::chrono::steady_clock::now();
        if (left <= std::chrono::steady_clock::duration::zero()) {
            return false;
        }
        timespec until{};
        ::clock_gettime(CLOCK_REALTIME, &until);
        const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
        until.tv_sec += static_cast<time_t>(ns / 1000000000);
        until.tv_nsec += static_cast<long>(ns % 1000000000);
        if (until.tv_nsec >= 1000000000) {
            ++until.tv_sec;
            until.tv_nsec -= 1000000000;
        }
        if (::sem_timedwait(&answered, &until) == 0) {
            return true;
        }
        if (errno != EINTR) {
            return false;
        }
    }
}

// The raw frames of another thread of this process, with its handler frames removed.
std::vector<boost::stacktrace::frame::native_frame_ptr_t> otherThreadFrames(uintmax_t threadId) {
    installHandlerOnce();
    std::lock_guard lock(requestMutex);
    while (::sem_trywait(&answered) == 0) {
    }
    const long target = static_cast<long>(threadId);
    pendingThread.store(target);
    if (::syscall(SYS_tgkill, ::getpid(), target, traceSignal()) != 0) {
        pendingThread.store(0);
        return {};
    }
    if (!waitAnswer(std::chrono::steady_clock::now() + answerTimeout)) {
        long expected = target;
        if (pendingThread.compare_exchange_strong(expected, 0)) {
            return {};
        }
        // The handler is writing right now: it is about to answer.
        ::sem_wait(&answered);
    }
    // The dump ends with a null frame, which the count includes.
    const size_t count = std::min(dumpedFrames.load(), maxFrames);
    const auto end = dumpBuffer.begin() + static_cast<std::ptrdiff_t>(count > 0 ? count - 1 : 0);
    return std::vector<boost::stacktrace::frame::native_frame_ptr_t>(dumpBuffer.begin(), end);
}

Path executablePath() {
    boost::system::error_code error;
    return boost::filesystem::read_symlink("/proc/self/exe", error);
}

// Whether the ELF file carries debug information or names a separate file holding it.
bool hasDebugInfo(Path_cref path) {
    std::ifstream file(path.native(), std::ios::binary);
    Elf64_Ehdr header{};
    if (!file.read(reinterpret_cast<char*>(&header), sizeof(header)) ||
        std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 || header.e_ident[EI_CLASS] != ELFCLASS64 ||
        header.e_shentsize != sizeof(Elf64_Shdr) || header.e_shstrndx >= header.e_shnum) {
        return false;
    }
    std::vector<Elf64_Shdr> sections(header.e_shnum);
    file.seekg(static_cast<std::streamoff>(header.e_shoff));
    if (!file.read(reinterpret_cast<char*>(sections.data()),
                   static_cast<std::streamsize>(sections.size() * sizeof(Elf64_Shdr)))) {
        return false;
    }
    const Elf64_Shdr& names = sections[header.e_shstrndx];
    std::string nameTable(names.sh_size, '\0');
    file.seekg(static_cast<std::streamoff>(names.sh_offset));
    if (!file.read(nameTable.data(), static_cast<std::streamsize>(nameTable.size()))) {
        return false;
    }
    for (const Elf64_Shdr& section : sections) {
        if (section.sh_name >= nameTable.size()) {
            continue;
        }
        const char* name = nameTable.c_str() + section.sh_name;
        if (std::strcmp(name, ".debug_info") == 0 || std::strcmp(name, ".gnu_debuglink") == 0) {
            return true;
        }
    }
    return false;
}

std::string moduleName(const void* address) {
    Dl_info info{};
    if (::dladdr(address, &info) == 0 || info.dli_fname == nullptr) {
        return {};
    }
    return Path(info.dli_fname).filename().string();
}

template <typename Frames>
std::string formatFrames(const Frames& frames, size_t skip) {
    std::string text;
    size_t number = 0;
    for (size_t i = skip; i < frames.size(); ++i) {
        const boost::stacktrace::frame frame(frames[i]);
        const std::string name = frame.name();
        text += fmt::format("{:>2}# {:#018x}", number++, reinterpret_cast<uintptr_t>(frame.address()));
        if (!name.empty()) {
            text += " " + name;
        }
        text += " in " + moduleName(frame.address()) + "\n";
    }
    return text;
}

} // namespace

__attribute__((noinline)) std::string stack_trace(uintmax_t threadId, size_t skip) {
    const Path symbols = executablePath();
    if (!hasDebugInfo(symbols)) {
        QS_LOG_WARNING("Symbols file {} not found", symbols);
    }
    if (threadId == platform::currentThreadId().value()) {
        // Frame 0 of the capture is this function.
        const boost::stacktrace::stacktrace trace(0, maxFrames);
        std::vector<boost::stacktrace::frame::native_frame_ptr_t> frames;
        for (const auto& frame : trace) {
            frames.push_back(frame.address());
        }
        return formatFrames(frames, skip);
    }
    return formatFrames(otherThreadFrames(threadId), skip);
}

__attribute__((noinline)) std::string currentStackTrace() {
    std::string trace = stack_trace(platform::currentThreadId().value(), 1);
    // Keeps this frame on the stack: a tail call would hand the trace to our caller's frame.
    asm volatile("" ::: "memory");
    return trace;
}

} // namespace qs
