#pragma once
// Where the desktop program finds its own files: the folder of its executable (the engine,
// partner.ini and backend.ini sit next to it). Tests may point the program elsewhere with the
// environment variable QS_UI_PROGRAM_DIR.

#include <QString>

namespace qs::ui {

/// The folder that holds the desktop program's executable, without a trailing slash.
QString programDir();

} // namespace qs::ui
