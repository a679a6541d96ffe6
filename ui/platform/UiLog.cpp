/*
 * Turns each Qt message into one padded line and appends it to a size-limited file.
 * installLogHandler fills the shared LogState (paths, limit, verbosity) and only then hands
 * logMessageHandler to Qt. From there each message takes the state's lock, is dropped or kept by
 * level, may trigger a rotation, and goes through redactSecrets before it is written.
 * setVerboseLogging changes the level filter under the same lock, so it can be called while other
 * threads log.
 */
#include "ui/platform/UiLog.h"

#include "ui/platform/OwnerOnlyFile.h"
#include "ui/platform/UiSettings.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>

#include <cstdlib>
#include <mutex>

namespace qs::ui {

namespace {

constexpr qint64 kDefaultSizeLimit = 52428800;
constexpr int kSizeCheckEvery = 100;

struct LogState {
    std::mutex lock;
    QString path;
    QString backupPath;
    bool verbose = true;
    qint64 sizeLimit = kDefaultSizeLimit;
    int counter = 0;
};

LogState& logState() {
    static LogState state;
    return state;
}

// Halving lets the live file and its backup together stay near the configured size: 1000000 gives
// a limit of 500000 for each. The built-in default is used as it stands, not halved. A negative
// number falls back to it too, while 0 is accepted and makes every check rotate.
qint64 sizeLimitSetting() {
    const QString text = readSetting(QStringLiteral("qsMaxLogSize")).trimmed();
    if (text.isEmpty()) {
        return kDefaultSizeLimit;
    }
    bool ok = false;
    const qint64 value = text.toLongLong(&ok);
    // A value that is not a whole number keeps the default limit.
    return ok && value >= 0 ? value / 2 : kDefaultSizeLimit;
}

// The caller holds the state's lock. The marker line is written before the size is measured, so it
// counts towards the limit and, on a rotation, ends up as the last line of the backup.
void rotateWhenFull(LogState& state) {
    appendOwnerOnly(state.path, QByteArrayLiteral("Check log size\n"));
    if (QFileInfo(state.path).size() < state.sizeLimit) {
        return;
    }
    // QFile::rename does not overwrite an existing file, so the older backup has to go first.
    QFile::remove(state.backupPath);
    // When the rename fails, writing goes on in the current file.
    QFile::rename(state.path, state.backupPath);
}

} // namespace

QString redactSecrets(const QString& message) {
    // A link of the browser carries its access key in its query; anything after the "?" of a
    // cloudfs:// link goes, whatever the parameters are called.
    static const QRegularExpression link(QStringLiteral(R"re((cloudfs://[^?\s"')\]]*)\?[^\s"')\]]*)re"),
                                         QRegularExpression::CaseInsensitiveOption);
    // name=value in a query or a form, "name": "value" in JSON, "Name: value" in a header line,
    // for every name that speaks of a key, token, session, password or secret.
    static const QRegularExpression pair(
        QStringLiteral(R"re(((?:[?&;\s]|^)[\w.-]*(?:key|token|session|password|passwd|pwd|secret|authorization)[\w.-]*=)[^&\s"',;)]+)re"),
        QRegularExpression::CaseInsensitiveOption);
    // The value part takes a backslash together with the character after it, so an escaped quote
    // does not end the match and leave the rest of the value readable.
    static const QRegularExpression json(
        QStringLiteral(R"re(("[\w.-]*(?:key|token|session|password|passwd|pwd|secret|authorization)[\w.-]*"\s*:\s*)"(?:[^"\\]|\\.)*")re"),
        QRegularExpression::CaseInsensitiveOption);
    // The scheme word is consumed with the value. Without that the match would stop at the space
    // after "Bearer" and leave the credential itself; now "Authorization: Bearer abc" becomes
    // "Authorization: (hidden)".
    static const QRegularExpression header(
        QStringLiteral(R"re(((?:authorization|[\w-]*session[\w-]*|[\w-]*token[\w-]*)\s*:\s+)(?:bearer\s+|basic\s+)?[^\s"',;)]+)re"),
        QRegularExpression::CaseInsensitiveOption);
    QString text = message;
    text.replace(link, QStringLiteral("\\1?(parameters hidden)"));
    text.replace(pair, QStringLiteral("\\1(hidden)"));
    text.replace(json, QStringLiteral("\\1\"(hidden)\""));
    text.replace(header, QStringLiteral("\\1(hidden)"));
    return text;
}

QString levelWord(QtMsgType type) {
    switch (type) {
    case QtDebugMsg:
        return QStringLiteral("Debug: ");
    case QtWarningMsg:
        return QStringLiteral("Warning: ");
    case QtCriticalMsg:
        return QStringLiteral("Critical: ");
    case QtInfoMsg:
        return QStringLiteral("Info: ");
    default:
        return QStringLiteral("Fatal: ");
    }
}

void installLogHandler(const QString& logName) {
    const QString folder = logDir();
    QDir().mkpath(folder);
    QFile::setPermissions(folder, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    LogState& state = logState();
    {
        std::lock_guard guard(state.lock);
        state.verbose = verboseLoggingEnabled();
        state.sizeLimit = sizeLimitSetting();
        // logDir() ends in a slash, so the name follows directly: "ui" gives log/ui.log and
        // log/ui.log.bak.
        state.path = folder + logName + QStringLiteral(".log");
        state.backupPath = folder + logName + QStringLiteral(".log.bak");
        state.counter = 0;
    }
    // Installed last, after the lock is released: a message arriving earlier would find an empty
    // path.
    qInstallMessageHandler(logMessageHandler);
}

void setVerboseLogging(bool verbose) {
    LogState& state = logState();
    std::lock_guard guard(state.lock);
    state.verbose = verbose;
}

void logMessageHandler(QtMsgType type, const QMessageLogContext& /*context*/, const QString& message) {
    LogState& state = logState();
    {
        std::lock_guard guard(state.lock);
        // Dropped debug records return before the counter moves, so only written records bring the
        // next size check closer.
        if (type == QtDebugMsg && !state.verbose) {
            return;
        }
        if (state.counter == 0) {
            rotateWhenFull(state);
        }
        // Runs through 0 to 99 and wraps, which puts the checks at written records 1, 101, 201 and
        // so on.
        state.counter = (state.counter + 1) % kSizeCheckEvery;
        // The time text has 23 characters and is padded to 25. "Critical: " fills its 10 columns
        // exactly, while "Info: " gets four spaces in front. Padding does not cut, so a longer
        // text would shift the columns.
        const QString line = QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-dd hh:mm:ss.zzz")).leftJustified(25)
                             + QString::number(QCoreApplication::applicationPid()).leftJustified(8)
                             + levelWord(type).rightJustified(10) + redactSecrets(message) + QLatin1Char('\n');
        appendOwnerOnly(state.path, line.toUtf8());
    }
    // Runs after the block, so the fatal record is already handed to the file and the lock is
    // released before the process ends.
    if (type == QtFatalMsg) {
        std::abort();
    }
}

} // namespace qs::ui
