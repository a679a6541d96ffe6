#pragma once
// The program's place on a freedesktop.org desktop: its autostart entry, its registration as the
// handler of cloudfs:// links and the emblems that mark shared folders.
//
// Autostart: an entry "Quillstone.desktop" in the user's autostart folder
// ($XDG_CONFIG_HOME/autostart, else ~/.config/autostart), which session managers start at log-in.
// The entry is the truth; the UI setting only mirrors it.
//
// Links: a browser hands a cloudfs:// link to the desktop entry that xdg-mime names as the
// default for x-scheme-handler/cloudfs. The installed "Quillstone.desktop" declares the scheme;
// where the program runs uninstalled (from a build folder), an entry of the user's own is written
// first, so that the registration names something that starts this program.
//
// GUI thread only; helper programs are run with argument lists and a time limit. Failures are
// logged with their reason and returned, never thrown.

#include <QString>

namespace qs::ui {

/// The file name desktops know the program by.
inline constexpr const char* kDesktopEntryName = "Quillstone.desktop";

/// The program as the Exec key of a desktop entry gives it: quoted and escaped where its path
/// holds characters the key reserves.
QString desktopExecField(const QString& program);

/// The user's autostart entry of the program.
QString autostartEntryPath();

/// Whether the autostart entry exists.
bool autostartEnabled();

/// Writes the autostart entry (starting program) or removes it. False, logged, when the folder
/// or the file could not be written or removed.
bool setAutostart(bool enabled, const QString& program);

enum class SchemeRegistration { AlreadyHandler, Registered, NoTool, Failed };

/// Makes the program the handler of cloudfs:// links unless it already is, and logs what it did.
SchemeRegistration registerCloudfsHandler(const QString& program);

/// An emblem file for a shared folder (owner: a folder the user shares; else one shared with
/// the user). The installed emblem where there is one, else a copy in the user's data folder.
QString shareEmblemPath(bool owner);

} // namespace qs::ui
