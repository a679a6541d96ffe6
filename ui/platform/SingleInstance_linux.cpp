#include "ui/platform/SingleInstance.h"

#include "ui/platform/OwnerOnlyFile.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDebug>
#include <QDir>
#include <QLocalServer>
#include <QLocalSocket>
#include <QLockFile>

#include <QFile>

#include <cerrno>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace qs::ui {

namespace {

// The socket's name: short (a socket's path holds at most 107 bytes, and the private fallback
// folder lies deep in the home folder), and the same for every start of this
// user's program over the same folder.
QString socketName(const QString& folder) {
    const QByteArray key = QDir(folder).absolutePath().toUtf8() + '\n' + QByteArray::number(::getuid());
    return QStringLiteral("qs-") +
           QString::fromLatin1(QCryptographicHash::hash(key, QCryptographicHash::Sha256).toHex().left(16));
}

// A folder, not a link, of this user, that no one else may write into.
bool isPrivateFolder(const QString& path, QString* why) {
    unsigned mode = 0;
    *why = notOwnFolderReason(path, &mode);
    if (why->isEmpty() && (mode & (S_IWGRP | S_IWOTH)) != 0) {
        *why = QStringLiteral("other users can write it");
    }
    return why->isEmpty();
}

// The user id at the other end of a connected local socket; -1 when it can't be told.
qint64 peerUid(qintptr descriptor) {
    struct ucred credentials {};
    socklen_t length = sizeof credentials;
    if (descriptor < 0 ||
        ::getsockopt(static_cast<int>(descriptor), SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0) {
        return -1;
    }
    return credentials.uid;
}

// Whether the file at the path is a socket of this user (or absent).
bool mayReplaceSocket(const QString& path) {
    struct stat st {};
    if (::lstat(QFile::encodeName(path).constData(), &st) != 0) {
        return true;
    }
    return S_ISSOCK(st.st_mode) && st.st_uid == ::getuid();
}

// The socket's folder, open for as long as the name that reaches the socket through it is used.
class FolderHandle {
public:
    FolderHandle() = default;
    FolderHandle(const FolderHandle&) = delete;
    FolderHandle& operator=(const FolderHandle&) = delete;
    ~FolderHandle() { reset(); }

    // The name the socket at the path is bound or reached under: the path itself when it fits a
    // socket address, else the same entry through this process's descriptor of its folder (a
    // deep home folder makes a path too long for one). Empty when neither is possible.
    QString reach(const QString& path) {
        reset();
        if (QFile::encodeName(path).size() < static_cast<int>(sizeof(sockaddr_un::sun_path))) {
            return path;
        }
        const int slash = path.lastIndexOf(QLatin1Char('/'));
        fd_ = ::open(QFile::encodeName(path.left(slash)).constData(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (fd_ < 0) {
            qWarning() << "Can't open the folder of the instance socket" << path << ":" << qt_error_string(errno);
            return {};
        }
        return QStringLiteral("/proc/self/fd/%1").arg(fd_) + path.mid(slash);
    }

    void reset() {
        if (fd_ >= 0) {
            ::close(fd_);
            fd_ = -1;
        }
    }

private:
    int fd_ = -1;
};

} // namespace

struct SingleInstance::Impl {
    std::unique_ptr<QLockFile> lock;
    // The server removes its socket through the name it listened on when it goes: the folder
    // stays open until the server is deleted.
    FolderHandle serverFolder;
    QLocalServer* server = nullptr;
    QString path;
    bool primary = false;
    qint64 primaryPid = 0;
    quint32 nextInstanceId = 1;
};

QString SingleInstance::socketFolder(const QString& folder, const QString& runtimeDir) {
    QString why;
    if (!runtimeDir.isEmpty()) {
        if (isPrivateFolder(runtimeDir, &why)) {
            return QDir(runtimeDir).absolutePath();
        }
        qWarning() << "Not using the runtime folder" << runtimeDir << "for the instance socket:" << why;
    }
    const QString own = QDir(folder).absoluteFilePath(QStringLiteral("run"));
    if (::mkdir(QFile::encodeName(own).constData(), 0700) != 0 && errno != EEXIST) {
        qWarning() << "Can't create" << own << ":" << qt_error_string(errno);
        return {};
    }
    if (!isPrivateFolder(own, &why)) {
        qWarning() << "No place for the instance socket:" << own << ":" << why;
        return {};
    }
    return own;
}

SingleInstance::SingleInstance(const QString& folder, QObject* parent)
    : SingleInstance(folder, qEnvironmentVariable("XDG_RUNTIME_DIR"), parent) {}

SingleInstance::SingleInstance(const QString& folder, const QString& runtimeDir, QObject* parent)
    : QObject(parent), impl_(std::make_unique<Impl>()) {
    QDir().mkpath(folder);
    const QString place = socketFolder(folder, runtimeDir);
    if (!place.isEmpty()) {
        impl_->path = place + QLatin1Char('/') + socketName(folder);
    }
    impl_->lock = std::make_unique<QLockFile>(QDir(folder).absoluteFilePath(QStringLiteral("instance.lock")));
    // Held for the life of the program: it never goes stale while its process lives.
    impl_->lock->setStaleLockTime(0);
    impl_->primary = impl_->lock->tryLock(0);
    if (!impl_->primary) {
        QString host;
        QString application;
        impl_->lock->getLockInfo(&impl_->primaryPid, &host, &application);
        return;
    }
    listen();
}

void SingleInstance::listen() {
    impl_->primaryPid = QCoreApplication::applicationPid();
    if (impl_->path.isEmpty()) {
        return;
    }
    if (!mayReplaceSocket(impl_->path)) {
        qWarning() << "Not listening for later starts: " << impl_->path << "is not a socket of this user";
        return;
    }
    const QString name = impl_->serverFolder.reach(impl_->path);
    if (name.isEmpty()) {
        return;
    }
    impl_->server = new QLocalServer(this);
    impl_->server->setSocketOptions(QLocalServer::UserAccessOption);
    // A socket left by a primary that died is ours to replace: we hold the lock.
    QLocalServer::removeServer(impl_->path);
    if (!impl_->server->listen(name)) {
        qWarning() << "Can't listen for later starts on" << impl_->path << ":" << impl_->server->errorString();
        return;
    }
    connect(impl_->server, &QLocalServer::newConnection, this, [this] {
        while (QLocalSocket* socket = impl_->server->nextPendingConnection()) {
            const qint64 uid = peerUid(socket->socketDescriptor());
            if (uid != static_cast<qint64>(::getuid())) {
                qWarning() << "Dropped a connection to the instance socket from user id" << uid;
                socket->abort();
                socket->deleteLater();
                continue;
            }
            const quint32 id = impl_->nextInstanceId++;
            auto buffer = std::make_shared<QByteArray>();
            connect(socket, &QLocalSocket::readyRead, socket, [socket, buffer] {
                *buffer += socket->readAll();
                if (buffer->size() > kMessageLimit) {
                    qWarning() << "A later start sent more than" << kMessageLimit << "bytes; dropped";
                    buffer->clear();
                    socket->abort();
                }
            });
            connect(socket, &QLocalSocket::disconnected, this, [this, socket, buffer, id] {
                *buffer += socket->readAll();
                socket->deleteLater();
                if (!buffer->isEmpty() && buffer->size() <= kMessageLimit) {
                    emit receivedMessage(id, *buffer);
                }
            });
        }
    });
}

SingleInstance::~SingleInstance() {
    delete impl_->server;
}

void SingleInstance::release() {
    if (!impl_->primary) {
        return;
    }
    delete impl_->server;
    impl_->server = nullptr;
    impl_->serverFolder.reset();
    impl_->lock->unlock();
    impl_->primary = false;
    impl_->primaryPid = 0;
}

bool SingleInstance::waitForPrimary(int timeoutMs) {
    if (impl_->primary) {
        return true;
    }
    if (!impl_->lock->tryLock(timeoutMs)) {
        return false;
    }
    impl_->primary = true;
    listen();
    return true;
}

qint64 SingleInstance::holderPid(const QString& folder) {
    QLockFile probe(QDir(folder).absoluteFilePath(QStringLiteral("instance.lock")));
    qint64 pid = 0;
    QString host;
    QString application;
    return probe.getLockInfo(&pid, &host, &application) ? pid : 0;
}

bool SingleInstance::isPrimary() const {
    return impl_->primary;
}

bool SingleInstance::isSecondary() const {
    return !impl_->primary;
}

qint64 SingleInstance::primaryPid() const {
    return impl_->primaryPid;
}

QString SingleInstance::socketPath() const {
    return impl_->path;
}

bool SingleInstance::sendMessage(const QByteArray& message, int timeoutMs) {
    if (impl_->primary || impl_->path.isEmpty()) {
        return false;
    }
    FolderHandle folder;
    const QString name = folder.reach(impl_->path);
    if (name.isEmpty()) {
        return false;
    }
    QLocalSocket socket;
    socket.connectToServer(name);
    if (!socket.waitForConnected(timeoutMs)) {
        qWarning() << "Can't reach the running program:" << socket.errorString();
        return false;
    }
    // The arguments may hold a link with its access key: only this user's program gets them.
    const qint64 uid = peerUid(socket.socketDescriptor());
    if (uid != static_cast<qint64>(::getuid())) {
        qWarning() << "The instance socket" << impl_->path << "is held by user id" << uid << "; nothing sent";
        socket.abort();
        return false;
    }
    socket.write(message);
    bool written = true;
    while (written && socket.bytesToWrite() > 0) {
        written = socket.waitForBytesWritten(timeoutMs);
    }
    socket.disconnectFromServer();
    if (socket.state() != QLocalSocket::UnconnectedState) {
        socket.waitForDisconnected(timeoutMs);
    }
    return written;
}

} // namespace qs::ui
