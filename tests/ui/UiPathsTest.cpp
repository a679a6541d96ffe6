// Where the program finds its folder, the engine, its own executable, the elevation program and
// the machine-wide program-data folder.
#include "ui/platform/Branding.h"
#include "ui/platform/UiPaths.h"

#include <QCoreApplication>
#include <QDir>
#include <QtTest>

using namespace qs::ui;

// Runs the path functions under environment variables that the slots set themselves, and compares
// the returned strings. The variables belong to the whole process, and a failed QCOMPARE leaves
// its slot at once, skipping the closing qunsetenv. That is why each slot first clears the
// variables it depends on.
class UiPathsTest : public QObject {
    Q_OBJECT
private slots:
    void theProgramsFolderAndTheEngineBesideIt() {
        qunsetenv("QS_UI_PROGRAM_DIR");
        QCOMPARE(programDir(), QCoreApplication::applicationDirPath());
        qputenv("QS_UI_PROGRAM_DIR", "/opt/qs/bin/");
        QCOMPARE(programDir(), QStringLiteral("/opt/qs/bin"));
        setBrandingNames(QStringLiteral("Acme"), QStringLiteral("AcmeInc"));
        // The override "/opt/qs/bin/" has lost its trailing slash, so the join gives one slash,
        // then the first branding name and "-Core".
        QCOMPARE(engineProgramPath(), QStringLiteral("/opt/qs/bin/Acme-Core"));
        qunsetenv("QS_UI_PROGRAM_DIR");

        qunsetenv("QS_UI_SELF");
        QCOMPARE(selfProgramPath(), QCoreApplication::applicationFilePath());
    }

    void programDataIsTheVariableOrVarLib() {
        qunsetenv("PROGRAMDATA");
        QCOMPARE(programDataDir(), QStringLiteral("/var/lib"));
        // A variable that is set but empty counts the same as an unset one.
        qputenv("PROGRAMDATA", "");
        QCOMPARE(programDataDir(), QStringLiteral("/var/lib"));
        qputenv("PROGRAMDATA", "/srv/pd");
        QCOMPARE(programDataDir(), QStringLiteral("/srv/pd"));
        // A relative value is resolved against the current working directory, so the result is
        // still absolute.
        qputenv("PROGRAMDATA", "relative/pd");
        QCOMPARE(programDataDir(), QDir::current().absoluteFilePath(QStringLiteral("relative/pd")));
        qunsetenv("PROGRAMDATA");
    }

    void elevationNeedsADesktopSession() {
        qunsetenv("QS_UI_ELEVATE");
        qunsetenv("DISPLAY");
        qunsetenv("WAYLAND_DISPLAY");
        QCOMPARE(elevationProgram(), QString());
        qputenv("QS_UI_ELEVATE", "/usr/bin/env");
        QCOMPARE(elevationProgram(), QStringLiteral("/usr/bin/env"));
        qunsetenv("QS_UI_ELEVATE");
        // With the override gone, this one display variable is enough for the search to begin.
        qputenv("DISPLAY", ":99");
        // pkexec where it is installed, nothing where it is not.
        const QString pkexec = QStandardPaths::findExecutable(QStringLiteral("pkexec"));
        QCOMPARE(elevationProgram(), pkexec);
        qunsetenv("DISPLAY");
    }
};

QTEST_GUILESS_MAIN(UiPathsTest)
#include "UiPathsTest.moc"
