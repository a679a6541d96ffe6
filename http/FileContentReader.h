#pragma once
// Feeds a file into a request body piece by piece, so an upload never holds the whole file:
// bind read() as a Client's bodyReader and rewind() as its beforeTry, so that every attempt
// sends the file from the start offset. One request (one thread) uses an object at a time.

#include "utils/PImpl.h"

#include <cstdint>
#include <string>

namespace qs::http {

class FileContentReader {
public:
    // Opens the existing file at `path` (UTF-8) and positions it at `offset`. Throws
    // std::runtime_error naming the path and the reason when it cannot be opened.
    FileContentReader(const std::string& path, uint64_t offset);
    virtual ~FileContentReader();
    FileContentReader(const FileContentReader&) = delete;
    FileContentReader& operator=(const FileContentReader&) = delete;

    // Reads up to `size` bytes at the current position; 0 at the end of the file.
    virtual uint64_t read(char* buffer, uint64_t size);
    // Back to the start offset.
    void rewind();

    class Impl;

private:
    PImpl<Impl> impl_;
};

} // namespace qs::http
