/*
 * Turns arriving chunks into positional writes, each landing right after the previous one unless
 * seek() moved the position.
 */
#include "http/FileContentWriter.h"

#include "utils/PositionalFile.h"

namespace qs::http {

class FileContentWriter::Impl {
public:
    Impl(const std::string& path, uint64_t* counter, uint64_t offset)
        : file(path, util::PositionalFile::Access::readWrite), counter(counter), position(offset) {}

    util::PositionalFile file;
    // Not owned: it must stay valid as long as write() is called.
    uint64_t* counter;
    uint64_t position;
};

FileContentWriter::FileContentWriter(const std::string& path, uint64_t* counter, uint64_t offset)
    : impl_(path, counter, offset) {}

FileContentWriter::~FileContentWriter() = default;

uint64_t FileContentWriter::write(const char* data, uint64_t size) {
    impl_->file.writeAt(data, size, impl_->position);
    // Reached only when writeAt() did not throw, so a failed write leaves position and counter
    // unchanged.
    impl_->position += size;
    if (impl_->counter) {
        *impl_->counter += size;
    }
    return size;
}

void FileContentWriter::seek(uint64_t offset) {
    impl_->position = offset;
}

void FileContentWriter::truncate(uint64_t size) {
    impl_->file.resize(size);
}

} // namespace qs::http
