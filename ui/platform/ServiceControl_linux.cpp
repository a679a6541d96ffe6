/*
 * Changes the engine service with administrator rights by running this program a second time
 * through an elevation program such as pkexec. The unprivileged side packs the account, port and
 * backend settings into a JSON document; relaunchElevated() starts the copy and pipes the document
 * to it as Base64. In the copy, handleServiceControlLaunch() reads that input, and
 * applyServiceControl() writes the configuration file from it before it carries out the command
 * words in their order. The texts that explain a missing or failed elevation stay in two file-wide
 * strings, to be fetched after relaunchElevated() returns and before its next call changes them.
 */
#include "ui/platform/ServiceControl.h"

#include "ui/platform/Branding.h"
#include "ui/platform/EngineService.h"
#include "ui/platform/OwnerOnlyFile.h"
#include "ui/platform/UiPaths.h"
#include "ui/platform/UiSettings.h"

#include <QCoreApplication>
#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPointer>
#include <QProcess>

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>

namespace qs::ui {

namespace {

constexpr int kDefaultServicePort = 17017;
// A document is a few hundred bytes; anything far beyond is not one.
constexpr qint64 kDocumentLimit = 1 << 20;
// Written literally on both sides of the password in the configuration file; it is a marker word,
// not a quotation mark.
const QString kQuote = QStringLiteral("<quote>");
const QString kCopyObjectName = QStringLiteral("serviceControlCopy");
// How long the program's end waits for a service-control copy that is still at work.
constexpr int kCopyLimitMs = 60000;
// pkexec's exit codes when the person dismissed the request or was not authorised.
constexpr int kElevationRefused = 126;
constexpr int kElevationDenied = 127;

// Both describe the latest relaunchElevated() call. The command is filled only when no elevation
// program was found; after a failed launch there is a message but no command.
QString elevationMessage;
QString elevationCommand;

// The configuration file holds one setting per line, so a line break inside a name or value would
// begin a setting of its own. The Unicode line and paragraph separators count as breaks too.
bool holdsControlCharacter(const QString& text) {
    for (const QChar c : text) {
        if (c.unicode() < 0x20 || c.unicode() == 0x7f || c.category() == QChar::Separator_Line
            || c.category() == QChar::Separator_Paragraph) {
            return true;
        }
    }
    return false;
}

// Standard input to its end (the launcher closes it after the document), at most kDocumentLimit.
QByteArray readStandardInput() {
    QByteArray input;
    char buffer[4096];
    while (input.size() < kDocumentLimit) {
        const ssize_t got = ::read(STDIN_FILENO, buffer, sizeof buffer);
        // A signal can interrupt the read before any byte arrives; that is not the end of the
        // input, so the read is repeated.
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            break;
        }
        input.append(buffer, static_cast<int>(got));
    }
    return input;
}

// A group without an entry in the group database is given by its number, so the result is not
// empty for lack of a name.
QString groupName(gid_t gid) {
    const group* entry = ::getgrgid(gid);
    return entry ? QString::fromLocal8Bit(entry->gr_name) : QString::number(gid);
}

} // namespace

QString servicePortText() {
    return QString::number(portSetting(QStringLiteral("qsServicePort"), kDefaultServicePort));
}

// The port goes in as text because serviceConfigText() reads each member as a string, and a JSON
// number would come out empty there.
QString serviceConfigJson(const QString& userName, const QString& password, const QString& port) {
    QJsonObject document;
    document.insert(QStringLiteral("UserName"), userName);
    document.insert(QStringLiteral("Password"), password);
    document.insert(QStringLiteral("WebUIPort"), port);
    document.insert(QStringLiteral("ServiceBackend"), readSetting(QStringLiteral("qsBackend")).toUpper());
    const QStringList items = readSetting(QStringLiteral("qsCoreParams")).split(QLatin1Char(' '));
    for (const QString& item : items) {
        const QStringList parts = item.split(QLatin1Char('='));
        // Only items with exactly one "=" count: "a=1 b c=d=e" adds just a. An insert replaces an
        // existing key, so an item such as WebUIPort=9000 takes the place of the port set above.
        if (parts.size() == 2) {
            document.insert(parts.at(0), parts.at(1));
        }
    }
    return QString::fromUtf8(QJsonDocument(document).toJson(QJsonDocument::Compact));
}

QString lastElevationMessage() {
    return elevationMessage;
}

QString lastElevationCommand() {
    return elevationCommand;
}

namespace {

// The whole road for a person at a root shell, with the account's user name and a stand-in for the
// password, which this program never writes where others may read it.
QString elevationExample(const QString& documentJson, const QString& command) {
    QJsonObject example;
    example.insert(QStringLiteral("UserName"),
                   QJsonDocument::fromJson(documentJson.toUtf8()).object().value(QLatin1String("UserName")).toString());
    example.insert(QStringLiteral("Password"), QStringLiteral("your password"));
    example.insert(QStringLiteral("WebUIPort"), servicePortText());
    QString json = QString::fromUtf8(QJsonDocument(example).toJson(QJsonDocument::Compact));
    // Inside single quotes a shell can't escape a single quote, so each one closes the quoting,
    // adds an escaped quote and opens it again: O'Neil becomes O'\''Neil.
    json.replace(QLatin1Char('\''), QLatin1String("'\\''"));
    return QObject::tr("For example, with your password in place of \"your password\" (a \" in it written \\\", a \\ "
                       "written \\\\, a ' written '\\''):") +
           QStringLiteral("\nprintf '%s' '") + json + QStringLiteral("' | base64 | ") + command;
}

} // namespace

// The result says only whether the copy was started; how it ended comes later through done. When
// this returns false because there is no elevation program or it failed to start, done is not
// called, so the caller has to deal with that case itself.
bool relaunchElevated(const QString& commands, const QString& documentJson, ElevationDone done) {
    const QString self = selfProgramPath();
    const QStringList arguments{QStringLiteral("service"), commands, branding().appname, branding().manufacturerName};
    qDebug() << QFileInfo(self).fileName();
    qDebug() << arguments.join(QLatin1Char(' '));
    const QString elevation = elevationProgram();
    if (elevation.isEmpty()) {
        elevationCommand = self + QLatin1Char(' ') + arguments.join(QLatin1Char(' '));
        elevationMessage =
            QObject::tr("Changing the service needs administrator rights, and no program that asks for them (pkexec) "
                        "is available in this session. Run the command below as root. It reads the service settings "
                        "(the account's user name and password) from its standard input, as Base64 of the JSON document "
                        "{\"UserName\": ..., \"Password\": ..., \"WebUIPort\": \"%1\"}; with nothing on its input it "
                        "changes the service without new settings.")
                .arg(servicePortText());
        if (!documentJson.isEmpty()) {
            elevationMessage += QLatin1Char('\n') + elevationExample(documentJson, elevationCommand);
        }
        qWarning().noquote() << elevationMessage << "The command:" << elevationCommand;
        return false;
    }
    elevationMessage.clear();
    elevationCommand.clear();

    // The copy runs on its own; the process object lives until it ends, to hand over the document.
    // Owned by the application, which lets a copy finish its work before the program ends: a
    // service left half-configured would be worse than a late exit.
    QCoreApplication* application = QCoreApplication::instance();
    auto* process = new QProcess(application);
    process->setObjectName(kCopyObjectName);
    // Connected once for the whole process: the handler looks up the copies by object name at
    // quit, so it also finds those started later. They are waited for one after the other, each
    // with its own limit.
    static bool waitsAtQuit = false;
    if (application && !waitsAtQuit) {
        waitsAtQuit = true;
        QObject::connect(application, &QCoreApplication::aboutToQuit, application, [application] {
            for (QProcess* copy : application->findChildren<QProcess*>(kCopyObjectName, Qt::FindDirectChildrenOnly)) {
                copy->waitForFinished(kCopyLimitMs);
            }
        });
    }
    process->setWorkingDirectory(QDir::toNativeSeparators(programDir()));
    // The copy's output appears in this program's own output. Its standard input stays a pipe,
    // which the document needs.
    process->setProcessChannelMode(QProcess::ForwardedChannels);
    QObject::connect(process, qOverload<int, QProcess::ExitStatus>(&QProcess::finished), process,
                     [process, done](int exitCode, QProcess::ExitStatus status) {
                         qDebug() << "Service control copy ended with" << exitCode << status;
                         // The object is still emitting this signal, so it is only marked for
                         // deletion here. This also keeps the pointers valid in the loop that
                         // waits at quit.
                         process->deleteLater();
                         if (!done) {
                             return;
                         }
                         if (status == QProcess::NormalExit && exitCode == 0) {
                             // An exit code means something only after a normal exit. For example,
                             // 0 is success, 126 reports that the rights were not granted, and 1
                             // is passed on as "ended with code 1"; a crash also takes the last
                             // branch.
                             done(true, QString());
                         } else if (status == QProcess::NormalExit && (exitCode == kElevationRefused || exitCode == kElevationDenied)) {
                             done(false, QObject::tr("administrator rights were not granted"));
                         } else {
                             done(false, QObject::tr("the service control ended with code %1").arg(exitCode));
                         }
                     });
    QObject::connect(process, &QProcess::errorOccurred, process, [process](QProcess::ProcessError error) {
        // A process that never started emits no finished(), so it has to be disposed of here. The
        // deletion waits for the event loop, which leaves errorString() readable further down.
        if (error == QProcess::FailedToStart) {
            process->deleteLater();
        }
    });
    // The copy sees its own path, "service", the commands, the application name and the
    // manufacturer: the five arguments that handleServiceControlLaunch() counts.
    process->start(elevation, QStringList{self} + arguments);
    const bool started = process->waitForStarted();
    if (started) {
        if (!documentJson.isEmpty()) {
            // The document holds the password, so it travels through the pipe and not as an
            // argument, which other processes could list.
            process->write(documentJson.toUtf8().toBase64());
        }
        // The copy reads until its input ends and would go on waiting if the channel stayed open.
        // Qt closes it only after the pending bytes are written. Without a document the copy gets
        // an empty input and leaves the configuration file unwritten.
        process->closeWriteChannel();
    } else {
        elevationMessage = QObject::tr("Can't start %1: %2").arg(elevation, process->errorString());
        qWarning().noquote() << elevationMessage;
    }
    return started;
}

// In an elevated process the own group is usually root's, so the person is found through what the
// elevation left in the environment. pkexec gives a user id, whose primary group is looked up;
// sudo gives the group id directly. An unset variable fails the number conversion and leads to the
// next source. An unknown pkexec user gives an empty name, and serviceConfigText() then adds no
// group.
QString askingUsersGroup() {
    bool ok = false;
    const uint pkexecUid = qEnvironmentVariable("PKEXEC_UID").toUInt(&ok);
    if (ok) {
        const passwd* user = ::getpwuid(pkexecUid);
        return user ? groupName(user->pw_gid) : QString();
    }
    const uint sudoGid = qEnvironmentVariable("SUDO_GID").toUInt(&ok);
    if (ok) {
        return groupName(sudoGid);
    }
    return groupName(::getgid());
}

// Turns the JSON document into lines of "name value". On refusal the result is empty and error is
// set; on success error is left untouched, so the caller must pass in an empty string to tell the
// two apart.
QByteArray serviceConfigText(const QByteArray& documentJson, const QString& sessionGroup, QString* error) {
    const QJsonDocument document = QJsonDocument::fromJson(documentJson);
    if (!document.isObject()) {
        *error = QStringLiteral("unparsable service control command");
        return {};
    }
    QJsonObject members = document.object();
    if (!sessionGroup.isEmpty()) {
        // Inserted after parsing, so the group found by this process replaces one that the
        // document may carry.
        members.insert(QStringLiteral("WebUISessionGroup"), sessionGroup);
    }
    QByteArray text;
    // QJsonObject keeps its keys in ascending order.
    for (auto member = members.constBegin(); member != members.constEnd(); ++member) {
        // With UserName "ann", Password "x y" and the group "staff", the text is "Password
        // <quote>x y<quote>", "UserName ann" and "WebUISessionGroup staff", each on its own line.
        const QString& name = member.key();
        const QString value = member.value().toString();
        // The first blank ends the name, so a name can't hold one, while a value may. One bad
        // member refuses the whole document, and the message names the member but never shows its
        // value, which could be the password.
        if (name.isEmpty() || name.contains(QLatin1Char(' ')) || holdsControlCharacter(name) || holdsControlCharacter(value)) {
            *error = QStringLiteral("Service settings refused: %1 holds a blank, a line break or another control character")
                         .arg(name.isEmpty() ? QStringLiteral("an empty name") : name);
            return {};
        }
        const QString line = name + QLatin1Char(' ')
                             + (name == QLatin1String("Password") ? kQuote + value + kQuote : value) + QLatin1Char('\n');
        text += line.toUtf8();
    }
    return text;
}

QString serviceConfigFolder(const QString& appname, const QString& organisation) {
    return programDataDir() + QLatin1Char('/') + organisation + QLatin1Char('/') + appname;
}

// For the application A of the organisation O this gives O/A/A-Core.config below the program data
// folder.
QString serviceConfigFile(const QString& appname, const QString& organisation) {
    return serviceConfigFolder(appname, organisation) + QLatin1Char('/') + appname + QStringLiteral("-Core.config");
}

void applyServiceControl(const QString& commands, const QString& appname, const QString& organisation,
                         const QByteArray& documentBase64) {
    setBrandingNames(appname, organisation);
    const QString folder = serviceConfigFolder(appname, organisation);
    QDir().mkpath(folder);
    const QString file = serviceConfigFile(appname, organisation);

    // Without a document an existing file stays as it is, so a change of the start type alone
    // keeps the stored account.
    if (!documentBase64.isEmpty()) {
        QString error;
        const QByteArray text = serviceConfigText(QByteArray::fromBase64(documentBase64), askingUsersGroup(), &error);
        if (!error.isEmpty()) {
            qCritical().noquote() << error;
        }
        // A refused document leaves the file empty, as an unparsable one does: the service then
        // runs with no account rather than with settings nobody meant.
        if (!replaceOwnerOnly(file, text)) {
            qCritical() << "Can't write the service configuration" << file;
        }
    }

    // The words run from left to right: "auto_start" sets the automatic start and then starts the
    // service. Words that match no branch are skipped. The file is already written here, so a
    // start comes after its new settings.
    for (const QString& command : commands.split(QLatin1Char('_'))) {
        if (command == QLatin1String("start")) {
            startEngineService();
        } else if (command == QLatin1String("stop")) {
            stopEngineService();
            // The file holds the account's password, so it goes when the service is stopped. A
            // later start brings it back only if it comes with a new document.
            QFile::remove(file);
        } else if (command == QLatin1String("auto")) {
            setEngineServiceAutoStart();
        } else if (command == QLatin1String("manual")) {
            setEngineServiceManualStart();
        } else if (command == QLatin1String("disable")) {
            stopEngineService();
            setEngineServiceManualStart();
            QFile::remove(file);
        }
    }
    qInfo().noquote() << "Service control commands done:" << commands;
}

void handleServiceControlLaunch(const QStringList& arguments) {
    if (arguments.size() < 5) {
        qCritical("Wrong service control command. Terminating");
        return;
    }
    if (arguments.size() > 5) {
        qWarning("Service settings on the command line are ignored: they are read from standard input");
    }
    QByteArray document;
    // At a terminal the read would wait for someone to type, so it is skipped and the commands run
    // without new settings.
    if (!::isatty(STDIN_FILENO)) {
        // The base64 tool ends its output with a line break. Trimming removes it and makes an
        // input of nothing but blanks count as no document.
        document = readStandardInput().trimmed();
    }
    applyServiceControl(arguments.at(2), arguments.at(3), arguments.at(4), document);
}

} // namespace qs::ui
