#include "utils/FileModes.h"

#include <boost/filesystem/operations.hpp>

#include <atomic>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qs::util {

namespace {

constexpr uint32_t kPrivateMask = 077;

std::atomic<int> recordedMask{-1};

// Reading the mask means setting it; done once, under a lock, so two first readers can't see
// each other's temporary value.
int currentProcessMask() {
    static std::mutex guard;
    std::lock_guard lock(guard);
    const mode_t mask = ::umask(0);
    ::umask(mask);
    return static_cast<int>(mask);
}

} // namespace

void keepOwnFilesPrivate() {
    const int inherited = static_cast<int>(::umask(kPrivateMask));
    // A second call finds the private mask: the first one's record stays.
    int unset = -1;
    recordedMask.compare_exchange_strong(unset, inherited);
}

uint32_t userUmask() {
    const int recorded = recordedMask.load();
    return static_cast<uint32_t>(recorded >= 0 ? recorded : currentProcessMask());
}

uint32_t restoredFileMode() {
    return 0666 & ~userUmask();
}

uint32_t restoredFolderMode() {
    return 0777 & ~userUmask();
}

bool createUserDirectories(Path_cref folder) {
    boost::system::error_code error;
    if (folder.empty() || boost::filesystem::is_directory(folder, error)) {
        return !folder.empty();
    }
    std::vector<Path> missing;
    for (Path level = folder; !level.empty() && !boost::filesystem::exists(level, error); level = level.parent_path()) {
        missing.push_back(level);
        if (level == level.parent_path()) {
            break;
        }
    }
    for (auto level = missing.rbegin(); level != missing.rend(); ++level) {
        // mkdir's mode passes through the engine's private mask: the user's bits come from chmod.
        if (::mkdir(level->c_str(), 0700) == 0) {
            ::chmod(level->c_str(), restoredFolderMode());
        }
    }
    return boost::filesystem::is_directory(folder, error);
}

bool narrowToOwner(Path_cref path) {
    struct stat status {};
    if (::lstat(path.c_str(), &status) != 0 || S_ISLNK(status.st_mode)) {
        return true;
    }
    if ((status.st_mode & kPrivateMask) == 0) {
        return true;
    }
    return ::chmod(path.c_str(), status.st_mode & 07700) == 0;
}

std::string userNameOf(uint32_t uid) {
    struct passwd entry {};
    struct passwd* found = nullptr;
    std::string buffer(16384, '\0');
    if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr) {
        return found->pw_name;
    }
    return std::to_string(uid);
}

namespace {

bool trustedOwner(uid_t owner) {
    return owner == 0 || owner == ::geteuid();
}

std::string describe(const struct stat& status, Path_cref path, bool stickyPasses = false) {
    // In a sticky folder of root (/tmp) others may add names but can't rename or remove ours:
    // it may lie above what is checked, never be the folder itself.
    if (stickyPasses && status.st_uid == 0 && S_ISDIR(status.st_mode) && (status.st_mode & S_ISVTX) != 0) {
        return std::string();
    }
    if (!trustedOwner(status.st_uid)) {
        return fmt::format("{} belongs to user {}", path.string(), userNameOf(status.st_uid));
    }
    if ((status.st_mode & 0022) != 0) {
        return fmt::format("{} (owner {}) can be written by {}", path.string(), userNameOf(status.st_uid),
                           (status.st_mode & 0002) != 0 ? "every user" : "its group");
    }
    return std::string();
}

} // namespace

std::string foreignWriterReason(Path_cref path, bool stickyPasses) {
    struct stat status {};
    if (::lstat(path.c_str(), &status) != 0) {
        return std::string();
    }
    return describe(status, path, stickyPasses);
}

namespace {

// The folder (as the system resolved it) and every folder above it up to the root. A sticky folder
// of root passes above the first one, and with stickyPasses the first one too.
std::string resolvedChainReason(Path folder, bool stickyPasses = false) {
    const Path own = folder;
    struct stat status {};
    for (;;) {
        if (::stat(folder.c_str(), &status) != 0) {
            return fmt::format("{}: {}", folder.string(), std::strerror(errno));
        }
        if (std::string reason = describe(status, folder, stickyPasses || folder != own); !reason.empty()) {
            return reason;
        }
        if (folder == folder.root_path() || !folder.has_parent_path()) {
            return std::string();
        }
        folder = folder.parent_path();
    }
}

} // namespace

std::string folderChainReason(Path_cref folder) {
    boost::system::error_code error;
    const Path resolved = boost::filesystem::canonical(folder, error);
    if (error) {
        return fmt::format("{}: {}", folder.string(), error.message());
    }
    return resolvedChainReason(resolved);
}

std::string unsafePathReason(Path_cref file) {
    struct stat status {};
    if (::lstat(file.c_str(), &status) != 0) {
        return fmt::format("{}: {}", file.string(), std::strerror(errno));
    }
    // Every folder above, as the system resolves it: a link in the chain is judged by where it
    // leads, the folder that really holds the file.
    boost::system::error_code error;
    const Path folder = boost::filesystem::canonical(file.parent_path().empty() ? Path(".") : file.parent_path(), error);
    if (error) {
        return fmt::format("{}: {}", file.parent_path().string(), error.message());
    }
    if (S_ISLNK(status.st_mode)) {
        // A link is as safe as the folders that hold it and the file it leads to with theirs.
        if (std::string reason = resolvedChainReason(folder); !reason.empty()) {
            return reason;
        }
        const Path target = boost::filesystem::canonical(file, error);
        if (error) {
            return fmt::format("{}: {}", file.string(), error.message());
        }
        return unsafePathReason(target);
    }
    if (!S_ISREG(status.st_mode)) {
        return fmt::format("{} is not a regular file", file.string());
    }
    if (std::string reason = describe(status, file); !reason.empty()) {
        return reason;
    }
    return resolvedChainReason(folder);
}

std::string foreignLinkReason(Path_cref folder) {
    boost::system::error_code error;
    const Path whole = boost::filesystem::absolute(folder, error);
    if (error) {
        return std::string();
    }
    std::deque<std::string> names;
    const auto prepend = [&names](const Path& path) {
        std::vector<std::string> parts;
        for (const Path& part : path.relative_path()) {
            parts.push_back(part.string());
        }
        names.insert(names.begin(), parts.begin(), parts.end());
    };
    prepend(whole);
    // The part walked so far, as the system resolved it: no link in it.
    Path reached("/");
    // As many links as the system's own walk follows.
    for (int links = 0; !names.empty();) {
        const std::string name = names.front();
        names.pop_front();
        if (name.empty() || name == ".") {
            continue;
        }
        if (name == "..") {
            reached = reached.has_parent_path() ? reached.parent_path() : reached;
            continue;
        }
        const Path here = reached / name;
        struct stat status {};
        if (::lstat(here.c_str(), &status) != 0) {
            return std::string();
        }
        if (!S_ISLNK(status.st_mode)) {
            reached = here;
            continue;
        }
        struct stat holder {};
        if (::stat(reached.c_str(), &holder) != 0) {
            return std::string();
        }
        if (!trustedOwner(status.st_uid)) {
            return fmt::format("the link {} on the way belongs to user {}", here.string(), userNameOf(status.st_uid));
        }
        if (!trustedOwner(holder.st_uid) || (holder.st_mode & 0022) != 0) {
            const std::string writers = !trustedOwner(holder.st_uid) ? "user " + userNameOf(holder.st_uid)
                                        : (holder.st_mode & 0002) != 0 ? std::string("every user")
                                                                        : std::string("its group");
            return fmt::format("the link {} (owner {}) on the way stands in {}, which {} can write", here.string(),
                               userNameOf(status.st_uid), reached.string(), writers);
        }
        if (++links > 40) {
            return fmt::format("too many links on the way to {}", whole.string());
        }
        const Path target = boost::filesystem::read_symlink(here, error);
        if (error) {
            return fmt::format("{}: {}", here.string(), error.message());
        }
        prepend(target);
        if (target.is_absolute()) {
            reached = "/";
        }
    }
    return std::string();
}

OwnFolderMark requireOwnFolder(Path_cref folder, uint32_t keepBits) {
    if (folder.empty()) {
        return {};
    }
    struct stat status {};
    // A link that another user could have put on the way is theirs to point anywhere: the
    // folder it leads to now says nothing.
    std::string reason = foreignLinkReason(folder);
    const bool exists = ::stat(folder.c_str(), &status) == 0;
    // One that can't be looked at (missing, below a file, out of reach) is judged by the nearest
    // folder above it that is there; making or writing it fails later with its own message.
    if (reason.empty() && exists) {
        reason = describe(status, folder);
    }
    if (reason.empty()) {
        // The folders above the one the system resolves it to (a link is judged by where it leads),
        // or above the nearest one that exists when it is missing: another user who may rename or
        // replace one of them could swap the folder itself (or make it first).
        boost::system::error_code error;
        Path above;
        if (exists) {
            above = boost::filesystem::canonical(folder, error).parent_path();
        } else {
            above = boost::filesystem::absolute(folder, error).parent_path();
            boost::system::error_code missing;  // boost sets it for a name that is not there
            while (!error && !above.empty() && above != above.root_path() && !boost::filesystem::exists(above, missing)) {
                above = above.parent_path();
            }
            if (!error && !above.empty()) {
                above = boost::filesystem::canonical(above, error);
            }
        }
        if (error) {
            reason = fmt::format("{}: {}", folder.string(), error.message());
        } else if (!above.empty()) {
            reason = resolvedChainReason(above, true);
        }
    }
    if (!reason.empty()) {
        throw std::runtime_error(fmt::format("Refusing folder {}: {}; the engine keeps its files only in a folder "
                                             "of its own user (or root) that no other user can write",
                                             folder.string(), reason));
    }
    if (exists && status.st_uid == ::geteuid() && (status.st_mode & 0777 & ~keepBits) != 0) {
        ::chmod(folder.c_str(), status.st_mode & (07000 | keepBits));
    }
    if (!exists) {
        return {};
    }
    return {static_cast<uint64_t>(status.st_dev), static_cast<uint64_t>(status.st_ino)};
}

bool stillOwnFolder(Path_cref folder, const OwnFolderMark& mark, uint32_t keepBits) {
    struct stat status {};
    if (mark.inode == 0 || ::stat(folder.c_str(), &status) != 0 || !S_ISDIR(status.st_mode)) {
        return false;
    }
    return static_cast<uint64_t>(status.st_dev) == mark.device && static_cast<uint64_t>(status.st_ino) == mark.inode &&
           trustedOwner(status.st_uid) && (status.st_mode & 0777 & ~keepBits) == 0 && (status.st_mode & 0022) == 0;
}

} // namespace qs::util
