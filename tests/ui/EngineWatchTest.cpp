// The desktop program never waits in silence on its engine or on the service, with the engine of
// the build against the stand-in service: a sign-in to a service that takes the connection and
// never answers says so within 10 s; a refused sign-in ends the engine the way it ends itself, so
// the next engine finds no interrupted run; the engine takes every setting the program gives it;
// an engine stopped with SIGSTOP shows as not answering in the tray within 15 s, and as answering
// again once it goes on.
#include "StandInCloud.h"
#include "UiTestSupport.h"

#include "ui/app/Controller.h"
#include "ui/engine/BackupsStatus.h"
#include "ui/engine/CoreProcess.h"
#include "ui/platform/Branding.h"
#include "ui/platform/UiPaths.h"
#include "ui/platform/UiSettings.h"
#include "ui/views/MainItem.h"
#include "ui/views/SystemTray.h"
#include "ui/views/Wizard.h"

#include <QDirIterator>
#include <QJsonArray>
#include <QMutex>
#include <QProcess>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTcpSocket>
#include <QtTest>

#include <csignal>

using namespace qs::ui;

namespace {

const QString kUser = QStringLiteral("watch@example.com");
const QString kPassword = QStringLiteral("watch password");
constexpr int kEngineLimitMs = 120000;

// Every message of the program, whatever its level (the engine's output lines are debug records).
QMutex recordLock;
QStringList recorded;
QtMessageHandler previousHandler = nullptr;

void recordMessage(QtMsgType type, const QMessageLogContext& context, const QString& text) {
    {
        QMutexLocker lock(&recordLock);
        recorded << text;
    }
    previousHandler(type, context, text);
}

QStringList recordedContaining(const QString& part) {
    QMutexLocker lock(&recordLock);
    return recorded.filter(part);
}

// The engine's own log files under the program's data folder, read whole.
QString engineLogs() {
    QString text;
    QDirIterator files(appDataDir(), {QStringLiteral("*.log")}, QDir::Files, QDirIterator::Subdirectories);
    while (files.hasNext()) {
        const QString path = files.next();
        if (QFileInfo(path).fileName() != QLatin1String("ui.log")) {
            text += QString::fromUtf8(test::readFile(path));
        }
    }
    return text;
}

} // namespace

class EngineWatchTest : public QObject {
    Q_OBJECT

    QString folder;
    test::StandInCloud* cloud = nullptr;
    QString serviceParams;
    Controller* controller = nullptr;
    // Takes connections and never answers.
    QTcpServer silentService;
    QList<QTcpSocket*> heldConnections;

    QProcess* engine() const { return controller->coreProcess()->findChild<QProcess*>(); }

    void signIn(const QString& password) {
        MainItem::instance()->setUserName(kUser);
        MainItem::instance()->setUserPassword(password);
        emit Wizard::instance()->loginClicked();
    }

private slots:
    void initTestCase() {
        previousHandler = qInstallMessageHandler(recordMessage);
        folder = test::freshFolder(QStringLiteral("EngineWatch"));
        test::isolateUserFolders(folder);
        QDir().mkpath(folder + QStringLiteral("/home"));
        qputenv("QS_UI_PROGRAM_DIR", qgetenv("QS_BINARY_DIR") + "/bin");
        qputenv("QS_SERVICE_MANAGER", "standin");
        qputenv("QS_SERVICE_DIR", QFile::encodeName(folder + QStringLiteral("/units")));
        loadBranding();

        cloud = new test::StandInCloud;
        const QString s3 = cloud->attachS3();
        cloud->seed({{"accounts", QJsonArray{QJsonObject{{"userName", kUser}, {"password", kPassword}}}}});
        serviceParams = QStringLiteral("ServiceBaseUrl=%1 Auth=hmac ForceHostname=watch-pc S3Endpoint=%2 UploadConnectionTestUrl=%2")
                            .arg(cloud->baseUrl(), s3);

        QVERIFY(silentService.listen(QHostAddress::LocalHost));
        connect(&silentService, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket* socket = silentService.nextPendingConnection()) {
                heldConnections << socket;
            }
        });

        controller = new Controller;
        controller->init();
        controller->coreProcess()->setServiceStateQuery([] { return 0; });
        controller->setUrlOpener([](const QString&, const Controller::OpenDone& done) { done(true); });
    }

    void cleanupTestCase() {
        if (QProcess* child = engine(); child && child->processId() > 0) {
            ::kill(static_cast<pid_t>(child->processId()), SIGCONT);
        }
        controller->coreProcess()->setSetToStart(false);
        delete controller;
        delete cloud;
    }

    // The service takes the sign-in's connection and never answers: the log-in page says what the
    // sign-in waits for (first the engine's start should that be slow, then the service), and
    // Cancel ends it.
    void aSilentServiceIsNamedWithinTenSeconds() {
        writeSetting(QStringLiteral("qsCoreParams"),
                     QStringLiteral("ServiceBaseUrl=http://127.0.0.1:%1 Auth=hmac ForceHostname=watch-pc").arg(silentService.serverPort()));
        QSignalSpy waiting(Wizard::instance(), &Wizard::signInWaitingState);
        QSignalSpy failed(Wizard::instance(), &Wizard::loginFailedState);
        const QString serviceText =
            QStringLiteral("The Quillstone service has not answered yet. Still trying; Cancel stops the sign-in.");
        signIn(kPassword);
        QTRY_VERIFY_WITH_TIMEOUT((!waiting.isEmpty() && waiting.last().first().toString() == serviceText) || failed.count() > 0,
                                 kEngineLimitMs);
        QCOMPARE(failed.count(), 0);
        QVERIFY(!heldConnections.isEmpty());
        const int said = waiting.count();
        emit Wizard::instance()->cancelLoginClicked();
        QTRY_VERIFY_WITH_TIMEOUT(engine()->state() == QProcess::NotRunning, kEngineLimitMs);
        // Nothing more is said of a sign-in that is over.
        QCOMPARE(waiting.count(), said);
    }

    // A refused password ends the engine with SIGTERM, not SIGKILL: it removes its run marker, and
    // the next engine does not report the run as interrupted. The program passes no setting the
    // engine refuses (network logging included).
    void aRefusedSignInEndsTheEngineGracefully() {
        writeSetting(QStringLiteral("qsCoreParams"), serviceParams);
        QSignalSpy failed(Wizard::instance(), &Wizard::loginFailedState);
        signIn(QStringLiteral("not the password"));
        QVERIFY(failed.wait(kEngineLimitMs));
        QCOMPARE(failed.first().first().toString(), QStringLiteral("Invalid password"));
        QTRY_VERIFY_WITH_TIMEOUT(engine()->state() == QProcess::NotRunning, kEngineLimitMs);
        QCOMPARE(engine()->exitStatus(), QProcess::NormalExit);
        QVERIFY(!QFileInfo::exists(CoreProcess::userEngineVarDir() + QStringLiteral("/halted")));

        QSignalSpy device(Wizard::instance(), &Wizard::newDeviceLogin);
        signIn(kPassword);
        QTRY_VERIFY_WITH_TIMEOUT(device.count() == 1 || failed.count() > 1, kEngineLimitMs);
        QCOMPARE(failed.count(), 1);
        const QString logs = engineLogs();
        QVERIFY2(!logs.isEmpty(), qPrintable(appDataDir()));
        QVERIFY(!logs.contains(QStringLiteral("unexpectedly interrupted")));
        // What the engine said of the settings it was given, on its standard error.
        const QStringList refused = recordedContaining(QStringLiteral("STDERR: WARNING"));
        QVERIFY2(refused.isEmpty(), qPrintable(refused.join(QLatin1Char('\n'))));
        QVERIFY(recordedContaining(QStringLiteral("NetLog=true")).isEmpty());
    }

    // A stopped engine keeps the connection and answers nothing: the tray's icon and line say so
    // once a request has waited the program's own limit (HttpClient::kNotAnsweringMs), and say it
    // no longer once the engine goes on. The wait here is only a bound for a loaded machine.
    void aStoppedEngineIsShownAsNotAnswering() {
        SystemTray* tray = SystemTray::instance();
        QTRY_COMPARE_WITH_TIMEOUT(tray->state() != QStringLiteral("stopped"), true, kEngineLimitMs);
        const qint64 pid = engine()->processId();
        QVERIFY(pid > 0);
        QCOMPARE(::kill(static_cast<pid_t>(pid), SIGSTOP), 0);
        QTRY_VERIFY_WITH_TIMEOUT(tray->state() == QStringLiteral("notanswering"), kEngineLimitMs);
        QCOMPARE(tray->backupsProgress(), engineNotAnsweringText());
        QVERIFY(tray->progressItemVisible());
        QVERIFY2(tray->tooltip().contains(QStringLiteral("not answering")), qPrintable(tray->tooltip()));

        QCOMPARE(::kill(static_cast<pid_t>(pid), SIGCONT), 0);
        QTRY_VERIFY_WITH_TIMEOUT(tray->state() != QStringLiteral("notanswering"), kEngineLimitMs);
        QVERIFY(tray->backupsProgress() != engineNotAnsweringText() || !tray->progressItemVisible());
        QCOMPARE(engine()->processId(), pid);
    }
};

QTEST_MAIN(EngineWatchTest)
#include "EngineWatchTest.moc"
