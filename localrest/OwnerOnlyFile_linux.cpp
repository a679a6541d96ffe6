#include "localrest/OwnerOnlyFile.h"

#include <boost/filesystem.hpp>

#include <fcntl.h>
#include <unistd.h>

namespace qs::http {

bool writeOwnerOnlyFile(Path_cref file, const std::string& text) {
    boost::system::error_code ignored;
    if (file.has_parent_path()) {
        boost::filesystem::create_directories(file.parent_path(), ignored);
    }
    const Path temporary = file.string() + ".new";
    ::unlink(temporary.c_str());
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
        return false;
    }
    size_t written = 0;
    while (written < text.size()) {
        const auto n = ::write(fd, text.data() + written, text.size() - written);
        if (n <= 0) {
            break;
        }
        written += static_cast<size_t>(n);
    }
    const bool complete = written == text.size() && ::fsync(fd) == 0;
    ::close(fd);
    if (!complete || ::rename(temporary.c_str(), file.c_str()) != 0) {
        ::unlink(temporary.c_str());
        return false;
    }
    return true;
}

} // namespace qs::http
