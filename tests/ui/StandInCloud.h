#pragma once
// The stand-in cloud service (tests/fakecloud, run by the CTest fixture "fakecloud") and moto as
// its S3 storage (fixture "s3"), as the desktop program's tests reach them: one fresh tenant per
// object, seeded through the service's control routes. Calls block in a local event loop; a
// failing control call ends the test program (qFatal), as nothing after it could mean anything.

#include <QByteArray>
#include <QEventLoop>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QString>
#include <QUrl>

#include "UiTestSupport.h"

namespace qs::ui::test {

/// The address a fixture wrote into the test area (QS_TEST_TMP), e.g. "fakecloud.url".
inline QString fixtureUrl(const QString& fileName) {
    const QString path = qEnvironmentVariable("QS_TEST_TMP") + QLatin1Char('/') + fileName;
    const QString url = QString::fromUtf8(readFile(path)).trimmed();
    if (url.isEmpty()) {
        qFatal("No %s: is the CTest fixture running?", qPrintable(path));
    }
    return url;
}

/// One HTTP exchange with a JSON body (or none); the reply's body parsed as JSON.
inline QJsonDocument exchange(const QByteArray& method, const QString& url, const QJsonDocument& body = {}) {
    QNetworkAccessManager manager;
    QNetworkRequest request{QUrl(url)};
    QByteArray payload;
    if (!body.isNull()) {
        request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/json"));
        payload = body.toJson(QJsonDocument::Compact);
    }
    QNetworkReply* reply = manager.sendCustomRequest(request, method, payload);
    QEventLoop loop;
    QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    loop.exec();
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    const QByteArray text = reply->readAll();
    reply->deleteLater();
    if (status < 200 || status >= 300) {
        qFatal("%s %s answered %d: %s", method.constData(), qPrintable(url), status, text.constData());
    }
    return QJsonDocument::fromJson(text);
}

class StandInCloud {
public:
    StandInCloud() {
        baseUrl_ = exchange("POST", fixtureUrl(QStringLiteral("fakecloud.url")) + QStringLiteral("/_control/tenants"))
                       .object()
                       .value(QLatin1String("baseUrl"))
                       .toString();
    }

    /// The tenant's REST base URL: what the engine's ServiceBaseUrl names.
    const QString& baseUrl() const { return baseUrl_; }

    QJsonObject seed(const QJsonObject& document) const {
        return exchange("POST", baseUrl_ + QStringLiteral("/_control/seed"), QJsonDocument(document)).object();
    }

    /// moto as this tenant's object storage; returns its endpoint.
    QString attachS3() const {
        const QString endpoint = fixtureUrl(QStringLiteral("s3.url"));
        exchange("POST", baseUrl_ + QStringLiteral("/_control/storage/s3"),
                 QJsonDocument(QJsonObject{{QStringLiteral("endpoint"), endpoint}}));
        return endpoint;
    }

    QJsonObject state() const { return exchange("GET", baseUrl_ + QStringLiteral("/_control/state")).object(); }

private:
    QString baseUrl_;
};

} // namespace qs::ui::test
