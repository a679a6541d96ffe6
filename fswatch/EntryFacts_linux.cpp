/*
 * Reads the facts of one entry with lstat and stat, and resolves paths with realpath.
 */
#include "fswatch/EntryFacts.h"

#include <climits>
#include <cstdlib>
#include <sys/stat.h>

namespace efsw {

bool readEntryFacts(const std::string& path, bool followLinks, EntryFacts& facts) {
    struct stat own {};
    if (::lstat(path.c_str(), &own) != 0) {
        return false;
    }
    // Starts as the entry itself and is replaced only for a followed link. A link without a target
    // therefore fails when followed, but can be read when not.
    struct stat target = own;
    facts.symlink = S_ISLNK(own.st_mode);
    if (facts.symlink && followLinks && ::stat(path.c_str(), &target) != 0) {
        return false;
    }
    facts.directory = S_ISDIR(target.st_mode);
    facts.size = facts.directory ? 0 : static_cast<uint64_t>(target.st_size);
    // 2 s and 5 ns give 2000000005.
    facts.modified = static_cast<int64_t>(target.st_mtim.tv_sec) * 1000000000 + target.st_mtim.tv_nsec;
    facts.inode = static_cast<uint64_t>(target.st_ino);
    facts.device = static_cast<uint64_t>(target.st_dev);
    return true;
}

std::string canonicalPath(const std::string& path) {
    char resolved[PATH_MAX];
    if (::realpath(path.c_str(), resolved) == nullptr) {
        return {};
    }
    return resolved;
}

} // namespace efsw
