#include "http/FileContentReader.h"

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <stdexcept>
#include <unistd.h>

namespace qs::http {

class FileContentReader::Impl {
public:
    Impl(const std::string& path, uint64_t offset) : offset(offset), position(offset) {
        fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            throw std::runtime_error(fmt::format("Can't open file \"{}\": {}", path, std::strerror(errno)));
        }
    }
    ~Impl() { ::close(fd); }

    int fd = -1;
    const uint64_t offset;
    uint64_t position;
};

FileContentReader::FileContentReader(const std::string& path, uint64_t offset) : impl_(path, offset) {}

FileContentReader::~FileContentReader() = default;

uint64_t FileContentReader::read(char* buffer, uint64_t size) {
    uint64_t done = 0;
    while (done < size) {
        const ssize_t n = ::pread(impl_->fd, buffer + done, size - done, static_cast<off_t>(impl_->position));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            throw std::runtime_error(fmt::format("File read error: {}", std::strerror(errno)));
        }
        if (n == 0) {
            break;
        }
        done += static_cast<uint64_t>(n);
        impl_->position += static_cast<uint64_t>(n);
    }
    return done;
}

void FileContentReader::rewind() {
    impl_->position = impl_->offset;
}

} // namespace qs::http
