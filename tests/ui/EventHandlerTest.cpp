// Event polling: the dispatch of each kind of engine event to its signal, the pace of the polls
// and the folders collected from file changes.
#include "UiTestSupport.h"

#include "ui/platform/Branding.h"
#include "ui/engine/EventHandler.h"

#include <QSignalSpy>
#include <QtTest>

using qs::ui::EventHandler;
namespace Rest = qs::ui::Rest;

namespace {

// Keeps the order of the texts, which is the order of dispatch. Nothing is checked here, so text
// that is not JSON reaches the Event constructor as it is.
QVector<Rest::Event> batch(const QStringList& events) {
    QVector<Rest::Event> list;
    for (const QString& json : events) {
        list.append(Rest::Event(json));
    }
    return list;
}

// The handler's signals as texts, in the order emitted.
struct Recorder {
    QStringList seen;
    // The lambdas hold this pointer and are connected without a context object, so the recorder
    // must stay in place and exist whenever the handler emits. They run directly inside the emit,
    // which is why seen is complete as soon as a handler call returns.
    explicit Recorder(EventHandler& handler) {
        auto text = [this](const QString& name) { return [this, name] { seen << name; }; };
        // An empty value still leaves the colon, so "error:" in an expected list means the signal
        // came with empty text, as opposed to not coming at all.
        auto withText = [this](const QString& name) { return [this, name](QString value) { seen << name + QLatin1Char(':') + value; }; };
        QObject::connect(&handler, &EventHandler::sigReadyForLogin, text("readyForLogin"));
        QObject::connect(&handler, &EventHandler::sigLoginSuccess, text("loginSuccess"));
        QObject::connect(&handler, &EventHandler::sigLoginFailed, withText("loginFailed"));
        // The signal is overloaded, so the QString form has to be picked explicitly.
        QObject::connect(&handler, qOverload<QString>(&EventHandler::sigError), withText("error"));
        QObject::connect(&handler, &EventHandler::sigConnectionFailed, withText("connectionFailed"));
        QObject::connect(&handler, &EventHandler::sigConnectionSuccess, text("connectionSuccess"));
        QObject::connect(&handler, &EventHandler::sigRefreshToken, withText("refreshToken"));
        QObject::connect(&handler, &EventHandler::sigAppStart, text("appStart"));
        QObject::connect(&handler, &EventHandler::sigStopCore, text("stopCore"));
        // The flag is written as a digit: false becomes "errorState:0".
        QObject::connect(&handler, &EventHandler::emitSetErrorState, [this](bool on) { seen << QStringLiteral("errorState:%1").arg(on); });
        QObject::connect(&handler, &EventHandler::sigCloudfsLinkArrived, withText("cloudfs"));
        QObject::connect(&handler, &EventHandler::sigNewDevice, text("newDevice"));
        QObject::connect(&handler, &EventHandler::sigOldDevice, text("oldDevice"));
        QObject::connect(&handler, &EventHandler::sigSyncShareAdded, [this](QString user, QString message) {
            seen << QStringLiteral("shareAdded:%1:%2").arg(user, message);
        });
        QObject::connect(&handler, &EventHandler::sigSyncShareAccepted, withText("shareAccepted"));
        QObject::connect(&handler, &EventHandler::sigSyncShareRevoked, withText("shareRevoked"));
        QObject::connect(&handler, &EventHandler::sigCreateRestoreFinished, withText("restoreCreated"));
        QObject::connect(&handler, &EventHandler::sigCreateRestoreError, text("restoreConflict"));
        QObject::connect(&handler, &EventHandler::sigJobReport, [this](Rest::Event) { seen << QStringLiteral("jobReport"); });
        QObject::connect(&handler, &EventHandler::sigCreateBackupJob, withText("backupJob"));
        QObject::connect(&handler, &EventHandler::sigCreateBackup, withText("createBackup"));
        QObject::connect(&handler, &EventHandler::sigAddToBackup, withText("addToBackup"));
        // Empty parts keep their colons, so a missing token shows as a trailing one, as in
        // "show:/a:versions:7:".
        QObject::connect(&handler, &EventHandler::sigShowOnSite, [this](QString path, QString how, QString id, QString token) {
            seen << QStringLiteral("show:%1:%2:%3:%4").arg(path, how, id, token);
        });
        QObject::connect(&handler, &EventHandler::sigGetSharedLink, [this](QString path, QString id) {
            seen << QStringLiteral("link:%1:%2").arg(path, id);
        });
        QObject::connect(&handler, &EventHandler::sigCreateSyncShare, [this](QString path, QString guid) {
            seen << QStringLiteral("syncShare:%1:%2").arg(path, guid);
        });
        QObject::connect(&handler, &EventHandler::sigFirstFileDownloaded, withText("firstFile"));
    }
};

} // namespace

// Batches are handed straight to the handler's reply slot, as if a poll had just been answered, so
// no engine is needed. The dispatch rows compare recorded signals, while the timing tests call
// start() and watch the request signals the handler emits. Branding is global state: the partner
// test changes it and has to restore it.
class EventHandlerTest : public QObject {
    Q_OBJECT
private slots:
    void initTestCase() {
        qs::ui::test::isolateUserFolders(qs::ui::test::freshFolder(QStringLiteral("EventHandler")));
        qs::ui::loadBranding();
    }

    // Each row is one event with the complete list of recorded signals it may cause, in order. An
    // empty list is a check too: the event must pass without any recorded signal.
    void dispatch_data() {
        QTest::addColumn<QString>("event");
        QTest::addColumn<QStringList>("expected");
        auto row = [](const char* name, const char* json, QStringList expected) {
            QTest::newRow(name) << QString::fromUtf8(json) << expected;
        };
        row("ready", R"({"type":"success","sourceType":"readyForLogin"})", {"readyForLogin"});
        row("signed in", R"({"type":"success","sourceType":"jobRetrieve"})", {"loginSuccess"});
        row("authenticated", R"({"type":"success","sourceType":"authenticate"})", {"errorState:0"});
        // Only details of "0" is shown to mean a new device; "3" and missing details both give the
        // old device.
        row("new device", R"({"type":"success","sourceType":"generationBackupconfiguration","details":"0"})", {"newDevice"});
        row("old device", R"({"type":"success","sourceType":"generationBackupconfiguration","details":"3"})", {"oldDevice"});
        row("old device without details", R"({"type":"success","sourceType":"generationBackupconfiguration"})", {"oldDevice"});
        row("device created", R"({"type":"success","sourceType":"deviceCreated"})", {"newDevice"});
        row("share added", R"({"type":"success","sourceType":"syncShareAdded","details":{"sharerEmail":"s@x","shareeEmail":"e@x","message":"hi"}})",
            {"shareAdded:s@x:hi"});
        row("share revoked", R"({"type":"success","sourceType":"syncShareRevoked","details":"/data/S"})", {"shareRevoked:/data/S"});
        row("refresh token", R"({"type":"success","sourceType":"authRefreshToken","details":"tok"})", {"refreshToken:tok"});
        // Without a token nothing is emitted, so listeners never get an empty one from this event.
        row("empty refresh token", R"({"type":"success","sourceType":"authRefreshToken"})", {});
        row("restore created", R"({"type":"success","sourceType":"addRestoreJob","details":"job-1"})", {"restoreCreated:job-1"});
        row("free space", R"({"type":"success","sourceType":"cloudFreeSpace"})", {});
        row("other source", R"({"type":"success","sourceType":"whatever"})", {});
        // Waiting arrives as an error event but is not a failure, so neither loginFailed nor error
        // may follow.
        row("waiting", R"({"type":"error","sourceType":"authenticate","errorKey":"AUTH_WAITING_FOR_AUTHENTICATION"})", {});
        // A failed sign-in emits two signals: the key goes with loginFailed, and the error that
        // follows is empty. Compare the share failure below, where error carries the key itself.
        row("bad password", R"({"type":"error","sourceType":"authenticate","errorKey":"AUTH_CODE_INVALID_PASSWORD"})",
            {"loginFailed:AUTH_CODE_INVALID_PASSWORD", "error:"});
        row("jobs failed", R"({"type":"error","sourceType":"jobRetrieve","errorKey":"ERROR_CONFIGURATION"})",
            {"loginFailed:ERROR_CONFIGURATION", "error:"});
        row("share failed", R"({"type":"error","sourceType":"share","errorKey":"ERROR_CREATE_SHARE"})", {"error:ERROR_CREATE_SHARE"});
        row("connection", R"({"type":"error","sourceType":"connection","errorKey":"ERROR_CONNECTION"})",
            {"connectionFailed:ERROR_CONNECTION", "error:"});
        // Here the readable errorMessage is passed on instead of the key, and no error signal
        // follows.
        row("oauth", R"({"type":"error","sourceType":"login","errorKey":"AUTH_CODE_OAUTH_VALIDATION_FAILED","errorMessage":"Token expired"})",
            {"loginFailed:Token expired"});
        // Being signed in already is no failure, so this key is dropped while ERROR_LOGIN from the
        // same source is reported.
        row("already", R"({"type":"error","sourceType":"login","errorKey":"AUTH_CODE_ALREADY_LOGGEDIN"})", {});
        row("login", R"({"type":"error","sourceType":"login","errorKey":"ERROR_LOGIN"})", {"loginFailed:ERROR_LOGIN"});
        // The failure must be reported before the request to stop the engine.
        row("start failed", R"({"type":"error","sourceType":"appStart","errorKey":"ERROR_NO_FREE_SPACE_LEFT"})",
            {"loginFailed:ERROR_NO_FREE_SPACE_LEFT", "stopCore"});
        row("restore conflict", R"({"type":"error","sourceType":"addRestoreJob","errorKey":"ERROR_JOB_CONFLICT"})", {"restoreConflict"});
        row("restore other", R"({"type":"error","sourceType":"addRestoreJob","errorKey":"X"})", {});
        // The id is above 4294967295, so it would be damaged by a 32-bit integer, and it must come
        // out in plain digits. The showArchived flag turns into the word "archived".
        row("show", R"({"type":"show","cloudPath":"/a","showArchived":true,"objectId":12345678901,"xShareToken":"t"})",
            {"show:/a:archived:12345678901:t"});
        row("show without path", R"({"type":"show"})", {});
        // An id given as a string works like a number, and the absent share token becomes an empty
        // text.
        row("versions", R"({"type":"showVersions","cloudPath":"/a","objectId":"7"})", {"show:/a:versions:7:"});
        // Only the first id is used: [5,6] gives 5. An empty list, as in the next row, gives no
        // signal.
        row("share", R"({"type":"share","cloudPath":"/a","objectIds":[5,6]})", {"link:/a:5"});
        row("share without ids", R"({"type":"share","cloudPath":"/a","objectIds":[]})", {});
        row("sync share", R"({"type":"syncShare","localPath":"/d","objectGuid":"g"})", {"syncShare:/d:g"});
        // As with the ids, only the first path counts, and "/q" is ignored.
        row("backup job", R"({"type":"backupJob","localPaths":["/p","/q"]})", {"backupJob:/p"});
        row("create backup", R"({"type":"createBackup","localPaths":["/p"]})", {"createBackup:/p"});
        row("add to backup", R"({"type":"addToBackup","localPaths":[]})", {});
        row("cloud link", "{\"type\":\"cloudfs\",\"message\":\"cloudfs://x\"}", {"cloudfs:cloudfs://x"});
        row("job report", R"({"type":"jobReport","report":{}})", {"jobReport"});
        // Unknown types and unreadable text are skipped silently, so one odd event can't disturb a
        // batch.
        row("unknown", R"({"type":"appStatus","value":"AUTH_SUCCESS"})", {});
        row("not JSON", "nonsense", {});
    }
    // Every row gets a fresh handler that was never started, which shows that dispatch does not
    // depend on the timers.
    void dispatch() {
        QFETCH(QString, event);
        QFETCH(QStringList, expected);
        EventHandler handler;
        Recorder recorder(handler);
        handler.sltGetRequestFinished(batch({event}));
        QCOMPARE(recorder.seen, expected);
    }

    void pollsOneAtATimeAfterEachBatch() {
        EventHandler handler;
        // The first number is the delay before a poll, the second the interval of the info
        // requests, both in milliseconds. A minute for the latter keeps it out of this test.
        handler.setTiming({20, 60000});
        QSignalSpy polls(&handler, &EventHandler::sigRequestEvents);
        handler.start();
        QVERIFY(polls.wait(5000));
        // No batch came back: no second poll is due.
        QVERIFY(!handler.pollScheduled());
        QCOMPARE(polls.count(), 1);
        // An empty batch counts as an answer too: it is the arrival of a reply, not its content,
        // that schedules the next poll.
        handler.sltGetRequestFinished({});
        QVERIFY(polls.wait(5000));
        QCOMPARE(polls.count(), 2);

        // A refused sign-in stops the handler from inside the batch; the rest is still dispatched.
        Recorder recorder(handler);
        // The first event stops the handler while the second is still to be dispatched. The batch
        // is finished, but the usual follow-up poll must not be scheduled, so the count stays at
        // 2.
        handler.sltGetRequestFinished(batch({R"({"type":"error","sourceType":"authenticate","errorKey":"AUTH_CODE_INVALID_PASSWORD"})",
                                             R"({"type":"jobReport","report":{}})"}));
        QCOMPARE(recorder.seen, (QStringList{"loginFailed:AUTH_CODE_INVALID_PASSWORD", "error:", "jobReport"}));
        QVERIFY(!handler.isRunning());
        QVERIFY(!handler.pollScheduled());
        QVERIFY(!handler.infoScheduled());
        QCOMPARE(polls.count(), 2);
    }

    // With polls a minute apart, only the info timer fires during the test.
    void infoTimerRunsWhileStarted() {
        EventHandler handler;
        handler.setTiming({60000, 20});
        QSignalSpy info(&handler, &EventHandler::sigRequestInfo);
        QSignalSpy errorState(&handler, &EventHandler::emitSetErrorState);
        QSignalSpy syncState(&handler, &EventHandler::emitSetSyncState);
        handler.start();
        // start() emits both states once before it returns; no event loop has run at this point.
        QCOMPARE(errorState.count(), 1);
        QCOMPARE(syncState.count(), 1);
        // Waiting twice shows that the timer repeats by itself, unlike the polls, which need an
        // answer in between.
        QVERIFY(info.wait(5000));
        QVERIFY(info.wait(5000));
        QVERIFY(handler.infoScheduled());
        handler.stop();
        QVERIFY(!handler.infoScheduled());
        // stop() has to cancel the poll as well, which after start() would still be up to a minute
        // away.
        QVERIFY(!handler.pollScheduled());
    }

    void fileChangesCollectEveryFolderAbove() {
        EventHandler handler;
        // The path goes into the JSON unescaped, so it must not contain quotes or backslashes.
        const auto change = [](const char* path) {
            return QStringLiteral(R"({"type":"fileChanged","file":{"localPath":"%1","state":"Downloaded"}})").arg(QLatin1String(path));
        };
        // The first batch hands the folders on at once; they are collected until the fifth after it.
        handler.sltGetRequestFinished({});
        // One file adds its own folder and each one above it: /home/user1/Docs/a.txt gives four
        // entries, ending with the root.
        handler.sltGetRequestFinished(batch({change("/home/user1/Docs/a.txt")}));
        QCOMPARE(handler.changedFolders(),
                 (QSet<QString>{"/home/user1/Docs", "/home/user1", "/home", "/"}));
        // b.txt lies in folders already collected and adds nothing; c.txt has no folder part and
        // adds ".", so 4 becomes 5.
        handler.sltGetRequestFinished(batch({change("/home/user1/Docs/b.txt"), change("c.txt")}));
        QCOMPARE(handler.changedFolders().size(), 5);
        QVERIFY(handler.changedFolders().contains(QStringLiteral(".")));
        handler.sltGetRequestFinished({});
        handler.sltGetRequestFinished({});
        QCOMPARE(handler.changedFolders().size(), 5);
        // This is the sixth batch, the fifth after the first: batches two to five only collect,
        // and this one empties the set. Batches without changes count as well.
        handler.sltGetRequestFinished({});
        QVERIFY(handler.changedFolders().isEmpty());

        // Only partner 9 reports the first download.
        Recorder recorder(handler);
        // The second event has no file object and must be tolerated.
        handler.sltGetRequestFinished(batch({change("/x/y"), R"({"type":"fileChanged"})"}));
        QVERIFY(recorder.seen.isEmpty());

        const QString ini = qs::ui::test::freshFolder(QStringLiteral("EventHandler-partner")) + QStringLiteral("/partner.ini");
        qs::ui::test::writeFile(ini, "partner=9\nappname=Quillstone\nmanufacturerName=Quillstone\n");
        // The new branding is loaded before the second handler is created, so that handler works
        // as partner 9 from the start.
        qs::ui::loadBranding(ini);
        EventHandler partner;
        Recorder partnerSignals(partner);
        // Both events pass through the same handler, but only the state Downloaded is reported;
        // /x/z is Uploaded and stays silent.
        partner.sltGetRequestFinished(batch({change("/x/y"), change("/x/z").replace("Downloaded", "Uploaded")}));
        QCOMPARE(partnerSignals.seen, QStringList{"firstFile:/x/y"});
        // Puts the default branding back, since it is shared by the whole process.
        qs::ui::loadBranding();
    }
};

QTEST_GUILESS_MAIN(EventHandlerTest)
#include "EventHandlerTest.moc"
