// TargetFolder::openOwnGround: the walk from the root of the file system to a target folder that
// was not made by this run, where every link on the way is judged by who could have put it there.
#include "transfer/TargetFolder.h"

#include "utils/FileModes.h"

#include <boost/filesystem/operations.hpp>
#include <fmt/format.h>

#include <cctype>
#include <cerrno>
#include <deque>
#include <fcntl.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace qs {

namespace {

// The number of links one walk follows before it gives up, as the system's own path walk.
constexpr int linkLimit = 40;

constexpr int folderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

[[noreturn]] void refuse(int error, const std::string& text) {
    throw std::system_error(error, std::generic_category(), text);
}

bool trustedOwner(uid_t owner) {
    return owner == 0 || owner == ::geteuid();
}

// Why the link `link` (its own status), standing in the folder `holder` (the folder's status, its
// path), may have been placed by another user; empty when only this user or root could have.
std::string foreignLinkReason(const struct stat& holder, const Path& holderPath, const struct stat& link) {
    if (!trustedOwner(holder.st_uid)) {
        return fmt::format("{} belongs to user {}", holderPath.string(), util::userNameOf(holder.st_uid));
    }
    if ((holder.st_mode & 0022) == 0) {
        return std::string();
    }
    // In a sticky folder others may add names but not replace ours.
    if ((holder.st_mode & S_ISVTX) != 0 && trustedOwner(link.st_uid)) {
        return std::string();
    }
    return fmt::format("{} (owner {}) can be written by {}, and the link belongs to user {}", holderPath.string(),
                       util::userNameOf(holder.st_uid), (holder.st_mode & 0002) != 0 ? "every user" : "its group",
                       util::userNameOf(link.st_uid));
}

void appendNames(std::deque<std::string>& names, const Path& path, bool front) {
    std::deque<std::string> parts;
    for (const Path& part : path.relative_path()) {
        parts.push_back(part.string());
    }
    if (front) {
        names.insert(names.begin(), parts.begin(), parts.end());
    } else {
        names.insert(names.end(), parts.begin(), parts.end());
    }
}

struct Descriptor {
    int fd = -1;
    ~Descriptor() {
        if (fd >= 0) {
            ::close(fd);
        }
    }
    void take(int other) {
        if (fd >= 0) {
            ::close(fd);
        }
        fd = other;
    }
    int release() {
        const int held = fd;
        fd = -1;
        return held;
    }
};

int openRoot() {
    const int fd = ::open("/", folderFlags);
    if (fd < 0) {
        refuse(errno, "Can't open the root folder");
    }
    return fd;
}

} // namespace

TargetFolder TargetFolder::openOwnGround(const Path& folder, bool make) {
    const Path whole = folder.is_absolute() ? folder : boost::filesystem::absolute(folder);
    std::deque<std::string> names;
    appendNames(names, whole, false);
    Descriptor level;
    level.take(openRoot());
    Path reached("/");
    int links = 0;
    while (!names.empty()) {
        const std::string name = names.front();
        names.pop_front();
        if (name.empty() || name == ".") {
            continue;
        }
        if (name == "..") {
            const int up = ::openat(level.fd, "..", folderFlags);
            if (up < 0) {
                refuse(errno, fmt::format("Can't open the folder above {}", reached.string()));
            }
            level.take(up);
            reached = reached.has_parent_path() ? reached.parent_path() : reached;
            continue;
        }
        const Path here = reached / name;
        int fd = ::openat(level.fd, name.c_str(), folderFlags);
        // A link opened as a folder without following fails with ELOOP or, asked for a folder,
        // with ENOTDIR.
        if (fd < 0 && (errno == ELOOP || errno == ENOTDIR)) {
            const int openError = errno;
            struct stat link {};
            struct stat holder {};
            if (::fstatat(level.fd, name.c_str(), &link, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(link.st_mode) &&
                ::fstat(level.fd, &holder) == 0) {
                if (const std::string reason = foreignLinkReason(holder, reached, link); !reason.empty()) {
                    refuse(ELOOP, fmt::format("Refused the link {} on the way to {}: {}", here.string(),
                                              whole.string(), reason));
                }
                if (++links > linkLimit) {
                    refuse(ELOOP, fmt::format("Too many links on the way to {}", whole.string()));
                }
                std::string text(static_cast<size_t>(link.st_size > 0 ? link.st_size : 4096) + 1, '\0');
                const ssize_t length = ::readlinkat(level.fd, name.c_str(), text.data(), text.size());
                if (length < 0 || static_cast<size_t>(length) >= text.size()) {
                    refuse(length < 0 ? errno : ENAMETOOLONG, fmt::format("Can't read the link {}", here.string()));
                }
                text.resize(static_cast<size_t>(length));
                const Path leadsTo(text);
                appendNames(names, leadsTo, true);
                if (leadsTo.is_absolute()) {
                    level.take(openRoot());
                    reached = "/";
                }
                continue;
            }
            errno = openError;
        }
        bool made = false;
        if (fd < 0 && errno == ENOENT && make) {
            // mkdirat's mode passes through the engine's private mask: the user's bits come from fchmod.
            made = ::mkdirat(level.fd, name.c_str(), 0700) == 0;
            if (!made && errno != EEXIST) {
                refuse(errno, fmt::format("Can't create folder {}", here.string()));
            }
            fd = ::openat(level.fd, name.c_str(), folderFlags);
        }
        if (fd < 0) {
            const int error = errno;
            if (error == ENOTDIR || error == ELOOP) {
                std::string kind = kindAt(level.fd, name);
                kind[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(kind[0])));
                refuse(error, fmt::format("{} stands in place of the folder {}", kind, here.string()));
            }
            refuse(error, fmt::format("Can't open folder {}: {}", here.string(), std::generic_category().message(error)));
        }
        level.take(fd);
        struct stat status {};
        // Only a folder of this run's own making gets the restored mode: what another user put in
        // its place in the meantime keeps its own.
        if (made && ::fstat(level.fd, &status) == 0 && status.st_uid == ::geteuid()) {
            ::fchmod(level.fd, static_cast<mode_t>(util::restoredFolderMode()));
        }
        reached = here;
    }
    return TargetFolder(Opened{}, folder, level.release());
}

TargetFolder TargetFolder::makeOwnFolder(const Path& folder) {
    const Path whole = folder.is_absolute() ? folder : boost::filesystem::absolute(folder);
    const std::string name = whole.filename().string();
    if (name.empty() || name == "." || name == ".." || !whole.has_parent_path()) {
        refuse(EXDEV, fmt::format("Refused folder {}: it has no name of its own", whole.string()));
    }
    const TargetFolder parent = openOwnGround(whole.parent_path(), false);
    runBeforeOwnFolder(whole);
    // mkdirat's mode passes through the engine's private mask: the user's bits are set later.
    const bool makes = ::mkdirat(parent.fd_, name.c_str(), 0700) == 0;
    if (const int error = errno; !makes && error != EEXIST) {
        refuse(error, fmt::format("Can't create folder {}: {}", whole.string(), std::generic_category().message(error)));
    }
    Descriptor own;
    own.take(::openat(parent.fd_, name.c_str(), folderFlags));
    if (own.fd < 0) {
        const int error = errno;
        if (error == ELOOP || error == ENOTDIR) {
            struct stat link {};
            std::string owner;
            if (::fstatat(parent.fd_, name.c_str(), &link, AT_SYMLINK_NOFOLLOW) == 0) {
                owner = fmt::format(" (owner {})", util::userNameOf(link.st_uid));
            }
            std::string kind = kindAt(parent.fd_, name);
            kind[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(kind[0])));
            refuse(error, fmt::format("{}{} stands in place of the folder {}", kind, owner, whole.string()));
        }
        refuse(error, fmt::format("Can't open folder {}: {}", whole.string(), std::generic_category().message(error)));
    }
    TargetFolder opened(Opened{}, folder, own.release());
    if (makes) {
        // Between the making and the opening, another user who may write the parent could have
        // moved ours away and put a folder of theirs (or one of ours, from elsewhere) in its place.
        struct stat status {};
        if (::fstat(opened.fd_, &status) != 0 || status.st_uid != ::geteuid() || !opened.names().empty()) {
            refuse(ELOOP, fmt::format("Another folder was put in place of the folder {} as it was made", whole.string()));
        }
    }
    return opened;
}

} // namespace qs
