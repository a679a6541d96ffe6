/*
 * Writes files that only their owner may read, and checks the kind and owner of a folder.
 * Appending goes straight into the target, while replacing fills a temporary file and renames it
 * over the target as the last step. Both send their bytes through one loop that finishes short
 * writes, and both count a failed close as a failed write.
 */
#include "ui/platform/OwnerOnlyFile.h"

#include <QFile>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace qs::ui {

namespace {

bool writeAll(int fd, const QByteArray& bytes) {
    const char* data = bytes.constData();
    qsizetype left = bytes.size();
    while (left > 0) {
        const ssize_t written = ::write(fd, data, static_cast<size_t>(left));
        if (written < 0 && errno == EINTR) {
            continue;
        }
        if (written <= 0) {
            return false;
        }
        data += written;
        left -= written;
    }
    return true;
}

} // namespace

bool appendOwnerOnly(const QString& path, const QByteArray& bytes) {
    const int fd = ::open(QFile::encodeName(path).constData(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) {
        return false;
    }
    ::fchmod(fd, 0600);
    const bool written = writeAll(fd, bytes);
    return ::close(fd) == 0 && written;
}

bool replaceOwnerOnly(const QString& path, const QByteArray& bytes) {
    QByteArray temporary = QFile::encodeName(path) + ".XXXXXX";
    // mkstemp puts the real name into this buffer, so the rename and unlink below must use the
    // same array.
    const int fd = ::mkstemp(temporary.data());  // mode 0600
    if (fd < 0) {
        return false;
    }
    const bool written = writeAll(fd, bytes) && ::fsync(fd) == 0;
    // The close stands first so the descriptor is released even after a failed write.
    if (::close(fd) != 0 || !written || ::rename(temporary.constData(), QFile::encodeName(path).constData()) != 0) {
        ::unlink(temporary.constData());
        return false;
    }
    return true;
}

QString notOwnFolderReason(const QString& path, unsigned* mode) {
    struct stat st {};
    // lstat does not follow links, so a link to a folder fails the next test.
    if (::lstat(QFile::encodeName(path).constData(), &st) != 0) {
        return QStringLiteral("it does not exist");
    }
    if (!S_ISDIR(st.st_mode)) {
        return QStringLiteral("it is not a folder");
    }
    if (st.st_uid != ::getuid()) {
        return QStringLiteral("it belongs to user id ") + QString::number(st.st_uid);
    }
    if (mode) {
        *mode = st.st_mode & 07777;
    }
    return {};
}

} // namespace qs::ui
