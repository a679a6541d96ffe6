#include "transfer/TargetFolder.h"

#include "utils/HashInterface.h"
#include "utils/Vstring.h"

#include <fmt/format.h>

#include <cerrno>
#include <fcntl.h>
#include <mutex>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace qs {

namespace {

[[noreturn]] void fail(const std::string& what, const Path& path) {
    throw std::system_error(errno, std::generic_category(), fmt::format("{} {}", what, path.string()));
}

std::mutex hookMutex;
std::function<void(const Path&)> afterCheckHook;

} // namespace

TargetFolder::TargetFolder(const Path& folder, bool noLink) : path_(folder) {
    fd_ = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | (noLink ? O_NOFOLLOW : 0));
    if (fd_ < 0) {
        fail("Can't open target folder", folder);
    }
}

TargetFolder::~TargetFolder() {
    if (fd_ >= 0) {
        ::close(fd_);
    }
}

TargetFolder::TargetFolder(TargetFolder&& other) noexcept : path_(std::move(other.path_)), fd_(other.fd_) {
    other.fd_ = -1;
}

size_t TargetFolder::nameLimit() const {
    const long limit = ::fpathconf(fd_, _PC_NAME_MAX);
    return limit > 0 ? static_cast<size_t>(limit) : 255;
}

std::string TargetFolder::temporaryName(const std::string& target, const std::string& tag) const {
    const std::string whole = fmt::format(".{}.{}.dcache2", target, tag);
    if (whole.size() <= nameLimit()) {
        return whole;
    }
    const std::string digest = crypto::HashInterface::hash("SHA256", crypto::toVstring(target)).toHexString().substr(0, 32);
    return fmt::format(".{}.{}.dcache2", digest, tag);
}

int TargetFolder::createExclusive(const std::string& name) const {
    constexpr int flags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
    // Nearly always nothing is there: removing first would cost every file a failing unlink.
    int fd = ::openat(fd_, name.c_str(), flags, 0600);
    if (fd < 0 && errno == EEXIST) {
        remove(name);
        fd = ::openat(fd_, name.c_str(), flags, 0600);
    }
    if (fd < 0) {
        fail("Can't create", path_ / name);
    }
    return fd;
}

bool TargetFolder::adopt(const Path& file, const std::string& name) const {
    if (::renameat(AT_FDCWD, file.c_str(), fd_, name.c_str()) == 0) {
        return true;
    }
    if (errno == EXDEV) {
        return false;
    }
    fail("Can't move " + file.string() + " to", path_ / name);
}

void TargetFolder::rename(const std::string& from, const std::string& to) const {
    if (::renameat(fd_, from.c_str(), fd_, to.c_str()) != 0) {
        fail("Can't rename " + from + " to", path_ / to);
    }
}

void TargetFolder::remove(const std::string& name) const noexcept {
    ::unlinkat(fd_, name.c_str(), 0);
}

std::optional<mode_t> TargetFolder::fileMode(const std::string& name) const {
    struct stat st {};
    if (::fstatat(fd_, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) {
        return std::nullopt;
    }
    return st.st_mode & 07777;
}

void TargetFolder::setMode(const std::string& name, mode_t mode) const {
    const int fd = ::openat(fd_, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        fail("Can't open", path_ / name);
    }
    const int result = ::fchmod(fd, mode);
    const int saved = errno;
    ::close(fd);
    if (result != 0) {
        errno = saved;
        fail("Can't set the mode of", path_ / name);
    }
}

void TargetFolder::setTime(const std::string& name, TimePoint time) const {
    const auto since = std::chrono::duration_cast<std::chrono::nanoseconds>(time.time_since_epoch()).count();
    struct timespec times[2];
    times[0].tv_sec = 0;
    times[0].tv_nsec = UTIME_OMIT;
    times[1].tv_sec = static_cast<time_t>(since / 1000000000);
    times[1].tv_nsec = static_cast<long>(since % 1000000000);
    if (times[1].tv_nsec < 0) {
        times[1].tv_nsec += 1000000000;
        times[1].tv_sec -= 1;
    }
    if (::utimensat(fd_, name.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0) {
        fail("Can't set the time of", path_ / name);
    }
}

void TargetFolder::setAfterCheck(std::function<void(const Path& folder)> hook) {
    std::lock_guard lock(hookMutex);
    afterCheckHook = std::move(hook);
}

void TargetFolder::runAfterCheck(const Path& folder) {
    std::function<void(const Path&)> hook;
    {
        std::lock_guard lock(hookMutex);
        hook = afterCheckHook;
    }
    if (hook) {
        hook(folder);
    }
}

} // namespace qs
