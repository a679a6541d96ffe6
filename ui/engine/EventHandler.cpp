/*
 * Drives a poll loop against the engine and translates what comes back into signals. start() arms
 * a one-shot timer whose expiry requests a batch; sltGetRequestFinished takes the batch, passes
 * its events one by one to handleEvent and arms the timer again. handleEvent chooses by type, and
 * successes and errors are then told apart by their source word. Changed files emit little
 * themselves: their parent folders gather in a set that is emptied once in several batches. The
 * running flag ties this together, since an error handler may clear it in mid-batch and the loop
 * then ends.
 */
#include "ui/engine/EventHandler.h"

#include "ui/platform/PlatformHelpers.h"
#include "ui/platform/UiSettings.h"

#include <QDebug>
#include <QDir>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTimer>

namespace qs::ui {

namespace {

// The folders are handed to the file manager on one batch in this many.
constexpr int kFolderFlushEvery = 5;

// The link that another start of the program posted ({"type": "cloudfs", "message": link}): the
// record reads "message" only inside "details", where this event has none.
QString cloudLinkOf(const Rest::Event& event) {
    if (!event.message.isEmpty()) {
        return event.message;
    }
    // Falls back to the top level of the raw text. Text that does not parse, or has no such key,
    // gives an empty link, which is still emitted.
    return QJsonDocument::fromJson(event.rawJson.toUtf8()).object().value(QLatin1String("message")).toString();
}

// The list must not be empty: first() has no element to return then. emitFirstLocalPath checks
// this before the call. An element that is not a string reads as empty text.
QString firstLocalPath(const Rest::Event& event) {
    return event.localPaths.first().toString();
}

} // namespace

// Both timers are children of this object, so Qt deletes them with it. Neither runs until start().
EventHandler::EventHandler(QObject* parent) : QObject(parent) {
    eventsTimer = new QTimer(this);
    infoTimer = new QTimer(this);
    // One shot, so that no second poll goes out until a finished batch arms the timer again.
    eventsTimer->setSingleShot(true);
    connect(eventsTimer, &QTimer::timeout, this, [this] {
        eventsTimer->stop();
        emit sigRequestEvents();
    });
    connect(infoTimer, &QTimer::timeout, this, &EventHandler::sltOnRestInfoTimer);
    infoTimer->setInterval(timing_.infoIntervalMs);
}

EventHandler::~EventHandler() = default;

bool EventHandler::isRunning() const {
    return running;
}

bool EventHandler::pollScheduled() const {
    return eventsTimer->isActive();
}

bool EventHandler::infoScheduled() const {
    return infoTimer->isActive();
}

QSet<QString> EventHandler::changedFolders() const {
    return changedFolders_;
}

// The information interval applies at once, also to a running timer. The poll delay is read only
// when the poll timer is next started, so a countdown under way keeps its old length.
void EventHandler::setTiming(const Timing& timing) {
    timing_ = timing;
    infoTimer->setInterval(timing.infoIntervalMs);
}

// Announces the error state and the sync state before the first poll. The error state is taken
// back by a successful "authenticate" event.
void EventHandler::start() {
    qDebug() << "Starting event handler";
    running = true;
    emit emitSetErrorState(true);
    emit emitSetSyncState(true);
    eventsTimer->start(timing_.pollDelayMs);
    infoTimer->start();
}

// Leaves the collected folders and the batch counter as they are, so a later start() goes on with
// both.
void EventHandler::stop() {
    qDebug() << "Stopping event handling";
    running = false;
    eventsTimer->stop();
    infoTimer->stop();
}

void EventHandler::sltOnRestInfoTimer() {
    emit sigRequestInfo();
}

// Has to be called for each poll, with an empty list if nothing came: the poll timer is armed
// again only here and in start().
void EventHandler::sltGetRequestFinished(QVector<Rest::Event> events) {
    for (const Rest::Event& event : std::as_const(events)) {
        handleEvent(event);
    }
    // Tested after the dispatch, because an event of this very batch may have called stop().
    if (running) {
        eventsTimer->start(timing_.pollDelayMs);
    }
    if (pollCount == 0) {
        if (!isPartner9()) {
            refreshExplorerItems(changedFolders_);
        }
        // Emptied even where the refresh is skipped, otherwise the set would keep growing there.
        changedFolders_.clear();
    }
    // Runs 0, 1, 2, 3, 4, 0: with batches counted from 1, folders are handed over on batches 1, 6
    // and 11. Batches without events count too.
    pollCount = (pollCount + 1) % kFolderFlushEvery;
}

void EventHandler::handleEvent(const Rest::Event& event) {
    using Type = Rest::Event::Type;
    if (event.type != Type::FileChanged) {
        qDebug() << "EVENT:" << event.rawJson;
    }
    switch (event.type) {
    case Type::Success:
    case Type::Show:
    case Type::ShowVersions:
    case Type::Share:
    case Type::SyncShare:
    case Type::Backup:
    case Type::BackupJob:
    case Type::Restore:
    case Type::Cloudfs:
    case Type::CreateBackup:
    case Type::AddToBackup: qDebug() << event.rawJson; break;
    default: break;
    }

    switch (event.type) {
    case Type::Error: handleError(event); break;
    case Type::Success: handleSuccess(event); break;
    case Type::Show:
        if (event.cloudPath.isEmpty()) {
            qDebug() << "No cloud path specified";
        } else {
            // The second argument is a mode word, not a flag: "show", "archived" or, from the case
            // below, "versions".
            emit sigShowOnSite(event.cloudPath, event.showArchived ? QStringLiteral("archived") : QStringLiteral("show"),
                               event.objectId, event.xShareToken);
        }
        break;
    case Type::ShowVersions:
        if (event.cloudPath.isEmpty()) {
            qDebug() << "No cloud path specified";
        } else {
            emit sigShowOnSite(event.cloudPath, QStringLiteral("versions"), event.objectId, event.xShareToken);
        }
        break;
    case Type::Share:
        if (event.objectIds.isEmpty()) {
            qDebug() << "No object ids specified";
        } else {
            // Only the first object id is used, even if the event lists several.
            emit sigGetSharedLink(event.cloudPath, event.objectIds.first());
        }
        break;
    case Type::SyncShare:
        if (event.localPath.isEmpty()) {
            qDebug() << "No local path specified";
        } else {
            emit sigCreateSyncShare(event.localPath, event.objectGuid);
        }
        break;
    case Type::Backup: qDebug() << "Event type: Backup. Not implemented yet"; break;
    case Type::BackupJob:
        emitFirstLocalPath(event, &EventHandler::sigCreateBackupJob);
        break;
    case Type::Restore: qDebug() << "Event type: Restore. Not implemented yet"; break;
    case Type::FileChanged: handleFileChanged(event); break;
    case Type::Cloudfs: emit sigCloudfsLinkArrived(cloudLinkOf(event)); break;
    case Type::JobReport: emit sigJobReport(event); break;
    case Type::CreateBackup:
        emitFirstLocalPath(event, &EventHandler::sigCreateBackup);
        break;
    case Type::AddToBackup:
        emitFirstLocalPath(event, &EventHandler::sigAddToBackup);
        break;
    case Type::Other: break;
    }
}

// Lets three event types share one check; the caller passes the signal to emit as a member
// pointer.
void EventHandler::emitFirstLocalPath(const Rest::Event& event, void (EventHandler::*signal)(QString)) {
    if (event.localPaths.isEmpty()) {
        qDebug() << "No local path specified";
        return;
    }
    emit(this->*signal)(firstLocalPath(event));
}

void EventHandler::handleSuccess(const Rest::Event& event) {
    const QString& source = event.sourceType;
    if (source == QLatin1String("authenticate")) {
        emit emitSetErrorState(false);
    } else if (source == QLatin1String("jobRetrieve")) {
        emit sigLoginSuccess();
    } else if (source == QLatin1String("appStart")) {
        emit sigAppStart();
    } else if (source == QLatin1String("connection")) {
        emit sigConnectionSuccess();
    } else if (source == QLatin1String("cloudFreeSpace") || source == QLatin1String("login")) {
        // Nothing to show.
    } else if (source == QLatin1String("readyForLogin")) {
        emit sigReadyForLogin();
    } else if (source == QLatin1String("syncShareAdded")) {
        qDebug() << "Sync Share added event" << event.sharerEmail << event.message;
        emit sigSyncShareAdded(event.sharerEmail, event.message);
    } else if (source == QLatin1String("syncShareRevoked")) {
        qDebug() << "Sync Share revoked event";
        emit sigSyncShareRevoked(event.details);
    } else if (source == QLatin1String("syncShareAccepted")) {
        qDebug() << "Sync Share accepted event";
        emit sigSyncShareAccepted(event.details);
    } else if (source == QLatin1String("authRefreshToken")) {
        if (!event.details.isEmpty()) {
            emit sigRefreshToken(event.details);
        }
    } else if (source == QLatin1String("addRestoreJob")) {
        if (!event.details.isEmpty()) {
            emit sigCreateRestoreFinished(event.details);
        }
    } else if (source == QLatin1String("deviceCreated") || source == QLatin1String("deviceCreate")) {
        // The engine names the event of the device it just created "deviceCreate".
        emit sigNewDevice();
    } else if (source == QLatin1String("generationBackupconfiguration")) {
        // The details are compared as text: "0" means a new device, while "3" or empty details
        // mean an old one.
        if (event.details == QLatin1String("0")) {
            emit sigNewDevice();
        } else {
            emit sigOldDevice();
        }
    }
}

void EventHandler::handleError(const Rest::Event& event) {
    const QString& source = event.sourceType;
    const QString& key = event.errorKey;
    if (source == QLatin1String("authenticate")) {
        // Sign-in is still pending, so this returns before stop() and polling goes on to fetch the
        // outcome.
        if (key == QLatin1String("AUTH_WAITING_FOR_AUTHENTICATION")) {
            qDebug() << "Ignoring" << key;
            return;
        }
        emit sigLoginFailed(key);
        // The explicit empty text selects the overload with a parameter; sigError() without one is
        // a different signal.
        emit sigError(QString());
        stop();
    } else if (source == QLatin1String("jobRetrieve")) {
        emit sigLoginFailed(key);
        emit sigError(QString());
        stop();
    } else if (source == QLatin1String("restore") || source == QLatin1String("share")
               || source == QLatin1String("showVersions")) {
        emit sigError(key);
    } else if (source == QLatin1String("connection")) {
        qDebug() << "connection error";
        emit sigConnectionFailed(key);
        emit sigServiceUnreachable(event.errorMessage.isEmpty() ? key : event.errorMessage);
        emit sigError(QString());
    } else if (source == QLatin1String("cloudFreeSpace")) {
        emit sigError(QString());
    } else if (source == QLatin1String("login")) {
        // Here the receiver gets the engine's message, in the last branch the bare key. No branch
        // for "login" stops the handler, so polling continues after a failed attempt.
        if (key == QLatin1String("AUTH_CODE_OAUTH_VALIDATION_FAILED")) {
            emit sigLoginFailed(event.errorMessage);
        } else if (key == QLatin1String("AUTH_CODE_ALREADY_LOGGEDIN")) {
            qDebug() << "Ignoring" << key;
        } else if (key == QLatin1String("ERROR_CONNECTION")) {
            emit sigServiceUnreachable(event.errorMessage.isEmpty() ? key : event.errorMessage);
        } else {
            emit sigLoginFailed(key);
        }
    } else if (source == QLatin1String("appStart")) {
        qDebug() << "startup fatal error";
        emit sigLoginFailed(key);
        // Polling ends before sigStopCore, so a receiver that acts on it directly finds the
        // handler already stopped.
        stop();
        emit sigStopCore();
    } else if (source == QLatin1String("addRestoreJob")) {
        if (key == QLatin1String("ERROR_JOB_CONFLICT")) {
            qDebug() << "Retrying createRestoreJob";
            // Only reports the conflict; a new attempt is up to the receiver. Other keys of this
            // source are dropped.
            emit sigCreateRestoreError();
        }
    }
}

void EventHandler::handleFileChanged(const Rest::Event& event) {
    if (!event.file.present) {
        qDebug() << "'fileChanged' event doesn't contain 'file' key";
        return;
    }
    if (isPartner9() && event.file.state.toLower() == QLatin1String("downloaded")) {
        emit sigFirstFileDownloaded(event.file.localPath);
    }
    // Every folder above the file, up to the root: the file manager shows any of them.
    QString path = event.file.localPath;
    // Climbs one parent per turn: "/home/a/b.txt" adds "/home/a", "/home" and "/". The parent of
    // "/" is "/" again, equal in length, which ends the loop. Lengths are compared because
    // converting separators can change the characters but not their number. Folders shared by
    // several files are kept once, as this is a set.
    for (;;) {
        const QString folder = QDir::toNativeSeparators(QFileInfo(path).path());
        if (folder.size() == path.size()) {
            break;
        }
        changedFolders_.insert(folder);
        path = folder;
    }
}

} // namespace qs::ui
