#pragma once
// Where the desktop program finds its own files and programs. Tests move them through the seams
// of ui/TestSeams.h (the program's folder, the program an elevated copy runs, the program that
// runs a command with administrator rights).

#include <QString>

namespace qs::ui {

/// The folder that holds the desktop program's executable (the engine, backend.ini), without a
/// trailing slash.
QString programDir();

/// The engine program: the branding's application name followed by "-Core", in programDir().
QString engineProgramPath();

/// This program's own executable, for the elevated copy.
QString selfProgramPath();

/// The program that runs a command with administrator rights: pkexec where it is installed and a
/// desktop session runs (it asks the person through the session's authentication agent); empty
/// where there is none.
QString elevationProgram();

/// The folder of the user engine's configuration file, where it remembers a log-in: in the
/// user's own configuration folder ($XDG_CONFIG_HOME/<organisation>/engine), made owner-only
/// (an existing wider one is narrowed). Empty, with a warning, when it can't be made so.
QString engineConfigDir();

/// PROGRAMDATA when set, else /var/lib: the machine-wide program-data folder.
QString programDataDir();

} // namespace qs::ui
