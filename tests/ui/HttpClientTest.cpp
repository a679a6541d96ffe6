// The request queue to the engine against a local mock of the engine's port: one request on the
// wire at a time in arrival order, failures that still advance the queue, the overflow, headers
// and reply decoding.
#include "MockEngine.h"

#include "ui/engine/HttpClient.h"

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QSignalSpy>
#include <QTcpServer>
#include <QtTest>

using qs::ui::HttpClient;
using qs::ui::test::MockEngine;

namespace {

// A request the queue sent before this is called has reached the mock when this returns: a
// request of a separate client to a separate server, sent now and answered, passes the same
// event loop turns the queue's sends would.
void barrier() {
    // A server and a network manager of its own keep this request out of the counts of the engine
    // under test and out of the queue being tested.
    MockEngine elsewhere;
    QNetworkAccessManager other;
    QNetworkReply* reply = other.get(QNetworkRequest(QUrl(elsewhere.url(QStringLiteral("/barrier")))));
    // The spy is attached before the event loop runs again, so the reply can't finish unnoticed.
    QSignalSpy finished(reply, &QNetworkReply::finished);
    QVERIFY(finished.wait(10000));
    reply->deleteLater();
}

// A port on which nothing listens.
quint16 closedPort() {
    // Port 0 lets the system choose a free port. The server closes when the function returns, so a
    // later connection to that number is refused.
    QTcpServer server;
    server.listen(QHostAddress::LocalHost, 0);
    return server.serverPort();
}

} // namespace

// Each test queues requests on an HttpClient and lets the event loop carry them to a MockEngine.
// Replies marked as held keep a request in flight until release(), which makes the state of the
// queue observable. To show that something was not sent, a test calls barrier() first, since an
// empty list right after queueing would prove nothing.
class HttpClientTest : public QObject {
    Q_OBJECT
private slots:
    void oneRequestInFlightInArrivalOrder() {
        MockEngine engine;
        // The true flag holds this reply back, so /a stays in flight while the others wait.
        engine.route(QStringLiteral("GET"), QStringLiteral("/a"), {{200, R"({"n":1})", true}});
        engine.route(QStringLiteral("GET"), QStringLiteral("/b"), R"({"n":2})");
        engine.route(QStringLiteral("POST"), QStringLiteral("/c"), R"({"n":3})");
        HttpClient client(nullptr);
        QStringList order;
        // When this callback runs, /b and /c are already waiting, so the late request comes fourth
        // even though it was queued from the first reply.
        client.get(engine.url(QStringLiteral("/a")), [&](QString body) {
            order << QStringLiteral("a:") + body;
            // Queued from a callback: behind what already waits.
            client.get(engine.url(QStringLiteral("/b?late")), [&](QString) { order << QStringLiteral("late"); });
        });
        client.get(engine.url(QStringLiteral("/b")), [&](QString body) { order << QStringLiteral("b:") + body; });
        client.post(engine.url(QStringLiteral("/c")), "{}", [&](QString body) { order << QStringLiteral("c:") + body; });
        QCOMPARE(client.queueLength(), 3);
        QTRY_COMPARE_WITH_TIMEOUT(engine.heldCount(), 1, 10000);
        barrier();
        QCOMPARE(engine.received(QStringLiteral("/b")).size(), 0);
        engine.release();
        QTRY_COMPARE_WITH_TIMEOUT(order.size(), 4, 10000);
        QCOMPARE(order, (QStringList{QStringLiteral("a:{\"n\":1}"), QStringLiteral("b:{\"n\":2}"),
                                     QStringLiteral("c:{\"n\":3}"), QStringLiteral("late")}));
        // The highest number of requests open at once over the whole test, which also covers the
        // moments between one reply and the next send.
        QCOMPARE(engine.maxOpen(), 1);
        QCOMPARE(client.queueLength(), 0);
    }

    void failedRequestsReportThenFinishAndTheQueueGoesOn() {
        HttpClient client(nullptr);
        const QString nowhere = QStringLiteral("http://127.0.0.1:%1/rest/info").arg(closedPort());
        QStringList steps;
        for (int i = 0; i < 2; ++i) {
            // The index is captured by value because the callbacks run after the loop has ended.
            // The finished callback comes even after a failure, with an empty body, so two
            // requests give four steps.
            client.get(nowhere, [&, i](QString body) { steps << QStringLiteral("finished %1 '%2'").arg(i).arg(body); },
                       [&, i](HttpClient::Error error) {
                           QCOMPARE(error.code, int(QNetworkReply::ConnectionRefusedError));
                           // The connection was refused, so there was no HTTP reply to take a
                           // status from.
                           QCOMPARE(error.httpStatus, 0);
                           steps << QStringLiteral("error %1").arg(i);
                       });
        }
        QTRY_COMPARE_WITH_TIMEOUT(steps.size(), 4, 10000);
        QCOMPARE(steps, (QStringList{QStringLiteral("error 0"), QStringLiteral("finished 0 ''"),
                                     QStringLiteral("error 1"), QStringLiteral("finished 1 ''")}));

        // An error status: the error first, then the body that came with it.
        MockEngine engine;
        engine.route(QStringLiteral("POST"), QStringLiteral("/rest/user"), R"({"errorMessage":"Bad content type"})", 400);
        QList<int> statuses;
        QString body;
        client.post(engine.url(QStringLiteral("/rest/user")), "{}", [&](QString text) { body = text; },
                    [&](HttpClient::Error error) { statuses << error.httpStatus; });
        // Waiting for the body is enough, because the error callback has run before it.
        QTRY_VERIFY_WITH_TIMEOUT(!body.isEmpty(), 10000);
        QCOMPARE(statuses, QList<int>{400});
        QCOMPARE(body, QStringLiteral(R"({"errorMessage":"Bad content type"})"));
    }

    void overflowDropsWhatWaitsAndKeepsTheRequestInFlight() {
        MockEngine engine;
        engine.route(QStringLiteral("GET"), QStringLiteral("/slow"), {{200, "{}", true}});
        engine.route(QStringLiteral("GET"), QStringLiteral("/next"), "{}");
        HttpClient client(nullptr);
        QSignalSpy tooLong(&client, &HttpClient::sigRequestQueueIsTooLong);
        bool slowFinished = false;
        int droppedCallbacks = 0;
        client.get(engine.url(QStringLiteral("/slow")), [&](QString) { slowFinished = true; });
        // The request must really be on the wire before the queue fills, or it would be one of
        // those waiting.
        QTRY_COMPARE_WITH_TIMEOUT(engine.heldCount(), 1, 10000);
        // QTest fails the test if this message does not appear, so the line also checks that the
        // growing queue is logged.
        QTest::ignoreMessage(QtDebugMsg, "HttpClient: request queue size: 6");
        // Starting at 2 counts /slow as the first entry, so the loop ends exactly at the limit,
        // which is still allowed.
        for (int i = 2; i <= HttpClient::kQueueLimit; ++i) {
            client.get(engine.url(QStringLiteral("/dropped")), [&](QString) { ++droppedCallbacks; },
                       [&](HttpClient::Error) { ++droppedCallbacks; });
        }
        QCOMPARE(tooLong.count(), 0);
        QCOMPARE(client.queueLength(), HttpClient::kQueueLimit);
        // One more than the limit: this request is dropped together with those waiting, and only
        // /slow is left.
        client.get(engine.url(QStringLiteral("/dropped")), [&](QString) { ++droppedCallbacks; });
        QCOMPARE(tooLong.count(), 1);
        QCOMPARE(client.queueLength(), 1);

        // A request after the overflow waits for the one in flight; it is not sent beside it.
        bool nextFinished = false;
        client.get(engine.url(QStringLiteral("/next")), [&](QString) { nextFinished = true; });
        barrier();
        QCOMPARE(engine.received(QStringLiteral("/next")).size(), 0);
        engine.release();
        QTRY_VERIFY_WITH_TIMEOUT(nextFinished, 10000);
        QVERIFY(slowFinished);
        // Dropped requests get neither callback. The signal is the only notice of them seen here,
        // so a caller can't count on a callback for each request.
        QCOMPARE(droppedCallbacks, 0);
        QCOMPARE(engine.received(QStringLiteral("/dropped")).size(), 0);
        QCOMPARE(engine.maxOpen(), 1);
    }

    void headersAndReplyText() {
        MockEngine engine;
        engine.route(QStringLiteral("POST"), QStringLiteral("/empty"), "");
        // The length is explicit because the text contains a zero byte: 9 characters of JSON, the
        // zero and "tail" make 14. The reply text must end before the zero.
        engine.route(QStringLiteral("PUT"), QStringLiteral("/json"), QByteArray("{\"a\":\"b\"}\0tail", 14));
        HttpClient client(nullptr);
        QString putReply;
        // An empty body goes out without a content type, and a missing callback is accepted.
        client.post(engine.url(QStringLiteral("/empty")), {}, {});
        HttpClient::Request withSession;
        withSession.method = HttpClient::Put;
        withSession.url = engine.url(QStringLiteral("/json"));
        withSession.body = R"({"x":1})";
        withSession.authorization = "0f8fad5b-d9cb-469f-a165-70867728950e";
        withSession.onFinished = [&](QString text) { putReply = text; };
        client.enqueue(withSession);
        // Requests run one after another, so once the PUT is answered the POST before it has
        // arrived as well.
        QTRY_COMPARE_WITH_TIMEOUT(putReply, QStringLiteral("{\"a\":\"b\"}"), 10000);

        const auto post = engine.received(QStringLiteral("/empty")).value(0);
        QCOMPARE(post.method, QByteArray("POST"));
        QVERIFY(!post.headers.contains("content-type"));
        QVERIFY(!post.headers.contains("authorization"));
        const auto put = engine.received(QStringLiteral("/json")).value(0);
        QCOMPARE(put.method, QByteArray("PUT"));
        QCOMPARE(put.header("Content-Type"), QByteArray("application/json"));
        // The value is sent exactly as given, without a scheme in front.
        QCOMPARE(put.header("Authorization"), QByteArray("0f8fad5b-d9cb-469f-a165-70867728950e"));
        QCOMPARE(put.body, QByteArray(R"({"x":1})"));
    }

    // The held reply is never released, so only the client's own timeout can free the queue. It
    // reports one error and then sends /after.
    void aReplyThatNeverEndsTimesOutAndFrees() {
        MockEngine engine;
        engine.route(QStringLiteral("GET"), QStringLiteral("/hang"), {{200, "{}", true}});
        engine.route(QStringLiteral("GET"), QStringLiteral("/after"), R"({"ok":true})");
        HttpClient client(nullptr);
        client.setTimeoutMs(300);
        int errors = 0;
        QString after;
        client.get(engine.url(QStringLiteral("/hang")), {}, [&](HttpClient::Error) { ++errors; });
        client.get(engine.url(QStringLiteral("/after")), [&](QString text) { after = text; });
        QTRY_COMPARE_WITH_TIMEOUT(after, QStringLiteral(R"({"ok":true})"), 10000);
        QCOMPARE(errors, 1);
    }
};

QTEST_GUILESS_MAIN(HttpClientTest)
#include "HttpClientTest.moc"
