#pragma once
// The one channel through which the desktop program talks HTTP to the engine's local REST port: a
// first-in, first-out queue with exactly one request on the wire at a time. A request is sent when
// it reaches the head of the queue; the next one only after the reply to the one in flight has
// finished. Bodies are JSON (a request with a body carries "Content-Type: application/json");
// replies come back as text (UTF-8, cut at the first NUL) to completion callbacks.
//
// Contract:
// - Every callback runs on the thread of the HttpClient (the GUI thread), from the event loop,
//   never from inside get()/post()/put()/deleteResource(). A callback may queue further requests:
//   they go behind the queue's current entries.
// - For a failed request (refused connection, HTTP error status, time-out) onError runs first with
//   Qt's error number, its text and the HTTP status (0 when none arrived), then onFinished with
//   whatever body arrived. onFinished runs for every request that was sent.
// - More than kQueueLimit requests waiting or in flight: sigRequestQueueIsTooLong() and every
//   request not yet sent is dropped without its callbacks, the new one included. The request in
//   flight is not aborted; its reply still runs its callbacks, and the queue goes on from there.
// - A request carries the Authorization value it was given (the engine's session) and nothing
//   else of the caller's; requests without one carry no Authorization header.
// - Each request has a transfer time-out (kDefaultTimeoutMs unless set otherwise); a request that
//   runs out fails like a broken connection, so one hung reply can't hold the queue for ever.
// - A request on the wire without a reply for kNotAnsweringMs makes the client report the engine
//   as not answering (sigAnsweringChanged(false)), checked once a second, so within
//   kNotAnsweringMs + 1 s of the request's start; the next reply that carries an HTTP status
//   reports it answering again. Only a request on the wire counts: an idle queue is no silence,
//   and a request the engine hands on to the cloud service (a path under /backend/) waits for the
//   service, as long as the service takes, not for the engine.

#include <QByteArray>
#include <QObject>
#include <QString>

#include <functional>
#include <memory>

class QNetworkAccessManager;
class QNetworkReply;

namespace qs::ui {

class HttpClient : public QObject {
    Q_OBJECT
public:
    /// A reply body as text.
    using Response = QString;

    struct Error {
        int code = 0;        // QNetworkReply::NetworkError
        QString message;     // as Qt words it
        int httpStatus = 0;  // the reply's HTTP status, 0 when none arrived
    };

    enum Method { Get = 0, Post = 1, Delete = 2, Put = 3 };

    struct Request {
        Method method = Get;
        QString url;  // complete URL, parsed in tolerant mode
        QByteArray body;
        std::function<void(Response)> onFinished;
        std::function<void(Error)> onError;
        /// When set, receives the raw reply bytes in place of onFinished (binary bodies).
        std::function<void(QByteArray)> onBytes;
        /// The Authorization header's value; empty sends none.
        QByteArray authorization;
    };

    static constexpr int kQueueLimit = 100;
    static constexpr int kDefaultTimeoutMs = 120000;
    /// The person learns within 15 s that the engine does not answer: 10 s of silence and one
    /// check a second, whatever the request's own time-out.
    static constexpr int kNotAnsweringMs = 10000;

    explicit HttpClient(QObject* parent);
    ~HttpClient() override;

    void get(const QString& url, std::function<void(Response)> onFinished, std::function<void(Error)> onError = {});
    void deleteResource(const QString& url, std::function<void(Response)> onFinished,
                        std::function<void(Error)> onError = {});
    void post(const QString& url, const QByteArray& body, std::function<void(Response)> onFinished,
              std::function<void(Error)> onError = {});
    void put(const QString& url, const QByteArray& body, std::function<void(Response)> onFinished,
             std::function<void(Error)> onError = {});
    void enqueue(Request request);

    /// Requests waiting plus the one in flight.
    int queueLength() const;
    /// False from kNotAnsweringMs of silence on the request in flight until the next reply.
    bool answering() const;
    void setTimeoutMs(int milliseconds);

    /// The text of a reply body: UTF-8, cut at the first NUL byte.
    static Response responseText(const QByteArray& bytes);

signals:
    void sigRequestQueueIsTooLong();
    void sigAnsweringChanged(bool answering);

private:
    void send();
    void sendNext();
    void checkSilence();
    void setAnswering(bool answering);

    struct Impl;
    std::unique_ptr<Impl> impl_;
};

} // namespace qs::ui
