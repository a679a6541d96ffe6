/*
 * Writes desktop entries and emblem files into the user's folders and drives xdg-mime to claim the
 * link scheme. Both kinds of entry come from entryText(), with the program path escaped by
 * desktopExecField() first, and every file goes through writeFileAtomically(), so a desktop
 * reading at the same moment doesn't see half an entry. Installed files are preferred: the user's
 * own copy is written only when a lookup finds none. The functions keep no state between calls;
 * the files on disk and the xdg-mime default are the state.
 */
#include "ui/platform/DesktopEntry.h"

#include "ui/platform/UiPaths.h"

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QSaveFile>
#include <QStandardPaths>

#include <algorithm>

// The emblems are resources of the static library qs_ui: a reference keeps them in the program.
static void initDesktopResources() {
    Q_INIT_RESOURCE(desktop);
}

namespace qs::ui {

namespace {

// Limit for one xdg-mime run, 15 s. Registration makes up to two runs, and the calling thread is
// blocked during both.
constexpr int kHelperWaitMs = 15000;
const QString kCloudfsType = QStringLiteral("x-scheme-handler/cloudfs");

// Inserts exec as it stands, so it must already be escaped. The %u is added here, after escaping,
// because desktopExecField() would double its percent sign; the launcher replaces it with the
// clicked link. NoDisplay keeps the link handler out of application menus.
QString entryText(const QString& exec, bool handlesLinks) {
    QString text = QStringLiteral("[Desktop Entry]\nType=Application\nVersion=1.0\nName=Quillstone\n"
                                  "Comment=Back up, sync and share your files\nIcon=quillstone\nTerminal=false\n");
    text += QStringLiteral("Exec=") + exec + (handlesLinks ? QStringLiteral(" %u\n") : QStringLiteral("\n"));
    if (handlesLinks) {
        text += QStringLiteral("MimeType=") + kCloudfsType + QStringLiteral(";\nNoDisplay=true\n");
    } else {
        text += QStringLiteral("X-GNOME-Autostart-enabled=true\n");
    }
    return text;
}

// The file whole or not at all, its folder made where missing.
bool writeFileAtomically(const QString& path, const QByteArray& bytes) {
    if (!QDir().mkpath(QFileInfo(path).absolutePath())) {
        qWarning() << "Can't create the folder of" << path;
        return false;
    }
    // QSaveFile writes to a temporary file that commit() renames over the target. On an early
    // return the temporary file is dropped and an existing target stays as it was.
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) < 0 || !file.commit()) {
        qWarning() << "Can't write" << path << ":" << file.errorString();
        return false;
    }
    return true;
}

// Here ran means ended in time, normally and with exit code 0; otherwise output is empty.
struct HelperResult {
    bool ran = false;
    QString output;
};

HelperResult runXdgMime(const QString& tool, const QStringList& arguments) {
    QProcess process;
    process.setStandardInputFile(QProcess::nullDevice());
    process.start(tool, arguments);
    // Also false when the tool could not be started; the kill then has no effect. After a real
    // timeout the second wait collects the killed child before the QProcess is destroyed.
    if (!process.waitForFinished(kHelperWaitMs)) {
        qWarning() << "xdg-mime" << arguments << "did not end:" << process.errorString();
        process.kill();
        process.waitForFinished();
        return {};
    }
    const QString errors = QString::fromLocal8Bit(process.readAllStandardError()).trimmed();
    if (process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0) {
        qWarning() << "xdg-mime" << arguments << "failed:" << errors;
        return {};
    }
    return {true, QString::fromLocal8Bit(process.readAllStandardOutput()).trimmed()};
}

QString emblemName(bool owner) {
    return owner ? QStringLiteral("quillstone-sharer.svg") : QStringLiteral("quillstone-sharee.svg");
}

} // namespace

QString desktopExecField(const QString& program) {
    // The percent sign is absent because quoting doesn't protect it; it is doubled below instead.
    static const QString reserved = QStringLiteral(" \t\n\"'\\><~|&;$*?#()`");
    const bool quote = std::any_of(program.begin(), program.end(), [](QChar c) { return reserved.contains(c); });
    QString field;
    if (quote) {
        field += QLatin1Char('"');
        for (const QChar c : program) {
            // Inside double quotes these four characters still need a backslash. The whole path
            // /opt/a$b becomes "/opt/a\$b" here, and "/opt/a\\$b" once the backslashes are doubled
            // below.
            if (c == QLatin1Char('"') || c == QLatin1Char('`') || c == QLatin1Char('$') || c == QLatin1Char('\\')) {
                field += QLatin1Char('\\');
            }
            field += c;
        }
        field += QLatin1Char('"');
    } else {
        field = program;
    }
    // The key's value is itself a string with escapes, and % starts a field code.
    field.replace(QLatin1Char('\\'), QStringLiteral("\\\\"));
    field.replace(QLatin1Char('%'), QStringLiteral("%%"));
    return field;
}

QString autostartEntryPath() {
    return QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) + QStringLiteral("/autostart/") +
           QLatin1String(kDesktopEntryName);
}

bool autostartEnabled() {
    return QFileInfo::exists(autostartEntryPath());
}

bool setAutostart(bool enabled, const QString& program) {
    const QString path = autostartEntryPath();
    if (!enabled) {
        // Removing an entry that doesn't exist counts as success, so switching off twice is fine.
        if (QFile::exists(path) && !QFile::remove(path)) {
            qWarning() << "Can't remove the autostart entry" << path;
            return false;
        }
        qInfo() << "The program no longer starts with the session:" << path << "removed";
        return true;
    }
    // An existing entry is overwritten, so enabling again with another program path updates its
    // Exec line.
    if (!writeFileAtomically(path, entryText(desktopExecField(program), false).toUtf8())) {
        return false;
    }
    qInfo() << "The program starts with the session:" << path << "written";
    return true;
}

SchemeRegistration registerCloudfsHandler(const QString& program) {
    const QString tool = QStandardPaths::findExecutable(QStringLiteral("xdg-mime"));
    if (tool.isEmpty()) {
        qInfo() << "No xdg-mime: cloudfs:// links are not registered with the desktop";
        return SchemeRegistration::NoTool;
    }
    // A failed query doesn't end the registration: ran is false, the comparison is skipped and the
    // program registers itself anyway.
    const HelperResult current = runXdgMime(tool, {QStringLiteral("query"), QStringLiteral("default"), kCloudfsType});
    if (current.ran && current.output == QLatin1String(kDesktopEntryName)) {
        qDebug() << "Already the handler of cloudfs:// links";
        return SchemeRegistration::AlreadyHandler;
    }
    const QString entryName = QStringLiteral("applications/") + QLatin1String(kDesktopEntryName);
    // The lookup covers the user's data folder as well as the system ones, so an entry found in
    // either is used unchanged.
    if (QStandardPaths::locate(QStandardPaths::GenericDataLocation, entryName).isEmpty()) {
        const QString own = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation) + QLatin1Char('/') + entryName;
        if (!writeFileAtomically(own, entryText(desktopExecField(program), true).toUtf8())) {
            return SchemeRegistration::Failed;
        }
        qInfo() << "No installed desktop entry: wrote" << own;
    }
    if (!runXdgMime(tool, {QStringLiteral("default"), QLatin1String(kDesktopEntryName), kCloudfsType}).ran) {
        return SchemeRegistration::Failed;
    }
    // "none" is logged both when there was no handler and when the query failed, as output is
    // empty in both cases.
    qInfo() << "Registered as the handler of cloudfs:// links (before:"
            << (current.output.isEmpty() ? QStringLiteral("none") : current.output) << ")";
    return SchemeRegistration::Registered;
}

// Looks beside the program first, so an installation under its own prefix finds its own emblem:
// from /opt/q/bin that is /opt/q/share/icons/hicolor/scalable/emblems. Then come the desktop's
// data folders, and last a copy extracted from the resources. That copy lies in a folder the
// second lookup searches, so later calls find it there.
QString shareEmblemPath(bool owner) {
    const QString relative = QStringLiteral("icons/hicolor/scalable/emblems/") + emblemName(owner);
    const QString beside = QDir::cleanPath(programDir() + QStringLiteral("/../share/") + relative);
    if (QFileInfo::exists(beside)) {
        return beside;
    }
    const QString installed = QStandardPaths::locate(QStandardPaths::GenericDataLocation, relative);
    if (!installed.isEmpty()) {
        return installed;
    }
    const QString own = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation) + QLatin1Char('/') + relative;
    initDesktopResources();
    QFile resource(QStringLiteral(":/res/emblems/") + emblemName(owner));
    if (!resource.open(QIODevice::ReadOnly) || !writeFileAtomically(own, resource.readAll())) {
        qWarning() << "Can't place the share emblem" << own;
    }
    // Returned even when the copy failed, so the path is no proof that the file exists.
    return own;
}

} // namespace qs::ui
