// The service's state and start type as systemd reports them, read through a stand-in systemctl
// that answers from files and records its calls, and the engine's service commands as the start
// and stop of the service.
#include "UiTestSupport.h"

#include "ui/platform/Branding.h"
#include "ui/platform/EngineService.h"

#include <QtTest>

using namespace qs::ui;

// Each test first writes the answers the fake systemctl will give, then calls the service
// functions, which run that script through PATH, and compares the numbers they return or the
// command lines the scripts logged. All of it meets in folder_, so what one row writes stays there
// for the next until it is overwritten or removed.
class EngineServiceTest : public QObject {
    Q_OBJECT
    QString folder_;

    // The scripts read these files when they run, so an answer has to be written before the call
    // that queries it.
    void answer(const QString& name, const QByteArray& text) { test::writeFile(folder_ + QLatin1Char('/') + name, text); }
    QStringList calls() const {
        return QString::fromUtf8(test::readFile(folder_ + QStringLiteral("/calls"))).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    }

private slots:
    void initTestCase() {
        folder_ = test::freshFolder(QStringLiteral("EngineService"));
        // systemctl: "show" prints the file show, "is-enabled" the file enabled (exit code from
        // the file status); every call is recorded. The engine records its service commands.
        const QByteArray systemctl = "#!/bin/sh\n"
                                     "echo \"$*\" >>'" + QFile::encodeName(folder_) + "/calls'\n"
                                     "case \"$1\" in\n"
                                     "  show) cat '" + QFile::encodeName(folder_) + "/show' ;;\n"
                                     "  is-enabled) cat '" + QFile::encodeName(folder_) + "/enabled' ;;\n"
                                     "esac\n"
                                     "exit $(cat '" + QFile::encodeName(folder_) + "/status' 2>/dev/null || echo 0)\n";
        // The exit code does not depend on the verb: with 1 in the status file, show still prints
        // its text and then fails. Without a status file the inner cat fails and the script exits
        // with 0.
        test::writeFile(folder_ + QStringLiteral("/bin/systemctl"), systemctl);
        test::writeFile(folder_ + QStringLiteral("/bin/Quillstone-Core"),
                        "#!/bin/sh\necho \"engine $*\" >>'" + QFile::encodeName(folder_) + "/calls'\n");
        // Both files are run as programs, which needs the owner's execute permission.
        for (const char* program : {"/bin/systemctl", "/bin/Quillstone-Core"}) {
            QFile::setPermissions(folder_ + QLatin1String(program), QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
        }
        // The folder goes in front of the existing PATH, so this systemctl is found before an
        // installed one, while sh and cat still resolve.
        qputenv("PATH", QFile::encodeName(folder_ + QStringLiteral("/bin:")) + qgetenv("PATH"));
        qputenv("QS_SERVICE_MANAGER", "systemd");
        qputenv("QS_UI_PROGRAM_DIR", QFile::encodeName(folder_ + QStringLiteral("/bin")));
        loadBranding();
    }

    // Several unit states share a number: active and reloading give 4, inactive and failed give 1.
    // A state that can't be told gives 0.
    void theStateFollowsTheUnitsActiveState_data() {
        QTest::addColumn<QByteArray>("show");
        QTest::addColumn<QByteArray>("status");
        QTest::addColumn<int>("state");
        QTest::newRow("active") << QByteArray("LoadState=loaded\nActiveState=active\n") << QByteArray("0") << 4;
        QTest::newRow("reloading") << QByteArray("LoadState=loaded\nActiveState=reloading\n") << QByteArray("0") << 4;
        QTest::newRow("inactive") << QByteArray("LoadState=loaded\nActiveState=inactive\n") << QByteArray("0") << 1;
        QTest::newRow("failed") << QByteArray("LoadState=loaded\nActiveState=failed\n") << QByteArray("0") << 1;
        QTest::newRow("activating") << QByteArray("LoadState=loaded\nActiveState=activating\n") << QByteArray("0") << 2;
        // The two properties come in reverse order here, so a parser that relies on line position
        // instead of the property name fails this row.
        QTest::newRow("deactivating") << QByteArray("ActiveState=deactivating\nLoadState=loaded\n") << QByteArray("0") << 3;
        // LoadState outranks ActiveState: the unit reads as inactive, yet the result is 0 and not
        // 1.
        QTest::newRow("no such unit") << QByteArray("LoadState=not-found\nActiveState=inactive\n") << QByteArray("0") << 0;
        // The text alone would give 4; the exit code of 1 must override it.
        QTest::newRow("systemctl fails") << QByteArray("LoadState=loaded\nActiveState=active\n") << QByteArray("1") << 0;
        QTest::newRow("something else") << QByteArray("LoadState=loaded\nActiveState=maintenance\n") << QByteArray("0") << 0;
    }
    void theStateFollowsTheUnitsActiveState() {
        QFETCH(QByteArray, show);
        QFETCH(QByteArray, status);
        QFETCH(int, state);
        answer(QStringLiteral("show"), show);
        answer(QStringLiteral("status"), status);
        // The scripts append to the file, so calls left by earlier rows would otherwise show up in
        // the comparison.
        QFile::remove(folder_ + QStringLiteral("/calls"));
        QCOMPARE(queryEngineServiceState(), state);
        // Both properties must come from a single run of systemctl; a second query would add a
        // line and fail here.
        QCOMPARE(calls(), QStringList{QStringLiteral("show --property=LoadState,ActiveState Quillstone.service")});
    }

    void theStartTypeFollowsIsEnabled_data() {
        QTest::addColumn<QByteArray>("enabled");
        QTest::addColumn<int>("startType");
        QTest::newRow("enabled") << QByteArray("enabled\n") << 2;
        QTest::newRow("disabled") << QByteArray("disabled\n") << 3;
        QTest::newRow("static") << QByteArray("static\n") << 3;
        QTest::newRow("masked") << QByteArray("masked\n") << 4;
        // The exit code stays 0 for this row, so the empty output alone has to lead to 0.
        QTest::newRow("not found") << QByteArray("") << 0;
    }
    void theStartTypeFollowsIsEnabled() {
        QFETCH(QByteArray, enabled);
        QFETCH(int, startType);
        // The state rows share this file and one of them writes 1, so it is set again here.
        answer(QStringLiteral("status"), "0");
        answer(QStringLiteral("enabled"), enabled);
        QCOMPARE(queryEngineServiceStartType(), startType);
    }

    void changesGoThroughSystemctlAndTheEngine() {
        answer(QStringLiteral("status"), "0");
        QFile::remove(folder_ + QStringLiteral("/calls"));
        setEngineServiceAutoStart();
        setEngineServiceManualStart();
        startEngineService();
        stopEngineService();
        // The log is read straight after the four calls, so each must have waited for its program
        // to end. Start type changes go to systemctl; start and stop go to the engine, whose lines
        // carry the prefix "engine".
        QCOMPARE(calls(), (QStringList{QStringLiteral("enable Quillstone.service"), QStringLiteral("disable Quillstone.service"),
                                       QStringLiteral("engine -a"), QStringLiteral("engine -k")}));
    }
};

QTEST_GUILESS_MAIN(EngineServiceTest)
#include "EngineServiceTest.moc"
