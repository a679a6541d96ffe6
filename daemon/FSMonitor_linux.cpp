#include "utils/Types.h"

#include <sys/stat.h>

namespace qs::platform {

// A folder is a mount point when it lives on another device than its parent folder (the root
// folder counts as one).
bool isMountPoint(Path_cref folder) {
    struct stat own {};
    struct stat parent {};
    if (::stat(folder.c_str(), &own) != 0) {
        return false;
    }
    const Path above = folder / "..";
    if (::stat(above.c_str(), &parent) != 0) {
        return false;
    }
    return own.st_dev != parent.st_dev || (own.st_ino == parent.st_ino && own.st_dev == parent.st_dev);
}

} // namespace qs::platform
