#pragma once
// An open file that is read or written at positions the caller names, so that a reader and a
// writer need no shared file pointer. Opening fails with std::runtime_error "Can't open file
// "<path>": <reason>"; the other calls throw std::runtime_error with the system's reason. One
// object is used by one thread at a time.
//
// A temporary file of the engine is made with Access::createNew and used through this object
// only: its name is never opened again, so what another process puts at that name later (another
// file, a link, a pipe that would block a reader for ever) is never read. isStillAt tells whether
// the name still leads to this very file.

#include "utils/PImpl.h"

#include <cstdint>
#include <string>

namespace qs::util {

class PositionalFile {
public:
    // createNew: read and write a file made here, mode 0600 (O_CREAT | O_EXCL | O_NOFOLLOW):
    // fails when anything, a link included, stands at the path.
    enum class Access { read, readWrite, createNew };

    // With read and readWrite the file must exist; it is neither created nor truncated.
    PositionalFile(const std::string& path, Access access);
    ~PositionalFile();
    PositionalFile(const PositionalFile&) = delete;
    PositionalFile& operator=(const PositionalFile&) = delete;

    // Reads up to size bytes at the offset; fewer only at the end of the file. Throws "File read
    // error: <reason>".
    uint64_t readAt(char* buffer, uint64_t size, uint64_t offset);
    // Writes all bytes at the offset. Throws "File write error: <reason>" (a disk that takes
    // nothing more reports "No space left on device").
    void writeAt(const char* data, uint64_t size, uint64_t offset);
    // Cuts or extends the file to that size. Throws "File truncate error: <reason>".
    void resize(uint64_t size);
    // The file's size now. Throws "File status error: <reason>".
    uint64_t size() const;
    // Whether the path names this very file (not a link to it, not another file put there).
    bool isStillAt(const std::string& path) const;

private:
    struct Impl;
    PImpl<Impl> impl_;
};

} // namespace qs::util
