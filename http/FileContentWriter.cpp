#include "http/FileContentWriter.h"

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <stdexcept>
#include <unistd.h>

namespace qs::http {

class FileContentWriter::Impl {
public:
    Impl(const std::string& path, uint64_t* counter, uint64_t offset) : counter(counter), position(offset) {
        fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
        if (fd < 0) {
            throw std::runtime_error(fmt::format("Can't open file \"{}\": {}", path, std::strerror(errno)));
        }
    }
    ~Impl() { ::close(fd); }

    int fd = -1;
    uint64_t* counter;
    uint64_t position;
};

FileContentWriter::FileContentWriter(const std::string& path, uint64_t* counter, uint64_t offset)
    : impl_(path, counter, offset) {}

FileContentWriter::~FileContentWriter() = default;

uint64_t FileContentWriter::write(const char* data, uint64_t size) {
    uint64_t done = 0;
    while (done < size) {
        const ssize_t n = ::pwrite(impl_->fd, data + done, size - done, static_cast<off_t>(impl_->position));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            throw std::runtime_error(fmt::format("File write error: {}", std::strerror(n < 0 ? errno : ENOSPC)));
        }
        done += static_cast<uint64_t>(n);
        impl_->position += static_cast<uint64_t>(n);
    }
    if (impl_->counter) {
        *impl_->counter += size;
    }
    return size;
}

void FileContentWriter::seek(uint64_t offset) {
    impl_->position = offset;
}

void FileContentWriter::truncate(uint64_t size) {
    if (::ftruncate(impl_->fd, static_cast<off_t>(size)) != 0) {
        throw std::runtime_error(fmt::format("File truncate error: {}", std::strerror(errno)));
    }
}

} // namespace qs::http
