// The desktop program's channel to the real engine: CoreProcess starts the engine program of the
// build against the stand-in cloud service (moto as its storage), with the user's folders in the
// test area; the event poller and the REST client sign in, read the engine's information and
// jobs, identify the device, add a restore job and stop the engine. Without the engine's session
// the engine refuses and the client says so.
#include "StandInCloud.h"
#include "UiTestSupport.h"

#include "ui/platform/Branding.h"
#include "ui/engine/CoreProcess.h"
#include "ui/engine/EventHandler.h"
#include "ui/engine/RestClient.h"
#include "ui/platform/UiSettings.h"

#include <QJsonArray>
#include <QSignalSpy>
#include <QtTest>

using qs::ui::CoreProcess;
using qs::ui::EventHandler;
using qs::ui::RestClient;

namespace {

// The same name seeds the account, signs the client in and finds the account again in accountOf,
// so the three cannot drift apart.
const QString kUser = QStringLiteral("ada@example.com");
const QString kPassword = QStringLiteral("pw");
// This name is the key of the seeded configurations and is also handed to the engine as
// ForceHostname. The engine therefore takes the place of the seeded device, whatever the machine
// is called.
const QString kDevice = QStringLiteral("ui-pc");
// Two minutes is an upper bound, not a delay: the waits return as soon as their signal arrives.
constexpr int kEngineLimitMs = 120000;

// The id is fixed because the test later looks for it in the stored configuration. The path must
// be the folder made in initTestCase, since the engine's job reply is compared with it.
QJsonObject syncJob(const QString& localPath) {
    return {{"id", "5f0c1d2e-0000-4000-8000-000000000005"},
            {"name", "My Sync"},
            {"enabled", true},
            {"iDirection", 4},
            {"overwriteDirective", 1},
            {"schedule", 0},
            {"strTargetPath", "Everywhere"},
            {"drs", QJsonArray{QJsonObject{{"verb", 1}, {"predicate", 5}, {"path", localPath}}}}};
}

// The rule's path differs from the sync folder, so the job reply, which is expected to name the
// sync folder alone, would show a mix-up of the two kinds of job.
QJsonObject backupConfiguration() {
    const QJsonArray rules{QJsonObject{{"verb", 1}, {"predicate", 5}, {"path", "/nowhere"}}};
    return {{"generation", 1},
            {"backupRuleSets", QJsonArray{QJsonObject{{"jobId", "11111111-1111-1111-1111-111111111111"},
                                                      {"name", "Documents"},
                                                      {"enabled", true},
                                                      {"scheduleType", 7},
                                                      {"brs", rules}}}}};
}

// Searches the state's account array by user name. In the reply to seed(), by contrast, "accounts"
// is an object keyed by user name, so this helper does not fit that reply.
QJsonObject accountOf(const QJsonObject& state) {
    for (const auto& account : state.value("accounts").toArray()) {
        if (account.toObject().value("userName").toString() == kUser) {
            return account.toObject();
        }
    }
    // With an empty object the chained value() calls of the caller also come out empty, and the
    // test fails at its comparison.
    return {};
}

} // namespace

// Qt Test runs the slots in the order of declaration, between initTestCase and cleanupTestCase.
// Both tests use the one cloud and settings prepared there, but each starts its own engine and
// ends it before it returns.
class EngineChannelTest : public QObject {
    Q_OBJECT

    QString folder;
    // Owned by this class without a Qt parent: made in initTestCase, deleted in cleanupTestCase,
    // where a null pointer does no harm.
    qs::ui::test::StandInCloud* cloud = nullptr;
    qint64 deviceId = 0;

private slots:
    // The order counts: folders and environment are set before branding and settings are touched,
    // and the cloud is up before its addresses go into the engine's arguments.
    void initTestCase() {
        folder = qs::ui::test::freshFolder(QStringLiteral("EngineChannel"));
        qs::ui::test::isolateUserFolders(folder);
        qputenv("QS_UI_PROGRAM_DIR", qgetenv("QS_BINARY_DIR") + "/bin");
        qputenv("PROGRAMDATA", QFile::encodeName(folder + QStringLiteral("/programdata")));
        qs::ui::loadBranding();

        cloud = new qs::ui::test::StandInCloud;
        // The returned endpoint is used twice in the engine's arguments, as storage address and as
        // target of the upload connection test.
        const QString s3 = cloud->attachS3();
        QDir().mkpath(folder + QStringLiteral("/Sync"));
        // Configurations are seeded by device name because the numeric ids don't exist until the
        // service has stored the devices.
        const QJsonObject account{{"userName", kUser},
                                  {"password", kPassword},
                                  {"devices", QJsonArray{QJsonObject{{"deviceName", kDevice}}, QJsonObject{{"deviceName", "other-pc"}}}},
                                  {"backupConfigurations", QJsonObject{{kDevice, backupConfiguration()}}},
                                  {"deviceConfigurations",
                                   QJsonObject{{kDevice, QJsonObject{{"generation", 1},
                                                                     {"drss", QJsonArray{syncJob(folder + QStringLiteral("/Sync"))}}}}}}};
        const QJsonObject seeded = cloud->seed({{"accounts", QJsonArray{account}}});
        // The reply nests account, then device, down to the number. JSON numbers are read as
        // doubles, which hold whole numbers exactly up to 2^53. A missing level anywhere gives 0,
        // which the next check catches.
        deviceId = qint64(seeded.value("accounts").toObject().value(kUser).toObject().value("devices").toObject().value(kDevice).toDouble());
        QVERIFY(deviceId > 0);
        // The engine's own arguments for the stand-in service, as a person would add them.
        qs::ui::writeSetting(QStringLiteral("qsCoreParams"),
                             QStringLiteral("ServiceBaseUrl=%1 Auth=hmac ForceHostname=%2 S3Endpoint=%3 UploadConnectionTestUrl=%3")
                                 .arg(cloud->baseUrl(), kDevice, s3));
    }

    void cleanupTestCase() { delete cloud; }

    void signsInReadsAndStopsTheEngine() {
        CoreProcess core(nullptr);
        // A constant answer keeps the state of services on the test machine out of the result.
        core.setServiceStateQuery([] { return 0; });
        RestClient rest;
        EventHandler events;
        // These connections close the polling loop: the poller asks for events, the client fetches
        // them and hands them back. When the poller finds the engine ready for login, the third
        // connection sends the credentials.
        QObject::connect(&events, &EventHandler::sigRequestEvents, &rest, &RestClient::sltGetEvents);
        QObject::connect(&rest, &RestClient::sigEvents, &events, &EventHandler::sltGetRequestFinished);
        QObject::connect(&events, &EventHandler::sigReadyForLogin, &rest, [&] { rest.sltLogin(kUser, kPassword); });
        // A spy records only what is emitted after its construction, so all of these exist before
        // the engine and the poller start.
        QSignalSpy ready(&events, &EventHandler::sigReadyForLogin);
        QSignalSpy signedIn(&events, &EventHandler::sigLoginSuccess);
        QSignalSpy failed(&events, &EventHandler::sigLoginFailed);
        QSignalSpy stopped(&core, &CoreProcess::sigStopped);
        QSignalSpy port(&core, &CoreProcess::sigPortArrivedFromCore);

        core.start();
        // There is no wait here: start() is expected to return with the port already reported.
        QCOMPARE(port.count(), 1);
        QVERIFY(core.port() != 0);
        QVERIFY(core.isRunning());
        // 36 is the length of a UUID written with hyphens: 32 hex digits and 4 hyphens.
        QCOMPARE(core.session().size(), 36);
        QCOMPARE(core.sessionFile(), qs::ui::appDataDir() + QStringLiteral("/var/webUISession"));
        // Port and session go in before events.start(), because the poller's first request already
        // passes through this client.
        rest.setPort(core.port());
        rest.setSession(core.session(), core.sessionFile());
        events.start();

        // The count is polled instead of calling wait() on the spy, since wait() looks for a new
        // emission and would miss one that has already come.
        QTRY_COMPARE_WITH_TIMEOUT(ready.count(), 1, kEngineLimitMs);
        QTRY_COMPARE_WITH_TIMEOUT(signedIn.count(), 1, kEngineLimitMs);
        QCOMPARE(failed.count(), 0);

        // The engine's information: the account and the device the stand-in holds.
        QSignalSpy user(&rest, &RestClient::sigUserInfo);
        // One sltGetInfo() call feeds all three spies, but only the user is waited for. The device
        // name and version must have been emitted by the time that wait ends, as first() on an
        // empty spy is not allowed.
        QSignalSpy deviceName(&rest, &RestClient::sigDeviceName);
        QSignalSpy version(&rest, &RestClient::sigCoreVersion);
        rest.sltGetInfo();
        QVERIFY(user.wait(kEngineLimitMs));
        QCOMPARE(user.first().first().toString(), kUser);
        QCOMPARE(deviceName.first().first().toString(), kDevice);
        QCOMPARE(version.count(), 1);

        // The jobs: the sync job of the stored device configuration, with its folder.
        QSignalSpy jobs(&rest, &RestClient::sigRetrieveJobs);
        rest.sltRetrieveJobs();
        QVERIFY(jobs.wait(kEngineLimitMs));
        QCOMPARE(jobs.first(), (QList<QVariant>{true, QString(folder + QStringLiteral("/Sync"))}));

        // The device through the pass-through to the service.
        QSignalSpy guid(&rest, &RestClient::sigDeviceGuid);
        // The signal carries the name and the GUID, while the numeric id stays in the client and
        // is read from there. It must equal the id the service gave at seeding.
        rest.requestDeviceGuid(kDevice);
        QVERIFY(guid.wait(kEngineLimitMs));
        QCOMPARE(guid.first().at(0).toString(), kDevice);
        QVERIFY(!guid.first().at(1).toString().isEmpty());
        QCOMPARE(rest.deviceId(), deviceId);

        // A restore job goes into the device configuration beside the sync job.
        QSignalSpy created(&rest, &RestClient::sigCreateRestoreFinished);
        const QString target = folder + QStringLiteral("/Restored");
        // The source is the second seeded device, so the job restores from another device into a
        // folder of this one.
        rest.sltCreateRestore(target, QStringLiteral("other-pc"));
        QVERIFY(created.wait(kEngineLimitMs));
        const QString jobId = created.first().first().toString();
        QCOMPARE(jobId.size(), 36);
        // Read from the service's own state and not through the client, which proves that the job
        // was stored there. Here the configurations are keyed by the numeric id as text, no longer
        // by device name.
        const QJsonObject stored = accountOf(cloud->state())
                                       .value("deviceConfigurations")
                                       .toObject()
                                       .value(QString::number(deviceId))
                                       .toObject();
        QStringList ids;
        for (const auto& job : stored.value("drss").toArray()) {
            ids << job.toObject().value("id").toString();
        }
        // Comparing the whole list in order catches a lost, doubled or replaced sync job as well
        // as a missing restore job.
        QCOMPARE(ids, (QStringList{"5f0c1d2e-0000-4000-8000-000000000005", jobId}));

        // Stopped through its local API, the engine ends with 0.
        rest.sltStopCore();
        QVERIFY(stopped.wait(kEngineLimitMs));
        QCOMPARE(stopped.first(), (QList<QVariant>{0, QString()}));
        core.setSetToStart(false);
        events.stop();
        QVERIFY(!core.isRunning());
    }

    // No poller and no login take part here. The client first knows only the port, then gets the
    // session, so the session is the one difference between the two requests.
    void withoutTheSessionTheEngineRefuses() {
        CoreProcess core(nullptr);
        core.setServiceStateQuery([] { return 0; });
        core.start();
        QVERIFY(core.isRunning());
        RestClient rest;
        rest.setPort(core.port());
        QSignalSpy errors(&rest, &RestClient::sigError);
        QSignalSpy user(&rest, &RestClient::sigUserInfo);
        // This must come before the request, and the text must match exactly. Qt Test also fails
        // the test if the message never appears.
        QTest::ignoreMessage(QtCriticalMsg, "The engine refused the session of this program (401)");
        rest.sltGetInfo();
        QVERIFY(errors.wait(kEngineLimitMs));
        QVERIFY(errors.first().first().toString().contains(QStringLiteral("refused")));
        QCOMPARE(user.count(), 0);

        // With it, the same request is answered.
        rest.setSession(core.session(), core.sessionFile());
        QSignalSpy device(&rest, &RestClient::sigDeviceName);
        rest.sltGetInfo();
        QVERIFY(device.wait(kEngineLimitMs));
        // Still the one error of the first request: the answered one added none.
        QCOMPARE(errors.count(), 1);

        // Asked to stop because it fell silent, the engine ends by itself, before the kill.
        CoreProcess::Timing timing;
        // The long wait leaves a slow engine time to end on its own; a kill would spoil the exit
        // code checked below.
        timing.forcedStopWaitMs = kEngineLimitMs;
        core.setTiming(timing);
        QSignalSpy asked(&core, &CoreProcess::sigGracefullyShutdown);
        QSignalSpy stopped(&core, &CoreProcess::sigStopped);
        // CoreProcess asks for the stop by signal, and the client carries it to the engine.
        // Without this connection nothing here would pass the request on.
        connect(&core, &CoreProcess::sigGracefullyShutdown, &rest, &RestClient::sltStopCore);
        core.gracefulShutdown();
        // Checked without waiting, so the signal has to be emitted inside gracefulShutdown()
        // itself.
        QCOMPARE(asked.count(), 1);
        QVERIFY(core.waitForStopped(kEngineLimitMs));
        // The signal is polled for separately, so it may arrive before or after waitForStopped()
        // returns.
        QTRY_VERIFY_WITH_TIMEOUT(stopped.count() >= 1, kEngineLimitMs);
        QCOMPARE(stopped.first(), (QList<QVariant>{0, QString()}));
        core.setSetToStart(false);
    }
};

// The guiless main creates a QCoreApplication, which gives the waits an event loop without needing
// a display.
QTEST_GUILESS_MAIN(EngineChannelTest)
#include "EngineChannelTest.moc"
