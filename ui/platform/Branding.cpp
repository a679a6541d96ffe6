/*
 * Fills one process-wide record from layered sources and hands it out read-only. Each layer needs
 * the one before: the partner INI gives the names, the names select the settings store, and the
 * overrides found there change the base address that later defaults copy. The steps of
 * loadBranding() therefore can't be reordered freely. Nothing here locks, so loading must not
 * overlap with reads on other threads.
 */
#include "ui/platform/Branding.h"

#include "ui/platform/UiPaths.h"
#include "ui/platform/UiSettings.h"

#include <QDebug>
#include <QDir>
#include <QSettings>
#include <QStringList>

// The resource lives in the static library qs_ui: a reference keeps it in the program.
static void initBrandingResource() {
    // The macro declares an external function, so this helper has to stay outside any namespace or
    // the program won't link.
    Q_INIT_RESOURCE(branding);
}

namespace qs::ui {

namespace {

// The service's own domain, as host labels.
const QStringList kServiceDomain{QStringLiteral("quillstone"), QStringLiteral("com")};

Branding& mutableBranding() {
    static Branding record;
    return record;
}

QString defaultWebAddress(const QString& appname) {
    return QStringLiteral("https://www.%1.com").arg(appname.toLower());
}

bool isTestEnvironment(const QString& backend) {
    return backend == QLatin1String("qa") || backend == QLatin1String("dev") || backend == QLatin1String("stg");
}

// The fallback serves only a missing key; a key present but empty yields an empty string. An INI
// value with commas needs quotes, else QSettings reads it as a list.
QString text(const QSettings& ini, const char* key, const QString& fallback = {}) {
    return ini.value(QLatin1String(key), fallback).toString();
}

} // namespace

const Branding& branding() {
    return mutableBranding();
}

void setBrandingNames(const QString& appname, const QString& manufacturerName) {
    mutableBranding().appname = appname;
    mutableBranding().manufacturerName = manufacturerName;
}

// Only the host changes; scheme, port and path stay. Prepending the backend first puts the pretext
// in front: "qa" with "acme" gives acme.qa.quillstone.com.
QUrl withBackendHost(QUrl url, const QString& backend, const QString& pretext) {
    QStringList labels = kServiceDomain;
    if (!backend.isEmpty()) {
        labels.prepend(backend);
    }
    if (!pretext.isEmpty()) {
        labels.prepend(pretext);
    }
    const QString host = labels.join(QLatin1Char('.'));
    url.setHost(host, QUrl::DecodedMode);
    return url;
}

void loadBranding(const QString& partnerIni) {
    initBrandingResource();
    Branding& b = mutableBranding();
    b = Branding{};
    const QSettings ini(partnerIni, QSettings::IniFormat);

    b.partner = text(ini, "partner", QStringLiteral("0"));
    b.appname = text(ini, "appname");
    b.displayName = text(ini, "displayName", b.appname);
    b.manufacturerName = text(ini, "manufacturerName");
    // From here on the settings store has its names.

    const QString defaultAddress = defaultWebAddress(b.appname);
    b.baseUrl = text(ini, "baseUrl", defaultAddress);
    b.companyPretext = text(ini, "companyPretext");

    // An explicit qsBaseUrl is applied after the test host and so wins over it.
    const QString backend = readSetting(QStringLiteral("qsBackend")).toLower();
    if (isTestEnvironment(backend)) {
        b.baseUrl = withBackendHost(QUrl(b.baseUrl, QUrl::TolerantMode), backend, b.companyPretext).toString();
    }
    const QString explicitBaseUrl = readSetting(QStringLiteral("qsBaseUrl"));
    if (!explicitBaseUrl.isEmpty()) {
        b.baseUrl = explicitBaseUrl;
    }

    b.registerUrl = text(ini, "registerUrl", defaultAddress);
    b.supportUrl = text(ini, "supportUrl", b.baseUrl);
    b.forgotPasswordUrl = text(ini, "forgotPasswordUrl", b.baseUrl);
    b.registerOption = text(ini, "registerOption", QStringLiteral("true"));
    b.rootFolderName = text(ini, "rootFolderName", QStringLiteral("My ") + b.appname);
    b.syncFolderName = text(ini, "syncFolderName", QStringLiteral("Everywhere"));
    b.defaultJobName = text(ini, "defaultJobName", QStringLiteral("Backup"));

    const QSettings backendIni(QDir(programDir()).absoluteFilePath(QStringLiteral("backend.ini")), QSettings::IniFormat);
    b.ezuBackend = text(backendIni, "ezuBackend");
    // Without a value in backend.ini, the stored setting keeps what it had.
    if (!b.ezuBackend.isEmpty()) {
        writeSetting(QStringLiteral("ezuBackend"), b.ezuBackend);
    }
    b.ezuBaseUrl = text(backendIni, "ezuBaseUrl");
    b.ezuLogoutUrl = text(backendIni, "ezuLogoutUrl");
    b.ezuLogoutCallback = text(backendIni, "ezuLogoutCallback");
    b.ezuClientId = text(backendIni, "ezuClientId");
}

void logBranding() {
    const Branding& b = branding();
    qDebug().nospace() << "Partner-id: " << b.partner.toInt();
    qDebug() << b.appname << b.manufacturerName << b.baseUrl << b.registerUrl << b.registerOption << b.rootFolderName
             << b.syncFolderName << b.defaultJobName;
    qDebug() << "ezuBackend:" << b.ezuBackend;
}

} // namespace qs::ui
