#pragma once
// Turns the engine's UI event queue into Qt signals. While running it asks for the queue
// (sigRequestEvents, which the REST client answers with GET /rest/events?delete=true) 1000 ms
// after the previous batch was handled, so at most one poll is outstanding; it dispatches every
// event of a batch to the signal its type, source and error key choose; and it runs the 5000 ms
// timer (sigRequestInfo) that makes the rest of the program refresh the engine's status.
//
// Folders of changed files are collected and handed to refreshExplorerItems on the first batch
// and every fifth after it.
//
// Contract: GUI thread only; timers and sltGetRequestFinished are the only entry points. An
// unexpected or malformed event is never an error: it is logged and otherwise ignored. An error
// event that ends a sign-in stops the handler from inside the dispatch; the rest of that batch
// is still dispatched, and no further poll is sent.

#include "ui/engine/EngineRecords.h"

#include <QObject>
#include <QSet>
#include <QString>
#include <QVector>

class QTimer;

namespace qs::ui {

class EventHandler : public QObject {
    Q_OBJECT
public:
    /// The pace of the two timers, in milliseconds; tests shorten them.
    struct Timing {
        int pollDelayMs = 1000;
        int infoIntervalMs = 5000;
    };

    explicit EventHandler(QObject* parent = nullptr);
    ~EventHandler() override;

    bool isRunning() const;
    /// A poll is due (the poll timer counts down); false while one is outstanding or stopped.
    bool pollScheduled() const;
    /// The information timer runs.
    bool infoScheduled() const;
    /// Folders collected from file changes since the last hand-over.
    QSet<QString> changedFolders() const;
    void setTiming(const Timing& timing);

signals:
    void sigRequestEvents();
    void sigReadyForLogin();
    void sigLoginFailed(QString);
    void sigConnectionFailed(QString);
    /// The engine could not reach the cloud service (a sign-in or a connection check failed on the
    /// network): the engine's text of the failure.
    void sigServiceUnreachable(QString reason);
    void sigConnectionSuccess();
    void sigLoginSuccess();
    void sigRefreshToken(QString);
    void sigFirstFileDownloaded(QString);
    void sigError(QString msg);
    void sigError();
    void sigSync();
    void sigIdle();
    void sigCheck();
    void sigOpenUrl(QString);
    void sigRequestInfo();
    void sigRequestAccountUsage();
    void emitSetSyncState(bool);
    void emitSetErrorState(bool);
    void sigAppStart();
    void sigStopCore();
    void sigCloudfsLinkArrived(QString link);
    void sigNewDevice();
    void sigOldDevice();
    void sigSyncShareAdded(QString username, QString message);
    void sigSyncShareAccepted(QString localPath);
    void sigSyncShareRevoked(QString localPath);
    void sigCreateRestoreFinished(QString jobId);
    void sigCreateRestoreError();
    void sigJobReport(qs::ui::Rest::Event event);
    void sigCreateBackupJob(QString localPath);
    void sigCreateBackup(QString localPath);
    void sigAddToBackup(QString localPath);
    void sigShowOnSite(QString cloudPath, QString showArchived, QString objectId, QString xShareToken);
    void sigGetSharedLink(QString cloudPath, QString objectId);
    void sigCreateSyncShare(QString localPath, QString guid);

public slots:
    void start();
    void stop();
    void sltGetRequestFinished(QVector<qs::ui::Rest::Event> events);

private slots:
    void sltOnRestInfoTimer();

private:
    void handleEvent(const Rest::Event& event);
    void handleSuccess(const Rest::Event& event);
    void handleError(const Rest::Event& event);
    void handleFileChanged(const Rest::Event& event);
    /// The signal with the event's first local path, or a log line when it has none.
    void emitFirstLocalPath(const Rest::Event& event, void (EventHandler::*signal)(QString));

    QTimer* eventsTimer = nullptr;
    QTimer* infoTimer = nullptr;
    QSet<QString> changedFolders_;
    int pollCount = 0;
    bool running = false;
    Timing timing_;
};

} // namespace qs::ui
