#pragma once
// Operations the desktop program needs of the desktop it runs on, in their Linux forms:
// - clearing the engine's local cache and starting the program again;
// - handing an address to the desktop (openWithDesktop: xdg-mime asked for the default program,
//   then xdg-open, neither waited for on the GUI thread); refreshing folders the file manager shows
//   is not needed, as Linux file managers watch the folders they show themselves, so the list of
//   shown folders is empty and nothing is sent;
// - folder icons for shared folders: the GIO metadata "metadata::custom-icon" that GNOME's file
//   managers and their offspring show, set with the "gio" program where it is installed;
// - the host name that an older client kept in the Windows registry: there is no registry here,
//   so there is none to take over;
// - the file-manager extension object, whose two slots do nothing.
//
// GUI thread only. Helper programs get argument lists, never a command text. Failures are logged,
// never reported: none of these is worth stopping the program for.

#include <QObject>
#include <QSet>
#include <QString>
#include <QUrl>

#include <functional>

namespace qs::ui {

/// Deletes the engine's database files in its variable folder (the engine must have stopped; the
/// entries whose names end with "db", "db-journal", "db-wal" or "db-shm"; no subfolder) and starts
/// a new copy of the program with the argument "restart". Returns the new copy's process id, 0
/// when it could not be started. The caller decides when this program ends (see Controller).
qint64 clearCacheAndRestart(const QString& varDir);

/// The database files clearCacheAndRestart deletes, in that folder.
QStringList engineCacheFiles(const QString& varDir);

/// Tells the desktop that file associations changed; nothing to tell on Linux.
void notifyAssociationsChanged();

/// The folders shown in open file-manager windows; empty on Linux (see above).
QSet<QString> openExplorerFolders();

/// Asks the file manager to redraw those of the folders that open windows show.
void refreshExplorerItems(const QSet<QString>& paths);

/// Gives the folder its own icon, or takes it away.
void setFolderIcon(const QString& folderPath, const QString& iconPath);
void removeFolderIcon(const QString& folderPath);

/// The older client's host name; always empty on Linux.
QString readLegacyHostname();

/// Hands the address (a local folder or a web address) to the desktop's default program for its
/// kind, without blocking: `done` is called once, later, on the GUI thread, with true when a
/// program took it. False: the desktop names no program for the kind (xdg-mime), the query did not
/// answer within kDesktopQueryMs, xdg-open is missing, failed to start or ended with an error. An
/// xdg-open still running after kDesktopOpenMs runs the program itself (the generic desktop does):
/// that counts as taken, and it is left to run. Not called when `context` is gone by then.
using DesktopOpenDone = std::function<void(bool opened)>;
void openWithDesktop(const QUrl& address, QObject* context, DesktopOpenDone done);
inline constexpr int kDesktopQueryMs = 3000;
inline constexpr int kDesktopOpenMs = 10000;

class Osxextension : public QObject {
    Q_OBJECT
public:
    explicit Osxextension(QObject* parent = nullptr);

public slots:
    void sltStartExtension();
    void sltStopExtension();
};

} // namespace qs::ui
