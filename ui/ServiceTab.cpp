/*
 * Drives the engine's service from the UI: it reports the service's state and start type, and
 * passes start, stop and mode requests on to an elevated relaunch. A request is a command word,
 * joined by a JSON document built from the credentials and port where the service is to be
 * configured. The timer's poll, not the request itself, updates the status text and announces a
 * start. Signals ask a listener to stop the core before a start request, and to start it again
 * after a stop or disable request.
 */
#include "ui/ServiceTab.h"

#include "ui/EngineService.h"
#include "ui/ServiceControl.h"
#include "ui/UiSettings.h"

#include <QDebug>
#include <QTimer>

namespace qs::ui {

namespace {

constexpr int kStatusPollMs = 5000;

} // namespace

ServiceTab::ServiceTab(QObject* parent) : QObject(parent), statusTimer_(new QTimer(this)) {
    statusTimer_->setInterval(kStatusPollMs);
    connect(statusTimer_, &QTimer::timeout, this, &ServiceTab::refreshStatus);
    statusTimer_->start();

    // True only for a disabled service, while mode_ below is true only for automatic start, so a
    // manual service leaves both false.
    serviceModeSetting_ = queryEngineServiceStartType() == ServiceDisabled;
    emit serviceModeSettingChanged();
    mode_ = queryEngineServiceStartType() == ServiceAutoStart;
    emit modeRefreshed();
    // Neither 0 nor 1, the values setAvailable stores, so it can be told apart from both answers.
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

// The message is read after the attempt, so it reflects this launch. The signal follows a change
// of text: the same message twice in a row is signalled once.
void ServiceTab::relaunch(const QString& commands, const QString& document) {
    relaunchElevated(commands, document);
    const QString message = lastElevationMessage();
    if (elevationMessage_ != message) {
        elevationMessage_ = message;
        emit elevationMessageChanged();
    }
}

void ServiceTab::storePort(const QString& port) {
    setWebPort(static_cast<quint16>(port.toInt()));
}

void ServiceTab::startService(QString userName, QString password) {
    qDebug() << "service start";
    // Read once, so that the document and the stored setting carry the same port.
    const QString port = servicePortText();
    const QString document = serviceConfigJson(userName, password, port);
    emit stopCoreIfRunning();
    relaunch(QStringLiteral("start"), document);
    storePort(port);
}

void ServiceTab::setModeAutoAndStartService(QString userName, QString password) {
    qDebug() << "service auto+start";
    const QString port = servicePortText();
    const QString document = serviceConfigJson(userName, password, port);
    emit stopCoreIfRunning();
    storePort(port);
    relaunch(QStringLiteral("auto_start"), document);
}

void ServiceTab::setModeAuto(QString userName, QString password) {
    qDebug() << "service mode auto";
    const QString port = servicePortText();
    const QString document = serviceConfigJson(userName, password, port);
    // With the service already running, only its mode has to change and the core is left alone;
    // otherwise the core is asked to stop before the launch.
    if (queryEngineServiceState() == ServiceRunning) {
        relaunch(QStringLiteral("auto"), document);
    } else {
        emit stopCoreIfRunning();
        relaunch(QStringLiteral("auto_start"), document);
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
    relaunch(QStringLiteral("auto_stop"), QString());
    // Rearms the announcement, so a service that stops and runs again between two polls is still
    // announced.
    announceStart_ = true;
    emit startCoreIfStopped();
}

void ServiceTab::checkBoxClicked(bool enabled) {
    if (enabled) {
        return;
    }
    relaunch(QStringLiteral("disable"), QString());
    announceStart_ = true;
    emit startCoreIfStopped();
}

void ServiceTab::setAvailable(bool available) {
    availableSetting_ = available ? 1 : 0;
    emit availableSettingChanged();
}

// Emits serviceStarted once per run: a Running poll with the flag set emits and clears it, and any
// other state sets it again. Polls of Stopped, Running, Running, Paused, Running emit at the
// second and the fifth.
void ServiceTab::refreshStatus() {
    const int state = queryEngineServiceState();
    status_ = statusWord(state);
    emit statusRefreshed();
    if (state == ServiceRunning) {
        if (announceStart_) {
            emit serviceStarted();
        }
        announceStart_ = false;
    } else {
        announceStart_ = true;
    }
}

} // namespace qs::ui
