#include "daemon/MountPoint.h"

#include <sys/stat.h>

namespace qs::platform {

bool isMountPoint(Path_cref path) {
    struct stat own {};
    struct stat parent {};
    if (::lstat(path.c_str(), &own) != 0 || !S_ISDIR(own.st_mode)) {
        return false;
    }
    const Path up = path / "..";
    if (::stat(up.c_str(), &parent) != 0) {
        return false;
    }
    // The root of the tree is its own parent.
    return own.st_dev != parent.st_dev || own.st_ino == parent.st_ino;
}

} // namespace qs::platform
