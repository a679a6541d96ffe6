// The engine REST client against a local mock of the engine's port: the requests it sends (route,
// method, body, session) and the signals each reply leads to.
#include "MockEngine.h"
#include "UiTestSupport.h"

#include "ui/platform/Branding.h"
#include "ui/engine/RestClient.h"
#include "ui/platform/UiSettings.h"

#include <QBuffer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSignalSpy>
#include <QtTest>

using qs::ui::RestClient;
using qs::ui::test::MockEngine;
namespace Rest = qs::ui::Rest;

namespace {

// Runs a RestClient against a MockEngine on a local port and checks both directions: what arrived
// at the mock, and which signals each reply set off. A test builds a Channel, sets the replies by
// method and path, and starts a client call, mostly through Channel::run, which waits for the
// expected number of requests and then for the client's queue to empty. After that it compares the
// Recorder's texts, a signal spy's arguments or the body the mock received. Routes must be set
// before the call that needs them.
const QString kGet = QStringLiteral("GET");
const QString kPut = QStringLiteral("PUT");

// Bodies are compared as parsed objects, so key order and spacing do not matter. Text that is not
// a JSON object gives an empty one, which then fails the comparison with the expected fields.
QJsonObject jsonObject(const QByteArray& text) {
    return QJsonDocument::fromJson(text).object();
}

// The signals of one client as texts, in the order emitted.
struct Recorder {
    QStringList seen;
    // The lambdas hold this and the connections last as long as the client, so a Recorder must
    // stay at its address: do not copy or move one. Tests empty seen themselves between steps.
    explicit Recorder(RestClient& client) {
        QObject::connect(&client, &RestClient::sigCheck, [this] { seen << QStringLiteral("check"); });
        QObject::connect(&client, &RestClient::sigSync, [this] { seen << QStringLiteral("sync"); });
        QObject::connect(&client, &RestClient::sigError, [this](QString text) { seen << QStringLiteral("error:") + text; });
        QObject::connect(&client, &RestClient::sigNoCapacityInfo, [this] { seen << QStringLiteral("noCapacity"); });
        QObject::connect(&client, &RestClient::sigCapacityInfo, [this](qulonglong used, qulonglong capacity) {
            seen << QStringLiteral("capacity:%1/%2").arg(used).arg(capacity);
        });
        QObject::connect(&client, &RestClient::sigUserInfo, [this](QString user) { seen << QStringLiteral("user:") + user; });
        QObject::connect(&client, &RestClient::sigDeviceName, [this](QString name) { seen << QStringLiteral("device:") + name; });
        QObject::connect(&client, &RestClient::sigCoreVersion, [this](QString version, QString commit) {
            seen << QStringLiteral("version:") + version + QLatin1Char('/') + commit;
        });
        QObject::connect(&client, &RestClient::sigEnvTag, [this](QString tag) { seen << QStringLiteral("env:") + tag; });
        QObject::connect(&client, &RestClient::sigRetrieveJobs, [this](bool present, QString path) {
            // The two-text form of arg fills both places in one pass, so a percent sign in the
            // first text is not taken for a place.
            seen << QStringLiteral("jobs:%1:%2").arg(present ? QStringLiteral("sync") : QStringLiteral("none"), path);
        });
        QObject::connect(&client, &RestClient::sigBackupsProgress, [this](qs::ui::BackupsSummary summary) {
            // Reads as transferred/remaining:state, so 4 transferred and 6 remaining with work
            // under way give backups:4/6:working.
            seen << QStringLiteral("backups:%1/%2:%3").arg(summary.transferred).arg(summary.remaining)
                        .arg(summary.working ? QStringLiteral("working") : QStringLiteral("done"));
        });
        QObject::connect(&client, &RestClient::sigNoBackupsProgress, [this] { seen << QStringLiteral("noBackups"); });
        QObject::connect(&client, &RestClient::sigActiveRestores, [this](QString id, QString path) {
            seen << QStringLiteral("active:%1:%2").arg(id, path);
        });
        QObject::connect(&client, &RestClient::sigRestoreScanning, [this](Rest::Job::ProgressReport r) { seen << QStringLiteral("scanning:") + r.jobId; });
        QObject::connect(&client, &RestClient::sigRestoreProgress, [this](Rest::Job::ProgressReport r) { seen << QStringLiteral("progress:") + r.jobId; });
        QObject::connect(&client, &RestClient::sigRestoreFinished, [this](Rest::Job::ProgressReport r) { seen << QStringLiteral("finished:") + r.jobId; });
        QObject::connect(&client, &RestClient::sigRestorePreparing, [this](Rest::Job::ProgressReport r) { seen << QStringLiteral("preparing:") + r.jobId; });
        QObject::connect(&client, &RestClient::sigUpgradeInfo, [this](qs::ui::UpgradeInfo info) {
            seen << (info ? QStringLiteral("upgrade:%1:%2").arg(info->first, info->second) : QStringLiteral("upgrade:none"));
        });
        QObject::connect(&client, &RestClient::sigPartnerDevices, [this](QStringList devices) {
            seen << QStringLiteral("partners:") + devices.join(QLatin1Char(','));
        });
    }
};

// A client of the mock, with the mock's session.
struct Channel {
    // Members are made in this order: the recorder connects to the client, so the client must be
    // declared before it, and the engine's port must be open by the time the constructor body
    // hands it over.
    MockEngine engine;
    RestClient client;
    Recorder recorder{client};

    Channel() {
        client.setPort(engine.port());
        // Later tests count on the limit of 3: three requests for a device name, three refused
        // resets.
        client.setRetry({10, 3});
    }
    // Runs the call and waits until the mock has answered n more requests and their replies are handled.
    template <typename Call>
    void run(Call call, int requests = 1) {
        const int before = engine.received().size();
        call();
        QTRY_COMPARE_WITH_TIMEOUT(engine.received().size(), before + requests, 10000);
        // A request counts at the mock before its reply is back at the client, so the empty queue
        // is needed too; without it the signals could still be on their way when the test compares
        // them.
        QTRY_COMPARE_WITH_TIMEOUT(client.requestQueue()->queueLength(), 0, 10000);
    }
};

// One element of the /rest/jobs reply. Each job made here has 2 transferred and 3 remaining, so
// two backups add up to 4/6.
QByteArray job(const char* type, const char* id, const char* status, qint64 remainingSize = 0, const QString& target = {}) {
    QJsonObject report{{QStringLiteral("jobId"), QLatin1String(id)},
                       {QStringLiteral("status"), QLatin1String(status)},
                       {QStringLiteral("transferred"), 2},
                       {QStringLiteral("remaining"), 3},
                       {QStringLiteral("remainingSize"), remainingSize}};
    QJsonObject rule{{QStringLiteral("strTargetPath"), target}};
    return QJsonDocument(QJsonObject{{QStringLiteral("jobType"), QLatin1String(type)},
                                     {QStringLiteral("report"), report},
                                     {QStringLiteral("rule"), rule}})
        .toJson(QJsonDocument::Compact);
}

QByteArray array(const QList<QByteArray>& elements) {
    QByteArray text = "[";
    for (const QByteArray& element : elements) {
        // A text longer than the opening bracket already has an element, so the comma goes in
        // front of the second and later ones; an empty list gives [].
        text += (text.size() > 1 ? "," : "") + element;
    }
    return text + ']';
}

} // namespace

// Each test that sends requests makes its own Channel, so routes, sessions and recorded texts do
// not pass from one test to another.
class RestClientTest : public QObject {
    Q_OBJECT
private slots:
    void initTestCase() {
        const QString folder = qs::ui::test::freshFolder(QStringLiteral("RestClient"));
        qs::ui::test::isolateUserFolders(folder);
        qs::ui::loadBranding();
    }

    void urlOfTheEngine() {
        RestClient client;
        client.setPort(5000);
        QCOMPARE(client.engineUrl(QStringLiteral("/rest/jobs")), QStringLiteral("http://127.0.0.1:5000/rest/jobs"));
    }

    // The capacity column is what capacity() returns afterwards, with 0 for none known; no signal
    // announces it here.
    void information_data() {
        QTest::addColumn<QByteArray>("reply");
        QTest::addColumn<QStringList>("expected");
        QTest::addColumn<qulonglong>("capacity");
        QTest::newRow("error") << QByteArray(R"({"appStatus":"error"})") << QStringList{"error:", "noCapacity"} << 0ull;
        // A paused engine sets off no status signal, but the capacity is still kept for later
        // usage reports.
        QTest::newRow("pause") << QByteArray(R"({"appStatus":"pause","accountUsedSize":5,"capacity":100})") << QStringList{}
                               << 100ull;
        // Both size fields are there, so noCapacity does not come, but the text "100" is not read
        // as a number and the capacity stays 0.
        QTest::newRow("capacity as text") << QByteArray(R"({"accountUsedSize":5,"capacity":"100"})") << QStringList{} << 0ull;
        QTest::newRow("used size only") << QByteArray(R"({"appStatus":"sync","accountUsedSize":5})")
                                        << QStringList{"sync", "noCapacity"} << 0ull;
        // This row also fixes the order of the signals. 1e12 is beyond 32 bits and has to come out
        // as 1000000000000 exactly.
        QTest::newRow("everything")
            << QByteArray(R"({"appStatus":"check","user":"ada@example.com","devicename":"ui-pc","version":"1.0","gitCommit":"abc","envTag":"qa","accountUsedSize":1,"capacity":1e12})")
            << QStringList{"check", "user:ada@example.com", "device:ui-pc", "version:1.0/abc", "env:qa"} << 1000000000000ull;
        QTest::newRow("no JSON") << QByteArray("<html>") << QStringList{} << 0ull;
        QTest::newRow("error body") << QByteArray(R"({"errorMessage":"x"})") << QStringList{"noCapacity"} << 0ull;
    }
    void information() {
        QFETCH(QByteArray, reply);
        QFETCH(QStringList, expected);
        QFETCH(qulonglong, capacity);
        Channel channel;
        channel.engine.route(kGet, QStringLiteral("/rest/info"), reply);
        channel.run([&] { channel.client.sltGetInfo(); });
        QCOMPARE(channel.recorder.seen, expected);
        QCOMPARE(channel.client.capacity(), capacity);
    }

    void jobsAndBackupProgress_data() {
        QTest::addColumn<QByteArray>("reply");
        QTest::addColumn<QString>("retrieved");
        QTest::addColumn<QStringList>("progress");
        QTest::newRow("none") << QByteArray("[]") << "jobs:none:" << QStringList{"noBackups"};
        QTest::newRow("engine down") << QByteArray() << "jobs:none:" << QStringList{"noBackups"};
        // The path comes from the first of the two rules, so /data/Sync is expected and /other
        // ignored.
        const QByteArray sync = R"({"jobType":"syncRestore","rule":{"drs":[{"path":"/data/Sync"},{"path":"/other"}]},"report":{}})";
        QTest::newRow("sync and backups") << array({sync, job("backup", "b1", "Started"), job("backup", "b2", "Running")})
                                          << "jobs:sync:/data/Sync" << QStringList{"backups:4/6:working"};
        QTest::newRow("a backup preparing") << array({job("backup", "b1", "Preparing"), job("backup", "b2", "Running")})
                                            << "jobs:none:" << QStringList{"backups:4/6:working"};
        // Only the syncBackup is counted, which gives 2/3; the restore's numbers are not added.
        QTest::newRow("a sync job is a backup") << array({job("restore", "r1", "Running"), job("syncBackup", "s", "Running")})
                                                << "jobs:none:" << QStringList{"backups:2/3:working"};
        // A running restore alone gives no backup progress. Compare the last row, where a backup
        // is present and the restore keeps the state at working.
        QTest::newRow("restores only") << array({job("restore", "r1", "Running")}) << "jobs:none:" << QStringList{"noBackups"};
        // Nothing left to count, but the last file is still in flight, or the job still runs: not done.
        const QByteArray idle = R"({"jobType":"backup","report":{"status":"Monitoring","transferred":7,"remaining":0}})";
        // The remaining count is 0, yet only 20 of the 300 of this one file have gone.
        const QByteArray inFlight = R"({"jobType":"backup","report":{"status":"Monitoring","transferred":1,"remaining":0,)"
                                    R"("objectReports":[{"localPath":"/big","size":300,"transferredSize":20}]}})";
        const QByteArray running = R"({"jobType":"backup","report":{"status":"Running","transferred":1,"remaining":0}})";
        // The finished job has no counts and adds nothing, so the sum stays 7/0, and with no work
        // open the state is done.
        QTest::newRow("all done") << array({idle, R"({"jobType":"backup","report":{"status":"Finished"}})"}) << "jobs:none:"
                                  << QStringList{"backups:7/0:done"};
        // 7 and 1 transferred make 8 with 0 remaining; the file at 20 of 300 keeps it from being
        // done. In the next row the Running status alone does the same.
        QTest::newRow("last file in flight") << array({idle, inFlight}) << "jobs:none:" << QStringList{"backups:8/0:working"};
        QTest::newRow("still running") << array({idle, running}) << "jobs:none:" << QStringList{"backups:8/0:working"};
        // The restore's 2 and 3 stay out of the sum, which remains 7/0, but its being under way
        // turns the state to working.
        QTest::newRow("a restore has work") << array({idle, job("restore", "r1", "Running")}) << "jobs:none:"
                                            << QStringList{"backups:7/0:working"};
    }
    void jobsAndBackupProgress() {
        QFETCH(QByteArray, reply);
        QFETCH(QString, retrieved);
        QFETCH(QStringList, progress);
        Channel channel;
        channel.engine.route(kGet, QStringLiteral("/rest/jobs"), reply);
        channel.run([&] { channel.client.sltRetrieveJobs(); });
        QCOMPARE(channel.recorder.seen, QStringList{retrieved});
        // Both calls read the same reply, and the recorder is emptied between them so that each
        // has its own list to compare.
        channel.recorder.seen.clear();
        channel.run([&] { channel.client.sltGetBackupsProgress(); });
        QCOMPARE(channel.recorder.seen, progress);
    }

    void eventsComeInTheEnginesOrder() {
        Channel channel;
        // The keys are texts, and as texts they sort 10, 11, 9; the client has to order them as
        // numbers, 9, 10, 11, for readyForLogin to come before jobRetrieve.
        channel.engine.route(kGet, QStringLiteral("/rest/events"),
                             R"({"10":{"type":"success","sourceType":"jobRetrieve"},"9":{"type":"success","sourceType":"readyForLogin"},"11":{"type":"error","errorKey":"K"}})");
        QSignalSpy events(&channel.client, &RestClient::sigEvents);
        channel.run([&] { channel.client.sltGetEvents(); });
        // The route above is set without a query, and the mock still finds it by its path. The
        // query shows that the read also asks the engine to delete the events.
        QCOMPARE(channel.engine.received().first().target, QByteArray("/rest/events?delete=true"));
        QCOMPARE(events.count(), 1);
        const auto batch = events.first().first().value<QVector<Rest::Event>>();
        QCOMPARE(batch.size(), 3);
        QCOMPARE(batch[0].sourceType, QStringLiteral("readyForLogin"));
        QCOMPARE(batch[1].sourceType, QStringLiteral("jobRetrieve"));
        QCOMPARE(batch[2].errorKey, QStringLiteral("K"));

        // Keys that are no numbers keep their text order; an empty queue is an empty batch.
        channel.engine.route(kGet, QStringLiteral("/rest/events"),
                             QList<MockEngine::Reply>{{200, R"({"b":{"type":"login"},"a":{"type":"error"}})", false}, {200, "{}", false}});
        channel.run([&] { channel.client.sltGetEvents(); });
        const auto named = events.last().first().value<QVector<Rest::Event>>();
        QCOMPARE(named.size(), 2);
        QCOMPARE(named[0].type, Rest::Event::Error);
        // The type login is not one the client tells apart here, so it ends up as Other; a sorts
        // before b, so the error comes first.
        QCOMPARE(named[1].type, Rest::Event::Other);
        channel.run([&] { channel.client.sltGetEvents(); });
        QCOMPARE(events.count(), 3);
        QVERIFY(events.last().first().value<QVector<Rest::Event>>().isEmpty());
    }

    void sessionCallsSendTheirBodiesWithTheSession() {
        Channel channel;
        const QString sessionFile = qs::ui::test::freshFolder(QStringLiteral("RestClient-session")) + QStringLiteral("/webUISession");
        qs::ui::test::writeFile(sessionFile, "5a4d3e0c-0000-4000-8000-000000000001");
        channel.client.setSession("5a4d3e0c-0000-4000-8000-000000000001", sessionFile);
        // From here the mock takes this session only, so the empty recorder at the end also shows
        // that neither call was refused.
        channel.engine.acceptAuthorization("5a4d3e0c-0000-4000-8000-000000000001");
        channel.engine.route(QStringLiteral("POST"), QStringLiteral("/rest/user"), {}, 202);
        channel.engine.route(QStringLiteral("DELETE"), QStringLiteral("/rest/process"), {}, 204);
        channel.run([&] {
            channel.client.sltLogin(QStringLiteral("ada@example.com"), QStringLiteral("p\"w"));
            channel.client.sltStopCore();
        }, 2);
        const auto login = channel.engine.received(QStringLiteral("/rest/user")).value(0);
        QCOMPARE(login.method, QByteArray("POST"));
        // The quote in p"w must come through the JSON encoding intact; rememberMe is sent as false
        // though the call does not pass it.
        QCOMPARE(jsonObject(login.body),
                 (QJsonObject{{"user", "ada@example.com"}, {"pass", "p\"w"}, {"rememberMe", false}}));
        QCOMPARE(login.header("Content-Type"), QByteArray("application/json"));
        QCOMPARE(channel.engine.received(QStringLiteral("/rest/process")).value(0).method, QByteArray("DELETE"));
        QVERIFY(channel.recorder.seen.isEmpty());
    }

    // Follows one client from refusal to renewal: it starts with old-session while the mock takes
    // new-session only, reports the refusal once, holds back event polls, and recovers when the
    // session file has changed.
    void aRefusedSessionIsReportedOnceAndPollingRests() {
        Channel channel;
        const QString folder = qs::ui::test::freshFolder(QStringLiteral("RestClient-refused"));
        const QString sessionFile = folder + QStringLiteral("/webUISession");
        qs::ui::test::writeFile(sessionFile, "old-session");
        QFile::setPermissions(sessionFile, QFileDevice::ReadOwner | QFileDevice::WriteOwner);
        channel.client.setSession("old-session", sessionFile);
        channel.engine.acceptAuthorization("new-session");
        channel.engine.route(kGet, QStringLiteral("/rest/info"), R"({"user":"ada@example.com"})");
        channel.engine.route(kGet, QStringLiteral("/rest/events"), R"({})");
        QSignalSpy events(&channel.client, &RestClient::sigEvents);
        QTest::ignoreMessage(QtCriticalMsg, "The engine refused the session of this program (401)");
        channel.run([&] {
            channel.client.sltGetInfo();
            channel.client.sltGetEvents();
        }, 2);
        QCOMPARE(channel.recorder.seen.size(), 1);
        QVERIFY(channel.recorder.seen.first().startsWith(QStringLiteral("error:The backup engine refused")));
        // The refused poll still ends with a sigEvents, so a caller waiting for that signal is not
        // left hanging.
        QCOMPARE(events.count(), 1);
        // The next poll is not sent: the info request behind it is the only one to arrive.
        channel.run([&] {
            channel.client.sltGetEvents();
            channel.client.sltGetInfo();
        });
        QCOMPARE(channel.engine.received().last().path(), QStringLiteral("/rest/info"));
        QCOMPARE(channel.recorder.seen.size(), 1);

        // The engine started again with a new session: read again, the request is repeated with it.
        qs::ui::test::writeFile(sessionFile, "new-session");
        // Two requests: the first goes out with old-session and is refused, the second carries
        // new-session read from the file.
        channel.run([&] { channel.client.sltGetInfo(); }, 2);
        QCOMPARE(channel.engine.received().last().header("Authorization"), QByteArray("new-session"));
        QCOMPARE(channel.recorder.seen.last(), QStringLiteral("user:ada@example.com"));
        channel.run([&] { channel.client.sltGetEvents(); });
        // The count goes from 1 to 2: the poll held back earlier emitted nothing, and after the
        // renewal polls go out again.
        QCOMPARE(events.count(), 2);
    }

    void accountUsageUpgradeAndSubscription() {
        Channel channel;
        channel.engine.route(kGet, QStringLiteral("/backend/account/usage"), R"({"activeSize":40})");
        // A usage alone cannot be shown as a share: no info reply has given the capacity yet, so
        // 40 leads to noCapacity. After the info reply with 100 the same call reports 40/100.
        channel.run([&] { channel.client.sltGetAccountUsage(); });
        QCOMPARE(channel.recorder.seen, QStringList{"noCapacity"});
        channel.engine.route(kGet, QStringLiteral("/rest/info"), R"({"accountUsedSize":1,"capacity":100})");
        channel.run([&] { channel.client.sltGetInfo(); });
        channel.run([&] { channel.client.sltGetAccountUsage(); });
        QCOMPARE(channel.recorder.seen.last(), QStringLiteral("capacity:40/100"));

        channel.recorder.seen.clear();
        // The space in the key has to be sent as %20. The three replies are an empty object, a
        // version without a package, and a complete upgrade.
        channel.engine.route(kGet, QStringLiteral("/backend/client/upgrades/KEY%201/qa"),
                             QList<MockEngine::Reply>{{200, "{}", false},
                                                      {200, R"({"version":"2.1"})", false},
                                                      {200, "{\"version\":\"2.1\",\"packageUrl\":\"https://x/p.deb\"}", false}});
        for (int i = 0; i < 3; ++i) {
            channel.run([&] { channel.client.sltGetUpgradeInfo(QStringLiteral("KEY 1"), QStringLiteral("qa")); });
        }
        QCOMPARE(channel.engine.received().last().target, QByteArray("/backend/client/upgrades/KEY%201/qa"));
        // Three calls give two texts: the empty object reports upgrade:none, while the version
        // without packageUrl reports nothing.
        QCOMPARE(channel.recorder.seen, (QStringList{"upgrade:none", "upgrade:2.1:https://x/p.deb"}));

        channel.engine.route(kGet, QStringLiteral("/backend/account/subscription"),
                             R"({"subscriptionName":"Family","subscriptionDescriptor":"5 TB","subscriptionID":7})");
        QSignalSpy subscription(&channel.client, &RestClient::sigSubscription);
        channel.run([&] { channel.client.requestSubscription(); });
        QCOMPARE(subscription.count(), 1);
        QCOMPARE(subscription.first().first().value<Rest::Subscription>().subscriptionName, QStringLiteral("Family"));
        QCOMPARE(channel.client.subscription().subscriptionID, 7);
    }

    void devicesAndTheCurrentDevice() {
        Channel channel;
        channel.engine.route(kGet, QStringLiteral("/rest/info"), R"({"devicename":"Office-PC"})");
        // The first two entries are picked by name and store by its vendor and model; Laptop has
        // the same vendor but another model and is left out, as are the number and the empty
        // object. The entry office-pc differs from Office-PC in case only and is not taken for
        // this device, so deviceId() stays 0.
        channel.engine.route(kGet, QStringLiteral("/backend/devices"), R"([
            {"deviceName":"EZU-Office","deviceId":1},{"deviceName":"harrowbox-2","deviceId":2},
            {"deviceName":"store","vendor":"PX","model":"Ezu","deviceId":3},
            {"deviceName":"Laptop","vendor":"px","model":"other","deviceId":4},
            {"deviceName":"office-pc","deviceId":5}, 17, {}])");
        // Without a device name the engine is asked for it first.
        QTest::ignoreMessage(QtCriticalMsg, "Device Office-PC is not found in account devices");
        channel.run([&] { channel.client.sltGetPartnerDevices(); }, 2);
        // The list request came first and the name request second. That lookup is internal: the
        // recorder shows no device or noCapacity text for it, only the partners.
        QCOMPARE(channel.engine.received()[1].path(), QStringLiteral("/rest/info"));
        QCOMPARE(channel.recorder.seen, QStringList{"partners:EZU-Office,harrowbox-2,store"});
        QCOMPARE(channel.client.deviceId(), 0);

        // By name: percent-encoded; a record of another name identifies nothing.
        channel.engine.route(kGet, QStringLiteral("/backend/devices/Office%20PC%2F1"),
                             R"({"deviceName":"Office PC/1","deviceId":42,"deviceGuid":"g-42","runAsServiceAvailable":true})");
        QSignalSpy guid(&channel.client, &RestClient::sigDeviceGuid);
        channel.run([&] { channel.client.requestDeviceGuid(QStringLiteral("Office PC/1")); });
        // A slash left as it is would split the name into two path parts, so it has to travel as
        // %2F, and the space as %20.
        QCOMPARE(channel.engine.received().last().target, QByteArray("/backend/devices/Office%20PC%2F1"));
        QCOMPARE(guid.count(), 1);
        QCOMPARE(guid.first(), (QList<QVariant>{QStringLiteral("Office PC/1"), QStringLiteral("g-42"), true}));
        QCOMPARE(channel.client.deviceId(), 42);
        QCOMPARE(channel.client.deviceGuid(), QStringLiteral("g-42"));
    }

    // One request for the device list and three for the name make the 4. The info reply stays
    // without a devicename, so the client gives up, logs an empty name (hence the two spaces in
    // the message) and still reports a list, here an empty one.
    void deviceNameWaitIsBounded() {
        Channel channel;
        channel.engine.route(kGet, QStringLiteral("/backend/devices"), R"([{"deviceName":"a","deviceId":1}])");
        channel.engine.route(kGet, QStringLiteral("/rest/info"), R"({})");
        QTest::ignoreMessage(QtCriticalMsg, "The engine reported no device name after 3 requests");
        QTest::ignoreMessage(QtCriticalMsg, "Device  is not found in account devices");
        channel.run([&] { channel.client.sltGetPartnerDevices(); }, 4);
        QCOMPARE(channel.engine.received(QStringLiteral("/rest/info")).size(), 3);
        QCOMPARE(channel.recorder.seen, QStringList{"partners:"});
    }

    // A reset is a read of the configuration followed by a write with drss emptied. A write
    // refused with 409 starts over with a new read, because the generation written must be the one
    // last read.
    void resetRepeatsAFreshReadAndWriteUntilTaken() {
        Channel channel;
        channel.engine.route(kGet, QStringLiteral("/backend/devices/x"), R"({"deviceName":"x","deviceId":9})");
        channel.run([&] { channel.client.requestDeviceGuid(QStringLiteral("x")); });
        const QString path = QStringLiteral("/backend/devices/deviceconfiguration/9");
        channel.engine.route(kGet, path,
                             QList<MockEngine::Reply>{{200, R"({"generation":4,"drss":[{"id":"a"}]})", false},
                                                      {200, R"({"generation":5,"drss":[{"id":"a"}]})", false}});
        channel.engine.route(kPut, path,
                             QList<MockEngine::Reply>{{409, R"({"errorMessage":"generation"})", false},
                                                      {200, R"({"generation":6,"drss":[]})", false}});
        QSignalSpy finished(&channel.client, &RestClient::sigResetDeviceConfigurationFinished);
        channel.client.sltResetDeviceConfiguration();
        QVERIFY(finished.wait(10000));
        const auto puts = channel.engine.received(path);
        // Reads and writes share the path, so the list holds GET, PUT, GET, PUT, and the writes
        // are at 1 and 3. Generation 4 was refused; 5 was read anew and taken.
        QCOMPARE(puts.size(), 4);
        QCOMPARE(jsonObject(puts[1].body), (QJsonObject{{"generation", 4}, {"drss", QJsonArray()}}));
        QCOMPARE(jsonObject(puts[3].body), (QJsonObject{{"generation", 5}, {"drss", QJsonArray()}}));
        QCOMPARE(finished.count(), 1);

        // Refused every time: the attempts end.
        channel.engine.route(kPut, path, R"({"errorMessage":"no"})", 409);
        QTest::ignoreMessage(QtCriticalMsg, "The device configuration reset was refused 3 times; giving up");
        // Three attempts of one read and one write each make 6 requests.
        channel.run([&] { channel.client.sltResetDeviceConfiguration(); }, 6);
        // Giving up sends no finished signal, so the count stays at the 1 of the first reset.
        QCOMPARE(finished.count(), 1);
    }

    // Adding a restore reads the device's configuration, appends one job and writes the whole
    // document back, so anything dropped on the way would be lost for the device. The test
    // therefore checks the untouched parts as closely as the new job.
    void creatingARestoreKeepsTheDevicesOtherJobs() {
        Channel channel;
        // Nothing is sent while the device is not known.
        QTest::ignoreMessage(QtCriticalMsg, "Device  is not found in account devices");
        channel.client.sltCreateRestore(QStringLiteral("/nowhere"), QStringLiteral("Laptop"));
        QCOMPARE(channel.client.requestQueue()->queueLength(), 0);

        channel.engine.route(kGet, QStringLiteral("/backend/devices/ui-pc"), R"({"deviceName":"ui-pc","deviceId":77})");
        channel.run([&] { channel.client.requestDeviceGuid(QStringLiteral("ui-pc")); });
        const QString path = QStringLiteral("/backend/devices/deviceconfiguration/77");
        const QByteArray stored = R"({"generation":7,"settings":{"a":1},
            "drss":[{"id":"sync-1","iDirection":4,"name":"Sync"},{"id":"restore-1","iDirection":2,"name":"Old"}]})";
        channel.engine.route(kGet, path, stored);
        // The last flag makes the mock answer with the body it received, as the new job's id is
        // not known beforehand.
        channel.engine.route(kPut, path, QList<MockEngine::Reply>{{200, {}, false, true}});
        const QString target = qs::ui::test::freshFolder(QStringLiteral("RestClient-restore")) + QStringLiteral("/Restore");
        QSignalSpy created(&channel.client, &RestClient::sigCreateRestoreFinished);
        channel.client.sltCreateRestore(target, QStringLiteral("Laptop"));
        QVERIFY(created.wait(10000));
        QVERIFY(QFileInfo(target).isDir());

        const QJsonObject written = jsonObject(channel.engine.received(path).last().body);
        // The generation is the one read from the stored document; the host's id and name were not
        // in it and are filled in from the device identified above.
        QCOMPARE(written.value("generation").toInt(), 7);
        QCOMPARE(written.value("gHostID").toDouble(), 77.0);
        QCOMPARE(written.value("nativeImplementation").toBool(), true);
        QCOMPARE(written.value("strHostName").toString(), QStringLiteral("ui-pc"));
        QCOMPARE(written.value("settings").toObject(), (QJsonObject{{"a", 1}}));
        const QJsonArray jobs = written.value("drss").toArray();
        // Two stored jobs and one appended: the old restore is neither replaced nor moved.
        QCOMPARE(jobs.size(), 3);
        QCOMPARE(jobs[0].toObject().value("id").toString(), QStringLiteral("sync-1"));
        QCOMPARE(jobs[1].toObject().value("id").toString(), QStringLiteral("restore-1"));
        QJsonObject added = jobs[2].toObject();
        // Taking the id out, which differs from run to run, lets the rest of the job be compared
        // as a whole. 36 characters are the length of a UUID without braces.
        const QString newId = added.take("id").toString();
        QCOMPARE(newId.size(), 36);
        const QJsonArray rules{QJsonObject{{"verb", 1}, {"predicate", 5}, {"length", 0}, {"path", "/My Computers/Laptop/"}},
                               QJsonObject{{"verb", 5}, {"predicate", 0}, {"length", 0}}};
        QCOMPARE(added, (QJsonObject{{"schedule", 7}, {"enabled", true}, {"iDirection", 2}, {"overwriteDirective", 1},
                                     {"name", "Laptop"}, {"strTargetPath", target}, {"drs", rules}}));
        // The service answered with the document it stored: the new job is found in it by its id.
        QCOMPARE(created.first().first().toString(), newId);

        // An error object still reports, with no id.
        channel.engine.route(kPut, path, R"({"errorMessage":"refused"})", 400);
        channel.client.sltCreateRestore(target, QStringLiteral("Laptop"));
        QVERIFY(created.wait(10000));
        QCOMPARE(created.last().first().toString(), QString());
    }

    void restoreStates() {
        Channel channel;
        // Only r1 is reported: r0 is finished, b is a backup, and r2 is running too but comes
        // later in the list. The empty list of the second call is reported as well, with both
        // texts empty.
        const QByteArray jobs = array({job("restore", "r0", "finished", 0, QStringLiteral("W")),
                                       job("restore", "r1", "running", 0, QStringLiteral("X")),
                                       job("restore", "r2", "running", 0, QStringLiteral("Y")),
                                       job("backup", "b", "running")});
        channel.engine.route(kGet, QStringLiteral("/rest/jobs"),
                             QList<MockEngine::Reply>{{200, jobs, false}, {200, "[]", false}});
        channel.run([&] { channel.client.sltGetActiveRestores(); });
        channel.run([&] { channel.client.sltGetActiveRestores(); });
        QCOMPARE(channel.recorder.seen, (QStringList{"active:r1:X", "active::"}));

        channel.recorder.seen.clear();
        // In one reply, r1 in six states gives five signals: running with remainingSize 0 counts
        // as scanning, with 100 as progress, stopped sets off nothing, and the other three follow
        // their status. The job named other is passed over because the id asked for is r1.
        channel.engine.route(kGet, QStringLiteral("/rest/jobs"),
                             array({job("restore", "r1", "running", 0), job("restore", "r1", "running", 100),
                                    job("restore", "r1", "stopped", 100), job("restore", "r1", "Preparing"),
                                    job("restore", "r1", "scanning"), job("restore", "r1", "finished"),
                                    job("restore", "other", "running", 5)}));
        channel.run([&] { channel.client.sltGetRestoreProgress(QStringLiteral("r1")); });
        QCOMPARE(channel.recorder.seen,
                 (QStringList{"scanning:r1", "progress:r1", "preparing:r1", "scanning:r1", "finished:r1"}));
    }

    void defaultJobsSharesAndUserPicture() {
        Channel channel;
        const QString root = qs::ui::test::freshFolder(QStringLiteral("RestClient-home"));
        channel.engine.route(kPut, QStringLiteral("/rest/defaultjobs"), {}, 204);
        QSignalSpy created(&channel.client, &RestClient::sigCreateDefaultJobsFinished);
        // The folders are made under root before the checks below; both paths go to the engine,
        // and the sync one is also what syncDir() returns afterwards.
        channel.run([&] { channel.client.sltCreateDefaultJobs(root); });
        QCOMPARE(created.count(), 1);
        const auto& brand = qs::ui::branding();
        const QString sync = root + QLatin1Char('/') + brand.rootFolderName + QLatin1Char('/') + brand.syncFolderName;
        const QString backup = root + QLatin1Char('/') + brand.rootFolderName + QLatin1Char('/') + brand.defaultJobName;
        QVERIFY(QFileInfo(sync).isDir());
        QVERIFY(QFileInfo(backup).isDir());
        QCOMPARE(qs::ui::syncDir(), sync);
        QCOMPARE(jsonObject(channel.engine.received().last().body),
                 (QJsonObject{{"syncFolderName", brand.syncFolderName}, {"localSyncPath", sync},
                              {"backupJobName", brand.defaultJobName}, {"localBackupPath", backup}}));

        // An empty list sets off no signal, hence the count of 0 after the first call; in the
        // second, an entry with only objectPath is still counted.
        channel.engine.route(kGet, QStringLiteral("/backend/shares"),
                             QList<MockEngine::Reply>{{200, "[]", false},
                                                      {200, R"([{"objectPath":"/a","sharerEmail":"s@x","isOwner":true},{"objectPath":"/b"}])", false}});
        QSignalSpy shares(&channel.client, &RestClient::sigSyncShares);
        channel.run([&] { channel.client.sltGetSyncShares(); });
        QCOMPARE(shares.count(), 0);
        channel.run([&] { channel.client.sltGetSyncShares(); });
        QCOMPARE(shares.count(), 1);
        const auto list = shares.first().first().value<QList<Rest::Share>>();
        QCOMPARE(list.size(), 2);
        QCOMPARE(list[0].sharerEmail, QStringLiteral("s@x"));
        QVERIFY(list[0].isOwner);

        // A picture is bytes, not text; the engine's session does not go to the picture's host.
        QImage picture(3, 2, QImage::Format_RGB32);
        picture.fill(Qt::red);
        QByteArray png;
        QBuffer buffer(&png);
        buffer.open(QIODevice::WriteOnly);
        picture.save(&buffer, "PNG");
        channel.engine.route(kGet, QStringLiteral("/me.png"), png);
        // A session is set so that its absence from the picture request below means something.
        channel.client.setSession("secret-session");
        QSignalSpy userpic(&channel.client, &RestClient::sigUserpic);
        channel.run([&] { channel.client.sltGetUserpic(channel.engine.url(QStringLiteral("/me.png"))); });
        QCOMPARE(userpic.count(), 1);
        const QImage received = userpic.first().first().value<QImage>();
        QCOMPARE(received.size(), QSize(3, 2));
        QCOMPARE(received.pixelColor(1, 1), QColor(Qt::red));
        QVERIFY(!channel.engine.received().last().headers.contains("authorization"));
    }
};

// The client needs an event loop for its network calls but no display, so the tests run with a
// core application only.
QTEST_GUILESS_MAIN(RestClientTest)
#include "RestClientTest.moc"
