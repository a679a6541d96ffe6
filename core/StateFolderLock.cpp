#include "core/StateFolderLock.h"

#include <boost/filesystem/operations.hpp>
#include <fmt/format.h>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <utility>

namespace qs::platform {

namespace {

const char* lockFileName(StateLockKind kind) {
    return kind == StateLockKind::Engine ? "engine.lock" : "supervisor.lock";
}

// The locks this process holds, by folder and kind: their descriptors stay open (and so the locks
// held) until the process ends.
std::mutex heldMutex;
std::map<std::pair<std::string, StateLockKind>, int>& heldLocks() {
    static auto* held = new std::map<std::pair<std::string, StateLockKind>, int>;
    return *held;
}

// The holder writes its process id once it has the lock; read without waiting, it may not be
// there yet.
std::string holderOf(int descriptor) {
    char buffer[32] = {};
    const ssize_t size = ::pread(descriptor, buffer, sizeof buffer - 1, 0);
    std::string text = size > 0 ? std::string(buffer, static_cast<size_t>(size)) : std::string();
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) {
        text.pop_back();
    }
    return text.empty() || text.find_first_not_of("0123456789") != std::string::npos ? "unknown" : text;
}

// Takes the lock of `kind` on the folder (heldMutex held, not yet held by this process); returns
// its descriptor, or throws as lockStateFolder says.
int takeLock(const Path& absolute, StateLockKind kind) {
    const Path file = absolute / lockFileName(kind);
    const int descriptor = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (descriptor < 0) {
        throw std::runtime_error(fmt::format("Can't open the lock file {}: {}", file.string(), std::strerror(errno)));
    }
    int result = 0;
    do {
        result = ::flock(descriptor, LOCK_EX | LOCK_NB);
    } while (result != 0 && errno == EINTR);
    if (result != 0) {
        const int reason = errno;
        const std::string holder = reason == EWOULDBLOCK ? holderOf(descriptor) : std::string();
        ::close(descriptor);
        if (reason != EWOULDBLOCK) {
            throw std::runtime_error(fmt::format("Can't lock {}: {}", file.string(), std::strerror(reason)));
        }
        throw StateFolderInUse(fmt::format("another Quillstone-Core (pid {}) uses {}", holder, absolute.string()));
    }
    return descriptor;
}

Path absoluteFolder(const Path& varDir) {
    boost::system::error_code error;
    boost::filesystem::create_directories(varDir, error);
    return boost::filesystem::absolute(varDir).lexically_normal();
}

} // namespace

void requireStateFolderFree(const Path& varDir, StateLockKind kind) {
    const Path absolute = absoluteFolder(varDir);
    std::lock_guard lock(heldMutex);
    if (heldLocks().count(std::make_pair(absolute.string(), kind)) != 0) {
        return;
    }
    ::close(takeLock(absolute, kind));
}

void lockStateFolder(const Path& varDir, StateLockKind kind) {
    const Path absolute = absoluteFolder(varDir);
    const auto key = std::make_pair(absolute.string(), kind);
    std::lock_guard lock(heldMutex);
    if (heldLocks().count(key) != 0) {
        return;
    }
    const int descriptor = takeLock(absolute, kind);
    const std::string pid = std::to_string(::getpid()) + "\n";
    if (::ftruncate(descriptor, 0) != 0 || ::pwrite(descriptor, pid.data(), pid.size(), 0) != static_cast<ssize_t>(pid.size())) {
        // The lock holds all the same; only the name of its holder is missing for others.
    }
    heldLocks().emplace(key, descriptor);
}

} // namespace qs::platform
