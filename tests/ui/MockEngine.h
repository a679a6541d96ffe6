#pragma once
// A stand-in of the engine's local REST port for the desktop program's tests: an HTTP/1.1 server
// on 127.0.0.1 (one request per connection) that answers each route from a script, records what
// it received, can hold replies until the test releases them, and can refuse every request whose
// Authorization differs from the one it accepts.

#include <QByteArray>
#include <QList>
#include <QMap>
#include <QObject>
#include <QString>

#include <memory>

class QTcpServer;
class QTcpSocket;

namespace qs::ui::test {

class MockEngine : public QObject {
    Q_OBJECT
public:
    struct Reply {
        int status = 200;
        QByteArray body;
        bool hold = false;  // kept back until release()
        bool echo = false;  // the request's own body is the reply's
    };

    struct Received {
        QByteArray method;
        QByteArray target;  // path with its query
        QMap<QByteArray, QByteArray> headers;  // names in lower case
        QByteArray body;
        QByteArray header(const char* name) const { return headers.value(QByteArray(name).toLower()); }
        QString path() const { return QString::fromUtf8(target.left(target.indexOf('?') < 0 ? target.size() : target.indexOf('?'))); }
    };

    MockEngine();
    ~MockEngine() override;

    quint16 port() const;
    QString url(const QString& path) const;

    /// Replies for "METHOD path" (path without the query), used in turn; the last one repeats.
    /// Routes without a script answer 404 {"errorMessage": "no route"}.
    void route(const QString& method, const QString& path, const QList<Reply>& replies);
    void route(const QString& method, const QString& path, const QByteArray& body, int status = 200);
    /// Requests whose Authorization is not this value get 401; empty accepts every request.
    void acceptAuthorization(const QByteArray& session);

    const QList<Received>& received() const;
    /// The received requests of one path (without query).
    QList<Received> received(const QString& path) const;
    /// Replies held back so far and not yet sent.
    int heldCount() const;
    /// Sends the held replies.
    void release();
    /// The most requests that were open (arrived, not yet answered) at one time.
    int maxOpen() const;

signals:
    void requestArrived();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

} // namespace qs::ui::test
