#pragma once
// What the program entry (main.cpp) decides before the event loop runs, kept apart so that the
// tests run the same code: the program's version and build identity, which kind of launch this
// is, the message a later start sends to the running one, and the host name carried over from an
// older client.
#include "ui/engine/ProgramVersion.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

namespace qs::ui {

/// The 40-digit source revision the program was built from (all zeros when the build had none).
QString buildCommit();

/// A start with "restart" as its first argument (after the program path): the program starting
/// itself again, which runs the full program even while the old copy still holds the instance.
bool isRestartLaunch(const QStringList& arguments);

/// What a later start sends to the running program: its whole argument list as a compact JSON
/// array of strings, UTF-8.
QByteArray secondaryInstanceMessage(const QStringList& arguments);

/// Seeds the engine's record of the last host name ("var/lasthostname" in the application data
/// folder) with an older client's host name, once: an existing file is never overwritten.
void migrateLegacyHostname();

} // namespace qs::ui
