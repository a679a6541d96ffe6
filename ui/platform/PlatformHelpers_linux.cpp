#include "ui/platform/PlatformHelpers.h"

#include "ui/platform/UiPaths.h"
#include "ui/platform/UiSettings.h"

#include <QCoreApplication>
#include <QDebug>
#include <QDir>
#include <QFileInfo>
#include <QPointer>
#include <QProcess>
#include <QStandardPaths>
#include <QTimer>
#include <QUrl>

namespace qs::ui {

namespace {

constexpr int kHelperWaitMs = 10000;
const QString kIconAttribute = QStringLiteral("metadata::custom-icon");

// The database, its rollback journal and, in WAL mode, its log and index: a log left behind
// would be played into the new, empty database.
bool isCacheFile(const QString& path) {
    for (const char* suffix : {"db", "db-journal", "db-wal", "db-shm"}) {
        if (path.endsWith(QLatin1String(suffix))) {
            return true;
        }
    }
    return false;
}

void runGio(const QStringList& arguments) {
    const QString gio = QStandardPaths::findExecutable(QStringLiteral("gio"));
    if (gio.isEmpty()) {
        qDebug() << "No gio program: folder icons are left as they are";
        return;
    }
    QProcess process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.setStandardInputFile(QProcess::nullDevice());
    process.start(gio, arguments);
    if (!process.waitForFinished(kHelperWaitMs)) {
        qDebug() << "gio" << arguments << "did not end:" << process.errorString();
        process.kill();
        process.waitForFinished();
        return;
    }
    if (process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0) {
        qDebug() << "gio" << arguments << "failed:" << QString::fromLocal8Bit(process.readAll()).trimmed();
    }
}

} // namespace

QStringList engineCacheFiles(const QString& varDir) {
    QStringList files;
    const QFileInfoList entries =
        QDir(varDir).entryInfoList(QDir::Files | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Name);
    for (const QFileInfo& entry : entries) {
        if (isCacheFile(entry.absoluteFilePath())) {
            files << entry.absoluteFilePath();
        }
    }
    return files;
}

qint64 clearCacheAndRestart(const QString& varDir) {
    const QString folder = QDir::toNativeSeparators(varDir);
    qDebug() << folder;
    for (const QString& file : engineCacheFiles(folder)) {
        qDebug() << "Removing: " << file;
        if (!QFile::remove(file)) {
            qDebug() << "Can't remove" << file;
        }
    }
    const QString self = selfProgramPath();
    qDebug() << "restarting" << self;
    qint64 pid = 0;
    if (!QProcess::startDetached(self, {QStringLiteral("restart")}, QString(), &pid)) {
        qCritical() << "Can't start" << self << "again";
        return 0;
    }
    return pid;
}

void notifyAssociationsChanged() {}

QSet<QString> openExplorerFolders() {
    return {};
}

void refreshExplorerItems(const QSet<QString>& paths) {
    const QSet<QString> shown = paths & openExplorerFolders();
    for (const QString& path : shown) {
        qDebug() << "Refreshing" << path;
    }
}

void setFolderIcon(const QString& folderPath, const QString& iconPath) {
    const QString folder = QDir::toNativeSeparators(folderPath);
    const QString icon = QDir::toNativeSeparators(iconPath);
    qDebug() << "Setting icon for " << folder << icon;
    runGio({QStringLiteral("set"), QStringLiteral("-t"), QStringLiteral("string"), folder, kIconAttribute,
            QUrl::fromLocalFile(QFileInfo(iconPath).absoluteFilePath()).toString(QUrl::FullyEncoded)});
}

void removeFolderIcon(const QString& folderPath) {
    // A "desktop.ini" in the folder is the user's (a folder synced from Windows): it stays.
    runGio({QStringLiteral("set"), QStringLiteral("-t"), QStringLiteral("unset"), QDir::toNativeSeparators(folderPath),
            kIconAttribute});
}

QString readLegacyHostname() {
    return {};
}

namespace {

// One hand-over: the query of the desktop's default program, then the opener. Each step runs as a
// child with a time limit; the object ends itself once it has called back (an opener that outlives
// its limit is left running, with this object as its owner, until it ends).
class DesktopOpen : public QObject {
public:
    DesktopOpen(const QUrl& address, QObject* context, DesktopOpenDone done)
        : address_(address), context_(context), done_(std::move(done)) {
        timer_.setSingleShot(true);
        connect(&timer_, &QTimer::timeout, this, [this] { timedOut(); });
    }

    void start() {
        // xdg-open starts without complaint where no program is set for the kind of address, and
        // then ends with nothing shown: the desktop's default is asked for first.
        kind_ = address_.isLocalFile() ? QStringLiteral("inode/directory")
                                       : QStringLiteral("x-scheme-handler/") + address_.scheme().toLower();
        const QString query = QStandardPaths::findExecutable(QStringLiteral("xdg-mime"));
        if (query.isEmpty()) {
            qInfo() << "No xdg-mime: the desktop is not asked for its program for" << kind_;
            startOpener();
            return;
        }
        run(query, {QStringLiteral("query"), QStringLiteral("default"), kind_}, kDesktopQueryMs,
            [this](int code, const QByteArray& output) {
                if (code == 0 && output.trimmed().isEmpty()) {
                    qWarning() << "The desktop names no program for" << kind_;
                    finish(false);
                } else {
                    // A failed query says nothing about the opener; the opener's own end does.
                    startOpener();
                }
            });
    }

private:
    using Ended = std::function<void(int code, const QByteArray& output)>;

    void startOpener() {
        const QString opener = QStandardPaths::findExecutable(QStringLiteral("xdg-open"));
        if (opener.isEmpty()) {
            qWarning() << "No xdg-open to hand the address to";
            finish(false);
            return;
        }
        opening_ = true;
        run(opener, {address_.toString(QUrl::FullyEncoded)}, kDesktopOpenMs, [this](int code, const QByteArray&) {
            if (code != 0) {
                qWarning() << "xdg-open ended with" << code;
            }
            finish(code == 0);
        });
    }

    void run(const QString& program, const QStringList& arguments, int limitMs, Ended ended) {
        process_ = new QProcess(this);
        process_->setProcessChannelMode(QProcess::SeparateChannels);
        process_->setStandardInputFile(QProcess::nullDevice());
        connect(process_, &QProcess::errorOccurred, this, [this, program](QProcess::ProcessError error) {
            if (error == QProcess::FailedToStart) {
                qWarning() << program << "did not start";
                timer_.stop();
                finish(false);
                // No end follows a start that failed.
                deleteLater();
            }
        });
        connect(process_, qOverload<int, QProcess::ExitStatus>(&QProcess::finished), this,
                [this, ended](int code, QProcess::ExitStatus status) {
                    timer_.stop();
                    if (called_) {
                        deleteLater();
                        return;
                    }
                    ended(status == QProcess::NormalExit ? code : -1, process_->readAllStandardOutput());
                });
        timer_.start(limitMs);
        process_->start(program, arguments);
    }

    void timedOut() {
        if (opening_) {
            // The opener runs the program in its own place: the address was taken. The child is
            // left to run; this object goes with its end.
            qInfo() << "xdg-open still runs: the address was handed over";
            finish(true, false);
            return;
        }
        qWarning() << "The desktop did not say within" << kDesktopQueryMs << "ms which program opens" << kind_;
        finish(false);
    }

    // Calls back once. The object ends with its child: at once when none runs, else when the child
    // ends (killed first unless it is an opener left to run).
    void finish(bool opened, bool endChild = true) {
        if (called_) {
            return;
        }
        called_ = true;
        const bool running = process_ && process_->state() != QProcess::NotRunning;
        if (running && endChild) {
            process_->kill();
        }
        if (context_) {
            done_(opened);
        }
        if (!running) {
            deleteLater();
        }
    }

    QUrl address_;
    QPointer<QObject> context_;
    DesktopOpenDone done_;
    QString kind_;
    QTimer timer_;
    QProcess* process_ = nullptr;
    bool opening_ = false;
    bool called_ = false;
};

} // namespace

void openWithDesktop(const QUrl& address, QObject* context, DesktopOpenDone done) {
    // Not owned by the context: an opener left running must outlive a window that goes.
    auto* open = new DesktopOpen(address, context, std::move(done));
    // Every outcome comes later, also the ones known at once (no program to ask): a caller never
    // hears back before it returned.
    QTimer::singleShot(0, open, [open] { open->start(); });
}

Osxextension::Osxextension(QObject* parent) : QObject(parent) {}

void Osxextension::sltStartExtension() {}

void Osxextension::sltStopExtension() {}

} // namespace qs::ui
