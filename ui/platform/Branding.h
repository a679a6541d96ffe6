#pragma once
// The edition's names and web addresses. One build of the program serves the service's own
// edition or a partner's: everything that differs comes from the INI resource ":/res/partner.ini"
// compiled into the program, completed by an optional backend.ini next to the executable, and the
// two UI settings qsBackend (a test environment word: qa, stg or dev) and qsBaseUrl (an explicit
// web-account address).
//
// loadBranding() fills the process-wide record once, on the main thread, before the settings
// store, the log or any window is used (the settings store is named after appname and
// manufacturerName). Afterwards the record is read-only, except that the elevated service-control
// copy replaces the two names by those on its command line.

#include <QString>
#include <QUrl>

namespace qs::ui {

struct Branding {
    QString partner;           // partner identifier, "0" for the service's own edition
    QString appname;           // application name: settings store, engine program, service
    QString displayName;
    QString manufacturerName;  // organisation name: settings store, service configuration folder
    QString baseUrl;           // root of the web-account site
    QString companyPretext;    // optional first host label of a test environment's address
    QString registerUrl;
    QString supportUrl;
    QString forgotPasswordUrl;
    QString registerOption;
    QString rootFolderName;    // folder the set-up wizard creates; holds the sync and backup folders
    QString syncFolderName;
    QString defaultJobName;    // default backup folder and job name
    // From backend.ini; kept, not used by this program beyond ezuBackend.
    QString ezuBackend;
    QString ezuBaseUrl;
    QString ezuLogoutUrl;
    QString ezuLogoutCallback;
    QString ezuClientId;
};

/// The process-wide record; empty until loadBranding() ran.
const Branding& branding();

/// Reads the edition's INI resource (tests pass a file of their own), the overrides of the UI
/// settings and backend.ini in the program's folder. Missing keys take their defaults; nothing
/// here fails visibly.
void loadBranding(const QString& partnerIni = QStringLiteral(":/res/partner.ini"));
/// Writes the loaded record to the log. loadBranding() itself writes nothing: it runs before the
/// log has its file (the log's name comes from the branding), when a record would reach the terminal.
void logBranding();

/// The elevated service-control copy works under the names it was given.
void setBrandingNames(const QString& appname, const QString& manufacturerName);

/// The URL with its host replaced by [pretext.][backend.] followed by the service's domain.
QUrl withBackendHost(QUrl url, const QString& backend, const QString& pretext);

} // namespace qs::ui
