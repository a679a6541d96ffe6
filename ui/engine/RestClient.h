#pragma once
// The desktop program's client of the engine's local REST API, and through the engine's "/backend"
// pass-through, of the cloud service's. Each public slot sends one request through the request
// queue (HttpClient) to http://127.0.0.1:<port><path>, reads the JSON reply and reports through
// signals: sign-in and sign-out, engine stop, the engine's information and job list, default
// jobs, cloud links, the UI event queue, account usage, subscription and information, upgrades,
// devices and the identification of this computer among them, the device configuration (restore
// jobs, reset), restore progress, shares and the user picture.
//
// Contract:
// - GUI thread only; signals reach receivers of the same thread by direct calls.
// - Every engine request carries the engine's session (setSession) as its Authorization header;
//   requests to other hosts (the user picture) never do. When the engine refuses the session
//   (401), the session file is read again once and the request repeated when the session has
//   changed; otherwise sigError() carries a sentence for the person, once, and the event poll is
//   not sent again until a new session is set. Other failures reach the handlers as empty replies.
// - Reply bodies are read as JSON: text that is not JSON, empty text and error bodies read as an
//   empty object or array. A handler that finds none of its keys emits nothing (or the "no
//   information" signal where it has one).
// - The two repeating operations (the device configuration reset and the wait for the device
//   name) are paced and end after a bounded number of attempts.

#include "ui/engine/BackupsStatus.h"
#include "ui/engine/EngineRecords.h"
#include "ui/engine/HttpClient.h"

#include <QImage>
#include <QJsonObject>
#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QVector>

#include <functional>
#include <memory>
#include <optional>
#include <utility>

namespace qs::ui {

/// The newest client version and its package address, when the service offers one.
using UpgradeInfo = std::optional<std::pair<QString, QString>>;
using ResponseHandler = std::function<void(HttpClient::Response)>;

class RestClient : public QObject {
    Q_OBJECT
public:
    /// Pacing and bound of the repeating operations; tests shorten them.
    struct Retry {
        int pauseMs = 2000;
        int attempts = 10;
    };

    explicit RestClient(QObject* parent = nullptr);
    ~RestClient() override;

    QJsonObject autologinInfo() const;
    qint64 deviceId() const;
    QString deviceGuid() const;
    Rest::Device currentDevice() const;
    Rest::Subscription subscription() const;
    quint64 capacity() const;
    QString currentDeviceName() const;
    void setPort(quint16 port);
    quint16 port() const;
    /// The engine's session, and the file it came from (read again when the engine refuses it).
    void setSession(const QByteArray& session, const QString& sessionFile = {});
    HttpClient* requestQueue() const;
    void setRetry(const Retry& retry);

    /// "http://127.0.0.1:<port><path>".
    QString engineUrl(const QString& path) const;

    void resetDeviceConfiguration(ResponseHandler finished);
    void requestDeviceGuid(const QString& name);
    void requestSubscription();

signals:
    void emitText(QString);
    void sigAutoLogin(QString, QString);
    void sigRetrieveJobs(bool syncPresent, QString syncPath);
    void sigSync();
    void sigCheck();
    void sigIdle();
    void sigUserInfo(QString str);
    void sigEnvTag(QString str);
    void sigDeviceName(QString str);
    void sigDeviceGuid(QString deviceName, QString deviceGuid, bool runAsServiceAvailable = false);
    void sigCoreVersion(QString version, QString gitCommit);
    void sigError(QString);
    void sigCreateDefaultJobsFinished();
    void sigSubscription(qs::ui::Rest::Subscription);
    void sigCapacityInfo(qulonglong, qulonglong);
    void sigNoCapacityInfo();
    void sigSendCloudfsLink(QString link);
    void sigPartnerDevices(QStringList devices);
    void sigAccountInformation(QString accountInfo);
    void sigSyncShares(QList<qs::ui::Rest::Share> shareList);
    void sigUserpic(QImage userpic);
    void sigActiveRestores(QString reportId, QString localPath);
    void sigRestoreProgress(qs::ui::Rest::Job::ProgressReport);
    void sigRestoreFinished(qs::ui::Rest::Job::ProgressReport);
    void sigRestoreScanning(qs::ui::Rest::Job::ProgressReport);
    void sigRestorePreparing(qs::ui::Rest::Job::ProgressReport);
    void sigBackupsProgress(qs::ui::BackupsSummary summary);
    /// The engine's application status of a /rest/info reply ("check", "sync", "error", "pause").
    void sigAppStatus(QString status);
    void sigNoBackupsProgress();
    void sigDisconnected();
    void sigRestoreEvent(QString deviceName);
    void sigDeleteRestoreFinished();
    void sigRetryResetDeviceConfiguration(qs::ui::ResponseHandler finished);
    void sigResetDeviceConfigurationFinished();
    void sigCreateRestoreFinished(QString id);
    void sigEvents(QVector<qs::ui::Rest::Event> events);
    void sigUpgradeInfo(qs::ui::UpgradeInfo);

public slots:
    void sltAutoLogin();
    void sltLogin(QString userName, QString userPassword);
    void sltOAuthLogin(QString refreshToken);
    void sltRetrieveJobs();
    void sltCreateDefaultJobs(QString root);
    void sltStopCore();
    void sltLogout();
    void sltStopCoreAndExit();
    void sltGetInfo();
    void sltGetAccountUsage();
    void sltGetUpgradeInfo(QString apiKey, QString envTag);
    void sltSendCloudfsLink(QString link);
    void sltGetPartnerDevices();
    void sltGetPartnerDevicesFinished(qs::ui::HttpClient::Response response);
    void sltGetAccountInformation();
    void sltGetSyncShares();
    void sltGetUserpic(QString strUrl);
    void sltGetDeviceConfiguration();
    void sltResetDeviceConfiguration();
    void sltGetActiveRestores();
    void sltGetActiveRestoresFinished(qs::ui::HttpClient::Response response);
    void sltGetBackupsProgress();
    void sltGetRestoreProgress(QString restoreId);
    void sltGetRestoreProgressFinished(QString restoreId, qs::ui::HttpClient::Response response);
    void sltJobReportEvent(qs::ui::Rest::Event event);
    void sltGetRestoreEvent();
    void sltCreateRestore(QString localPath, QString deviceName);
    void sltGetEvents();

private slots:
    void retrieveJobsRequestFinished(qs::ui::HttpClient::Response response);
    void sltGetInfoFinished(qs::ui::HttpClient::Response response);
    void sltGetAccountUsageFinished(qs::ui::HttpClient::Response response);
    void sltGetUpgradeInfoFinished(qs::ui::HttpClient::Response response);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

/// Registers the types that travel in RestClient's signals (also for QSignalSpy). Safe to call
/// more than once.
void registerRestClientTypes();

} // namespace qs::ui

Q_DECLARE_METATYPE(qs::ui::UpgradeInfo)
Q_DECLARE_METATYPE(qs::ui::ResponseHandler)
