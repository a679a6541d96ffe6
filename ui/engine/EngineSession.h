#pragma once
// The engine's session: the text the engine writes to the file "webUISession" in its variable
// folder at every start, and that every request to its local REST API must carry as its
// Authorization header. The file is its owner's alone (for the service's engine, also its group's).

#include <QByteArray>
#include <QString>

namespace qs::ui {

/// The session in the file; empty when it is missing or unreadable. Logs a warning when the file
/// is readable by others than the owner (and, with groupMayRead false, its group).
QByteArray readEngineSession(const QString& path, bool groupMayRead = false);

} // namespace qs::ui
