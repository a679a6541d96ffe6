#include "fswatch/FileSystem.h"

#include <sys/vfs.h>

#include <array>

namespace efsw {

namespace {

bool isSeparator(char c) {
    return c == '/' || c == '\\';
}

// Magic numbers of the network file systems (statfs f_type).
constexpr std::array<unsigned long, 7> remoteTypes = {
    0x6969,     // NFS
    0x517B,     // SMB
    0xFF534D42, // CIFS
    0xFE534D42, // SMB2
    0x5346414F, // AFS
    0x73757245, // Coda
    0x564C,     // NCP
};

} // namespace

bool FileSystem::isRemoteFS(const std::string& directory) {
    if (directory.size() >= 2 && isSeparator(directory[0]) && isSeparator(directory[1])) {
        return true;
    }
    struct statfs facts {};
    if (::statfs(directory.c_str(), &facts) != 0) {
        return false;
    }
    const auto type = static_cast<unsigned long>(static_cast<uint32_t>(facts.f_type));
    for (unsigned long remote : remoteTypes) {
        if (type == remote) {
            return true;
        }
    }
    return false;
}

} // namespace efsw
