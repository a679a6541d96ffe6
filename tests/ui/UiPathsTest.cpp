// The program's own folder: the override the tests use, and the executable's folder otherwise.
#include "ui/UiPaths.h"

#include <QCoreApplication>
#include <QtTest>

class UiPathsTest : public QObject {
    Q_OBJECT
private slots:
    void programDirIsTheExecutablesFolderOrTheOverride()
    {
        qunsetenv("QS_UI_PROGRAM_DIR");
        QCOMPARE(qs::ui::programDir(), QCoreApplication::applicationDirPath());
        qputenv("QS_UI_PROGRAM_DIR", "/tmp/somewhere/else/");
        QCOMPARE(qs::ui::programDir(), QStringLiteral("/tmp/somewhere/else"));
        qunsetenv("QS_UI_PROGRAM_DIR");
    }
};

QTEST_GUILESS_MAIN(UiPathsTest)
#include "UiPathsTest.moc"
