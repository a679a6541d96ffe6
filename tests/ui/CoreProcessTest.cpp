// Engine process control with scripted fake engines (small shell scripts in place of the engine
// program): the launch arguments, the port and heartbeat lines, the bind failure, the port wait,
// the heartbeat restart, the stop reports and service mode.
#include "ScriptedPrograms.h"
#include "UiTestSupport.h"

#include "ui/platform/Branding.h"
#include "ui/engine/CoreProcess.h"
#include "ui/platform/EngineService.h"
#include "ui/platform/UiSettings.h"

#include <QCoreApplication>
#include <QSignalSpy>
#include <QTimer>
#include <QStandardPaths>
#include <QtTest>

#include <signal.h>

using qs::ui::CoreProcess;

namespace {

// Root folder of everything these tests write. It is empty until initTestCase sets it, and each
// path built by programDirectory() depends on it. The scripts leave their marker files in the
// program folder below it, so one test can see what an earlier one left there.
QString folder;

QString programDirectory() {
    return folder + QStringLiteral("/program");
}

using qs::ui::test::linesOf;

// The fake engine: a shell script where the desktop program looks for the engine.
void writeEngine(const QByteArray& body) {
    qs::ui::test::writeScript(programDirectory() + QStringLiteral("/Quillstone-Core"), body);
}

// Turns of 20 ms keep the tests short, while the port wait stays at 20 s so that a slow shell
// start isn't taken for a time-out. The other times keep their defaults unless a test sets them.
CoreProcess::Timing quick() {
    CoreProcess::Timing timing;
    timing.updateIntervalMs = 20;
    timing.portWaitMs = 20000;
    return timing;
}

// The process control of a fake engine: no system service, short waits.
struct TestCore : CoreProcess {
    explicit TestCore(const Timing& timing = quick()) : CoreProcess(nullptr) {
        // State 0 makes start() launch a child. With ServiceRunning, as in
        // serviceModeStartsNoChild, it would launch none.
        setServiceStateQuery([] { return 0; });
        setTiming(timing);
    }
    // Ends the engine for good.
    void end() {
        // This comes before stop() because an engine still set to start goes on being reported as
        // stopped, and a handler may answer that by starting it again.
        setSetToStart(false);
        stop();
        // A failed QVERIFY returns from end() only; the calling test is marked as failed but runs
        // on.
        QVERIFY(waitForStopped(10000));
    }
};

// Keeps the stop reports in order of arrival. It has to be connected before start(), which can
// report a failure before it returns.
struct Stops {
    QList<QPair<int, QString>> seen;
    explicit Stops(CoreProcess& core) {
        // The lambda holds this object's address, so a Stops has to stay where it was built while
        // the process control can still emit.
        QObject::connect(&core, &CoreProcess::sigStopped, [this](int code, QString message) { seen.append({code, message}); });
    }
};

} // namespace

// Each test writes its script first, then builds the process control, connects its listeners and
// calls start(). start() comes back only when the port has arrived or the launch has failed, so
// most results can be checked right after it without waiting.
class CoreProcessTest : public QObject {
    Q_OBJECT
private slots:
    void initTestCase() {
        // Has to be first: programDirectory() and the environment values below are built from this
        // folder.
        folder = qs::ui::test::freshFolder(QStringLiteral("CoreProcess"));
        qs::ui::test::isolateUserFolders(folder);
        qputenv("QS_UI_PROGRAM_DIR", QFile::encodeName(programDirectory()));
        qputenv("PROGRAMDATA", QFile::encodeName(folder + QStringLiteral("/programdata")));
        qs::ui::loadBranding();
        QDir().mkpath(programDirectory());
    }

    // Qt Test runs this before each test function and each data row. Settings outlive a test, and
    // start() itself writes qsWebPort, so without the clearing one row's proxy would turn up in
    // the next row's arguments.
    void init() {
        for (const char* key : {"qsStartingPort", "qsBackend", "qsProxyName", "qsProxyPort", "qsProxyUsername",
                                "qsProxyPassword", "qsUseProxy", "qsCoreParams", "qsWebPort"}) {
            qs::ui::removeSetting(QLatin1String(key));
        }
        // The scripts append to this file, so an old one would add to the count of starts.
        QFile::remove(folder + QStringLiteral("/program/starts"));
        // An old file would end the scripts' waiting loops at once.
        QFile::remove(folder + QStringLiteral("/program/go"));
    }

    void launchArguments_data() {
        // Keys and values alternate in this flat list; "extra" holds the arguments expected after
        // the fixed ones.
        QTest::addColumn<QStringList>("settings");
        QTest::addColumn<QStringList>("extra");
        QTest::newRow("plain") << QStringList{} << QStringList{};
        QTest::newRow("test back end") << QStringList{"qsBackend", "QA"} << QStringList{"ServiceBackend=QA"};
        // The value is put in capitals on its way: "stg" becomes ServiceBackend=STG.
        QTest::newRow("stg back end") << QStringList{"qsBackend", "stg"} << QStringList{"ServiceBackend=STG"};
        QTest::newRow("production") << QStringList{"qsBackend", "LIVE"} << QStringList{};
        QTest::newRow("proxy") << QStringList{"qsProxyName", "proxy.lan", "qsProxyPort", "8080", "qsUseProxy", "true"}
                               << QStringList{"HttpProxy=proxy.lan:8080"};
        // Only the spelling of the switch differs from the row above: "True" doesn't count as
        // "true", so no proxy is passed.
        QTest::newRow("proxy not in use") << QStringList{"qsProxyName", "proxy.lan", "qsProxyPort", "8080", "qsUseProxy", "True"}
                                          << QStringList{};
        QTest::newRow("proxy port without host") << QStringList{"qsProxyPort", "8080", "qsUseProxy", "true"} << QStringList{};
        // Quotes hold a value with blanks together and are then dropped, so the text gives two
        // arguments, not three.
        QTest::newRow("extra parameters") << QStringList{"qsCoreParams", "A=1 \"B=two words\""} << QStringList{"A=1", "B=two words"};
    }
    void launchArguments() {
        QFETCH(QStringList, settings);
        QFETCH(QStringList, extra);
        for (int i = 0; i + 1 < settings.size(); i += 2) {
            qs::ui::writeSetting(settings[i], settings[i + 1]);
        }
        // The file has to exist, or launchFor would name the path in the core folder instead.
        writeEngine("exit 0\n");
        // The engine's configuration folder: the user's own, owner-only, narrowed when wider.
        const QString configDir = QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) +
                                  QStringLiteral("/Quillstone/engine");
        QDir().mkpath(configDir);
        // In Qt's hex digits this is owner rwx, user rwx, group r-x and others r-x, wider than
        // launchFor may leave it.
        QFile::setPermissions(configDir, QFile::Permissions(0x7755));
        const CoreProcess::Launch launch = CoreProcess::launchFor(0);
        QCOMPARE(launch.program, programDirectory() + QStringLiteral("/Quillstone-Core"));
        QCOMPARE(launch.workingDirectory, programDirectory());
        // The lists are compared element by element, so the order counts too: the settings'
        // arguments come last.
        const QStringList expected = QStringList{"-b", "-c", configDir, "WebUIPort=0",
                                                 "AppRoot=" + qs::ui::appDataDir(), "loglevel=trace", "NetLog=yes", "RichUI=True",
                                                 "ParentPid=" + QString::number(QCoreApplication::applicationPid()),
                                                 "ApiKeyAlias=Quillstone", "uiVersion=8.4.0"}
                                     + extra;
        QCOMPARE(launch.arguments, expected);
        // The mask leaves out the 0x0700 digit, which stands for the current user and not for the
        // file's mode. Of 0x7055 before the launch, only the owner's 0x7000 may remain.
        QCOMPARE(QFileInfo(configDir).permissions() & 0x7077, QFile::Permissions(0x7000));
        // Without proxy credentials nothing has to go over the input, and the list above has no
        // "-s" either.
        QVERIFY(launch.inputLine.isEmpty());
        QVERIFY(launch.displayText.startsWith(QLatin1Char('"') + launch.program + QStringLiteral("\" \"-b\"")));
    }

    void proxyCredentialsTravelOnTheInputLineOnly() {
        qs::ui::writeSetting(QStringLiteral("qsProxyName"), QStringLiteral("proxy.lan"));
        qs::ui::writeSetting(QStringLiteral("qsProxyPort"), QStringLiteral("3128"));
        qs::ui::writeSetting(QStringLiteral("qsProxyUsername"), QStringLiteral("bob"));
        // The quote and the blank make the password need escaping on the input line.
        qs::ui::storeProxyPassword(QStringLiteral("se\"cr et"));
        qs::ui::writeSetting(QStringLiteral("qsUseProxy"), QStringLiteral("true"));
        qs::ui::writeSetting(QStringLiteral("qsCoreParams"), QStringLiteral("Password=hunter2"));
        // The script prints its port only after both files are written, so they are complete once
        // start() returns. The final cat keeps the process alive.
        writeEngine("read -r line\nprintf '%s\\n' \"$line\" > \"$DIR/input\"\nprintf '%s\\n' \"$@\" > \"$DIR/args\"\necho PORT=9\nexec cat\n");

        QStringList logged;
        // A Qt message handler is a plain function pointer, so its lambda can't capture; the
        // static pointer leads it to the local list.
        static QStringList* sink = nullptr;
        sink = &logged;
        const auto previous = qInstallMessageHandler([](QtMsgType, const QMessageLogContext&, const QString& text) { *sink << text; });
        const CoreProcess::Launch launch = CoreProcess::launchFor(0);
        TestCore core;
        core.start();
        // Put back before the first check, because a failing check returns from the test and would
        // leave the handler writing to a list that is gone.
        qInstallMessageHandler(previous);

        // "-s" is there only when a line follows on the input.
        QCOMPARE(launch.arguments.mid(0, 3), (QStringList{"-b", "-s", "-c"}));
        QCOMPARE(launch.inputLine, QByteArray("\"HttpProxy=bob:se\\\"cr et@proxy.lan:3128\""));
        QCOMPARE(core.port(), quint16(9));
        QCOMPARE(linesOf(programDirectory() + QStringLiteral("/input")), QStringList{launch.inputLine});
        const QString args = QString::fromUtf8(qs::ui::test::readFile(programDirectory() + QStringLiteral("/args")));
        // This piece of the password has no quote in it, so it would be found in both the plain
        // and the escaped form.
        QVERIFY(!args.contains(QStringLiteral("cr et")));
        QVERIFY(!args.contains(QStringLiteral("HttpProxy")));
        // Extra parameters do go on the command line, even one named Password; the loop below
        // checks that the log still hides its value.
        QVERIFY(args.contains(QStringLiteral("Password=hunter2")));
        QVERIFY(!logged.isEmpty());
        for (const QString& line : std::as_const(logged)) {
            QVERIFY2(!line.contains(QStringLiteral("cr et")) && !line.contains(QStringLiteral("hunter2")), qPrintable(line));
        }
        QVERIFY(logged.join(QLatin1Char('\n')).contains(QStringLiteral("HttpProxy: ***@proxy.lan:3128")));
        core.end();
    }

    void missingEngineIsLookedForInCore() {
        QFile::remove(programDirectory() + QStringLiteral("/Quillstone-Core"));
        const CoreProcess::Launch launch = CoreProcess::launchFor(0);
        // No engine is written there by this test: launchFor falls back to this path, and the
        // working directory moves with it.
        QCOMPARE(launch.program, programDirectory() + QStringLiteral("/core/Quillstone-Core"));
        QCOMPARE(launch.workingDirectory, programDirectory() + QStringLiteral("/core"));
    }

    void bindFailureIsReportedOnce() {
        writeEngine("echo 'Error starting internal HTTP server listening on 127.0.0.1:0' >&2\nexit 11\n");
        TestCore core;
        Stops stops(core);
        core.start();
        QCOMPARE(stops.seen.size(), 1);
        QCOMPARE(stops.seen.first(), qMakePair(11, QStringLiteral("CANNOT_BIND_SOCKET")));
        // The failure also clears the wish to run, so the engine isn't started again by itself.
        QVERIFY(!core.setToStart());
        QVERIFY(!core.isRunning());
        QCOMPARE(qs::ui::readSetting(QStringLiteral("qsWebPort")), QStringLiteral("0"));
    }

    void aMissingProgramIsABindFailure() {
        // Both places have to be empty, since launchFor turns to the core folder when the first
        // has no engine.
        QDir(programDirectory() + QStringLiteral("/core")).removeRecursively();
        QFile::remove(programDirectory() + QStringLiteral("/Quillstone-Core"));
        TestCore core;
        Stops stops(core);
        core.start();
        QCOMPARE(stops.seen, (QList<QPair<int, QString>>{{11, QStringLiteral("CANNOT_BIND_SOCKET")}}));
        QVERIFY(!core.setToStart());
    }

    void portLineSplitAcrossReads() {
        // The engine sends "PO", waits for the go file and then sends "RT=4567", so the port line
        // can't arrive in one read.
        writeEngine("printf 'PO'\nwhile [ ! -e \"$DIR/go\" ]; do sleep 0.02; done\nprintf 'RT=4567\\n'\nexec cat\n");
        const QString sessionFile = CoreProcess::sessionFileFor(false);
        qs::ui::test::writeFile(sessionFile, "0f8fad5b-d9cb-469f-a165-70867728950e");
        QFile::setPermissions(sessionFile, QFileDevice::ReadOwner | QFileDevice::WriteOwner);
        TestCore core;
        Stops stops(core);
        QSignalSpy arrived(&core, &CoreProcess::sigPortArrivedFromCore);
        // Once the first part has been read, the fake engine may write the rest.
        QTimer release;
        // The timer fires while start() is still waiting, so that wait lets events through. Two
        // pending bytes mean that "PO" was read and kept; only then is the rest let go.
        connect(&release, &QTimer::timeout, [&] {
            if (core.pendingOutputBytes() == 2) {
                qs::ui::test::writeFile(programDirectory() + QStringLiteral("/go"), "");
                release.stop();
            }
        });
        release.start(5);
        core.start();
        QCOMPARE(arrived.count(), 1);
        QCOMPARE(core.port(), quint16(4567));
        QCOMPARE(core.session(), QByteArray("0f8fad5b-d9cb-469f-a165-70867728950e"));
        QCOMPARE(core.sessionFile(), sessionFile);
        QCOMPARE(qs::ui::readSetting(QStringLiteral("qsWebPort")), QStringLiteral("4567"));
        QVERIFY(core.isRunning());
        QVERIFY(stops.seen.isEmpty());
        core.end();
    }

    void portLinesOnEitherStream_data() {
        QTest::addColumn<QByteArray>("script");
        QTest::addColumn<int>("port");
        // Blanks and the carriage return around the line are dropped, and the error stream is read
        // like the output.
        QTest::newRow("error stream, blanks around") << QByteArray("printf '  PORT=5678  \\r\\n' >&2\nexec cat\n") << 5678;
        // A value that is no number still counts as an arrived port, with the value 0.
        QTest::newRow("letters") << QByteArray("echo 'PORT=abc'\nexec cat\n") << 0;
        // Text without a line end is still taken as a line when the engine ends.
        QTest::newRow("last line without a line end") << QByteArray("echo starting\nprintf 'PORT=6001'\nexit 0\n") << 6001;
        // The name has to match in case and from the start of the line, so the first two are
        // passed over. In the third the value ends at the second equals sign, which gives 3.
        QTest::newRow("other lines first") << QByteArray("echo 'port=1'\necho 'xPORT=2'\necho 'PORT=3=4'\nexec cat\n") << 3;
    }
    void portLinesOnEitherStream() {
        QFETCH(QByteArray, script);
        QFETCH(int, port);
        writeEngine(script);
        TestCore core;
        QSignalSpy arrived(&core, &CoreProcess::sigPortArrivedFromCore);
        core.start();
        QCOMPARE(arrived.count(), 1);
        QCOMPARE(int(core.port()), port);
        core.end();
    }

    void aStartThatTimesOutStopsTheChild() {
        // The script never prints a port. exec keeps the process number, so the one written is
        // also that of cat.
        writeEngine("echo $$ > \"$DIR/pid\"\nexec cat\n");
        CoreProcess::Timing timing = quick();
        timing.portWaitMs = 300;
        TestCore core(timing);
        Stops stops(core);
        core.start();
        QCOMPARE(stops.seen, (QList<QPair<int, QString>>{{11, QStringLiteral("CANNOT_BIND_SOCKET")}}));
        QVERIFY(core.waitForStopped(10000));
        // A loaded machine may stop the child before it ran its first line; if it ran, it is gone.
        const QString pidText = QString::fromUtf8(qs::ui::test::readFile(programDirectory() + QStringLiteral("/pid"))).trimmed();
        if (!pidText.isEmpty()) {
            const pid_t pid = pidText.toInt();
            QVERIFY(pid > 0);
            // Signal 0 only asks whether the process exists. A zombie would still count, so -1
            // also shows that the child was reaped.
            QCOMPARE(::kill(pid, 0), -1);
        }
        // Stopping the child after the time-out adds no second report.
        QCOMPARE(stops.seen.size(), 1);
    }

    // stop() ends the engine with SIGTERM, as it ends itself: one that ends on it gets to (also
    // when its supervisor goes at once, as at the program's end); one that ignores it is killed
    // once forcedStopWaitMs are over.
    void stopEndsTheEngineWithSigtermAndKillsOnlyAfterTheWait() {
        CoreProcess::Timing timing = quick();
        // Leaves ample time for the 0.3 s that the first script's trap takes.
        timing.forcedStopWaitMs = 2000;
        // init() doesn't remove this file, and an old one would pass for this run's result.
        QFile::remove(programDirectory() + QStringLiteral("/ended"));
        // The long sleep runs in the background because a shell holds a trap back until a
        // foreground command ends, whereas wait is interrupted at once.
        writeEngine("trap 'kill $s; sleep 0.3; echo clean > \"$DIR/ended\"; exit 0' TERM\necho PORT=9\nsleep 600 & s=$!\nwait $s\n");
        {
            // The inner block destroys the process control right after stop(), while the trap is
            // still at work; the file must be complete when the block is left.
            TestCore core(timing);
            core.start();
            QVERIFY(core.isRunning());
            core.stop();
            QVERIFY(!core.isRunning());
        }
        QCOMPARE(qs::ui::test::readFile(programDirectory() + QStringLiteral("/ended")), QByteArray("clean\n"));

        // An ignored signal stays ignored across exec, so cat ignores SIGTERM too.
        writeEngine("trap '' TERM\necho PORT=9\nexec cat\n");
        TestCore core(timing);
        core.start();
        // isRunning() turns false as soon as stop() is called, so the child itself has to be
        // watched to see when it really ends.
        QProcess* child = core.findChild<QProcess*>();
        QVERIFY(child && child->state() == QProcess::Running);
        core.stop();
        QTRY_COMPARE_WITH_TIMEOUT(child->state(), QProcess::NotRunning, 10000);
        // QProcess reports a process ended by a signal as CrashExit; here that is the kill after
        // the wait.
        QCOMPARE(child->exitStatus(), QProcess::CrashExit);
    }

    void silentEngineIsAskedToStopKilledAndStartedAgain() {
        // One heartbeat, then silence: after 300 ms the engine is asked to stop, cat doesn't
        // react, and 100 ms later it is killed. Each launch adds one line to the starts file.
        writeEngine("echo start >> \"$DIR/starts\"\necho PORT=7\necho heartbeat\nexec cat\n");
        CoreProcess::Timing timing = quick();
        timing.heartbeatTimeoutMs = 300;
        timing.forcedStopWaitMs = 100;
        TestCore core(timing);
        QSignalSpy asked(&core, &CoreProcess::sigGracefullyShutdown);
        QList<int> codes;
        // As the Controller does: any other code starts the engine again.
        connect(&core, &CoreProcess::sigStopped, [&](int code, QString) {
            codes << code;
            // The first report starts the engine again from within the signal; the second ends the
            // cycle, which would otherwise go on.
            if (codes.size() == 1) {
                core.start();
            } else {
                core.setSetToStart(false);
            }
        });
        core.start();
        QTRY_COMPARE_WITH_TIMEOUT(codes.size(), 2, 20000);
        QCOMPARE(linesOf(programDirectory() + QStringLiteral("/starts")).size(), 2);
        // One request for each of the two silent runs.
        QCOMPARE(asked.count(), 2);
        // Killed, not ended: no exit code of its own, and never the bind failure.
        QCOMPARE(codes, (QList<int>{-1, -1}));
        QVERIFY(core.waitForStopped(10000));
    }

    void heartbeatsKeepTheEngine() {
        // The fake engine beats as often as the test's timeout asks; it ends when told through a file.
        writeEngine("echo PORT=8\nwhile [ ! -e \"$DIR/go\" ]; do echo heartbeat; sleep 0.05; done\nexit 5\n");
        CoreProcess::Timing timing = quick();
        timing.heartbeatTimeoutMs = 3000;
        TestCore core(timing);
        QSignalSpy asked(&core, &CoreProcess::sigGracefullyShutdown);
        Stops stops(core);
        core.start();
        // Well past the heartbeat time-out while the engine beats: a hundred beats.
        QTRY_VERIFY_WITH_TIMEOUT(core.heartbeatCount() >= 100, 60000);
        // A hundred beats with 0.05 s between them take about 5 s at least, past the 3 s limit, so
        // beats that weren't counted would have led to a request by now.
        QCOMPARE(asked.count(), 0);
        QVERIFY(stops.seen.isEmpty());

        // It ends by itself: reported with its exit code on every turn until the owner acts; a
        // start the owner asked for reports 0.
        qs::ui::test::writeFile(programDirectory() + QStringLiteral("/go"), "");
        QTRY_VERIFY_WITH_TIMEOUT(stops.seen.size() >= 2, 20000);
        QCOMPARE(stops.seen[0], qMakePair(5, QString()));
        QCOMPARE(stops.seen[1], qMakePair(5, QString()));
        core.setStartRequested();
        // Taken before events run again, so the entry at this index is the first report after the
        // request. That one gives 0, and the next is back to 5.
        const int before = stops.seen.size();
        QTRY_VERIFY_WITH_TIMEOUT(stops.seen.size() >= before + 2, 20000);
        QCOMPARE(stops.seen[before], qMakePair(0, QString()));
        QCOMPARE(stops.seen[before + 1], qMakePair(5, QString()));

        // The user quits: once nothing is meant to run, the report is -255.
        core.setSetToStart(false);
        // Both calls are needed for -255: nothing is set to start and the user is quitting.
        core.setUiQuitting();
        const int quitting = stops.seen.size();
        QTRY_VERIFY_WITH_TIMEOUT(stops.seen.size() > quitting, 20000);
        QCOMPARE(stops.seen.last(), qMakePair(-255, QString()));
    }

    void serviceModeStartsNoChild() {
        writeEngine("echo start >> \"$DIR/starts\"\necho PORT=1\nexec cat\n");
        const QString sessionFile = CoreProcess::sessionFileFor(true);
        // The service's session file lies under PROGRAMDATA, which initTestCase points into the
        // test folder.
        QVERIFY(sessionFile.startsWith(folder + QStringLiteral("/programdata/Quillstone/Quillstone/var/")));
        qs::ui::test::writeFile(sessionFile, "5a4d3e0c-0000-4000-8000-000000000001");
        QFile::setPermissions(sessionFile, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadGroup);
        // Not a TestCore, whose state query answers 0.
        CoreProcess core(nullptr);
        core.setServiceStateQuery([] { return int(qs::ui::ServiceRunning); });
        core.setTiming(quick());
        Stops stops(core);
        // Has to be set before start(); the test also fails if the message never comes.
        QTest::ignoreMessage(QtDebugMsg, "Running in Service Mode. Writing qsWebPort 17017");
        core.start();
        // isRunning() speaks of a child process only, so it stays false while the service runs.
        QVERIFY(!core.isRunning());
        QVERIFY(core.isServiceRunning());
        QCOMPARE(core.port(), quint16(17017));
        QCOMPARE(qs::ui::readSetting(QStringLiteral("qsWebPort")), QStringLiteral("17017"));
        QCOMPARE(core.session(), QByteArray("5a4d3e0c-0000-4000-8000-000000000001"));
        QVERIFY(!core.setToStart());
        // The script would have made this file on its first line, and init() removed any older
        // one, so its absence shows that no child ran.
        QVERIFY(!QFile::exists(programDirectory() + QStringLiteral("/starts")));
        QVERIFY(stops.seen.isEmpty());
    }
};

// Sets up a QCoreApplication, enough for the event loop, timers and processes, so the tests need
// no display.
QTEST_GUILESS_MAIN(CoreProcessTest)
#include "CoreProcessTest.moc"
