/*
 * Keeps its own read position beside the open file and hands it to readAt() on each call, so
 * rewinding is a plain assignment.
 */
#include "http/FileContentReader.h"

#include "utils/PositionalFile.h"

namespace qs::http {

class FileContentReader::Impl {
public:
    Impl(const std::string& path, uint64_t offset)
        : file(path, util::PositionalFile::Access::read), offset(offset), position(offset) {}

    util::PositionalFile file;
    const uint64_t offset;
    uint64_t position;
};

FileContentReader::FileContentReader(const std::string& path, uint64_t offset) : impl_(path, offset) {}

FileContentReader::~FileContentReader() = default;

uint64_t FileContentReader::read(char* buffer, uint64_t size) {
    const uint64_t done = impl_->file.readAt(buffer, size, impl_->position);
    // Advances by the bytes delivered, not requested: asking for 100 and getting 40 moves on by
    // 40.
    impl_->position += done;
    return done;
}

void FileContentReader::rewind() {
    impl_->position = impl_->offset;
}

} // namespace qs::http
