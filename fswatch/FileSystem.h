#pragma once
// Facts about folders that decide how they can be watched.

#include <string>

namespace efsw {

class FileSystem {
public:
    // True for a network path ("//host/share", "\\host\share", any mix of the two separators)
    // and for a folder on a network file system (NFS, SMB/CIFS, AFS, Coda, NCP).
    static bool isRemoteFS(const std::string& directory);
};

} // namespace efsw
