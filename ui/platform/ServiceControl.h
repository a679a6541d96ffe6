#pragma once
// Handing the engine over to its system service: the service settings document, the elevated copy
// of this program that changes the service, and that copy's work.
//
// The desktop program never changes the service itself: it starts a copy of its own executable
// with administrator rights (elevationProgram(), pkexec on Linux) and the command line
//   service <commands> <appname> <organisation>
// where <commands> joins "start", "stop", "auto", "manual" and "disable" with "_". The service
// settings document (user name, password, port, ...) holds the account password, so it never
// travels on a command line: the copy reads it, Base64 of compact JSON, from its standard input.
// The copy writes the engine's service configuration file
//   <program data>/<organisation>/<appname>/<appname>-Core.config
// (owner-only, through a temporary file and a rename), runs the commands and ends.

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <functional>

namespace qs::ui {

/// qsServicePort as text; "17017" when it is not a whole number in 1..65535.
QString servicePortText();

/// The service settings document as compact JSON: UserName, Password, WebUIPort, ServiceBackend
/// (qsBackend in upper case) and one member per key=value item of qsCoreParams.
QString serviceConfigJson(const QString& userName, const QString& password, const QString& port);

/// How an elevated copy ended: ok when it ran to its end with 0; otherwise a reason for the person
/// (administrator rights not granted, or the copy's exit code).
using ElevationDone = std::function<void(bool ok, const QString& reason)>;

/// Starts the elevated copy with the commands and hands it the document (possibly empty). True
/// when the copy was started; the caller does not wait for it, done (when given) runs once the
/// copy ended. Where no elevation program is available, logs a message that asks to run a command
/// as root (and says that it reads the document from its standard input) and returns false;
/// lastElevationMessage() then holds that message and lastElevationCommand() the command. Where the elevation program can't be started,
/// returns false with the reason in lastElevationMessage(). done is not called when it returns false.
bool relaunchElevated(const QString& commands, const QString& documentJson, ElevationDone done = {});
QString lastElevationMessage();
/// The command to run as root that the last message names (program and arguments, one line);
/// empty when the last relaunch named none.
QString lastElevationCommand();

/// The configuration file's text for a document (compact JSON): one "name value" line per member
/// in ascending order of the names, the password between "<quote>" markers, and
/// WebUISessionGroup (when not empty) so that that group may read the service engine's session.
/// Empty, with *error set, when the document is not a JSON object or a name or value holds a line
/// break or other control character (it would add settings of its own).
QByteArray serviceConfigText(const QByteArray& documentJson, const QString& sessionGroup, QString* error);

/// The elevated copy's work: names the branding after the given names, writes the configuration
/// file when the document (Base64 text) is not empty, then runs the commands in order.
void applyServiceControl(const QString& commands, const QString& appname, const QString& organisation,
                         const QByteArray& documentBase64);

/// The service-control launch of main(): arguments are the program's whole argument list; the
/// document comes from standard input unless that is a terminal.
void handleServiceControlLaunch(const QStringList& arguments);

/// The primary group of the user who asked for the elevated copy (pkexec's PKEXEC_UID, sudo's
/// SUDO_GID, else this process's own group), as a name; empty when it has none.
QString askingUsersGroup();

/// The folder and file of the engine's service configuration.
QString serviceConfigFolder(const QString& appname, const QString& organisation);
QString serviceConfigFile(const QString& appname, const QString& organisation);

} // namespace qs::ui
