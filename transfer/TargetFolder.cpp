#include "transfer/TargetFolder.h"

#include "utils/FileModes.h"
#include "utils/HashInterface.h"
#include "utils/Util.h"
#include "utils/Vstring.h"

#include <fmt/format.h>

#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <mutex>
#include <random>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <system_error>
#include <unistd.h>
#include <vector>

namespace qs {

namespace {

[[noreturn]] void failWith(int error, const std::string& what, const Path& path) {
    throw std::system_error(error, std::generic_category(), fmt::format("{} {}", what, path.string()));
}

[[noreturn]] void fail(const std::string& what, const Path& path) {
    failWith(errno, what, path);
}

// A folder below the target, opened from the level above and never through a link.
constexpr int childFolderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// The folder at the relative path `names` below `folder` in one call, refusing a link on any
// level and any way out of `folder`; -1 with errno on failure, also where the kernel lacks the
// call.
int openBeneath(int folder, const std::string& names) {
#ifdef SYS_openat2
    struct open_how how {};
    how.flags = static_cast<uint64_t>(childFolderFlags);
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    return static_cast<int>(::syscall(SYS_openat2, folder, names.c_str(), &how, sizeof how));
#else
    (void)folder;
    (void)names;
    errno = ENOSYS;
    return -1;
#endif
}

struct timespec modificationOnly(TimePoint time) {
    const auto since = std::chrono::duration_cast<std::chrono::nanoseconds>(time.time_since_epoch()).count();
    struct timespec modified {};
    modified.tv_sec = static_cast<time_t>(since / 1000000000);
    modified.tv_nsec = static_cast<long>(since % 1000000000);
    if (modified.tv_nsec < 0) {
        modified.tv_nsec += 1000000000;
        modified.tv_sec -= 1;
    }
    return modified;
}

} // namespace

std::string TargetFolder::kindAt(int folder, const std::string& name) {
    struct stat st {};
    if (::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        return "something";
    }
    if (S_ISLNK(st.st_mode)) {
        return "a link";
    }
    if (S_ISFIFO(st.st_mode)) {
        return "a FIFO";
    }
    if (S_ISSOCK(st.st_mode)) {
        return "a socket";
    }
    if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode)) {
        return "a device";
    }
    if (S_ISDIR(st.st_mode)) {
        return "a folder";
    }
    return "a file";
}

std::string TargetFolder::failureText(const std::system_error& e) {
    const std::string text = e.what();
    const std::string said = ": " + e.code().message();
    if (text.find(" stands in place of the folder ") != std::string::npos && text.ends_with(said)) {
        return text.substr(0, text.size() - said.size());
    }
    return text;
}

namespace {

// The status of the regular file `name` of the folder (a link is no file).
std::optional<struct stat> regularFile(int folder, const std::string& name) {
    struct stat st {};
    if (::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) {
        return std::nullopt;
    }
    return st;
}

std::mutex hookMutex;
std::function<void(const Path&)> afterCheckHook;
std::function<void(const Path&, const std::string&)> beforePlaceHook;
std::function<void(const Path&, const std::string&)> beforeRenameHook;
std::function<void(const Path&)> beforeOwnFolderHook;

void runPlaceHook(const std::function<void(const Path&, const std::string&)>& kept, const Path& folder,
                  const std::string& part) {
    std::function<void(const Path&, const std::string&)> hook;
    {
        std::lock_guard lock(hookMutex);
        hook = kept;
    }
    if (hook) {
        hook(folder, part);
    }
}

// The name of a part file of `target` with `tag`, within the file system's limit.
std::string partName(const std::string& target, const std::string& tag, size_t limit) {
    const std::string whole = fmt::format(".{}.{}.dcache2", target, tag);
    if (whole.size() <= limit) {
        return whole;
    }
    const std::string digest = crypto::HashInterface::hash("SHA256", crypto::toVstring(target)).toHexString().substr(0, 32);
    return fmt::format(".{}.{}.dcache2", digest, tag);
}

// Eight letters and digits drawn per part, as mkstemp draws them.
std::string randomTag() {
    static constexpr char letters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    thread_local std::mt19937_64 draw{std::random_device{}()};
    std::uniform_int_distribution<size_t> pick(0, sizeof(letters) - 2);
    std::string tag(8, ' ');
    for (char& c : tag) {
        c = letters[pick(draw)];
    }
    return tag;
}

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

TargetFolder::TargetFolder(TargetFolder&& other) noexcept
    : path_(std::move(other.path_)), fd_(other.fd_), nameLimit_(other.nameLimit_.load()) {
    other.fd_ = -1;
}

int TargetFolder::openChild(const std::string& name, bool make, bool* madeHere) const {
    const int fd = ::openat(fd_, name.c_str(), childFolderFlags);
    if (fd >= 0 || errno != ENOENT || !make) {
        return fd;
    }
    // mkdirat's mode passes through the engine's private mask: the user's bits come from fchmod.
    const bool made = ::mkdirat(fd_, name.c_str(), 0700) == 0;
    if (!made && errno != EEXIST) {
        return -1;
    }
    // Whatever stands there now is opened the same way: a link put in its place is refused.
    const int child = ::openat(fd_, name.c_str(), childFolderFlags);
    if (child >= 0 && made) {
        ::fchmod(child, static_cast<mode_t>(util::restoredFolderMode()));
    }
    if (madeHere != nullptr) {
        *madeHere = child >= 0 && made;
    }
    return child;
}

TargetFolder TargetFolder::child(const std::string& name, bool make, bool* made) const {
    const int fd = openChild(name, make, made);
    if (fd < 0) {
        const int error = errno;
        if (error == ELOOP || error == ENOTDIR) {
            failWith(error, kindAt(fd_, name) + " stands in place of the folder", path_ / name);
        }
        failWith(error, make ? "Can't create folder" : "Can't open target folder", path_ / name);
    }
    return TargetFolder(Opened{}, path_ / name, fd);
}

TargetFolder TargetFolder::reach(const Path& local, bool make) const {
    const Path relative = local.lexically_relative(path_);
    const auto leaves = [&] {
        failWith(EXDEV, fmt::format("Refused {}: it is not below the target folder", local.string()), path_);
    };
    if (relative.empty()) {
        leaves();
    }
    // The usual case, every folder there: the kernel walks the names in one call under the same
    // rules (no link anywhere, nothing above this folder). Any failure takes the walk below, which
    // makes what is missing and names the level that failed.
    Path reached = path_;
    std::string names;
    bool plain = true;
    for (const Path& part : relative) {
        const std::string name = part.string();
        if (name == "." || name.empty()) {
            continue;
        }
        if (name == "..") {
            plain = false;
            break;
        }
        reached /= name;
        names += names.empty() ? name : "/" + name;
    }
    if (plain && !names.empty()) {
        if (const int fd = openBeneath(fd_, names); fd >= 0) {
            return TargetFolder(Opened{}, std::move(reached), fd);
        }
    }
    const int self = ::fcntl(fd_, F_DUPFD_CLOEXEC, 0);
    if (self < 0) {
        fail("Can't open target folder", path_);
    }
    TargetFolder level(Opened{}, path_, self);
    for (const Path& part : relative) {
        const std::string name = part.string();
        if (name == "." || name.empty()) {
            continue;
        }
        if (name == "..") {
            leaves();
        }
        level = level.child(name, make, nullptr);
    }
    return level;
}

TargetFolder TargetFolder::makeChild(const std::string& name, bool* made) const {
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) {
        failWith(EXDEV, fmt::format("Refused folder name {}: it is not below the target folder", name), path_);
    }
    return child(name, true, made);
}

void TargetFolder::setOwnTime(TimePoint time) const {
    const struct timespec times[2] = {{0, UTIME_OMIT}, modificationOnly(time)};
    if (::futimens(fd_, times) != 0) {
        fail("Can't set the time of", path_);
    }
}

void TargetFolder::setOwnMode(mode_t mode) const {
    if (::fchmod(fd_, mode) != 0) {
        fail("Can't set the mode of", path_);
    }
}

uint64_t TargetFolder::available() const {
    struct statvfs space {};
    if (::fstatvfs(fd_, &space) != 0) {
        fail("Can't read the free space of", path_);
    }
    if (space.f_namemax > 0) {
        nameLimit_ = static_cast<size_t>(space.f_namemax);
    }
    return static_cast<uint64_t>(space.f_bavail) * space.f_frsize;
}

TargetFolder& TargetFolder::operator=(TargetFolder&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) {
            ::close(fd_);
        }
        path_ = std::move(other.path_);
        fd_ = other.fd_;
        nameLimit_ = other.nameLimit_.load();
        other.fd_ = -1;
    }
    return *this;
}

size_t TargetFolder::nameLimit() const {
    if (const size_t known = nameLimit_.load(); known > 0) {
        return known;
    }
    const long limit = ::fpathconf(fd_, _PC_NAME_MAX);
    nameLimit_ = limit > 0 ? static_cast<size_t>(limit) : 255;
    return nameLimit_;
}

void TargetFolder::remove(const std::string& name) const noexcept {
    ::unlinkat(fd_, name.c_str(), 0);
}

std::vector<std::string> TargetFolder::names() const {
    const int listed = ::fcntl(fd_, F_DUPFD_CLOEXEC, 0);
    DIR* entries = listed < 0 ? nullptr : ::fdopendir(listed);
    if (entries == nullptr) {
        if (listed >= 0) {
            ::close(listed);
        }
        fail("Can't list", path_);
    }
    std::vector<std::string> found;
    while (const struct dirent* entry = ::readdir(entries)) {
        const std::string entryName = entry->d_name;
        if (entryName != "." && entryName != "..") {
            found.push_back(entryName);
        }
    }
    ::closedir(entries);
    return found;
}

void TargetFolder::removeTree(const std::string& name) const {
    if (::unlinkat(fd_, name.c_str(), 0) == 0 || errno == ENOENT) {
        return;
    }
    if (errno != EISDIR && errno != EPERM) {
        fail("Can't remove", path_ / name);
    }
    child(name, false, nullptr).removeContents();
    if (::unlinkat(fd_, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
        fail("Can't remove", path_ / name);
    }
}

void TargetFolder::removeContents() const {
    for (const std::string& entryName : names()) {
        removeTree(entryName);
    }
}

// ---- Part files ------------------------------------------------------------------------------

PartFile::~PartFile() {
    reset(-1);
}

PartFile::PartFile(PartFile&& other) noexcept : fd_(other.fd_), name_(std::move(other.name_)) {
    other.fd_ = -1;
}

PartFile& PartFile::operator=(PartFile&& other) noexcept {
    if (this != &other) {
        reset(other.fd_);
        name_ = std::move(other.name_);
        other.fd_ = -1;
    }
    return *this;
}

void PartFile::reset(int fd) {
    if (fd_ >= 0) {
        ::close(fd_);
    }
    fd_ = fd;
}

void PartFile::write(const char* data, size_t size) {
    if (const int failure = util::writeAll(fd_, data, size); failure != 0) {
        throw std::system_error(failure, std::generic_category(), "Can't write the part file " + name_);
    }
}

PartFile TargetFolder::createPart(const std::string& target) const {
    constexpr int flags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
    // As mkstemp: a name taken (a part of another download, a leftover, a link) draws another tag.
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string name = partName(target, randomTag(), nameLimit());
        const int fd = ::openat(fd_, name.c_str(), flags, 0600);
        if (fd >= 0) {
            return PartFile(fd, std::move(name));
        }
        if (errno != EEXIST) {
            fail("Can't create", path_ / name);
        }
    }
    failWith(EEXIST, "Can't create a part file for", path_ / target);
}

bool TargetFolder::adoptInto(const Path& file, PartFile& part) const {
    // The descriptor is taken before the move: what the name holds afterwards is never opened.
    const int fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        fail("Can't open", file);
    }
    if (::renameat(AT_FDCWD, file.c_str(), fd_, part.name_.c_str()) != 0) {
        const int error = errno;
        ::close(fd);
        if (error == EXDEV) {
            return false;
        }
        failWith(error, "Can't move " + file.string() + " to", path_ / part.name_);
    }
    part.reset(fd);
    return true;
}

mode_t TargetFolder::replacementMode(const std::string& name) const {
    // Only a file that no other user could have put here, or linked here, lends its mode: with a
    // second link or in a folder others may write, it may be another user's link to a file of
    // ours that is open to all, and the restored file would be open to them too.
    struct stat folder {};
    const bool ownFolder = ::fstat(fd_, &folder) == 0 && (folder.st_uid == ::geteuid() || folder.st_uid == 0) &&
                           (folder.st_mode & 0022) == 0;
    const auto st = regularFile(fd_, name);
    if (ownFolder && st && st->st_uid == ::geteuid() && st->st_nlink == 1) {
        return st->st_mode & 0777;
    }
    // What stood there may have been put there to lend its mode: it may narrow the restored
    // mode, never widen it.
    auto mode = static_cast<mode_t>(util::restoredFileMode());
    if (st) {
        mode &= st->st_mode;
    }
    return ownFolder ? mode : mode & ~static_cast<mode_t>(0022);
}

TargetFolder::Placed TargetFolder::place(PartFile& part, const std::string& name, TimePoint time) const {
    const Path where = path_ / name;
    if (::fchmod(part.fd_, replacementMode(name)) != 0) {
        fail("Can't set the mode of", where);
    }
    const struct timespec times[2] = {{0, UTIME_OMIT}, modificationOnly(time)};
    if (::futimens(part.fd_, times) != 0) {
        fail("Can't set the time of", where);
    }
    struct stat own {};
    if (::fstat(part.fd_, &own) != 0) {
        fail("Can't read the size of", where);
    }
    runPlaceHook(beforePlaceHook, path_, part.name_);
    const auto holdsPart = [&](const std::string& entry) {
        struct stat st {};
        return ::fstatat(fd_, entry.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && st.st_dev == own.st_dev &&
               st.st_ino == own.st_ino;
    };
    if (!holdsPart(part.name_)) {
        failWith(ELOOP, "Another file was put in place of the part file of", where);
    }
    runPlaceHook(beforeRenameHook, path_, part.name_);
    if (::renameat(fd_, part.name_.c_str(), fd_, name.c_str()) != 0) {
        fail("Can't rename " + part.name_ + " to", where);
    }
    if (!holdsPart(name)) {
        // Swapped in between the look and the rename. What came in is left where it is: it may
        // as well be another download's file that was placed right after this one.
        failWith(ELOOP, "Another file was put in place of the part file of", where);
    }
    part.name_.clear();
    part.reset(-1);
    return {static_cast<uint64_t>(own.st_size), own.st_mtim};
}

void TargetFolder::setAfterCheck(std::function<void(const Path& folder)> hook) {
    std::lock_guard lock(hookMutex);
    afterCheckHook = std::move(hook);
}

void TargetFolder::setBeforePlace(std::function<void(const Path&, const std::string&)> hook) {
    std::lock_guard lock(hookMutex);
    beforePlaceHook = std::move(hook);
}

void TargetFolder::setBeforeRename(std::function<void(const Path&, const std::string&)> hook) {
    std::lock_guard lock(hookMutex);
    beforeRenameHook = std::move(hook);
}

void TargetFolder::setBeforeOwnFolder(std::function<void(const Path&)> hook) {
    std::lock_guard lock(hookMutex);
    beforeOwnFolderHook = std::move(hook);
}

void TargetFolder::runBeforeOwnFolder(const Path& folder) {
    std::function<void(const Path&)> hook;
    {
        std::lock_guard lock(hookMutex);
        hook = beforeOwnFolderHook;
    }
    if (hook) {
        hook(folder);
    }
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
