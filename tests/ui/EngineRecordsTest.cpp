// The records of engine replies: read from replies captured from a real engine (tests/ui/fixtures,
// made by capture.sh) and from hand-made documents for the reading rules the engine's current
// replies don't exercise.
#include "UiTestSupport.h"

#include "ui/engine/EngineRecords.h"

#include <QJsonDocument>
#include <QSignalSpy>
#include <QtTest>

using namespace qs::ui;

namespace {

// Malformed text, or a document that is no array, gives an empty array without an error. The
// callers' size checks are what reveals a bad fixture.
QJsonArray arrayFixture(const char* name) {
    return QJsonDocument::fromJson(test::fixture(QLatin1String(name))).array();
}

// Here too a bad document ends up as an empty object, not as a failure at this point.
QJsonObject objectFixture(const char* name) {
    return QJsonDocument::fromJson(test::fixture(QLatin1String(name))).object();
}

// A sender of the records as queued signal arguments.
class RecordSender : public QObject {
    Q_OBJECT
signals:
    // The argument types carry their full namespace because moc records them as written, and Qt
    // looks up registered types by that name.
    void events(QVector<qs::ui::Rest::Event> events);
    void progress(qs::ui::Rest::Job::ProgressReport report);
    void shares(QList<qs::ui::Rest::Share> shares);
    void subscription(qs::ui::Rest::Subscription subscription);
};

} // namespace

// The slots share no fields: each builds its own records, so they can run alone or in another
// order.
class EngineRecordsTest : public QObject {
    Q_OBJECT
private slots:
    void jobsFromTheEnginesJobList() {
        const QJsonArray jobs = arrayFixture("jobs.json");
        QCOMPARE(jobs.size(), 1);
        const Rest::Job job(jobs.at(0).toObject());
        QCOMPARE(job.jobType, QStringLiteral("backup"));
        QCOMPARE(job.jobId.size(), 36);
        QCOMPARE(job.status, QStringLiteral("monitoring"));
        QCOMPARE(job.transferred, 4);
        QCOMPARE(job.totalItems, 4);
        QCOMPARE(job.transferredSize, 420005);
        QCOMPARE(job.totalSize, 420005);
        // The report is derived from the job: 420005 of 420005 bytes gives 100 percent.
        const Rest::Job::ProgressReport report(job);
        QCOMPARE(report.percent, 100);
        QCOMPARE(report.jobId, job.jobId);
        // The text is compared character by character, including the blank that follows the colon
        // of the last field only.
        QCOMPARE(job.describe(), QStringLiteral("id:") + job.jobId
                                     + QStringLiteral(" status:monitoring remaining:0 skipped:0 transferred:4 remainingSize:0 "
                                                      "skippedSize:0 transferredSize:420005 partiallyTransferredSize: 0"));
        // From text, the same.
        const Rest::Job fromText(QString::fromUtf8(QJsonDocument(jobs.at(0).toObject()).toJson()));
        QCOMPARE(fromText.describe(), job.describe());
    }

    // Each row gives the inside of a "report" object, the total expected from it and the
    // percentage. The total is remaining + skipped + transferred size; files in flight add to the
    // progress but not to the total.
    void progressCountsFilesInFlight_data() {
        QTest::addColumn<QString>("report");
        QTest::addColumn<qint64>("totalSize");
        QTest::addColumn<qint64>("percent");
        // The three entries add up to 10: 4 as a number, 6 from a numeric text, and nothing from
        // the entry without a size.
        const QString inFlight = QStringLiteral(R"("objectReports":[{"transferredSize":4},{"transferredSize":"6"},{"other":1}])");
        // A total of 0 must give 0 percent and not a division by zero.
        QTest::newRow("no sizes") << QString() << qint64(0) << qint64(0);
        // Total 50 + 25 + 25 = 100; done 25 skipped + 25 transferred + 10 in flight = 60, so 60
        // percent.
        QTest::newRow("60 %") << QStringLiteral(R"("remainingSize":50,"skippedSize":25,"transferredSize":25,)") + inFlight
                              << qint64(100) << qint64(60);
        // The same 60 done, now of 200 + 25 + 25 = 250, gives 24 percent.
        QTest::newRow("24 %") << QStringLiteral(R"("remainingSize":200,"skippedSize":25,"transferredSize":25,)") + inFlight
                              << qint64(250) << qint64(24);
        // The text "75" counts as 75, so 25 of 100 is done. The text "x" is no number and reads as
        // 0, which the last check of the test relies on.
        QTest::newRow("numeric texts count") << QStringLiteral(R"("remainingSize":"75","transferredSize":25,"remaining":"x")")
                                             << qint64(100) << qint64(25);
    }
    void progressCountsFilesInFlight() {
        QFETCH(QString, report);
        QFETCH(qint64, totalSize);
        QFETCH(qint64, percent);
        // The row's text is pasted between the braces, so it has to be a valid list of members by
        // itself; an empty row leaves an empty report.
        const Rest::Job job(QStringLiteral(R"({"jobType":"restore","report":{)") + report + QStringLiteral("}}"));
        QCOMPARE(job.totalSize, totalSize);
        QCOMPARE(Rest::Job::ProgressReport(job).percent, percent);
        QCOMPARE(job.remaining, 0);
    }

    void eventsFromTheEnginesQueue() {
        const QJsonObject queue = objectFixture("events.json");
        QVERIFY(queue.size() >= 5);
        QMap<QString, Rest::Event> bySource;
        // The loop visits the values of the queue object; its keys are not looked at.
        for (const QJsonValue& value : queue) {
            const Rest::Event event(QString::fromUtf8(QJsonDocument(value.toObject()).toJson()));
            // The record is given indented text, yet its raw text is the compact form: it is
            // written anew from the parsed document, not kept as received.
            QCOMPARE(event.rawJson, QString::fromUtf8(QJsonDocument(value.toObject()).toJson(QJsonDocument::Compact)));
            // Events without a source are filed under their raw text, so they don't overwrite one
            // another under an empty key. Of several events with the same source, the last one
            // visited stays.
            bySource.insert(event.sourceType.isEmpty() ? event.rawJson : event.sourceType, event);
        }
        // If the source is missing, value() returns a default record, and the comparisons below
        // fail in an orderly way.
        const Rest::Event waiting = bySource.value(QStringLiteral("authenticate"));
        QCOMPARE(waiting.type, Rest::Event::Error);
        QCOMPARE(waiting.errorKey, QStringLiteral("AUTH_WAITING_FOR_AUTHENTICATION"));
        QCOMPARE(waiting.errorMessage, QStringLiteral("Waiting for authentication"));
        const Rest::Event jobs = bySource.value(QStringLiteral("jobRetrieve"));
        QCOMPARE(jobs.type, Rest::Event::Success);
        // Details given as plain text land in the details field and leave the message empty.
        // Details given as an object are read differently, as eventReadingRules shows.
        QCOMPARE(jobs.details, QStringLiteral("Device configured"));
        QCOMPARE(jobs.message, QString());
        QVERIFY(!jobs.file.present);
        // The engine's status events are of no type the program knows.
        const auto status = std::find_if(bySource.cbegin(), bySource.cend(),
                                         [](const Rest::Event& e) { return e.rawJson.contains(QStringLiteral("appStatus")); });
        // QVERIFY leaves the function on failure, so the end iterator is never dereferenced below.
        QVERIFY(status != bySource.cend());
        QCOMPARE(status->type, Rest::Event::Other);
    }

    void eventReadingRules() {
        // An empty object is still a valid event and keeps "{}" as raw text, while unreadable text
        // leaves the raw text empty. That is how the two can be told apart, as both have the type
        // Other.
        const Rest::Event empty(QStringLiteral("{}"));
        QCOMPARE(empty.type, Rest::Event::Other);
        QCOMPARE(empty.rawJson, QStringLiteral("{}"));
        QVERIFY(!empty.file.present);
        QVERIFY(empty.objectIds.isEmpty());
        const Rest::Event broken(QStringLiteral("not json"));
        QCOMPARE(broken.rawJson, QString());
        QCOMPARE(broken.type, Rest::Event::Other);

        // Type names match without regard to case, so both spellings give the same type. A type
        // that is a number, as in the last of these checks, gives Other.
        QCOMPARE(Rest::Event(QStringLiteral(R"({"type":"FileChanged"})")).type, Rest::Event::FileChanged);
        QCOMPARE(Rest::Event(QStringLiteral(R"({"type":"filechanged"})")).type, Rest::Event::FileChanged);
        QCOMPARE(Rest::Event(QStringLiteral(R"({"type":"showVersions"})")).type, Rest::Event::ShowVersions);
        QCOMPARE(Rest::Event(QStringLiteral(R"({"type":"addToBackup"})")).type, Rest::Event::AddToBackup);
        QCOMPARE(Rest::Event(QStringLiteral(R"({"type":7})")).type, Rest::Event::Other);

        const Rest::Event shared(QStringLiteral(
            R"({"type":"share","details":{"sharerEmail":"a@example.com","message":"hi"},"showArchived":true,)"
            R"("localPaths":["/a","/b"],"file":{"state":"Downloaded"},"objectId":1234567890123,)"
            R"("objectIds":[7,"x",98765432101234],"objectGuid":"g","xShareToken":"t","cloudPath":"/c"})"));
        QCOMPARE(shared.type, Rest::Event::Share);
        QCOMPARE(shared.sharerEmail, QStringLiteral("a@example.com"));
        QCOMPARE(shared.message, QStringLiteral("hi"));
        // When details is an object, its email and message move into fields of their own and the
        // details text stays empty.
        QCOMPARE(shared.details, QString());
        QVERIFY(shared.showArchived);
        QCOMPARE(shared.localPaths.size(), 2);
        QVERIFY(shared.file.present);
        QCOMPARE(shared.file.state, QStringLiteral("Downloaded"));
        QCOMPARE(shared.file.localPath, QString());
        // The id is beyond 32 bits and must come out as plain digits, neither cut off nor in
        // exponent form.
        QCOMPARE(shared.objectId, QStringLiteral("1234567890123"));
        // Numbers and texts may be mixed in one list; all become text and keep their order.
        QCOMPARE(shared.objectIds, (QStringList{QStringLiteral("7"), QStringLiteral("x"), QStringLiteral("98765432101234")}));
        QCOMPARE(Rest::Event(QStringLiteral(R"({"objectId":"42"})")).objectId, QStringLiteral("42"));
        QCOMPARE(Rest::Event(QStringLiteral(R"({"objectId":42})")).objectId, QStringLiteral("42"));
        // A file counts as present only if it is an object with something in it: {} and a plain
        // text both read as absent.
        QVERIFY(!Rest::Event(QStringLiteral(R"({"file":{}})")).file.present);
        QVERIFY(!Rest::Event(QStringLiteral(R"({"file":"x"})")).file.present);
        // A single text is not taken as a list of one path.
        QVERIFY(Rest::Event(QStringLiteral(R"({"localPaths":"x"})")).localPaths.isEmpty());

        // A copy keeps everything, the raw text included.
        const Rest::Event copy = shared;
        QCOMPARE(copy.rawJson, shared.rawJson);
        QCOMPARE(copy.objectIds, shared.objectIds);
    }

    void devicesFromTheDeviceListAndConfiguration() {
        const QJsonArray devices = arrayFixture("devices.json");
        QCOMPARE(devices.size(), 1);
        // Not const, because the same record later reads the configuration document on top of the
        // list entry.
        Rest::Device device(devices.at(0).toObject());
        QVERIFY(device.deviceId > 0);
        QCOMPARE(device.deviceName, QStringLiteral("demo-pc"));
        QCOMPARE(device.deviceGuid.size(), 36);
        QCOMPARE(device.vendor, QStringLiteral("Debian GNU/Linux"));
        QCOMPARE(device.generation, 0);
        QVERIFY(!device.runAsServiceAvailable);
        QCOMPARE(device.drss, QStringLiteral("[]"));  // absent from the list: the default

        // The configuration document: its keys change the record, the others stay.
        device.read(objectFixture("deviceconfiguration.json"));
        QCOMPARE(device.generation, 1);
        QCOMPARE(device.drss, QString());  // an array reads as empty text
        QCOMPARE(device.deviceName, QStringLiteral("demo-pc"));
        // The reset document takes the generation from the record, here the 1 just read, and pairs
        // it with an empty job list. The size check proves that no other key goes along.
        const QJsonObject reset = QJsonDocument::fromJson(device.resetConfigurationJson().toUtf8()).object();
        QCOMPARE(reset.value(QStringLiteral("generation")).toInt(), 1);
        // Checked separately, because toArray() on a value of another kind would also give an
        // empty array.
        QVERIFY(reset.value(QStringLiteral("drss")).isArray());
        QVERIFY(reset.value(QStringLiteral("drss")).toArray().isEmpty());
        QCOMPARE(reset.size(), 2);

        // Unreadable text leaves the defaults in place: "[]" for the jobs and 0 for the id.
        const Rest::Device broken(QStringLiteral("not json"));
        QCOMPARE(broken.drss, QStringLiteral("[]"));
        QCOMPARE(broken.deviceId, 0);
        // This id does not fit into 32 bits, so the field has to be read and kept as a 64-bit
        // number.
        QCOMPARE(Rest::Device(QStringLiteral(R"({"deviceId":12345678901234,"runAsServiceAvailable":true})")).deviceId,
                 12345678901234LL);
    }

    void sharesAndSubscription() {
        const QJsonArray shares = arrayFixture("shares.json");
        QCOMPARE(shares.size(), 1);
        const Rest::Share share(shares.at(0).toObject());
        QVERIFY(share.isOwner);
        QCOMPARE(share.state, 1);
        QCOMPARE(share.shareeEmail, QStringLiteral("friend@example.com"));
        QCOMPARE(share.objectPath, QString());
        // Without any keys a share reads as not owned and in state 0.
        const Rest::Share empty(QJsonObject{});
        QVERIFY(!empty.isOwner);
        QCOMPARE(empty.state, 0);

        const Rest::Subscription subscription(QString::fromUtf8(test::fixture(QStringLiteral("subscription.json"))));
        QCOMPARE(subscription.subscriptionName, QStringLiteral("Standard"));
        QCOMPARE(subscription.subscriptionStateID, 1);
        QCOMPARE(subscription.subscriptionCategoryID, 1);
        // Unlike the sizes in a job report, a number written as text does not count here: "3"
        // reads as 0, the same as the missing state id.
        const Rest::Subscription noNumbers(QStringLiteral(R"({"subscriptionName":"Free","subscriptionID":"3"})"));
        QCOMPARE(noNumbers.subscriptionID, 0);
        QCOMPARE(noNumbers.subscriptionStateID, 0);
    }

    void recordsTravelInQueuedSignals() {
        // A queued signal stores copies of its arguments through Qt's meta type system, so the
        // types are registered before the first emit.
        Rest::registerMetaTypes();
        RecordSender sender;
        QVector<Rest::Event> received;
        QList<Rest::Share> receivedShares;
        // The lambdas write into local variables and run only when the event loop delivers the
        // call, not during the emit.
        connect(&sender, &RecordSender::events, this, [&](QVector<Rest::Event> events) { received = events; }, Qt::QueuedConnection);
        connect(&sender, &RecordSender::shares, this, [&](QList<Rest::Share> shares) { receivedShares = shares; },
                Qt::QueuedConnection);
        // The spy connects directly, so it holds the report as soon as the emit returns. That is
        // why its size is compared later without polling.
        QSignalSpy progress(&sender, &RecordSender::progress);
        emit sender.events({Rest::Event(QStringLiteral(R"({"type":"restore","localPath":"/x"})"))});
        emit sender.shares({Rest::Share(QStringLiteral(R"({"state":2})"))});
        emit sender.progress(Rest::Job::ProgressReport(Rest::Job(QStringLiteral(R"({"report":{"jobId":"j"}})"))));
        // The polling runs the event loop, which is what delivers the queued call. The size is
        // settled first because at(0) needs an element.
        QTRY_COMPARE(received.size(), 1);
        QCOMPARE(received.at(0).localPath, QStringLiteral("/x"));
        QCOMPARE(received.at(0).type, Rest::Event::Restore);
        QTRY_COMPARE(receivedShares.size(), 1);
        QCOMPARE(receivedShares.at(0).state, 2);
        QCOMPARE(progress.size(), 1);
        // The job id was given inside "report", passed from there into the job and on into its
        // progress report, and survived the trip through a QVariant.
        QCOMPARE(progress.at(0).at(0).value<Rest::Job::ProgressReport>().jobId, QStringLiteral("j"));
    }
};

QTEST_GUILESS_MAIN(EngineRecordsTest)
#include "EngineRecordsTest.moc"
