/*
 * Plays a scripted HTTP server inside the test's own event loop. Bytes from each socket gather in
 * a buffer until a whole request is there; it is then recorded, matched to a reply by method and
 * path, and either answered at once or held. Tests set up routes first, then send requests, and
 * read the record afterwards. Held replies go out through the same path as immediate ones, so the
 * count of open requests stays right for both.
 */
#include "MockEngine.h"

#include <QHostAddress>
#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>

#include <algorithm>

namespace qs::ui::test {

namespace {

QByteArray reasonOf(int status) {
    switch (status) {
    case 200: return "OK";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 404: return "Not Found";
    case 500: return "Internal Server Error";
    default: return "Status";
    }
}

} // namespace

struct MockEngine::Impl {
    MockEngine* self = nullptr;
    QTcpServer server;
    QMap<QString, QList<Reply>> routes;
    QMap<QString, int> used;
    QByteArray acceptedSession;
    QList<Received> received;
    struct Held {
        QPointer<QTcpSocket> socket;
        Reply reply;
    };
    QList<Held> held;
    int open = 0;
    int maxOpen = 0;

    // Lowers the count before looking at the socket: a held request whose client has gone (null
    // pointer) must stop counting as open too.
    void answer(QTcpSocket* socket, const Reply& reply) {
        --open;
        if (!socket) {
            return;
        }
        QByteArray wire = "HTTP/1.1 " + QByteArray::number(reply.status) + ' ' + reasonOf(reply.status) + "\r\n";
        if (!reply.body.isEmpty()) {
            wire += "Content-Type: application/json\r\n";
        }
        wire += "Content-Length: " + QByteArray::number(reply.body.size()) + "\r\nConnection: close\r\n\r\n" + reply.body;
        socket->write(wire);
        socket->disconnectFromHost();
    }

    // The Authorization check comes first, so a refused request does not use up a scripted reply.
    Reply replyFor(const Received& request) {
        if (!acceptedSession.isEmpty() && request.header("Authorization") != acceptedSession) {
            return {401, R"({"errorMessage":"Missing or invalid header: Authorization"})", false};
        }
        const QString key = QString::fromLatin1(request.method) + QLatin1Char(' ') + request.path();
        const auto found = routes.constFind(key);
        if (found == routes.constEnd() || found->isEmpty()) {
            return {404, R"({"errorMessage":"no route"})", false};
        }
        // With two replies scripted, requests one, two and three get index 0, 1 and 1: the counter
        // keeps growing, the index stops at the last reply.
        const int index = std::min(used[key]++, static_cast<int>(found->size()) - 1);
        return found->at(index);
    }

    // Parses what arrived so far; answers once the whole request is there.
    void readFrom(QTcpSocket* socket) {
        QByteArray& buffer = pending[socket];
        buffer += socket->readAll();
        const int headerEnd = buffer.indexOf("\r\n\r\n");
        if (headerEnd < 0) {
            return;
        }
        Received request;
        const QList<QByteArray> lines = buffer.left(headerEnd).split('\n');
        const QList<QByteArray> first = lines.first().trimmed().split(' ');
        request.method = first.value(0);
        request.target = first.value(1);
        for (int i = 1; i < lines.size(); ++i) {
            const int colon = lines[i].indexOf(':');
            if (colon > 0) {
                request.headers.insert(lines[i].left(colon).trimmed().toLower(), lines[i].mid(colon + 1).trimmed());
            }
        }
        // A missing Content-Length reads as 0, so such a request is complete at the blank line.
        // With the header ending at 50 and a length of 10, 64 bytes must be there, 4 of them for
        // the blank line.
        const int length = request.header("Content-Length").toInt();
        if (buffer.size() < headerEnd + 4 + length) {
            return;
        }
        request.body = buffer.mid(headerEnd + 4, length);
        // Ends the life of the buffer reference, so the body has to be copied out before this.
        pending.remove(socket);
        received.append(request);
        // Unheld requests are counted down again within this call, so the maximum passes 1 only
        // when replies are held.
        ++open;
        maxOpen = std::max(maxOpen, open);
        Reply reply = replyFor(request);
        if (reply.echo) {
            reply.body = request.body;
        }
        if (reply.hold) {
            held.append({socket, reply});
        } else {
            answer(socket, reply);
        }
        // Sent last, so a slot already finds the request in the record and in the held count.
        emit self->requestArrived();
    }

    QMap<QTcpSocket*, QByteArray> pending;
};

MockEngine::MockEngine() : impl_(std::make_unique<Impl>()) {
    impl_->self = this;
    // Port 0 lets the system pick a free port, so tests running side by side don't collide.
    if (!impl_->server.listen(QHostAddress::LocalHost, 0)) {
        qFatal("The mock engine can't listen: %s", qPrintable(impl_->server.errorString()));
    }
    connect(&impl_->server, &QTcpServer::newConnection, this, [this] {
        while (QTcpSocket* socket = impl_->server.nextPendingConnection()) {
            connect(socket, &QTcpSocket::readyRead, this, [this, socket] { impl_->readFrom(socket); });
            connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
        }
    });
}

MockEngine::~MockEngine() = default;

quint16 MockEngine::port() const {
    return impl_->server.serverPort();
}

QString MockEngine::url(const QString& path) const {
    // The path is put in last, so a %20 in it is not taken for a place marker.
    return QStringLiteral("http://127.0.0.1:%1%2").arg(port()).arg(path);
}

void MockEngine::route(const QString& method, const QString& path, const QList<Reply>& replies) {
    const QString key = method + QLatin1Char(' ') + path;
    impl_->routes[key] = replies;
    impl_->used[key] = 0;
}

void MockEngine::route(const QString& method, const QString& path, const QByteArray& body, int status) {
    route(method, path, QList<Reply>{{status, body, false}});
}

void MockEngine::acceptAuthorization(const QByteArray& session) {
    impl_->acceptedSession = session;
}

const QList<MockEngine::Received>& MockEngine::received() const {
    return impl_->received;
}

QList<MockEngine::Received> MockEngine::received(const QString& path) const {
    QList<Received> found;
    for (const Received& request : impl_->received) {
        if (request.path() == path) {
            found.append(request);
        }
    }
    return found;
}

int MockEngine::heldCount() const {
    return impl_->held.size();
}

void MockEngine::release() {
    // Empties the list before answering, so a request held meanwhile waits for the next release.
    const auto held = std::exchange(impl_->held, {});
    for (const auto& entry : held) {
        impl_->answer(entry.socket, entry.reply);
    }
}

int MockEngine::maxOpen() const {
    return impl_->maxOpen;
}

} // namespace qs::ui::test
