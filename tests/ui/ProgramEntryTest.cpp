// The program entry: one program per user (the instance lock, the message of a later start, a
// stale lock taken over), the launch kinds, and the program itself run twice, where the second
// start ends with 0 and its arguments (a cloud link among them) reach the first. A start with a
// cloud link alone shows the transfer list and nothing else, and ends with it.
#include "MockEngine.h"
#include "SceneSupport.h"

#include "ui/app/Controller.h"
#include "ui/engine/CoreProcess.h"
#include "ui/app/ProgramEntry.h"
#include "ui/platform/EngineService.h"
#include "ui/platform/SingleInstance.h"
#include "ui/views/SystemTray.h"
#include "ui/platform/UiSettings.h"
#include "ui/engine/WebHandler.h"

#include <QLockFile>
#include <QProcess>
#include <QSignalSpy>
#include <QtTest>

using namespace qs::ui;

namespace {

constexpr int kProgramLimitMs = 60000;

using test::programPath;

} // namespace

class ProgramEntryTest : public QObject {
    Q_OBJECT

    QString folder;

    // The environment of a run of the program whose user folders are under home.
    QProcessEnvironment programEnvironment(const QString& home) const { return test::programEnvironment(home, folder); }

    // How the X server holds the window of that title: "IsViewable", "IsUnMapped", or "none"
    // when the program never made it.
    static QString windowMapState(const QString& title) {
        QProcess info;
        info.start(QStringLiteral("xwininfo"), {QStringLiteral("-name"), title});
        if (!info.waitForFinished(kProgramLimitMs) || info.exitCode() != 0) {
            return QStringLiteral("none");
        }
        const QString text = QString::fromLocal8Bit(info.readAllStandardOutput());
        const int at = text.indexOf(QStringLiteral("Map State:"));
        return at < 0 ? QStringLiteral("none") : text.mid(at + 10).section(QLatin1Char('\n'), 0, 0).trimmed();
    }

    // The UI log of the program run with that home.
    static QString logOf(const QString& home) {
        return QString::fromUtf8(test::readFile(home + QStringLiteral("/data/") + branding().manufacturerName +
                                                QLatin1Char('/') + branding().appname + QStringLiteral("/log/ui.log")));
    }

    // Lines of the log written by that process.
    static QStringList linesOf(const QString& log, qint64 pid) {
        QStringList found;
        for (const QString& line : log.split(QLatin1Char('\n'))) {
            // Columns: time (25 characters), process id (8), level, message.
            if (line.mid(25, 8).trimmed() == QString::number(pid)) {
                found << line;
            }
        }
        return found;
    }

private slots:
    void initTestCase() {
        folder = test::freshFolder(QStringLiteral("ProgramEntry"));
        test::isolateUserFolders(folder);
        QDir().mkpath(folder + QStringLiteral("/noengine"));
        qputenv("QS_UI_PROGRAM_DIR", QFile::encodeName(folder + QStringLiteral("/noengine")));
        qputenv("QS_SERVICE_MANAGER", "standin");
        qputenv("QS_SERVICE_DIR", QFile::encodeName(folder + QStringLiteral("/units")));
        loadBranding();
    }

    void launchKinds() {
        const struct {
            QStringList arguments;
            bool restart;
        } rows[] = {
            {{QStringLiteral("Quillstone")}, false},
            {{QStringLiteral("Quillstone"), QStringLiteral("restart")}, true},
            {{QStringLiteral("Quillstone"), QStringLiteral("Restart")}, false},
            {{QStringLiteral("Quillstone"), QStringLiteral("restart"), QStringLiteral("x")}, true},
            {{QStringLiteral("Quillstone"), QStringLiteral("cloudfs://restart")}, false},
        };
        for (const auto& row : rows) {
            QCOMPARE(isRestartLaunch(row.arguments), row.restart);
        }
        QCOMPARE(secondaryInstanceMessage({QStringLiteral("/opt/q/Quillstone"), QStringLiteral("a \"b\""), QStringLiteral("é")}),
                 QByteArray("[\"/opt/q/Quillstone\",\"a \\\"b\\\"\",\"é\"]"));
        QCOMPARE(buildCommit().size(), 40);
    }

    void oneInstancePerFolderAndStaleLocksAreTakenOver() {
        const QString place = folder + QStringLiteral("/instance");
        auto first = std::make_unique<SingleInstance>(place);
        QVERIFY(first->isPrimary());
        SingleInstance second(place);
        QVERIFY(second.isSecondary());
        QCOMPARE(second.primaryPid(), QCoreApplication::applicationPid());

        QSignalSpy received(first.get(), &SingleInstance::receivedMessage);
        const QByteArray message = secondaryInstanceMessage({QStringLiteral("Quillstone"), QStringLiteral("cloudfs://x?a=b")});
        QVERIFY(second.sendMessage(message, 5000));
        QVERIFY(received.wait(5000));
        QCOMPARE(received.first().at(1).toByteArray(), message);
        QVERIFY(!first->sendMessage(message, 100));

        // The lock of a process that is gone is free for the next start.
        first.reset();
        QProcess gone;
        gone.start(QStringLiteral("true"), QStringList());
        QVERIFY(gone.waitForStarted());
        const qint64 gonePid = gone.processId();
        QVERIFY(gone.waitForFinished());
        // A lock as a program writes it, with the id of a process that ended.
        QList<QByteArray> lines;
        {
            QLockFile probe(place + QStringLiteral("/probe.lock"));
            QVERIFY(probe.tryLock(0));
            lines = test::readFile(place + QStringLiteral("/probe.lock")).split('\n');
        }
        lines[0] = QByteArray::number(gonePid);
        test::writeFile(place + QStringLiteral("/instance.lock"), lines.join('\n'));
        SingleInstance after(place);
        QVERIFY(after.isPrimary());
    }

    // The program twice: the second start hands its arguments to the first and ends with 0.
    void aSecondStartForwardsItsArguments() {
        const QString home = folder + QStringLiteral("/twice");
        QProcess primary;
        primary.setProcessEnvironment(programEnvironment(home));
        primary.setProcessChannelMode(QProcess::ForwardedChannels);
        primary.start(programPath(), QStringList());
        QVERIFY(primary.waitForStarted());
        // Started and waiting for the person: no credentials are stored.
        QTRY_VERIFY_WITH_TIMEOUT(logOf(home).contains(QStringLiteral("Credentials are empty. Show login page")), kProgramLimitMs);

        const QList<QStringList> starts{{QStringLiteral("one"), QStringLiteral("two words")},
                                        {QStringLiteral("cloudfs://transfer?direction=0&objectname=report.pdf&accesskey=K3yOfTheLink&expires=9")}};
        for (const QStringList& arguments : starts) {
            QProcess second;
            second.setProcessEnvironment(programEnvironment(home));
            second.start(programPath(), arguments);
            QVERIFY(second.waitForStarted());
            const qint64 pid = second.processId();
            QVERIFY(second.waitForFinished(kProgramLimitMs));
            QCOMPARE(second.exitStatus(), QProcess::NormalExit);
            QCOMPARE(second.exitCode(), 0);
            QVERIFY(linesOf(logOf(home), pid)
                        .join(QLatin1Char('\n'))
                        .contains(QStringLiteral("Secondary instance started. Sending arguments to Primary")));
        }
        // The first got both lists whole, the program's path first; the link went to the transfer list.
        QTRY_VERIFY_WITH_TIMEOUT(linesOf(logOf(home), primary.processId()).join(QLatin1Char('\n')).contains(QStringLiteral("cloudfs:// link arrived")),
                                 kProgramLimitMs);
        const QString primaryLog = linesOf(logOf(home), primary.processId()).join(QLatin1Char('\n'));
        QVERIFY2(primaryLog.contains(QStringLiteral("(\"") + programPath() + QStringLiteral("\", \"one\", \"two words\")")),
                 qPrintable(primaryLog));
        QVERIFY(primaryLog.contains(QStringLiteral("Got cloudfs link")));
        QCOMPARE(primaryLog.count(QStringLiteral("Credentials are empty")), 1);
        // The link's access key reached the transfer, never the log.
        QVERIFY(!logOf(home).contains(QStringLiteral("K3yOfTheLink")));
        QVERIFY(windowMapState(QStringLiteral("Quillstone Preferences")) != QLatin1String("IsViewable"));

        // Started again without arguments, signed out: the log-in window comes to the front, the
        // preferences stay away.
        QProcess again;
        again.setProcessEnvironment(programEnvironment(home));
        again.start(programPath(), QStringList());
        QVERIFY(again.waitForFinished(kProgramLimitMs));
        QCOMPARE(again.exitCode(), 0);
        QTRY_VERIFY_WITH_TIMEOUT(linesOf(logOf(home), primary.processId())
                                     .join(QLatin1Char('\n'))
                                     .contains(QStringLiteral("Started again: showing the log-in window")),
                                 kProgramLimitMs);
        QVERIFY(windowMapState(QStringLiteral("Quillstone Preferences")) != QLatin1String("IsViewable"));
        primary.kill();
        primary.waitForFinished();
    }

    // In this process: the Controller and the scene of a start with a cloud link alone.
    void aCloudLinkAloneShowsOnlyTheTransferList() {
        Controller controller;
        QQmlApplicationEngine scene;
        scene.load(QUrl(QStringLiteral("qrc:/qml/main.qml")));
        QVERIFY(test::sceneRoot(scene));
        controller.init();
        controller.coreProcess()->setServiceStateQuery([] { return 0; });
        QSignalSpy icon(SystemTray::instance(), &SystemTray::showIcon);
        QSignalSpy quit(&controller, &Controller::quit);
        controller.primaryArguments({programPath(), QStringLiteral("cloudfs://transfer?direction=0&objectname=report.pdf")});

        QQuickWindow* credentials = test::sceneWindow(scene, QStringLiteral("credentialsDialog"));
        QTRY_VERIFY(credentials->isVisible());
        for (const char* name : {"wizardWindow", "preferencesWindow"}) {
            QTRY_VERIFY2(!test::sceneWindow(scene, QString::fromLatin1(name))->isVisible(), name);
        }
        QCOMPARE(icon.count(), 0);
        QVERIFY(!controller.coreProcess()->isRunning());
        QVERIFY(readSetting(QStringLiteral("qsWebPort")).isEmpty());

        // The person turns the credentials down: nothing left to show, the program ends.
        QVERIFY(QMetaObject::invokeMethod(credentials, "rejected"));
        QTRY_COMPARE(quit.count(), 1);
    }

    // In this process: a start while the service runs drives the service's engine: no engine of
    // its own, the service's port, and the service's session on every request.
    void withTheServiceRunningTheProgramDrivesTheServiceEngine() {
        test::MockEngine service;
        const QByteArray session("5a4d3e0c-0000-4000-8000-00000000beef");
        service.acceptAuthorization(session);
        service.route(QStringLiteral("GET"), QStringLiteral("/rest/info"), QByteArray(R"({"appStatus":"check"})"));
        writeSetting(QStringLiteral("qsServicePort"), QString::number(service.port()));
        qputenv("PROGRAMDATA", QFile::encodeName(folder + QStringLiteral("/programdata")));
        const QString sessionFile = CoreProcess::sessionFileFor(true);
        QVERIFY(sessionFile.startsWith(folder + QStringLiteral("/programdata/")));
        QDir().mkpath(QFileInfo(sessionFile).path());
        test::writeFile(sessionFile, session);
        QFile::setPermissions(sessionFile, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadGroup);
        setUserName(QStringLiteral("ada@example.com"));
        storeUserPassword(QStringLiteral("pw"));

        Controller controller;
        QQmlApplicationEngine scene;
        scene.load(QUrl(QStringLiteral("qrc:/qml/main.qml")));
        QVERIFY(test::sceneRoot(scene));
        controller.init();
        controller.coreProcess()->setServiceStateQuery([] { return int(ServiceRunning); });
        QSignalSpy icon(SystemTray::instance(), &SystemTray::showIcon);
        controller.primaryArguments({programPath()});
        QCOMPARE(icon.count(), 1);
        QVERIFY(!controller.coreProcess()->isRunning());
        QCOMPARE(readSetting(QStringLiteral("qsWebPort")), QString::number(service.port()));
        QVERIFY(SystemTray::instance()->localHomeItemVisible());
        QTRY_VERIFY_WITH_TIMEOUT(!service.received(QStringLiteral("/rest/info")).isEmpty(), kProgramLimitMs);
        for (const test::MockEngine::Received& request : service.received()) {
            QVERIFY2(request.header("authorization") == session, request.target.constData());
        }
        QVERIFY(!test::sceneWindow(scene, QStringLiteral("wizardWindow"))->isVisible());

        controller.coreProcess()->setServiceStateQuery([] { return 0; });
        removeSetting(QStringLiteral("qsServicePort"));
        removeSetting(QStringLiteral("qsWebPort"));
        removeUserName();
        removeUserPassword();
    }
};

QTEST_MAIN(ProgramEntryTest)
#include "ProgramEntryTest.moc"
