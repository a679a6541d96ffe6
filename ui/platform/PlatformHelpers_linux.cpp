#include "ui/platform/PlatformHelpers.h"

#include "ui/platform/UiPaths.h"
#include "ui/platform/UiSettings.h"

#include <QCoreApplication>
#include <QDebug>
#include <QDesktopServices>
#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>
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

bool showInFileManager(const QString& path) {
    const QFileInfo info(path);
    const QString folder = info.isDir() ? info.absoluteFilePath() : info.absolutePath();
    qDebug() << "Opening in the file manager:" << folder;
    return QDesktopServices::openUrl(QUrl::fromLocalFile(folder));
}

Osxextension::Osxextension(QObject* parent) : QObject(parent) {}

void Osxextension::sltStartExtension() {}

void Osxextension::sltStopExtension() {}

} // namespace qs::ui
