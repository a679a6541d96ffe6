// The Linux forms of the platform helpers: the cache clearing with its restart, and the folder
// icons through the gio program (a recording stand-in of it here).
#include "ScriptedPrograms.h"
#include "UiTestSupport.h"

#include "ui/platform/Branding.h"
#include "ui/engine/CoreProcess.h"
#include "ui/platform/PlatformHelpers.h"

#include <QtTest>

using qs::ui::CoreProcess;

namespace {

// Set once in initTestCase() and used by the tests for their files, the scripts and the logs.
QString folder;

using qs::ui::test::linesOf;
using qs::ui::test::writeScript;

} // namespace

// The tests replace outside programs with small shell scripts that write down their arguments,
// then compare those lines. The scripts are reached through environment variables, which the
// started processes inherit.
class PlatformHelpersTest : public QObject {
    Q_OBJECT
private slots:
    void initTestCase() {
        folder = qs::ui::test::freshFolder(QStringLiteral("PlatformHelpers"));
        qs::ui::test::isolateUserFolders(folder);
        qs::ui::loadBranding();
        // A gio that records its arguments, one per line, calls separated by "--".
        writeScript(folder + QStringLiteral("/bin/gio"), "for a in \"$@\"; do printf '%s\\n' \"$a\"; done >> \"$GIO_LOG\"\necho -- >> \"$GIO_LOG\"\n");
        // Put in front of the old PATH, so the recording script is found before an installed gio
        // while other programs stay reachable.
        qputenv("PATH", QFile::encodeName(folder + QStringLiteral("/bin:")) + qgetenv("PATH"));
        qputenv("GIO_LOG", QFile::encodeName(folder + QStringLiteral("/gio.log")));
    }

    void clearingTheCacheDeletesTheDatabaseFilesAndStartsAgain() {
        const QString var = CoreProcess::userEngineVarDir();
        for (const char* name : {"ada.db", "ada.db-journal", "ada.db-wal", "ada.db-shm", "webUISession", "halted",
                                 "notes.db.txt", "sub/old.db"}) {
            qs::ui::test::writeFile(var + QLatin1Char('/') + QLatin1String(name), "x");
        }
        // The comparison includes the order: sorted by name, with -shm before -wal, although the
        // files were made the other way round.
        QCOMPARE(qs::ui::engineCacheFiles(var),
                 (QStringList{var + "/ada.db", var + "/ada.db-journal", var + "/ada.db-shm", var + "/ada.db-wal"}));

        const QString started = folder + QStringLiteral("/started");
        // Writes to a .tmp name and renames it, so the wait below can't see the file before its
        // content is complete.
        writeScript(folder + QStringLiteral("/self"), "printf '%s\\n' \"$@\" > \"" + QFile::encodeName(started) + ".tmp\"\nmv \""
                                                           + QFile::encodeName(started) + ".tmp\" \"" + QFile::encodeName(started) + "\"\n");
        qputenv("QS_UI_SELF", QFile::encodeName(folder + QStringLiteral("/self")));
        qs::ui::clearCacheAndRestart(CoreProcess::userEngineVarDir());
        // The restarted program is a separate process, so its file may appear only after the call
        // has returned.
        QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(started), 10000);
        QCOMPARE(linesOf(started), QStringList{"restart"});
        QVERIFY(qs::ui::engineCacheFiles(var).isEmpty());
        // These must survive: notes.db.txt only has .db inside its name, and old.db lies in a
        // subfolder.
        for (const char* kept : {"webUISession", "halted", "notes.db.txt", "sub/old.db"}) {
            QVERIFY2(QFile::exists(var + QLatin1Char('/') + QLatin1String(kept)), kept);
        }
        qunsetenv("QS_UI_SELF");
    }

    void folderIconsGoThroughGioWithArgumentLists() {
        // Quotes, a space and $(folder) would be altered if a shell read the command; the log must
        // show the name unchanged as one argument.
        const QString shared = folder + QStringLiteral("/My \"Shared\" $(folder)");
        QDir().mkpath(shared);
        qs::ui::test::writeFile(shared + QStringLiteral("/desktop.ini"), "[.ShellClassInfo]\n");
        const QString icon = folder + QStringLiteral("/icons/sharer Folder.ico");
        qs::ui::setFolderIcon(shared, icon);
        qs::ui::removeFolderIcon(shared);
        const QString iconUrl = QUrl::fromLocalFile(icon).toString(QUrl::FullyEncoded);
        QVERIFY(iconUrl.contains(QStringLiteral("sharer%20Folder.ico")));
        // Read without waiting, so both calls must have let gio finish before returning. The
        // script only appends, so a gio call from an earlier test would show up here too.
        QCOMPARE(linesOf(folder + QStringLiteral("/gio.log")),
                 (QStringList{"set", "-t", "string", shared, "metadata::custom-icon", iconUrl, "--",
                              "set", "-t", "unset", shared, "metadata::custom-icon", "--"}));
        // A desktop.ini in a synced folder belongs to the user's files.
        QVERIFY(QFile::exists(shared + QStringLiteral("/desktop.ini")));
    }

    void nothingToAskOfTheDesktopOnLinux() {
        QVERIFY(qs::ui::openExplorerFolders().isEmpty());
        QVERIFY(qs::ui::readLegacyHostname().isEmpty());
    }
};

QTEST_GUILESS_MAIN(PlatformHelpersTest)
#include "PlatformHelpersTest.moc"
