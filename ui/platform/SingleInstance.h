#pragma once
// One desktop program per user. The first start takes the user's instance lock (a lock file in
// the application data folder) and listens on a local socket; it is the primary. A later start
// finds the lock taken and is a secondary: it can send the primary one message (its arguments)
// and then ends. The primary receives every message through receivedMessage(), whole, on the GUI
// thread.
//
// The socket lives where no other user can reach or replace it: the session's runtime folder
// ($XDG_RUNTIME_DIR) when it belongs to this user and nobody else can write it, else the folder
// "run" (0700) in the application data folder. Both ends check the other's user id on the
// connected socket: a secondary never sends to a socket of another user, and the primary drops a
// connection from another user. A path too long for a socket address (a deep home folder) is
// bound and reached through the process's descriptor of the socket's folder (/proc/self/fd).
//
// A primary that died leaves a stale lock, which the next start takes over (the lock records the
// process id). A restart: the primary starts the new copy and release()s; the new copy
// waitForPrimary()s and becomes the primary; the old one sees holderPid() name the new copy and
// ends, or takes the lock back (waitForPrimary()) when the new copy does not come.
//
// Contract: GUI thread only. A message is the bytes one secondary wrote before it closed its
// connection, at most kMessageLimit bytes; a longer one is dropped, with a warning.
#include <QByteArray>
#include <QObject>
#include <QString>

#include <memory>

namespace qs::ui {

class SingleInstance : public QObject {
    Q_OBJECT

public:
    static constexpr qint64 kMessageLimit = 1 << 20;

    /// Takes the instance lock of the folder's owner (or learns who holds it). The folder is
    /// created when missing. The socket goes to the session's runtime folder.
    explicit SingleInstance(const QString& folder, QObject* parent = nullptr);
    /// The same with the runtime folder given (empty: none, the private fallback is used).
    SingleInstance(const QString& folder, const QString& runtimeDir, QObject* parent = nullptr);
    ~SingleInstance() override;

    bool isPrimary() const;
    bool isSecondary() const;
    /// The process id of the primary; 0 when it is not known.
    qint64 primaryPid() const;
    /// The socket's path; empty when no safe place was found.
    QString socketPath() const;
    /// Sends one message to the primary, waiting up to the time for the connection and the write.
    /// False when this is the primary or the primary could not be reached in time, or when the
    /// socket found belongs to another user.
    bool sendMessage(const QByteArray& message, int timeoutMs);

    /// Gives the lock and the socket up: this becomes a secondary of no one.
    void release();
    /// Takes the lock when it is free (or stale), waiting up to the time, and listens: true when
    /// this is the primary then.
    bool waitForPrimary(int timeoutMs);
    /// The process id the folder's lock names, 0 when it is not held.
    static qint64 holderPid(const QString& folder);

    /// The folder the socket goes in: runtimeDir when it is a folder of this user that nobody
    /// else can write, else "run" under the given folder, made 0700; empty when neither is safe.
    static QString socketFolder(const QString& folder, const QString& runtimeDir);

signals:
    void receivedMessage(quint32 instanceId, QByteArray message);

private:
    void listen();

    struct Impl;
    std::unique_ptr<Impl> impl_;
};

} // namespace qs::ui
