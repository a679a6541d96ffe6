#include "ui/engine/HttpClient.h"

#include <QDebug>
#include <QElapsedTimer>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QTimer>
#include <QUrl>

#include <deque>
#include <utility>

namespace qs::ui {

namespace {

// Above this many entries every further request is logged with the queue's length.
constexpr int kQueueNoticeLength = 5;

} // namespace

struct HttpClient::Impl {
    QNetworkAccessManager* manager = nullptr;
    // Not yet sent, oldest first. The request in flight is held apart, so that dropping the
    // waiting ones on overflow can never let a second request onto the wire next to it.
    std::deque<Request> waiting;
    bool inFlight = false;
    int timeoutMs = kDefaultTimeoutMs;
    // Since the request in flight went out; checked by silenceCheck while one is in flight.
    QElapsedTimer sentClock;
    QTimer* silenceCheck = nullptr;
    bool answering = true;
    // The request in flight is one the engine forwards to the service.
    bool forwarded = false;
};

HttpClient::HttpClient(QObject* parent) : QObject(parent), impl_(std::make_unique<Impl>()) {
    impl_->manager = new QNetworkAccessManager(this);
    impl_->silenceCheck = new QTimer(this);
    impl_->silenceCheck->setInterval(1000);
    connect(impl_->silenceCheck, &QTimer::timeout, this, &HttpClient::checkSilence);
}

HttpClient::~HttpClient() {
    // Replies still outstanding go with the manager; their callbacks never run.
    impl_->waiting.clear();
    impl_->manager->deleteLater();
}

void HttpClient::get(const QString& url, std::function<void(Response)> onFinished, std::function<void(Error)> onError) {
    enqueue({Get, url, {}, std::move(onFinished), std::move(onError), {}, {}});
}

void HttpClient::deleteResource(const QString& url, std::function<void(Response)> onFinished,
                                std::function<void(Error)> onError) {
    enqueue({Delete, url, {}, std::move(onFinished), std::move(onError), {}, {}});
}

void HttpClient::post(const QString& url, const QByteArray& body, std::function<void(Response)> onFinished,
                      std::function<void(Error)> onError) {
    enqueue({Post, url, body, std::move(onFinished), std::move(onError), {}, {}});
}

void HttpClient::put(const QString& url, const QByteArray& body, std::function<void(Response)> onFinished,
                     std::function<void(Error)> onError) {
    enqueue({Put, url, body, std::move(onFinished), std::move(onError), {}, {}});
}

int HttpClient::queueLength() const {
    return static_cast<int>(impl_->waiting.size()) + (impl_->inFlight ? 1 : 0);
}

bool HttpClient::answering() const {
    return impl_->answering;
}

void HttpClient::checkSilence() {
    if (!impl_->inFlight) {
        impl_->silenceCheck->stop();
        return;
    }
    if (impl_->answering && !impl_->forwarded && impl_->sentClock.elapsed() >= kNotAnsweringMs) {
        qWarning() << "HttpClient: the engine has not answered a request for" << impl_->sentClock.elapsed() << "ms";
        setAnswering(false);
    }
}

void HttpClient::setAnswering(bool answering) {
    if (impl_->answering == answering) {
        return;
    }
    impl_->answering = answering;
    emit sigAnsweringChanged(answering);
}

void HttpClient::setTimeoutMs(int milliseconds) {
    impl_->timeoutMs = milliseconds;
}

HttpClient::Response HttpClient::responseText(const QByteArray& bytes) {
    const int nul = bytes.indexOf('\0');
    return QString::fromUtf8(nul < 0 ? bytes : bytes.left(nul));
}

void HttpClient::enqueue(Request request) {
    impl_->waiting.push_back(std::move(request));
    const int length = queueLength();
    if (length > kQueueNoticeLength) {
        qDebug() << "HttpClient: request queue size:" << length;
    }
    if (length > kQueueLimit) {
        // The engine no longer keeps up (or a reply hangs): the owner restarts it. What waits
        // would only pile up on the new engine, so it goes.
        impl_->waiting.clear();
        emit sigRequestQueueIsTooLong();
        return;
    }
    if (!impl_->inFlight) {
        send();
    }
}

void HttpClient::send() {
    if (impl_->waiting.empty()) {
        return;
    }
    Request request = std::move(impl_->waiting.front());
    impl_->waiting.pop_front();
    impl_->inFlight = true;
    impl_->sentClock.start();
    impl_->forwarded = QUrl(request.url, QUrl::TolerantMode).path().startsWith(QLatin1String("/backend/"));
    if (!impl_->silenceCheck->isActive()) {
        impl_->silenceCheck->start();
    }

    QNetworkRequest networkRequest(QUrl(request.url, QUrl::TolerantMode));
    if (!request.body.isEmpty()) {
        networkRequest.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/json"));
    }
    if (!request.authorization.isEmpty()) {
        networkRequest.setRawHeader(QByteArrayLiteral("Authorization"), request.authorization);
    }
    networkRequest.setTransferTimeout(impl_->timeoutMs);

    QNetworkReply* reply = nullptr;
    switch (request.method) {
    case Get: reply = impl_->manager->get(networkRequest); break;
    case Post: reply = impl_->manager->post(networkRequest, request.body); break;
    case Delete: reply = impl_->manager->deleteResource(networkRequest); break;
    case Put: reply = impl_->manager->put(networkRequest, request.body); break;
    }

    // Qt reports the error before the reply finishes, for transport errors and error statuses alike.
    connect(reply, &QNetworkReply::errorOccurred, this, [reply, onError = request.onError](QNetworkReply::NetworkError code) {
        if (onError) {
            const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
            onError(Error{static_cast<int>(code), reply->errorString(), status});
        }
    });
    connect(reply, &QNetworkReply::finished, this,
            [this, reply, onFinished = std::move(request.onFinished), onBytes = std::move(request.onBytes)] {
                // A reply that was aborted (its time ran out) is closed: nothing to read.
                const QByteArray bytes = reply->isOpen() ? reply->readAll() : QByteArray();
                reply->deleteLater();
                // A status, even an error status, is an answer; a refused or timed-out request is none.
                if (reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).isValid()) {
                    setAnswering(true);
                }
                // While the callback runs this request still counts as in flight: a request the
                // callback queues goes behind those already waiting and is sent by the step below.
                if (onBytes) {
                    onBytes(bytes);
                } else if (onFinished) {
                    onFinished(responseText(bytes));
                }
                impl_->inFlight = false;
                sendNext();
            });
}

void HttpClient::sendNext() {
    send();
}

} // namespace qs::ui
