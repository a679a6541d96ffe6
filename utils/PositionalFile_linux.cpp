/*
 * Reads and writes a file at explicit offsets through one descriptor, opened by the constructor
 * and closed by the destructor. Each transfer passes its own offset to the kernel, so no call
 * depends on a file position left by an earlier one. Failures to open, read, write, resize or
 * query the size throw std::runtime_error with the errno text.
 */
#include "utils/PositionalFile.h"

#include <fmt/format.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace qs::util {

struct PositionalFile::Impl {
    int fd = -1;
};

PositionalFile::PositionalFile(const std::string& path, Access access) {
    int flags = (access == Access::read ? O_RDONLY : O_RDWR) | O_CLOEXEC;
    if (access == Access::createNew) {
        // O_EXCL makes the open fail if the name already exists, so an existing file is never
        // reused.
        flags |= O_CREAT | O_EXCL | O_NOFOLLOW;
    }
    impl_->fd = ::open(path.c_str(), flags, 0600);
    if (impl_->fd < 0) {
        throw std::runtime_error(fmt::format("Can't open file \"{}\": {}", path, std::strerror(errno)));
    }
}

PositionalFile::~PositionalFile() {
    ::close(impl_->fd);
}

uint64_t PositionalFile::readAt(char* buffer, uint64_t size, uint64_t offset) {
    uint64_t done = 0;
    while (done < size) {
        const ssize_t n = ::pread(impl_->fd, buffer + done, size - done, static_cast<off_t>(offset + done));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            throw std::runtime_error(fmt::format("File read error: {}", std::strerror(errno)));
        }
        // End of file, so the count may be short: 100 bytes asked at offset 950 of a 1000-byte
        // file return 50.
        if (n == 0) {
            break;
        }
        done += static_cast<uint64_t>(n);
    }
    return done;
}

void PositionalFile::writeAt(const char* data, uint64_t size, uint64_t offset) {
    uint64_t done = 0;
    while (done < size) {
        const ssize_t n = ::pwrite(impl_->fd, data + done, size - done, static_cast<off_t>(offset + done));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        // A write of zero bytes sets no errno, so it is reported as ENOSPC instead of looping
        // forever.
        if (n <= 0) {
            throw std::runtime_error(fmt::format("File write error: {}", std::strerror(n < 0 ? errno : ENOSPC)));
        }
        done += static_cast<uint64_t>(n);
    }
}

void PositionalFile::resize(uint64_t size) {
    if (::ftruncate(impl_->fd, static_cast<off_t>(size)) != 0) {
        throw std::runtime_error(fmt::format("File truncate error: {}", std::strerror(errno)));
    }
}

uint64_t PositionalFile::size() const {
    struct stat status {};
    if (::fstat(impl_->fd, &status) != 0) {
        throw std::runtime_error(fmt::format("File status error: {}", std::strerror(errno)));
    }
    return static_cast<uint64_t>(status.st_size);
}

bool PositionalFile::isStillAt(const std::string& path) const {
    struct stat own {};
    struct stat named {};
    // lstat does not follow a symbolic link, so a link to this very file gives false, as does a
    // failed query.
    return ::fstat(impl_->fd, &own) == 0 && ::lstat(path.c_str(), &named) == 0 && own.st_dev == named.st_dev &&
           own.st_ino == named.st_ino;
}

} // namespace qs::util
