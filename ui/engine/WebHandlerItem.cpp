#include "ui/engine/WebHandlerItem.h"

#include "ui/platform/Branding.h"
#include "ui/platform/PlatformHelpers.h"
#include "ui/engine/CloudLink.h"
#include "ui/platform/UiPaths.h"
#include "ui/platform/UiSettings.h"

#include <QDebug>
#include <QDir>
#include <QFileInfo>
#include <QJsonDocument>
#include <QLocale>
#include <QUrl>

namespace qs::ui {

const QString WebHandlerItem::downloadDirection = QStringLiteral("0");
const QString WebHandlerItem::uploadDirection = QStringLiteral("1");

namespace {

struct EngineLocation {
    QString workingFolder;
    QString executable;
};

// The engine next to this program (where the program's own engine is found), else in its "core"
// folder, else beside the application bundle that holds this program (the last one is not
// checked: a failed start reports it).
EngineLocation engineLocation() {
#ifdef Q_OS_WIN
    const QString fileName = branding().appname + QStringLiteral("-Core.exe");
#else
    const QString fileName = branding().appname + QStringLiteral("-Core");
#endif
    const QString programFolder = programDir();
    EngineLocation found{programFolder, programFolder + QLatin1Char('/') + fileName};
    if (QFileInfo::exists(found.executable)) {
        return found;
    }
    qDebug() << found.executable << " does not exists";
    found.workingFolder = programFolder + QStringLiteral("/core");
    found.executable = found.workingFolder + QLatin1Char('/') + fileName;
    if (QFileInfo::exists(found.executable)) {
        return found;
    }
    QStringList pieces = QDir(programFolder).absolutePath().split(QLatin1Char('/'), Qt::SkipEmptyParts);
    pieces = pieces.mid(0, qMax(0, pieces.size() - 3));
    found.workingFolder = QStringLiteral("/");
    for (const QString& piece : pieces) {
        found.workingFolder += piece + QLatin1Char('/');
    }
    qDebug() << found.workingFolder << ": workingDir for OSX";
    found.executable = found.workingFolder + fileName;
    qDebug() << found.executable << ": coreExe for OSX";
    return found;
}

QString escapedForEngine(QString text) {
    text.replace(QLatin1Char('\\'), QStringLiteral("\\\\"));
    text.replace(QLatin1Char('"'), QStringLiteral("\\\""));
    return text;
}


} // namespace

WebHandlerItem::WebHandlerItem(const QString& link, QObject* parent)
    : QObject(parent), process_(new QProcess(this)), link_(link) {
    const QMap<QString, QString> parameters = cloudLinkParameters(link);
    direction_ = parameters.value(QStringLiteral("direction"));
    name_ = parameters.value(QStringLiteral("objectname"));
    const int objectType = parameters.value(QStringLiteral("objectType")).toInt();
    isFolder_ = objectType < 200 || objectType > 399;
    // Nothing reads the engine's standard error; left in the pipe it could stall the engine.
    process_->setStandardErrorFile(QProcess::nullDevice());
    connect(process_, &QProcess::readyReadStandardOutput, this, &WebHandlerItem::readOutput);
    connect(process_, qOverload<int, QProcess::ExitStatus>(&QProcess::finished), this,
            &WebHandlerItem::processFinished);
    connect(process_, &QProcess::errorOccurred, this, &WebHandlerItem::processError);
    // Made before anyone else connects, so later receivers see the fields already updated.
    connect(this, &WebHandlerItem::progressChanged, this, &WebHandlerItem::applyProgress);
}

WebHandlerItem::~WebHandlerItem() {
    // The child must not outlive its item (nor write into a pipe nobody reads).
    if (process_->state() != QProcess::NotRunning) {
        process_->disconnect(this);
        process_->kill();
        process_->waitForFinished(5000);
    }
}

qint64 WebHandlerItem::processId() const {
    return process_->state() == QProcess::NotRunning ? 0 : process_->processId();
}

void WebHandlerItem::initialize() {
    progress_ = 0;
    progressText_ = tr("Initializing");
    if (direction_ != downloadDirection) {
        name_ = QFileInfo(localPath_).fileName();
    }
    active_ = true;
    emit stateChanged();
}

void WebHandlerItem::startTransferProcess(const QString& link, const QString& path) {
    qDebug() << "startCore";
    qDebug() << "LOCAL PATH" << path;
    QString target = path;
    if (isFolder_ && direction_ == downloadDirection && !name_.isEmpty()) {
        // The object's name comes from the link: it may only ever name one entry of the folder.
        // Without one, the engine places the object under its own name in the chosen folder.
        target = path + QDir::separator() + safeLocalName(name_);
    }
    localPath_ = target;

    const EngineLocation engine = engineLocation();
    const bool withCredentials = !username_.isEmpty() && !password_.isEmpty();
    QStringList arguments;
    if (withCredentials) {
        arguments << QStringLiteral("-s");
    }
    const QString coreParams = readSetting(QStringLiteral("qsCoreParams"));
    if (!coreParams.isEmpty()) {
        arguments << QProcess::splitCommand(coreParams);
    }
    // The link (its access key with it) goes to the engine's standard input, as the credentials
    // do: every local user reads a command line. "-" tells the engine to read it from there.
    arguments << QStringLiteral("ApiKeyAlias=") + branding().appname << QStringLiteral("cli") << QStringLiteral("cloudfs")
              << QStringLiteral("-") << target;
    qDebug() << "WH_starting_core: " << engine.executable << arguments << loggableLink(link);
    process_->setWorkingDirectory(engine.workingFolder);
    qDebug() << "Working dir" << engine.workingFolder;
    process_->start(engine.executable, arguments, QIODevice::ReadWrite);
    process_->waitForStarted(30000);
    if (process_->state() != QProcess::Running) {
        return;
    }
    if (withCredentials) {
        qDebug() << "Write to core process";
        const qint64 written = process_->write(credentialsLine(username_, password_));
        qDebug() << written << "bytes written";
    }
    process_->write(linkLine(link));
}

QByteArray WebHandlerItem::linkLine(const QString& link) {
    // One line: a line break inside would end the link there.
    QString line = link;
    line.remove(QLatin1Char('\r')).remove(QLatin1Char('\n'));
    return (line + QLatin1Char('\n')).toUtf8();
}

QByteArray WebHandlerItem::credentialsLine(const QString& username, const QString& password) {
    const QString line = QStringLiteral("\"Username=") + escapedForEngine(username) + QStringLiteral("\" \"Password=") +
                         escapedForEngine(password) + QStringLiteral("\" \n");
    return line.toUtf8();
}

void WebHandlerItem::readOutput() {
    qDebug() << "WH: channelReadyRead()";
    while (process_->canReadLine()) {
        const QByteArray line = process_->readLine();
        QJsonParseError error{};
        const QJsonDocument document = QJsonDocument::fromJson(line, &error);
        if (document.isObject()) {
            const QJsonObject object = document.object();
            // Only progress and result lines are logged: any other object may carry a session token.
            if (object.contains(QLatin1String("state")) || object.contains(QLatin1String("result"))) {
                qDebug() << "WH: " << line.trimmed();
            }
            emit progressChanged(object);
        } else {
            const QString text = QString::fromUtf8(line).trimmed();
            qDebug() << "WH: message is not JSON a object" << text;
            handleTextLine(text);
        }
    }
}

void WebHandlerItem::handleTextLine(const QString& line) {
    if (line.startsWith(QLatin1String("Authentication failed")) && errorMessage_.isEmpty()) {
        qWarning() << "WH: the engine reports:" << line;
        errorMessage_ = failureText(direction_, line);
    }
}

QString WebHandlerItem::failureText(const QString& direction, const QString& engineText) {
    const bool upload = direction == uploadDirection;
    if (engineText.contains(QLatin1String("Authentication failed"), Qt::CaseInsensitive)) {
        return upload ? tr("The upload failed: the service did not accept the user name and password.")
                      : tr("The download failed: the service did not accept the user name and password.");
    }
    if (engineText.contains(QLatin1String("Access key unreadable"), Qt::CaseInsensitive)) {
        return upload ? tr("The upload failed: the link's access key can't be read. Open the link again from the web page.")
                      : tr("The download failed: the link's access key can't be read. Open the link again from the web page.");
    }
    if (engineText.contains(QLatin1String("Access key refused"), Qt::CaseInsensitive)) {
        return upload ? tr("The upload failed: the link is no longer valid. Open it again from the web page.")
                      : tr("The download failed: the link is no longer valid. Open it again from the web page.");
    }
    return upload ? tr("The upload failed. Please try again; the program's log (ui.log) holds the details.")
                  : tr("The download failed. Please try again; the program's log (ui.log) holds the details.");
}

void WebHandlerItem::applyProgress(const QJsonObject& progress) {
    // A row that failed or was canceled keeps showing that: what the engine reports after it
    // would make a failed row look running or finished.
    if (failed_ || canceled_) {
        return;
    }
    // A link without a name: the row takes the object's name from the engine's first word on it.
    if (name_.isEmpty()) {
        name_ = progress.value(QLatin1String("cloudPath")).toString().section(QLatin1Char('/'), -1, -1, QString::SectionSkipEmpty);
    }
    if (progress.contains(QLatin1String("result"))) {
        const QString result = progress.value(QLatin1String("result")).toString().toLower();
        qDebug() << "wh_item obj.contains result" << result;
        if (result == QLatin1String("success")) {
            finish();
            return;
        }
        if (result == QLatin1String("error")) {
            // The engine's words name its internals; the row says what happened in a sentence.
            const QString engineText = progress.value(QLatin1String("errorMessage")).toString();
            qWarning() << "WH: the engine reports a failure:" << engineText;
            fail(failureText(direction_, engineText));
            return;
        }
    }
    progress_ = progress.value(QLatin1String("progress")).toDouble() / 100.0;
    const QString state = progress.value(QLatin1String("state")).toString();
    qDebug() << "wh_item state: " << state << "and progress: " << progress_;
    if (state == QLatin1String("downloading") || state == QLatin1String("uploading")) {
        const QString details = detailsText(progress);
        progressText_ = state == QLatin1String("downloading") ? tr("Downloading") : tr("Uploading");
        if (!details.isEmpty()) {
            progressText_ += QLatin1Char(' ') + details;
        }
    }
    if (state == QLatin1String("downloaded") || state == QLatin1String("uploaded")) {
        finish();
    }
}

void WebHandlerItem::finish() {
    progress_ = 1.0;
    progressText_ = tr("Finished");
    emit stateChanged();
}

QString WebHandlerItem::detailsText(const QJsonObject& progress) {
    const QString details = progress.value(QLatin1String("details")).toString();
    if (details.isEmpty()) {
        return {};
    }
    const QStringList words = details.split(QLatin1Char(' '), Qt::KeepEmptyParts);
    if (words.size() < 2) {
        // Not the engine's "percentage bytes seconds" layout: shown as it came.
        return details;
    }
    QString doneText = words[1].section(QLatin1Char('/'), 0, 0);
    doneText.remove(QLatin1Char('B'));
    const qint64 done = doneText.toLongLong();
    const QString left = formatDuration(QString(words.last()).remove(QLatin1Char('s')));
    const qint64 size = static_cast<qint64>(progress.value(QLatin1String("size")).toDouble());
    const QString language = qs::ui::language();
    const QLocale locale(language == QLatin1String("default") ? QLocale::system().name() : language);
    return words[0] + QLatin1Char(' ') + locale.formattedDataSize(done, 2, QLocale::DataSizeTraditionalFormat) +
           QLatin1Char('/') + locale.formattedDataSize(size, 2, QLocale::DataSizeTraditionalFormat) +
           QStringLiteral(" - ") + left;
}

QString WebHandlerItem::formatDuration(const QString& seconds) {
    bool ok = false;
    const qint64 s = seconds.toLongLong(&ok);
    if (!ok) {
        return {};
    }
    const qint64 minutes = (s / 60) % 60;
    QString text;
    if (s > 3599) {
        text = QString::number(s / 3600) + QStringLiteral("h ") + QString::number(minutes) + QStringLiteral("m ");
    } else if (minutes > 0) {
        text = QString::number(minutes) + QStringLiteral("m ");
    }
    return text + QString::number(s % 60) + QLatin1Char('s');
}

void WebHandlerItem::processFinished(int exitCode, QProcess::ExitStatus exitStatus) {
    // Whatever the child left without a line feed is not a whole message.
    active_ = false;
    if (!canceled_ && (exitStatus == QProcess::CrashExit || exitCode != 0)) {
        fail(QString());
        return;
    }
    emit stateChanged();
    qDebug() << "WH: process exited with code" << exitCode;
}

void WebHandlerItem::processError(QProcess::ProcessError error) {
    if (error != QProcess::FailedToStart || canceled_) {
        return;
    }
    // No end notification follows a failed start: without this the row would wait for ever.
    qDebug() << "WH: the engine did not start:" << process_->errorString();
    active_ = false;
    fail(tr("The transfer failed because the engine program could not be started."));
}

void WebHandlerItem::fail(const QString& message) {
    if (errorMessage_.isEmpty()) {
        errorMessage_ = message;
    }
    failed_ = true;
    progressText_ = errorMessage_.isEmpty() ? failureText(direction_, QString()) : errorMessage_;
    emit stateChanged();
}

QString WebHandlerItem::locationFolder() const {
    const QFileInfo info(localPath_);
    return info.isDir() ? info.absoluteFilePath() : info.absolutePath();
}

void WebHandlerItem::cancel() {
    canceled_ = true;
    process_->kill();
    // A failed row stays failed (its reason, its retry): ending its child is no cancel of a
    // transfer that still ran.
    if (!failed_) {
        progressText_ = tr("Canceled");
    }
    active_ = false;
    emit stateChanged();
}

void WebHandlerItem::openWhenFinished() {
    if (process_->state() != QProcess::NotRunning) {
        return;
    }
    openLocation();
}

void WebHandlerItem::openLocation() {
    const QString native = QDir::toNativeSeparators(localPath_);
    const bool isFolder = QFileInfo(localPath_).isDir();
#if defined(Q_OS_WIN)
    const QStringList arguments = isFolder ? QStringList{native} : QStringList{QStringLiteral("/select,"), native};
    qDebug() << "explorer.exe" << arguments;
    QProcess::startDetached(QStringLiteral("explorer.exe"), arguments);
#elif defined(Q_OS_MACOS)
    const QString target = (isFolder ? QStringLiteral("open POSIX file \"") : QStringLiteral("select POSIX file \"")) +
                           QString(native).replace(QLatin1Char('"'), QStringLiteral("\\\"")) + QLatin1Char('"');
    QProcess::execute(QStringLiteral("/usr/bin/osascript"),
                      {QStringLiteral("-e"), QStringLiteral("tell application \"Finder\""), QStringLiteral("-e"),
                       QStringLiteral("activate"), QStringLiteral("-e"), target, QStringLiteral("-e"),
                       QStringLiteral("end tell"), QStringLiteral("-e"), QStringLiteral("return")});
#else
    // The file manager shows the folder; handing it the file would open the file instead.
    Q_UNUSED(isFolder);
    Q_UNUSED(native);
    const QString folder = locationFolder();
    qDebug() << "WH: opening the folder" << folder;
    openWithDesktop(QUrl::fromLocalFile(folder), this, [this, folder](bool opened) {
        if (!opened) {
            qWarning() << "WH: no file manager opened the folder";
            emit locationNotOpened(QDir::toNativeSeparators(folder));
        }
    });
#endif
}

} // namespace qs::ui
