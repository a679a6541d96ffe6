#include "ui/Update.h"

#include "ui/UiSettings.h"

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
    // A key is no secret of the person's, but it belongs to the service: an edition or a test
    // service may name its own through the settings store.
    const QString configured = readSetting(QStringLiteral("qsUpgradeApiKey"));
    if (!QUuid::fromString(configured).isNull()) {
        return configured;
    }
    return QStringLiteral("6f1c2a7e-3b9d-4e58-a0c4-5d2e8b7f9a13");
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
