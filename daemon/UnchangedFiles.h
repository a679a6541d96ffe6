#pragma once
// What one pass of a backup run learnt about unchanged files, for the other pass of the same run.
// Both passes ask the state database, for every file, whether it differs from what was sent; on a
// run where little changed that look is most of their work. The pass that looks first marks each
// file it found unchanged, with the file's stamp (device, inode and change time) from its look;
// the other pass takes the mark instead of asking again when its own look finds the same stamp,
// size and write time: the same file, not written, truncated, renamed or given other attributes
// in between (and the same facts the comparison reads), while the record it was compared with only
// changes when that file is sent. A mark is taken once; facts that differ, or a stamp that was not
// read, leave the other pass to ask for itself.
//
// Bounded: past `capacity` marks (a pass far ahead of the other on a large tree) no more are
// kept, and the passes ask as before. Each mark holds a digest of the path, not the path; a false
// match would need two paths with one digest and one device, inode, change time, size and write
// time.
//
// Kept in one table of open addressing (linear probing, removal by shifting the entries after it
// back, no tombstones) that doubles under the lock when it fills and never shrinks: once it has
// grown to a run's needs, marking and taking allocate nothing (the passes run on threads whose
// memory comes from different arenas).
//
// Threads: any; each call takes the object's lock.

#include "utils/Types.h"
#include "utils/Util.h"

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

namespace qs {

class UnchangedFiles {
public:
    explicit UnchangedFiles(size_t capacity = 65536) : capacity_(capacity) {}

    // Marks the file as found unchanged with these facts (nothing when its stamp was not read or
    // the marks are full).
    void mark(Path_cref path, const util::FileFacts& facts);
    // True, once, when the file was marked unchanged with the same stamp, size and write time; the
    // mark is used up either way.
    bool take(Path_cref path, const util::FileFacts& facts);

private:
    // A free slot holds no stamp (a mark is only kept for a stamp that was read).
    struct Slot {
        uint64_t digest = 0;
        util::FileStamp stamp;
        uint64_t size = 0;
        TimePoint lastWrite{};
    };
    size_t home(uint64_t digest) const;
    // The slot holding the digest, or the free slot that ends its run.
    size_t find(uint64_t digest) const;
    void remove(size_t slot);
    void grow();

    const size_t capacity_;
    std::mutex mutex_;
    // Empty, or a power of two slots of which at most three quarters are used.
    std::vector<Slot> slots_;
    unsigned shift_ = 64;
    size_t used_ = 0;
};

} // namespace qs
