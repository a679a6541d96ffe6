#pragma once
// What the watcher needs to know of one directory entry, read from the file system in one call.

#include <cstdint>
#include <string>

namespace efsw {

struct EntryFacts {
    bool directory = false;
    bool symlink = false;
    uint64_t size = 0;
    // Modification time in nanoseconds since 1970.
    int64_t modified = 0;
    uint64_t inode = 0;
    uint64_t device = 0;

    bool sameContent(const EntryFacts& other) const {
        return directory == other.directory && size == other.size && modified == other.modified &&
               inode == other.inode;
    }
};

// Reads the entry; a link is followed when followLinks is set (symlink still tells whether the
// entry itself is a link). False when the entry can't be read.
bool readEntryFacts(const std::string& path, bool followLinks, EntryFacts& facts);

// The canonical absolute form of a path (links resolved); empty when it can't be resolved.
std::string canonicalPath(const std::string& path);

} // namespace efsw
