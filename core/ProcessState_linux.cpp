// Thread ids and names, the immediate exit and the check for a running process on Linux.

#include "core/ProcessState.h"

#include "core/DefaultFolders.h"

#include <fmt/format.h>

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#ifdef __SANITIZE_ADDRESS__
#include <sanitizer/lsan_interface.h>
#endif

#include <atomic>
#include <cstdio>
#include <fstream>
#include <string>

namespace qs::platform {

namespace {

// The state letter of /proc/<pid>/stat; it follows the command name, which is in parentheses
// and may itself hold blanks and parentheses.
char processStateLetter(int pid) {
    std::ifstream stat(fmt::format("/proc/{}/stat", pid));
    std::string content;
    std::getline(stat, content);
    const size_t close = content.rfind(')');
    if (close == std::string::npos || close + 2 >= content.size()) {
        return '?';
    }
    return content[close + 2];
}

} // namespace

ThreadId currentThreadId() {
    // A thread's id never changes: asked of the system once per thread, and again in the child
    // of a fork, whose one thread has an id of its own.
    static std::atomic<uint64_t> forks{0};
    static const int registered = ::pthread_atfork(nullptr, nullptr, [] { forks.fetch_add(1, std::memory_order_relaxed); });
    (void)registered;
    struct Known {
        uint64_t forks = ~uint64_t{0};
        uint64_t id = 0;
    };
    thread_local Known known;
    const uint64_t now = forks.load(std::memory_order_relaxed);
    if (known.forks != now) {
        known = {now, static_cast<uint64_t>(::gettid())};
    }
    return ThreadId(known.id);
}

void setCurrentThreadName(const char* name) {
    char shortened[16] = {};
    std::snprintf(shortened, sizeof(shortened), "%s", name);
    ::pthread_setname_np(::pthread_self(), shortened);
}

void exitImmediately(int status) {
    removeRunFolder();
#ifdef __SANITIZE_ADDRESS__
    // _exit skips the leak check that a return from main runs: a sanitizer build checks here, so
    // that the commands and engines, which all end this way, are checked too.
    __lsan_do_leak_check();
#endif
    ::_exit(status);
}

bool isProcessAlive(int pid) {
    if (pid == 0) {
        return true;
    }
    if (pid < 0 || ::kill(pid, 0) != 0) {
        return false;
    }
    return processStateLetter(pid) != 'Z';
}

} // namespace qs::platform
