#include "ui/views/Update.h"


#include <QStringList>
#include <QUuid>

namespace qs::ui {

void Update::setLatest(const QString& version, const QString& url) {
    latestVersion_ = version;
    packageUrl_ = url;
}

void Update::setEnvTag(const QString& tag) {
    envTag_ = tag;
    envTag_.replace(QStringLiteral("win"), QStringLiteral("windows"), Qt::CaseSensitive);
}

bool Update::isLatestKnown() const {
    return !packageUrl_.isEmpty() && latestVersion_ != QLatin1String("0.0.0");
}

bool Update::isNewerThan(const QString& version) const {
    return versionNumber(version) < versionNumber(latestVersion_);
}

QString Update::upgradeApiKey() {
    // It names this client program to the service's upgrade route, in the GUID form the route
    // expects: upper-case digits in groups of 8-4-4-4-12.
    return QStringLiteral("6F1C2A7E-3B9D-4E58-A0C4-5D2E8B7F9A13");
}

std::int64_t Update::versionNumber(const QString& version) {
    const QStringList parts = version.split(QLatin1Char('.'), Qt::KeepEmptyParts);
    std::int64_t number = 0;
    for (int i = 0; i < 3; ++i) {
        number *= 1000;
        if (i < parts.size()) {
            bool ok = false;
            const qlonglong part = parts[i].toLongLong(&ok, 10);
            number += ok ? part : 0;
        }
    }
    return number;
}

} // namespace qs::ui
