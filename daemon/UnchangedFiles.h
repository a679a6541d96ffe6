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
// Threads: any; each call takes the object's lock.

#include "utils/Types.h"
#include "utils/Util.h"

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <unordered_map>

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
    struct Mark {
        util::FileStamp stamp;
        uint64_t size = 0;
        TimePoint lastWrite{};
    };
    const size_t capacity_;
    std::mutex mutex_;
    std::unordered_map<uint64_t, Mark> marks_;
};

} // namespace qs
