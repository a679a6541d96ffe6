#pragma once
// The desktop program's log: every Qt message (debug, info, warning, critical, fatal) of any part
// of the program goes to <log name>.log in logDir(), one line per record:
//   time (25, left) | process id (8, left) | level word (10, right) | message
// Every 100th written record (the first one included) checks the file's size; at the limit the
// file becomes <log name>.log.bak (one backup, the older one deleted) and a new file begins.
// The limit is half of the setting qsMaxLogSize, or 52428800 bytes when it is unset.
//
// The handler may be called from any thread (Qt reports from its own threads too): one lock
// serialises the records. The files are owner-only. Each record opens, appends and closes the
// file, so nothing is lost when the program ends abruptly. A record that can't be written is lost.
// Every record passes redactSecrets first, whatever its level: no access key, session or
// password reaches the file, whichever part of the program or of Qt wrote the record.

#include <QString>
#include <QtGlobal>

namespace qs::ui {

/// Prepares the log under the given name ("ui") and installs the handler. Call once.
void installLogHandler(const QString& logName);

/// Switches the writing of debug records while the program runs.
void setVerboseLogging(bool verbose);

/// The message with what must never reach a file hidden: the query of a cloudfs:// link (it
/// holds the access key) and the value of every key, token, session, password or secret, in a
/// query, a JSON member or a header line.
QString redactSecrets(const QString& message);

/// The level word of a message type, as the log writes it ("Debug: ", "Info: ", ...).
QString levelWord(QtMsgType type);

void logMessageHandler(QtMsgType type, const QMessageLogContext& context, const QString& message);

} // namespace qs::ui
