// The single-instance socket on a machine shared with other users: it lives only in a folder of
// the user's own, and a later start's arguments (cloudfs:// links with their access keys) never
// reach a socket of another user. The attacks run as a second local user, created when the suite
// runs as root; without root they are skipped with that reason.
#include "UiTestSupport.h"

#include "ui/platform/SingleInstance.h"

#include <QCryptographicHash>
#include <QLockFile>
#include <QProcess>
#include <QSignalSpy>
#include <QtTest>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace qs::ui;

namespace {

const QString kOtherUser = QStringLiteral("qsother");
const QByteArray kMessage = QByteArrayLiteral("[\"/usr/bin/Quillstone\",\"cloudfs://transfer?accesskey=SeCrEtKeY\"]");

// Listens on a local socket as that user and appends what it receives to a file; says "ready".
const char* kListener = R"(
import os, socket, sys
path, out = sys.argv[1], sys.argv[2]
s = socket.socket(socket.AF_UNIX)
s.bind(path)
os.chmod(path, 0o777)
s.listen(8)
print("ready", flush=True)
while True:
    c, _ = s.accept()
    data = b""
    while True:
        chunk = c.recv(65536)
        if not chunk:
            break
        data += chunk
    c.close()
    with open(out, "ab") as f:
        f.write(data)
)";

} // namespace

class InstanceSocketTest : public QObject {
    Q_OBJECT

    QString folder;
    uid_t otherUid = 0;
    gid_t otherGid = 0;
    std::vector<std::unique_ptr<QProcess>> listeners;

    // A folder of the other user (0700 unless given), made by root.
    QString otherUsersFolder(const QString& path, mode_t mode = 0700) {
        QDir().mkpath(path);
        ::chown(QFile::encodeName(path).constData(), otherUid, otherGid);
        ::chmod(QFile::encodeName(path).constData(), mode);
        return path;
    }

    // The other user listening at the path; what it receives lands in the returned file.
    QString listenAsOther(const QString& socketPath, const QString& outFolder) {
        const QString out = outFolder + QStringLiteral("/received-") + QString::number(listeners.size());
        auto process = std::make_unique<QProcess>();
        process->start(QStringLiteral("setpriv"), {QStringLiteral("--reuid=") + QString::number(otherUid),
                                                   QStringLiteral("--regid=") + QString::number(otherGid),
                                                   QStringLiteral("--clear-groups"), QStringLiteral("/usr/bin/python3"),
                                                   QStringLiteral("-c"), QString::fromLatin1(kListener), socketPath, out});
        if (!process->waitForReadyRead(30000) || !process->readAllStandardOutput().contains("ready")) {
            qWarning() << "listener did not start:" << process->readAllStandardError();
            return {};
        }
        listeners.push_back(std::move(process));
        return out;
    }

    void requireOtherUser() {
        if (::getuid() != 0) {
            QSKIP("needs root to create a second local user and act as that user");
        }
        if (!::getpwnam(kOtherUser.toLatin1().constData())) {
            QProcess add;
            add.start(QStringLiteral("useradd"), {QStringLiteral("--system"), QStringLiteral("--no-create-home"),
                                                  QStringLiteral("--shell"), QStringLiteral("/usr/sbin/nologin"), kOtherUser});
            QVERIFY(add.waitForFinished(30000));
            QCOMPARE(add.exitCode(), 0);
        }
        const passwd* entry = ::getpwnam(kOtherUser.toLatin1().constData());
        QVERIFY(entry);
        otherUid = entry->pw_uid;
        otherGid = entry->pw_gid;
    }

private slots:
    void initTestCase() { folder = test::freshFolder(QStringLiteral("InstanceSocket")); }

    void cleanup() {
        for (auto& process : listeners) {
            process->kill();
            process->waitForFinished();
        }
        listeners.clear();
    }

    // Which folder the socket goes in: the runtime folder only when it is the user's own and
    // closed to others; else the program's own 0700 folder.
    void theSocketGoesOnlyToAPrivateFolder() {
        const QString place = folder + QStringLiteral("/place");
        const QString own = place + QStringLiteral("/run");
        const QString runtime = folder + QStringLiteral("/runtime");
        QDir().mkpath(runtime);
        QDir().mkpath(place);
        const QString link = folder + QStringLiteral("/runtime-link");
        QFile::link(runtime, link);
        const struct {
            const char* name;
            QString runtimeDir;
            mode_t mode;
            QString expected;
        } rows[] = {
            {"private runtime folder", runtime, 0700, runtime},
            {"group may write", runtime, 0770, own},
            {"anyone may write (sticky)", runtime, 01777, own},
            {"a link to a private folder", link, 0700, own},
            {"missing", folder + QStringLiteral("/none"), 0700, own},
            {"unset", QString(), 0700, own},
        };
        for (const auto& row : rows) {
            ::chmod(QFile::encodeName(runtime).constData(), row.mode);
            QCOMPARE(SingleInstance::socketFolder(place, row.runtimeDir), row.expected);
        }
        struct stat st {};
        QCOMPARE(::lstat(QFile::encodeName(own).constData(), &st), 0);
        QCOMPARE(st.st_mode & 0777, mode_t(0700));
        ::chmod(QFile::encodeName(runtime).constData(), 0700);
        // A later start finds the primary there and hands over its message.
        SingleInstance first(place, runtime);
        SingleInstance second(place, runtime);
        QVERIFY(first.isPrimary() && second.isSecondary());
        QVERIFY(first.socketPath().startsWith(runtime + QLatin1Char('/')));
        QSignalSpy received(&first, &SingleInstance::receivedMessage);
        QVERIFY(second.sendMessage(kMessage, 5000));
        QVERIFY(received.wait(5000));
        QCOMPARE(received.first().at(1).toByteArray(), kMessage);
    }

    // A folder so deep that the socket's path does not fit a socket address (a long home folder
    // without a runtime folder): a later start still hands its message over, and the socket goes
    // with the primary.
    void aSocketPathTooLongForAnAddressStillConnects() {
        QString place = folder + QStringLiteral("/deep");
        while (QFile::encodeName(place).size() < 140) {
            place += QStringLiteral("/a-rather-long-folder-name");
        }
        QDir().mkpath(place);
        QString path;
        {
            SingleInstance first(place, QString());
            SingleInstance second(place, QString());
            QVERIFY(first.isPrimary() && second.isSecondary());
            path = first.socketPath();
            QVERIFY(QFile::encodeName(path).size() > 108);
            QVERIFY(path.startsWith(place + QStringLiteral("/run/")));
            struct stat st {};
            QCOMPARE(::lstat(QFile::encodeName(path).constData(), &st), 0);
            QVERIFY(S_ISSOCK(st.st_mode));
            QCOMPARE(st.st_mode & 0077, mode_t(0));
            QSignalSpy received(&first, &SingleInstance::receivedMessage);
            QVERIFY(second.sendMessage(kMessage, 5000));
            QVERIFY(received.wait(5000));
            QCOMPARE(received.first().at(1).toByteArray(), kMessage);
        }
        QVERIFY(!QFileInfo::exists(path));
    }

    // The other user sits on every name the victim could be sent to: the old predictable one in
    // the shared temporary folder, one in a shared runtime folder, one in a runtime folder of
    // that user's. None of them gets the victim's arguments; the victim's own primary does.
    void anotherUsersSocketNeverGetsTheArguments() {
        requireOtherUser();
        const QString shared = folder + QStringLiteral("/shared");
        QDir().mkpath(shared);
        ::chmod(QFile::encodeName(shared).constData(), 01777);
        const QString outs = otherUsersFolder(folder + QStringLiteral("/outs"));
        const QString place = folder + QStringLiteral("/victim");
        QDir().mkpath(place);

        // The name an earlier build used: QLocalServer's default folder, a hash of the place and uid.
        qputenv("TMPDIR", QFile::encodeName(shared));
        const QByteArray key = QDir(place).absolutePath().toUtf8() + '\n' + QByteArray::number(::getuid());
        const QString oldName = QStringLiteral("quillstone-") +
                                QString::fromLatin1(QCryptographicHash::hash(key, QCryptographicHash::Sha256).toHex().left(24));
        QStringList received{listenAsOther(shared + QLatin1Char('/') + oldName, outs)};
        received << listenAsOther(shared + QLatin1Char('/') + oldName + QStringLiteral("-2"), outs);
        const QString othersRuntime = otherUsersFolder(folder + QStringLiteral("/others-runtime"));
        received << listenAsOther(othersRuntime + QLatin1Char('/') + oldName, outs);
        for (const QString& file : received) {
            QVERIFY(!file.isEmpty());
        }

        // A primary holds the lock but has no socket yet: a later start must not fall back to a
        // name someone else holds.
        {
            QLockFile held(place + QStringLiteral("/instance.lock"));
            QVERIFY(held.tryLock(0));
            for (const QString& runtime : {shared, othersRuntime, QString()}) {
                SingleInstance later(place, runtime);
                QVERIFY(later.isSecondary());
                QVERIFY(!later.socketPath().startsWith(shared));
                QVERIFY(!later.socketPath().startsWith(othersRuntime));
                QVERIFY(!later.sendMessage(kMessage, 2000));
            }
        }
        // With the victim's primary up, the message reaches it and only it.
        SingleInstance primary(place, shared);
        QVERIFY(primary.isPrimary());
        QSignalSpy got(&primary, &SingleInstance::receivedMessage);
        SingleInstance later(place, shared);
        QVERIFY(later.sendMessage(kMessage, 5000));
        QVERIFY(got.wait(5000));

        // The other user's socket swapped in where the primary listens (root can move it there):
        // the later start sees whose it is and sends nothing.
        const QString swapped = listenAsOther(outs + QStringLiteral("/sock"), outs);
        QVERIFY(!swapped.isEmpty());
        received << swapped;
        QCOMPARE(::rename(QFile::encodeName(outs + QStringLiteral("/sock")).constData(),
                          QFile::encodeName(primary.socketPath()).constData()),
                 0);
        SingleInstance fooled(place, shared);
        QVERIFY(!fooled.sendMessage(kMessage, 5000));

        for (auto& process : listeners) {
            process->kill();
            process->waitForFinished();
        }
        for (const QString& file : received) {
            QVERIFY2(!QFileInfo::exists(file) || test::readFile(file).isEmpty(), qPrintable(file));
        }
    }
};

QTEST_GUILESS_MAIN(InstanceSocketTest)
#include "InstanceSocketTest.moc"
