// Handing the engine to its system service: the settings document, the configuration file the
// elevated copy writes, and the whole road through the engine's service stand-in. The program's
// own service-control launch runs as a child; its "elevation" is plain env (these tests run with
// the rights they have), and the supervisor's child is the supervisor tests' stand-in.
#include "UiTestSupport.h"

#include "ui/platform/Branding.h"
#include "ui/platform/EngineService.h"
#include "ui/platform/ServiceControl.h"
#include "ui/platform/ServiceTab.h"
#include "ui/platform/UiSettings.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QSignalSpy>
#include <QtTest>

#include <grp.h>
#include <signal.h>
#include <unistd.h>

using namespace qs::ui;

namespace {

constexpr int kServiceLimitMs = 120000;

bool processAlive(qint64 pid) {
    if (pid <= 0 || ::kill(static_cast<pid_t>(pid), 0) != 0) {
        return false;
    }
    const QByteArray stat = test::readFile(QStringLiteral("/proc/%1/stat").arg(pid));
    const int end = stat.lastIndexOf(')');
    return end < 0 || stat.mid(end + 2, 1) != "Z";
}

QString ownGroup() {
    const group* entry = ::getgrgid(::getgid());
    return entry ? QString::fromLocal8Bit(entry->gr_name) : QString::number(::getgid());
}

} // namespace

class ServiceControlTest : public QObject {
    Q_OBJECT
    QString folder_;
    QString bin_;
    QString engineBin_;

    QString unitFile() const { return folder_ + QStringLiteral("/units/Quillstone.service"); }
    QString configFile() const { return folder_ + QStringLiteral("/programdata/Quillstone/Quillstone/Quillstone-Core.config"); }
    qint64 supervisorPid() const { return test::readFile(unitFile() + QStringLiteral(".pid")).trimmed().toLongLong(); }
    QStringList childRuns() const {
        return QString::fromUtf8(test::readFile(folder_ + QStringLiteral("/child/runs"))).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    }

    // Runs a program of the build to its end; its exit code, standard output and error.
    std::pair<int, QString> run(const QString& program, const QStringList& arguments, const QByteArray& input = {}) {
        QProcess process;
        process.setProcessChannelMode(QProcess::MergedChannels);
        process.start(program, arguments);
        if (!process.waitForStarted()) {
            return {-1, process.errorString()};
        }
        process.write(input);
        process.closeWriteChannel();
        process.waitForFinished(kServiceLimitMs);
        return {process.exitCode(), QString::fromUtf8(process.readAll())};
    }

    QString uiLog() const { return QString::fromUtf8(test::readFile(logDir() + QStringLiteral("ui.log"))); }

private slots:
    void initTestCase() {
        folder_ = test::freshFolder(QStringLiteral("ServiceControl"));
        test::isolateUserFolders(folder_);
        const QString build = qEnvironmentVariable("QS_BINARY_DIR");
        // The program's test build, which takes the QS_UI_* and QS_SERVICE_* switches.
        bin_ = build + QStringLiteral("/testbin");
        // The engine's test build, which takes the QS_SUPERVISOR_CHILD and QS_SERVICE_* switches.
        engineBin_ = build + QStringLiteral("/testbin");
        QVERIFY2(QFile::exists(engineBin_ + QStringLiteral("/Quillstone-Core")), "the engine's test build is built");
        QDir().mkpath(folder_ + QStringLiteral("/child"));
        // The stand-in engine says what the engine says once it listens and runs its jobs, so that
        // the service's start command returns on the start report as it does with the engine.
        test::writeFile(folder_ + QStringLiteral("/child/plan"), "print:PORT=17017 print:STARTED serve\n");
        qputenv("PROGRAMDATA", QFile::encodeName(folder_ + QStringLiteral("/programdata")));
        qputenv("QS_SERVICE_MANAGER", "standin");
        qputenv("QS_SERVICE_DIR", QFile::encodeName(folder_ + QStringLiteral("/units")));
        qputenv("QS_SUPERVISOR_CHILD", QFile::encodeName(build + QStringLiteral("/tests/qs_supervised_child")));
        qputenv("QS_SUPERVISED_CHILD_DIR", QFile::encodeName(folder_ + QStringLiteral("/child")));
        qputenv("QS_SUPERVISOR_TIME_SCALE", "0.01");
        qputenv("QS_UI_PROGRAM_DIR", QFile::encodeName(engineBin_));
        qputenv("QS_UI_SELF", QFile::encodeName(bin_ + QStringLiteral("/Quillstone")));
        qputenv("QS_UI_ELEVATE", "env");
        loadBranding();
    }

    void cleanupTestCase() {
        // Whatever a failed case left running goes.
        if (processAlive(supervisorPid())) {
            run(engineBin_ + QStringLiteral("/Quillstone-Core"), {QStringLiteral("-k")});
            QTRY_VERIFY_WITH_TIMEOUT(!processAlive(supervisorPid()), kServiceLimitMs);
        }
    }

    void theDocumentCarriesPortBackendAndExtraParameters_data() {
        QTest::addColumn<QString>("servicePort");
        QTest::addColumn<QString>("port");
        QTest::newRow("unset") << QString() << QStringLiteral("17017");
        QTest::newRow("0") << QStringLiteral("0") << QStringLiteral("17017");
        QTest::newRow("70000") << QStringLiteral("70000") << QStringLiteral("17017");
        QTest::newRow("17100") << QStringLiteral("17100") << QStringLiteral("17100");
    }
    void theDocumentCarriesPortBackendAndExtraParameters() {
        QFETCH(QString, servicePort);
        QFETCH(QString, port);
        writeSetting(QStringLiteral("qsServicePort"), servicePort);
        writeSetting(QStringLiteral("qsBackend"), QStringLiteral("Stg"));
        // One item, two blanks, a bare word, an item with two "=" and one that replaces the password.
        writeSetting(QStringLiteral("qsCoreParams"), QStringLiteral("LogLevel=5  bare A=b=c Password=fromParams"));
        QCOMPARE(servicePortText(), port);
        const QJsonObject document =
            QJsonDocument::fromJson(serviceConfigJson(QStringLiteral("u@example.com"), QStringLiteral("pw"), servicePortText()).toUtf8()).object();
        QCOMPARE(document.value(QStringLiteral("UserName")).toString(), QStringLiteral("u@example.com"));
        QCOMPARE(document.value(QStringLiteral("Password")).toString(), QStringLiteral("fromParams"));
        QCOMPARE(document.value(QStringLiteral("WebUIPort")).toString(), port);
        QCOMPARE(document.value(QStringLiteral("ServiceBackend")).toString(), QStringLiteral("STG"));
        QCOMPARE(document.value(QStringLiteral("LogLevel")).toString(), QStringLiteral("5"));
        QCOMPARE(document.size(), 5);
        removeSetting(QStringLiteral("qsServicePort"));
        removeSetting(QStringLiteral("qsBackend"));
        removeSetting(QStringLiteral("qsCoreParams"));
    }

    void theConfigurationTextIsSortedWithThePasswordQuoted() {
        QString error;
        const QByteArray text = serviceConfigText(
            R"({"WebUIPort":"17017","UserName":"u@example.com","Password":" lead","ServiceBackend":"","Count":3})",
            QStringLiteral("staff"), &error);
        QCOMPARE(error, QString());
        QCOMPARE(text, QByteArray("Count \n"
                                  "Password <quote> lead<quote>\n"
                                  "ServiceBackend \n"
                                  "UserName u@example.com\n"
                                  "WebUIPort 17017\n"
                                  "WebUISessionGroup staff\n"));
        QCOMPARE(serviceConfigText(R"({"Password":""})", QString(), &error), QByteArray("Password <quote><quote>\n"));

        // A line break would add a setting of its own: the whole document is refused.
        for (const QByteArray& document : {QByteArray("{\"Password\":\"x\\nHttpProxy http://evil\"}"),
                                           QByteArray(R"({"User\rName":"x"})"), QByteArray(R"({"Two words":"x"})"),
                                           QByteArray(R"({"Password":"x\u2028y"})")}) {
            error.clear();
            QCOMPARE(serviceConfigText(document, QString(), &error), QByteArray());
            QVERIFY2(error.startsWith(QStringLiteral("Service settings refused")), document.constData());
        }
        error.clear();
        QCOMPARE(serviceConfigText("[1,2]", QString(), &error), QByteArray());
        QCOMPARE(error, QStringLiteral("unparsable service control command"));
    }

    void statusWordsAndTheAvailability() {
        const QStringList words{QStringLiteral("Unknown"), QStringLiteral("Stopped"), QStringLiteral("Start pending"),
                                QStringLiteral("Stop pending"), QStringLiteral("Running"), QStringLiteral("Continue pending"),
                                QStringLiteral("Pause pending"), QStringLiteral("Paused"), QStringLiteral("Unknown")};
        for (int state = 0; state < words.size(); ++state) {
            QCOMPARE(ServiceTab::statusWord(state), words.at(state));
        }
        QCOMPARE(ServiceTab::statusWord(-1), QStringLiteral("Unknown"));

        ServiceTab tab;
        QCOMPARE(tab.availableSetting(), -1);
        QSignalSpy available(&tab, &ServiceTab::availableSettingChanged);
        tab.setAvailable(true);
        tab.setAvailable(true);
        QCOMPARE(available.size(), 2);
        QCOMPARE(tab.availableSetting(), 1);
        tab.setAvailable(false);
        QCOMPARE(tab.availableSetting(), 0);
        // No service installed: nothing to report.
        QSignalSpy refreshed(&tab, &ServiceTab::statusRefreshed);
        tab.refreshStatus();
        tab.refreshStatus();
        QCOMPARE(refreshed.size(), 2);
        QCOMPARE(tab.status(), QStringLiteral("Unknown"));
        QVERIFY(!tab.mode());
    }

    void aServiceControlLaunchWithTooFewArgumentsDoesNothing() {
        const auto [code, output] = run(bin_ + QStringLiteral("/Quillstone"), {QStringLiteral("service"), QStringLiteral("start")});
        QCOMPARE(code, 0);
        QVERIFY2(uiLog().contains(QStringLiteral("Critical: Wrong service control command. Terminating")), qPrintable(uiLog()));
        QVERIFY(!QFile::exists(configFile()));
    }

    void theServiceRunsWithTheWrittenConfigurationAndStops() {
        const QString engine = engineBin_ + QStringLiteral("/Quillstone-Core");
        auto [code, output] = run(engine, {QStringLiteral("-i")});
        QCOMPARE(output, QStringLiteral("Success install service!\n"));

        // The elevated copy as the desktop program starts it: the document on standard input.
        const QByteArray document = R"({"Password":" pass word","ServiceBackend":"","UserName":"Quillstone","WebUIPort":"17017"})";
        std::tie(code, output) = run(bin_ + QStringLiteral("/Quillstone"),
                                     {QStringLiteral("service"), QStringLiteral("auto_start"), QStringLiteral("Quillstone"),
                                      QStringLiteral("Quillstone")},
                                     document.toBase64());
        QCOMPARE(code, 0);
        // The engine's start command came back with the service's start report, not at its limit.
        QVERIFY2(!uiLog().contains(QStringLiteral("did not end in time")), qPrintable(uiLog()));
        QCOMPARE(test::readFile(configFile()), QByteArray("Password <quote> pass word<quote>\n"
                                                          "ServiceBackend \n"
                                                          "UserName Quillstone\n"
                                                          "WebUIPort 17017\n"
                                                          "WebUISessionGroup ")
                                                   + ownGroup().toUtf8() + "\n");
        QCOMPARE(QFileInfo(configFile()).permissions() & 0x0777, QFileDevice::ReadUser | QFileDevice::WriteUser);
        QCOMPARE(queryEngineServiceStartType(), int(ServiceAutoStart));
        const qint64 supervisor = supervisorPid();
        QVERIFY(processAlive(supervisor));
        // The supervisor runs the engine in service mode.
        QTRY_VERIFY_WITH_TIMEOUT(!childRuns().isEmpty(), kServiceLimitMs);
        QVERIFY2(childRuns().first().contains(QStringLiteral(" ServiceMode=1 ")), qPrintable(childRuns().first()));

        ServiceTab tab;
        QVERIFY(tab.mode());
        QSignalSpy started(&tab, &ServiceTab::serviceStarted);
        QSignalSpy startCore(&tab, &ServiceTab::startCoreIfStopped);
        tab.refreshStatus();
        QCOMPARE(tab.status(), QStringLiteral("Running"));
        tab.refreshStatus();
        QCOMPARE(started.size(), 1);

        // "Stop": the elevated copy stops the service and removes the configuration.
        tab.stopService();
        QCOMPARE(startCore.size(), 1);
        QTRY_VERIFY_WITH_TIMEOUT(!processAlive(supervisor), kServiceLimitMs);
        QTRY_VERIFY_WITH_TIMEOUT(!QFile::exists(configFile()), kServiceLimitMs);
        tab.refreshStatus();
        QCOMPARE(tab.status(), QStringLiteral("Stopped"));
        QCOMPARE(tab.elevationMessage(), QString());

        // Started again from the tab, the document travels to the copy on its standard input. The
        // own engine is asked to stop only once the service runs, before the service is announced.
        QSignalSpy stopCore(&tab, &ServiceTab::stopCoreIfRunning);
        QSignalSpy handOver(&tab, &ServiceTab::handOverEnded);
        QStringList order;
        connect(&tab, &ServiceTab::stopCoreIfRunning, &tab, [&] { order << QStringLiteral("stop own engine"); });
        connect(&tab, &ServiceTab::serviceStarted, &tab, [&] { order << QStringLiteral("service started"); });
        tab.setModeAutoAndStartService(QStringLiteral("user@example.com"), QStringLiteral("secret"));
        QCOMPARE(stopCore.size(), 0);
        QTRY_COMPARE_WITH_TIMEOUT(handOver.size(), 1, kServiceLimitMs);
        QCOMPARE(handOver.first().first().toBool(), true);
        QCOMPARE(order, (QStringList{"stop own engine", "service started"}));
        QCOMPARE(readSetting(QStringLiteral("qsWebPort")), QStringLiteral("17017"));
        QTRY_VERIFY_WITH_TIMEOUT(test::readFile(configFile()).contains("UserName user@example.com\n"), kServiceLimitMs);
        QVERIFY(test::readFile(configFile()).contains("Password <quote>secret<quote>\n"));
        QTRY_VERIFY_WITH_TIMEOUT(processAlive(supervisorPid()) && supervisorPid() != supervisor, kServiceLimitMs);
        tab.refreshStatus();
        QCOMPARE(tab.status(), QStringLiteral("Running"));
        QCOMPARE(started.size(), 2);
        QCOMPARE(stopCore.size(), 1);

        // While it runs, "auto" alone is sent: the engine child is not asked to stop.
        tab.setModeAuto(QStringLiteral("user@example.com"), QStringLiteral("secret"));
        QCOMPARE(stopCore.size(), 1);
        // The copies run on their own: the next one waits until this one is done.
        QTRY_VERIFY_WITH_TIMEOUT(uiLog().contains(QStringLiteral("Service control commands done: auto\n")), kServiceLimitMs);

        // Unticking the service: stopped, manual start, no configuration.
        const qint64 second = supervisorPid();
        tab.checkBoxClicked(true);
        QVERIFY(processAlive(second));
        tab.checkBoxClicked(false);
        QTRY_VERIFY_WITH_TIMEOUT(!processAlive(second), kServiceLimitMs);
        QTRY_COMPARE_WITH_TIMEOUT(queryEngineServiceStartType(), int(ServiceDemandStart), kServiceLimitMs);
        QTRY_VERIFY_WITH_TIMEOUT(!QFile::exists(configFile()), kServiceLimitMs);
        tab.refreshStatus();
        QCOMPARE(tab.status(), QStringLiteral("Stopped"));

        std::tie(code, output) = run(engine, {QStringLiteral("-R")});
        QCOMPARE(output, QStringLiteral("Success remove service!\n"));
        QCOMPARE(queryEngineServiceState(), int(ServiceStateUnknown));
    }

    void withoutElevationTheTabNamesTheCommandToRunAsRoot() {
        qputenv("QS_UI_ELEVATE", "");
        ServiceTab tab;
        QSignalSpy message(&tab, &ServiceTab::elevationMessageChanged);
        tab.stopService();
        QCOMPARE(message.size(), 1);
        // The command stands apart from the sentence, whole, for the person to copy.
        QCOMPARE(tab.rootCommand(), bin_ + QStringLiteral("/Quillstone service auto_stop Quillstone Quillstone"));
        QVERIFY2(tab.elevationMessage().contains(QStringLiteral("Run the command below as root")), qPrintable(tab.elevationMessage()));
        // The command reads the settings from its standard input, and the message says so.
        QVERIFY2(tab.elevationMessage().contains(QStringLiteral("from its standard input")), qPrintable(tab.elevationMessage()));
        // Nothing to read for a stop: no example of settings.
        QVERIFY2(!tab.elevationMessage().contains(QStringLiteral("printf")), qPrintable(tab.elevationMessage()));

        // A start sends settings: the message gives the whole road, which works as written once the
        // person's password (here one with a ' in it, written as the message says) takes the
        // stand-in's place: the settings it writes hold them. Run here as this user, with the
        // stand-in service manager.
        tab.startService(QStringLiteral("ada@example.com"), QStringLiteral("secret"));
        const QString said = tab.elevationMessage();
        QVERIFY2(!said.contains(QStringLiteral("secret")), qPrintable(said));
        QString example;
        for (const QString& line : said.split(QLatin1Char('\n'))) {
            if (line.startsWith(QStringLiteral("printf "))) {
                example = line;
            }
        }
        QVERIFY2(example.endsWith(QStringLiteral(" | base64 | ") + tab.rootCommand()), qPrintable(said));
        QVERIFY2(example.contains(QStringLiteral("\"your password\"")) && example.contains(QStringLiteral("ada@example.com")), qPrintable(example));
        example.replace(QStringLiteral("your password"), QStringLiteral("it'\\''s mine"));
        QVERIFY(!QFile::exists(configFile()));
        const auto [code, output] = run(QStringLiteral("/bin/sh"), {QStringLiteral("-c"), example});
        QVERIFY2(code == 0, qPrintable(output));
        QTRY_VERIFY_WITH_TIMEOUT(test::readFile(configFile()).contains("UserName ada@example.com\n"), kServiceLimitMs);
        QVERIFY2(test::readFile(configFile()).contains("Password <quote>it's mine<quote>\n"), test::readFile(configFile()).constData());
        // No service is installed at this point: the start itself fails, the settings stay behind.
        QFile::remove(configFile());
        qputenv("QS_UI_ELEVATE", "env");
    }

    // A start that can't be had leaves the own engine alone and says why: elevation refused, the
    // copy failing, the service not coming up.
    void aFailedHandOverKeepsTheOwnEngine_data() {
        QTest::addColumn<QByteArray>("elevation");
        QTest::addColumn<QString>("reason");
        QTest::newRow("refused") << QByteArray("exit 126") << QStringLiteral("administrator rights were not granted");
        QTest::newRow("copy failed") << QByteArray("exit 3") << QStringLiteral("the service control ended with code 3");
        // The copy ends well but no service comes up.
        QTest::newRow("no service") << QByteArray("exit 0") << QStringLiteral("the service did not start");
    }
    void aFailedHandOverKeepsTheOwnEngine() {
        QFETCH(QByteArray, elevation);
        QFETCH(QString, reason);
        const QString script = folder_ + QStringLiteral("/elevate");
        test::writeFile(script, "#!/bin/sh\ncat >/dev/null\n" + elevation + "\n");
        QFile::setPermissions(script, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        qputenv("QS_UI_ELEVATE", QFile::encodeName(script));
        ServiceTab tab;
        QSignalSpy stopCore(&tab, &ServiceTab::stopCoreIfRunning);
        QSignalSpy handOver(&tab, &ServiceTab::handOverEnded);
        tab.startService(QStringLiteral("user@example.com"), QStringLiteral("secret"));
        QTRY_COMPARE_WITH_TIMEOUT(handOver.size(), 1, kServiceLimitMs + 30000);
        QCOMPARE(handOver.first().first().toBool(), false);
        QCOMPARE(stopCore.size(), 0);
        QVERIFY2(tab.elevationMessage().contains(reason), qPrintable(tab.elevationMessage()));
        QVERIFY(!tab.elevationMessage().contains(QStringLiteral("secret")));
        qputenv("QS_UI_ELEVATE", "env");
    }
};

QTEST_GUILESS_MAIN(ServiceControlTest)
#include "ServiceControlTest.moc"
