/*
 * Puts text into a file for its owner and, on request, one group, and tends the folders on the way
 * to it. Writing prepares a ".new" file beside the target and moves it into place as the last
 * step. The folder functions climb level by level: one opens folders to the group, the other
 * merely names those that block it.
 */
#include "localrest/OwnerOnlyFile.h"

#include "utils/Util.h"

#include <boost/filesystem.hpp>
#include <fmt/format.h>

#include <optional>
#include <vector>

#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qs::http {

namespace {

std::optional<gid_t> groupId(const std::string& name) {
    std::vector<char> buffer(16384);
    struct group entry {};
    struct group* found = nullptr;
    // An unknown name returns 0 with found left null, so both results must be checked. An entry
    // too large for the buffer is treated as unknown.
    if (::getgrnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr) {
        return std::nullopt;
    }
    return found->gr_gid;
}

} // namespace

bool writeOwnerOnlyFile(Path_cref file, const std::string& text, const std::string& readerGroup) {
    std::optional<gid_t> readers;
    if (!readerGroup.empty()) {
        readers = groupId(readerGroup);
        if (!readers) {
            return false;
        }
    }
    boost::system::error_code ignored;
    if (file.has_parent_path()) {
        boost::filesystem::create_directories(file.parent_path(), ignored);
    }
    const Path temporary = file.string() + ".new";
    ::unlink(temporary.c_str());
    // O_EXCL makes the open succeed only if this call creates the file, so its mode can't come
    // from an older one. A leftover ".new" was removed just before.
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
        return false;
    }
    bool complete = util::writeAll(fd, text.data(), text.size()) == 0;
    if (complete && readers) {
        // Group first, then its read bit: the file is never readable by a group it was not meant for.
        complete = ::fchown(fd, static_cast<uid_t>(-1), *readers) == 0 && ::fchmod(fd, 0640) == 0;
    }
    // The data is flushed before the rename, lest a crash leave the target's name on incomplete
    // contents.
    complete = complete && ::fsync(fd) == 0;
    ::close(fd);
    if (!complete || ::rename(temporary.c_str(), file.c_str()) != 0) {
        ::unlink(temporary.c_str());
        return false;
    }
    return true;
}

bool openFoldersToGroup(Path_cref folder, Path_cref top, const std::string& readerGroup) {
    const std::optional<gid_t> readers = groupId(readerGroup);
    const Path inside = folder.lexically_relative(top);
    // For top "/a", folder "/a/b" gives "b" and goes on, while "/c" gives "../c" and is refused.
    if (!readers || top.empty() || inside.empty() || inside.string().starts_with("..")) {
        return false;
    }
    // Starts at the innermost folder, so a failure leaves the levels already done changed. With
    // lstat a symbolic link fails the folder check.
    for (Path level = folder;; level = level.parent_path()) {
        struct stat status {};
        if (::lstat(level.c_str(), &status) != 0 || !S_ISDIR(status.st_mode) || status.st_uid != ::geteuid()) {
            return false;
        }
        // Group first, then its bits; never its write bit.
        if (::chown(level.c_str(), static_cast<uid_t>(-1), *readers) != 0 || ::chmod(level.c_str(), 0750) != 0) {
            return false;
        }
        if (level == top || !level.has_parent_path()) {
            return true;
        }
    }
}

std::string foldersKeepingGroupOut(Path_cref top, const std::string& readerGroup) {
    const std::optional<gid_t> readers = groupId(readerGroup);
    boost::system::error_code error;
    const Path resolved = boost::filesystem::canonical(top, error);
    if (!readers || error) {
        return std::string();
    }
    std::vector<std::string> closed;
    for (Path level = resolved.parent_path(); !level.empty(); level = level.parent_path()) {
        struct stat status {};
        if (::stat(level.c_str(), &status) == 0) {
            // The group passes as others do, or as the folder's own group.
            const mode_t needed = status.st_gid == *readers ? S_IXGRP : S_IXOTH;
            // A folder of the readers' own group with mode 0740 lacks S_IXGRP and is listed as
            // needing 0750.
            if ((status.st_mode & needed) == 0) {
                closed.push_back(fmt::format("{} (mode {:04o}) would need mode {:04o}", level.string(),
                                             status.st_mode & 07777, (status.st_mode & 07777) | needed));
            }
        }
        if (level == level.root_path() || !level.has_parent_path()) {
            break;
        }
    }
    std::string text;
    // Levels were collected from the inside out; the text lists the outermost first.
    for (auto each = closed.rbegin(); each != closed.rend(); ++each) {
        text += (text.empty() ? "" : "; ") + *each;
    }
    return text;
}

} // namespace qs::http
