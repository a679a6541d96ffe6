#include "selfcheck/PrivateFolder.h"

#include <cerrno>
#include <sys/stat.h>
#include <unistd.h>

namespace qs::selfcheck {

bool makePrivateFolder(Path_cref folder) {
    const char* path = folder.c_str();
    if (::mkdir(path, 0700) != 0 && errno != EEXIST) {
        return false;
    }
    // Checked after the fact, so a folder someone else slipped in between is refused as well.
    struct stat status {};
    if (::lstat(path, &status) != 0 || !S_ISDIR(status.st_mode) || status.st_uid != ::geteuid() ||
        (status.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        return false;
    }
    return (status.st_mode & 07777) == 0700 || ::chmod(path, 0700) == 0;
}

} // namespace qs::selfcheck
