#include "utils/UtilPlatform.h"
#include "utils/Util.h"

#include <boost/filesystem/directory.hpp>
#include <boost/filesystem/operations.hpp>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <string_view>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = boost::filesystem;

namespace qs::util::platform {

Path longPathFromUtf8(const std::string& utf8) {
    // POSIX paths have no length prefix and a backslash is an ordinary file-name character.
    return Path(utf8);
}

fs::file_status adjustStatus(Path_cref, fs::file_status status) {
    return status;
}

namespace {

RawFacts factsOf(int result, const struct ::stat& found);

} // namespace

RawFacts readFacts(Path_cref longPath) {
    struct ::stat found {};
    const int result = ::stat(longPath.c_str(), &found);
    return factsOf(result, found);
}

FolderListing listNames(Path_cref longPath, std::vector<std::string>& names) {
    FolderListing listing;
    const int folder = ::open(longPath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder < 0) {
        listing.error.assign(errno, boost::system::system_category());
        return listing;
    }
    listing.opened = true;
    // Read straight into a buffer each thread keeps: a directory stream would allocate (and, in a
    // thread's own heap, often map) 32 KiB for every folder of every scan.
    constexpr size_t bufferSize = 32 * 1024;
    thread_local std::unique_ptr<char[]> buffer;
    if (!buffer) {
        buffer = std::make_unique<char[]>(bufferSize);
    }
    for (;;) {
        const ssize_t read = ::getdents64(folder, buffer.get(), bufferSize);
        if (read < 0) {
            if (errno == EINTR) {
                continue;
            }
            listing.error.assign(errno, boost::system::system_category());
            break;
        }
        if (read == 0) {
            break;
        }
        for (ssize_t at = 0; at < read;) {
            const auto* entry = reinterpret_cast<const struct ::dirent64*>(buffer.get() + at);
            at += entry->d_reclen;
            const char* name = entry->d_name;
            if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'))) {
                continue;
            }
            names.emplace_back(name);
        }
    }
    ::close(folder);
    return listing;
}

int openFolder(Path_cref longPath) {
    return ::open(longPath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

void closeFolder(int folder) {
    if (folder >= 0) {
        ::close(folder);
    }
}

RawFacts readFactsAt(int folder, const char* name) {
    struct ::stat found {};
    // Links followed, as stat does.
    const int result = ::fstatat(folder, name, &found, 0);
    return factsOf(result, found);
}

namespace {

RawFacts factsOf(int result, const struct ::stat& found) {
    if (result != 0) {
        const bool missing = errno == ENOENT || errno == ENOTDIR;
        return {fs::file_status(missing ? fs::file_not_found : fs::status_error, fs::perms_not_known), 0, 0, {}};
    }
    fs::file_type type = fs::type_unknown;
    if (S_ISREG(found.st_mode)) {
        type = fs::regular_file;
    } else if (S_ISDIR(found.st_mode)) {
        type = fs::directory_file;
    } else if (S_ISBLK(found.st_mode)) {
        type = fs::block_file;
    } else if (S_ISCHR(found.st_mode)) {
        type = fs::character_file;
    } else if (S_ISFIFO(found.st_mode)) {
        type = fs::fifo_file;
    } else if (S_ISSOCK(found.st_mode)) {
        type = fs::socket_file;
    }
    const auto perms = static_cast<fs::perms>(found.st_mode & fs::perms_mask);
    // As fileSize: only a regular file has a size.
    const uint64_t size = type == fs::regular_file ? static_cast<uint64_t>(found.st_size) : 0;
    const FileStamp stamp{static_cast<uint64_t>(found.st_dev), static_cast<uint64_t>(found.st_ino),
                          static_cast<int64_t>(found.st_ctim.tv_sec) * 1'000'000'000 + found.st_ctim.tv_nsec};
    return {fs::file_status(type, perms), size, found.st_mtime, stamp};
}

} // namespace

bool removeEntry(Path_cref longPath) {
    // Straight to the removal: a look at the entry first would cost a second system call for
    // every file, and a missing entry is answered by the removal itself.
    if (::unlink(longPath.c_str()) == 0) {
        return true;
    }
    return errno == EISDIR && ::rmdir(longPath.c_str()) == 0;
}

void forceRemoveTree(Path_cref longPath) {
    // What remove_all leaves is usually below a folder without write or search permission: open
    // the folders up for the owner and try once more.
    boost::system::error_code error;
    if (fs::is_directory(fs::symlink_status(longPath, error))) {
        fs::permissions(longPath, fs::owner_all | fs::add_perms, error);
        for (fs::recursive_directory_iterator it(longPath, fs::directory_options::skip_permission_denied, error), end;
             !error && it != end; it.increment(error)) {
            if (it->symlink_status(error).type() == fs::directory_file) {
                fs::permissions(it->path(), fs::owner_all | fs::add_perms, error);
            }
        }
    }
    fs::remove_all(longPath, error);
}

Path temporarySibling(Path_cref target) {
    static std::atomic<unsigned> counter{0};
    return target.parent_path() /
           ("." + target.filename().string() + "." + std::to_string(::getpid()) + "." + std::to_string(++counter) + ".tmp");
}

bool replaceFileContent(Path_cref target, const std::string& text) {
    const Path staging = temporarySibling(target);
    const int fd = ::open(staging.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) {
        return false;
    }
    bool ok = util::writeAll(fd, text.data(), text.size()) == 0;
    ok = ok && ::fsync(fd) == 0;
    ok = (::close(fd) == 0) && ok;
    if (ok) {
        // Keep the owner's permissions of the file being replaced; what the engine writes this
        // way is its own and never readable by others.
        struct stat existing {};
        if (::stat(target.c_str(), &existing) == 0) {
            ::chmod(staging.c_str(), existing.st_mode & 07700);
        }
        ok = ::rename(staging.c_str(), target.c_str()) == 0;
    }
    if (!ok) {
        ::unlink(staging.c_str());
    }
    return ok;
}

Path absolutePath(Path_cref longPath, Path_cref) {
    return fs::canonical(longPath);
}

std::optional<Path> canonicalExisting(Path_cref longPath, boost::system::error_code& error) {
    error.clear();
    // The descriptor names the file the system found; its entry under /proc is the canonical
    // path, made by the kernel from what the open resolved.
    const int descriptor = ::open(longPath.c_str(), O_PATH | O_CLOEXEC);
    if (descriptor < 0) {
        if (errno != ENOENT && errno != ENOTDIR) {
            error.assign(errno, boost::system::generic_category());
        }
        return std::nullopt;
    }
    char link[64];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", descriptor);
    std::string target(4096, '\0');
    const ssize_t length = ::readlink(link, target.data(), target.size());
    ::close(descriptor);
    constexpr std::string_view deleted = " (deleted)";
    if (length <= 0 || static_cast<size_t>(length) >= target.size() || target[0] != '/') {
        error = boost::system::errc::make_error_code(boost::system::errc::operation_not_supported);
        return std::nullopt;
    }
    target.resize(static_cast<size_t>(length));
    if (target.ends_with(deleted)) {
        // Removed meanwhile, or a name that really ends so: the slow way tells which.
        error = boost::system::errc::make_error_code(boost::system::errc::operation_not_supported);
        return std::nullopt;
    }
    return Path(target);
}

Path displayCasePath(Path_cref path) {
    // Names on this system are case-sensitive: the name on disk is the name shown.
    return path;
}

} // namespace qs::util::platform

namespace qs::util {

int writeAll(int fd, const char* data, size_t size) {
    while (size > 0) {
        const ssize_t written = ::write(fd, data, size);
        if (written < 0 && errno == EINTR) {
            continue;
        }
        if (written <= 0) {
            return written < 0 ? errno : ENOSPC;
        }
        data += written;
        size -= static_cast<size_t>(written);
    }
    return 0;
}

} // namespace qs::util
