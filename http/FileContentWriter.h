#pragma once
// Writes a reply body into a file as it arrives: bind write() as a Client's responseSink. The
// file must exist; it is not truncated, and writing starts at the given offset, so a ranged
// download continues where the previous attempt stopped. One request (one thread) uses an object
// at a time.

#include "utils/PImpl.h"

#include <cstdint>
#include <string>

namespace qs::http {

class FileContentWriter {
public:
    // Opens the existing file at `path` (UTF-8) for reading and writing at `offset`; each write
    // adds its size to *counter (may be null). Throws std::runtime_error naming the path and the
    // reason when it cannot be opened.
    FileContentWriter(const std::string& path, uint64_t* counter, uint64_t offset);
    virtual ~FileContentWriter();
    FileContentWriter(const FileContentWriter&) = delete;
    FileContentWriter& operator=(const FileContentWriter&) = delete;

    // Writes `size` bytes at the current position and returns `size`. Throws std::runtime_error
    // when the file cannot be written (disk full...).
    virtual uint64_t write(const char* data, uint64_t size);
    // Moves the write position (and nothing else); the file keeps its bytes beyond it.
    void seek(uint64_t offset);
    // Cuts the file to `size` bytes.
    void truncate(uint64_t size);

    class Impl;

private:
    PImpl<Impl> impl_;
};

} // namespace qs::http
