#pragma once
// Whether a folder is where another file system is mounted, so that the backup scan can stay on
// the file systems its include paths name. Platform side in MountPoint_linux.cpp.

#include "utils/Types.h"

namespace qs::platform {

// True when the folder lies on another device than its parent folder (or is the root of the
// file tree). False for anything that is no folder and on any error. Never throws.
bool isMountPoint(Path_cref path);

} // namespace qs::platform
