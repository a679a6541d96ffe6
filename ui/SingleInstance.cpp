/*
 * Lets one process per user and folder act as the primary, and lets later starts send it a
 * message. A lock file decides who is primary; a local socket, named after the folder and user,
 * only carries messages. The primary listens once it holds the lock, while a secondary can send,
 * or wait for the lock and take over.
 */
#include "ui/SingleInstance.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDebug>
#include <QDir>
#include <QLocalServer>
#include <QLocalSocket>
#include <QLockFile>

#include <unistd.h>

namespace qs::ui {

namespace {

// The socket's name: short (socket paths are bounded), and the same for every start of this
// user's program over the same folder.
QString serverName(const QString& folder) {
    // The absolute path makes relative and absolute spellings of a folder agree, and the user id
    // keeps two users of one folder apart. With 24 hex digits of the hash, the name is always 35
    // characters.
    const QByteArray key = QDir(folder).absolutePath().toUtf8() + '\n' + QByteArray::number(::getuid());
    return QStringLiteral("quillstone-") +
           QString::fromLatin1(QCryptographicHash::hash(key, QCryptographicHash::Sha256).toHex().left(24));
}

} // namespace

struct SingleInstance::Impl {
    std::unique_ptr<QLockFile> lock;
    // Owned by the SingleInstance as its parent; null in a secondary and after release.
    QLocalServer* server = nullptr;
    QString name;
    bool primary = false;
    qint64 primaryPid = 0;
    quint32 nextInstanceId = 1;
};

SingleInstance::SingleInstance(const QString& folder, QObject* parent)
    : QObject(parent), impl_(std::make_unique<Impl>()) {
    // The lock file can't be created in a folder that doesn't exist.
    QDir().mkpath(folder);
    impl_->name = serverName(folder);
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

// Call only with the lock held, since it removes any socket of this name. If listening fails, the
// process stays primary but receives no messages.
void SingleInstance::listen() {
    impl_->primaryPid = QCoreApplication::applicationPid();
    impl_->server = new QLocalServer(this);
    impl_->server->setSocketOptions(QLocalServer::UserAccessOption);
    // A socket left by a primary that died is ours to replace: we hold the lock.
    QLocalServer::removeServer(impl_->name);
    if (!impl_->server->listen(impl_->name)) {
        qWarning() << "Can't listen for later starts on" << impl_->name << ":" << impl_->server->errorString();
        return;
    }
    connect(impl_->server, &QLocalServer::newConnection, this, [this] {
        while (QLocalSocket* socket = impl_->server->nextPendingConnection()) {
            const quint32 id = impl_->nextInstanceId++;
            // Shared by both handlers below, so it lives as long as either connection does.
            auto buffer = std::make_shared<QByteArray>();
            connect(socket, &QLocalSocket::readyRead, socket, [socket, buffer] {
                *buffer += socket->readAll();
                if (buffer->size() > kMessageLimit) {
                    qWarning() << "A later start sent more than" << kMessageLimit << "bytes; dropped";
                    // Emptied before the abort, because the disconnect handler delivers whatever
                    // the buffer still holds.
                    buffer->clear();
                    socket->abort();
                }
            });
            // The sender's disconnect marks the end of a message, as no length is sent. The last
            // read may pass the limit, so the size is checked again; empty messages are dropped.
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

SingleInstance::~SingleInstance() = default;

void SingleInstance::release() {
    if (!impl_->primary) {
        return;
    }
    // The server must go before the lock: closing it later could remove the socket of the next
    // primary.
    delete impl_->server;
    impl_->server = nullptr;
    impl_->lock->unlock();
    impl_->primary = false;
    impl_->primaryPid = 0;
}

// Blocks for up to timeoutMs, or without limit if that is negative. On success this process starts
// listening as the new primary.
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

// Reads the lock file without trying to take the lock, and gives 0 when no lock information can be
// read.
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

// The timeout applies to each wait, not to the whole call: with 1000, connecting and each round of
// writing may take a second apiece. True means the bytes were written, not that the primary
// accepted them.
bool SingleInstance::sendMessage(const QByteArray& message, int timeoutMs) {
    if (impl_->primary) {
        return false;
    }
    QLocalSocket socket;
    socket.connectToServer(impl_->name);
    if (!socket.waitForConnected(timeoutMs)) {
        qWarning() << "Can't reach the running program:" << socket.errorString();
        return false;
    }
    socket.write(message);
    bool written = true;
    while (written && socket.bytesToWrite() > 0) {
        written = socket.waitForBytesWritten(timeoutMs);
    }
    socket.disconnectFromServer();
    // The disconnect may already be complete, and waiting is valid only while the socket is still
    // closing.
    if (socket.state() != QLocalSocket::UnconnectedState) {
        socket.waitForDisconnected(timeoutMs);
    }
    return written;
}

} // namespace qs::ui
