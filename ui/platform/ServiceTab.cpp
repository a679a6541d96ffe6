/*
 * Turns the tab's requests into command words for the elevated copy and follows their effect by
 * polling the engine service. Requests that start the service go through handOver(); the others
 * use relaunch(), which reports only whether the copy could be launched. A hand-over is open while
 * handOverPending_ is set, and it is closed either by a refreshStatus() that finds the service
 * running or by handOverFailed(). Both timers lead to refreshStatus(), the one place that declares
 * success.
 */
#include "ui/platform/ServiceTab.h"

#include "ui/platform/EngineService.h"
#include "ui/platform/ServiceControl.h"
#include "ui/platform/UiSettings.h"

#include <QDebug>
#include <QPointer>
#include <QTimer>

#include <utility>

namespace qs::ui {

namespace {

constexpr int kStatusPollMs = 5000;
// After the elevated copy started the service: how often and how long the tab looks for it running
// before it gives the hand-over up.
constexpr int kHandOverPollMs = 500;
constexpr int kHandOverLimitMs = 30000;

} // namespace

// The status timer runs from the start, while the hand-over timer is only prepared here and waits
// for handOverDone(). The status text stays empty until the first poll.
ServiceTab::ServiceTab(QObject* parent)
    : QObject(parent), statusTimer_(new QTimer(this)), handOverTimer_(new QTimer(this)) {
    statusTimer_->setInterval(kStatusPollMs);
    connect(statusTimer_, &QTimer::timeout, this, &ServiceTab::refreshStatus);
    statusTimer_->start();
    handOverTimer_->setInterval(kHandOverPollMs);
    connect(handOverTimer_, &QTimer::timeout, this, [this] {
        refreshStatus();
        // The poll comes first, so a service found running at the last moment still counts:
        // refreshStatus() then clears handOverPending_ and the limit no longer matters.
        if (handOverPending_ && handOverClock_.hasExpired(kHandOverLimitMs)) {
            handOverFailed(tr("the service did not start"));
        }
    });

    serviceModeSetting_ = queryEngineServiceStartType() == ServiceDisabled;
    emit serviceModeSettingChanged();
    // True only for the automatic start; a manual and a disabled service both give false.
    mode_ = queryEngineServiceStartType() == ServiceAutoStart;
    emit modeRefreshed();
    availableSetting_ = -1;
    emit availableSettingChanged();
}

ServiceTab::~ServiceTab() = default;

void ServiceTab::setMode(bool mode) {
    if (mode_ != mode) {
        mode_ = mode;
        emit modeRefreshed();
    }
}

void ServiceTab::setServiceModeSetting(bool setting) {
    if (serviceModeSetting_ != setting) {
        serviceModeSetting_ = setting;
        emit serviceModeSettingChanged();
    }
}

void ServiceTab::setStatus(const QString& status) {
    if (status_ != status) {
        status_ = status;
        emit statusRefreshed();
    }
}

void ServiceTab::setAvailableSetting(int available) {
    if (availableSetting_ != available) {
        availableSetting_ = available;
        emit availableSettingChanged();
    }
}

QString ServiceTab::statusWord(int state) {
    switch (state) {
    case ServiceStopped:
        return tr("Stopped");
    case ServiceStartPending:
        return tr("Start pending");
    case ServiceStopPending:
        return tr("Stop pending");
    case ServiceRunning:
        return tr("Running");
    case ServiceContinuePending:
        return tr("Continue pending");
    case ServicePausePending:
        return tr("Pause pending");
    case ServicePaused:
        return tr("Paused");
    default:
        return tr("Unknown");
    }
}

// Both texts share one signal, so both are stored before it is emitted and a reader never sees a
// new message beside an old command. Empty arguments clear the display.
void ServiceTab::setElevationMessage(const QString& message, const QString& rootCommand) {
    if (elevationMessage_ != message || rootCommand_ != rootCommand) {
        elevationMessage_ = message;
        rootCommand_ = rootCommand;
        emit elevationMessageChanged();
    }
}

void ServiceTab::relaunch(const QString& commands, const QString& document) {
    relaunchElevated(commands, document);
    // After a successful launch both texts are empty, which also removes the message of an earlier
    // attempt.
    setElevationMessage(lastElevationMessage(), lastElevationCommand());
}

// The person's own engine keeps running until the service is seen running: a refused or failed
// start must not leave the computer without backups.
void ServiceTab::handOver(const QString& commands, const QString& document) {
    setElevationMessage(QString());
    // Set before the launch, because handOverDone() ignores a result that arrives while no
    // hand-over is open.
    handOverPending_ = true;
    // The copy may outlive the tab (tests make tabs of their own).
    const QPointer<ServiceTab> self(this);
    const bool started = relaunchElevated(commands, document, [self](bool ok, const QString& reason) {
        if (self) {
            self->handOverDone(ok, reason);
        }
    });
    if (!started) {
        // No callback follows a launch that failed, so the failure is reported here. The root
        // command is empty unless the elevation program was missing.
        handOverFailed(lastElevationMessage(), lastElevationCommand());
    }
}

void ServiceTab::handOverDone(bool ok, const QString& reason) {
    // A status poll may have seen the service running before the copy ended. The hand-over is then
    // complete, and a late report, even of a failure, changes nothing.
    if (!handOverPending_) {
        return;
    }
    if (!ok) {
        handOverFailed(reason);
        return;
    }
    // The time limit counts from the end of the copy, so a person who takes minutes to enter a
    // password uses none of it. The timer is started before the poll because that poll may already
    // find the service running and must be able to stop it.
    handOverClock_.start();
    handOverTimer_->start();
    refreshStatus();
}

void ServiceTab::handOverFailed(const QString& reason, const QString& rootCommand) {
    // Cleared before the signal goes out, so a later poll can't end the same hand-over a second
    // time.
    handOverPending_ = false;
    handOverTimer_->stop();
    qWarning().noquote() << "Service mode not started:" << reason;
    setElevationMessage(tr("Service mode was not started: %1\nBackups go on in this program's own engine.").arg(reason), rootCommand);
    emit handOverEnded(false);
}

// The callers pass the same text they put into the document, so the stored port and the service's
// port agree.
void ServiceTab::storePort(const QString& port) {
    setWebPort(static_cast<quint16>(port.toInt()));
}

void ServiceTab::startService(QString userName, QString password) {
    qDebug() << "service start";
    const QString port = servicePortText();
    const QString document = serviceConfigJson(userName, password, port);
    handOver(QStringLiteral("start"), document);
    storePort(port);
}

void ServiceTab::setModeAutoAndStartService(QString userName, QString password) {
    qDebug() << "service auto+start";
    const QString port = servicePortText();
    const QString document = serviceConfigJson(userName, password, port);
    storePort(port);
    handOver(QStringLiteral("auto_start"), document);
}

void ServiceTab::setModeAuto(QString userName, QString password) {
    qDebug() << "service mode auto";
    const QString port = servicePortText();
    const QString document = serviceConfigJson(userName, password, port);
    // A running service needs only its start type changed, and there is nothing to hand over.
    // Otherwise it is started as well, and the own engine stops once a poll sees it running.
    if (queryEngineServiceState() == ServiceRunning) {
        relaunch(QStringLiteral("auto"), document);
    } else {
        handOver(QStringLiteral("auto_start"), document);
    }
    storePort(port);
}

void ServiceTab::setModeManual(QString userName, QString password) {
    qDebug() << "service mode manual";
    const QString port = servicePortText();
    relaunch(QStringLiteral("manual"), serviceConfigJson(userName, password, port));
}

void ServiceTab::stopService() {
    qDebug() << "service stop";
    // The start type is set to automatic and the service is then stopped, in that order. No
    // document is sent, since the copy deletes the configuration file on a stop.
    relaunch(QStringLiteral("auto_stop"), QString());
    announceStart_ = true;
    emit startCoreIfStopped();
}

void ServiceTab::checkBoxClicked(bool enabled) {
    // Ticking the box does nothing here: a start needs the user name and password, which the other
    // slots receive.
    if (enabled) {
        return;
    }
    relaunch(QStringLiteral("disable"), QString());
    announceStart_ = true;
    emit startCoreIfStopped();
}

void ServiceTab::setAvailable(bool available) {
    // Maps to 1 or 0, which sets it apart from the initial -1, and notifies even when the value is
    // unchanged.
    availableSetting_ = available ? 1 : 0;
    emit availableSettingChanged();
}

void ServiceTab::refreshStatus() {
    const int state = queryEngineServiceState();
    status_ = statusWord(state);
    emit statusRefreshed();
    if (state == ServiceRunning) {
        // The flag is cleared before the signals are emitted, so a receiver that calls
        // refreshStatus() again can't trigger them twice.
        if (std::exchange(handOverPending_, false)) {
            handOverTimer_->stop();
            emit stopCoreIfRunning();
            emit handOverEnded(true);
        }
        // Polls that find stopped, running, running emit serviceStarted() only at the second one:
        // the first sets the flag again and the second uses it up.
        if (announceStart_) {
            emit serviceStarted();
        }
        announceStart_ = false;
    } else {
        announceStart_ = true;
    }
}

} // namespace qs::ui
