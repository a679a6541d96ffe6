#include "ui/app/ControllerImpl.h"

namespace qs::ui {

using namespace controller_detail;

// ---- start, sign-in and sign-out -------------------------------------------------------------

void Controller::startOnce() {
    if (impl_->started) {
        return;
    }
    emit impl_->systemTray->showIcon();
    chooseStartMode();
    impl_->started = true;
}

void Controller::chooseStartMode() {
    const QString storedUser = userName();
    const QString storedPassword = userPassword();
    if (impl_->coreProcess->isServiceRunning()) {
        impl_->mainItem->setUserName(storedUser);
        impl_->mainItem->setUserPassword(storedPassword);
        startServiceMode();
        return;
    }
    if (storedUser.isEmpty() && storedPassword.isEmpty()) {
        qDebug() << "Credentials are empty. Show login page";
        emit impl_->wizard->raiseWindow();
        return;
    }
    qDebug() << "Credentials are non-empty. Attempt to autologin";
    impl_->mainItem->setUserName(storedUser);
    impl_->mainItem->setUserPassword(storedPassword);
    loginClicked();
}

void Controller::startServiceMode() {
    const quint16 port = static_cast<quint16>(servicePort());
    impl_->restClient->setPort(port);
    // The service's engine wrote its own session (its group may read it too); the client reads the
    // file again when the engine refuses it, after a restart of the service.
    const QString sessionFile = CoreProcess::sessionFileFor(true);
    impl_->restClient->setSession(readEngineSession(sessionFile, true), sessionFile);
    qDebug() << "Running in Service Mode. Writing qsWebPort" << port;
    setSignedIn(true);
    setWebPort(port);
    impl_->systemTray->setLocalHomeItemVisible(true);
    // The service's engine is signed in already: the log-in window goes, as after any sign-in.
    emit impl_->wizard->oldDeviceLogin();
    emit startEventHandler();
    impl_->coreProcess->startUpdateTimer();
}

void Controller::loginClicked() {
    qDebug() << "Login button clicked";
    impl_->deviceCreatedThisSignIn = false;
    impl_->signingIn = true;
    impl_->credentialsSent = false;
    impl_->signInNotice.start();
    impl_->restartTimer.stop();
    impl_->pendingRestartMs = 0;
    emit impl_->wizard->loggingInState();
    if (impl_->coreProcess->isRunning()) {
        readyForLogin();
    } else {
        emit startCore();
    }
    impl_->restClient->setPort(impl_->coreProcess->port());
    impl_->restClient->setSession(impl_->coreProcess->session(), impl_->coreProcess->sessionFile());
    emit startEventHandler();
}

void Controller::readyForLogin() {
    impl_->credentialsSent = true;
    // The page said the engine was still starting: should the service now keep the sign-in
    // waiting as well, the page says that in turn.
    if (impl_->signingIn && !impl_->signInNotice.isActive()) {
        impl_->signInNotice.start();
    }
    emit login(impl_->mainItem->userName(), impl_->mainItem->userPassword());
    impl_->generalTab->setUsername(impl_->mainItem->userName());
}

void Controller::loginSuccess() {
    impl_->signingIn = false;
    impl_->signInNotice.stop();
    impl_->failuresInRow = 0;
    setSignedIn(true);
    showTrayState();
    if (impl_->wizard->rememberMe()) {
        qDebug() << "Remember Me is checked. Saving credentials.";
        setUserName(impl_->mainItem->userName());
        storeUserPassword(impl_->mainItem->userPassword());
    } else {
        qDebug() << "Remember Me is not checked.";
    }
    emit retrieveJobs();
    impl_->restClient->requestSubscription();
    impl_->restClient->sltGetAccountUsage();
}

// The person reads a sentence; the engine's code (or text) stays in the log.
void Controller::loginFailed(QString msg) {
    qWarning() << "Sign-in failed:" << msg;
    const QString text = impl_->authErrors.value(
        msg, tr("The sign-in did not succeed. Please try again; the program's log (ui.log) holds the details."));
    emit impl_->wizard->loginFailedState(text);
    endSignIn();
}

// A sign-in that can't reach the service ends at once: the engine would keep trying behind a
// spinning page, and the person can retry when the network is back. The engine's reason (an
// address and a socket error) goes to the log.
void Controller::serviceUnreachable(QString reason) {
    if (!impl_->signingIn) {
        qDebug() << "The cloud service is unreachable:" << reason;
        return;
    }
    qWarning() << "Sign-in can't reach the cloud service:" << reason;
    emit impl_->wizard->serviceUnreachableState(
        tr("Can't reach the Quillstone service. Please check the internet connection and try again."));
    endSignIn();
}

void Controller::setSignedIn(bool signedIn) {
    impl_->signedIn = signedIn;
    impl_->mainItem->setSignedIn(signedIn);
}

void Controller::signInStillWaiting() {
    if (!impl_->signingIn) {
        return;
    }
    const QString text = impl_->credentialsSent
                             ? tr("The Quillstone service has not answered yet. Still trying; Cancel stops the sign-in.")
                             : tr("The backup engine is still starting. Still trying; Cancel stops the sign-in.");
    qInfo() << "Sign-in still waiting:" << (impl_->credentialsSent ? "no answer from the service" : "the engine is starting");
    emit impl_->wizard->signInWaitingState(text);
}

void Controller::endSignIn() {
    impl_->signInNotice.stop();
    impl_->signingIn = false;
    setSignedIn(false);
    impl_->signInByPerson = false;
    impl_->engineAnswers = false;
    impl_->appStatus.clear();
    impl_->backupsSummary.reset();
    showTrayState();
    impl_->restartTimer.stop();
    impl_->pendingRestartMs = 0;
    impl_->eventHandler->stop();
    impl_->coreProcess->setSetToStart(false);
    impl_->coreProcess->stop();
}

// The engine is ended as it ends itself (SIGTERM): a request to end it would queue behind the
// requests that wait on the sign-in, for as long as the service takes. What the tray showed goes
// with it, as after any ended sign-in.
void Controller::cancelLoginClicked() {
    qDebug() << "Login button clicked, while login in progress. Cancel login";
    endSignIn();
}

void Controller::startWizardIfRequired(bool newDevice) {
    if (!newDevice && impl_->deviceCreatedThisSignIn) {
        qDebug() << "The device was created in this sign-in; the folder page stays";
        return;
    }
    if (newDevice && std::exchange(impl_->deviceCreatedThisSignIn, true)) {
        return;
    }
    if (!newDevice) {
        emit impl_->wizard->oldDeviceLogin();
        impl_->systemTray->setLocalHomeItemVisible(true);
        if (std::exchange(impl_->signInByPerson, false)) {
            emit impl_->mainItem->raisePreferences();
        }
        return;
    }
    emit impl_->wizard->newDeviceLogin();
    const QString home = QDir::toNativeSeparators(
        QFileInfo(QStandardPaths::writableLocation(QStandardPaths::HomeLocation)).absoluteFilePath());
    impl_->wizard->setFolderPath(home);
}

void Controller::launchClicked() {
    const QString path = impl_->wizard->folderPath();
    qDebug() << "Launch clicked, creating default jobs in path" << path;
    impl_->openHomeWhenJobsExist = true;
    impl_->signInByPerson = false;
    emit createDefaultJobs(path);
    emit impl_->wizard->oldDeviceLogin();
}

void Controller::handleCoreStop(int exitCode, QString message) {
    qDebug() << "Exit Code:" << exitCode << "Message:" << message;
    setSignedIn(false);
    impl_->eventHandler->stop();
    impl_->engineAnswers = false;
    impl_->appStatus.clear();
    impl_->backupsSummary.reset();
    showTrayState();
    if (exitCode == kUserQuitCode) {
        quitApplication();
        return;
    }
    if (exitCode == kBindFailureCode) {
        loginFailed(message);
        return;
    }
    if (exitCode == kStoppedByEventCode) {
        loginFailed(QStringLiteral("STOPPED_BY_EVENT"));
        return;
    }
    scheduleRestart();
}

int Controller::restartDelayMs(int failuresInRow, int firstMs, int longestMs) {
    const int doublings = std::clamp(failuresInRow - 1, 0, 30);
    return static_cast<int>(std::min<qint64>(longestMs, qint64(firstMs) << doublings));
}

int Controller::pendingRestartDelayMs() const {
    return impl_->pendingRestartMs;
}

void Controller::setRestartBackoff(int firstMs, int maxMs) {
    impl_->firstRestartMs = firstMs;
    impl_->longestRestartMs = maxMs;
}

void Controller::setUsageInterval(int milliseconds) {
    impl_->usageTimer.setInterval(milliseconds);
}

// The engine ended by itself (a restart it asked for, a crash, a failed start): it is started
// again and the person signed in again. While it keeps ending before a sign-in succeeds, each
// start waits twice as long as the one before, so a broken engine is not started every second.
void Controller::scheduleRestart() {
    ++impl_->failuresInRow;
    const int delay = restartDelayMs(impl_->failuresInRow, impl_->firstRestartMs, impl_->longestRestartMs);
    // Until the pause is over the engine is not meant to run: CoreProcess stops reporting it.
    impl_->coreProcess->setSetToStart(false);
    impl_->pendingRestartMs = delay;
    qInfo() << "Starting the engine again in" << delay << "ms";
    impl_->restartTimer.start(delay);
}

void Controller::restartEngineForQueue() {
    if (impl_->queueRestartBusy) {
        return;
    }
    impl_->queueRestartBusy = true;
    qDebug() << "Http requests queue is too long. Restarting Core";
    impl_->coreProcess->gracefulShutdown();
    impl_->queueRestartBusy = false;
}

void Controller::exit() {
    impl_->wizard->setApplicationQuitting(true);
    impl_->restartTimer.stop();
    impl_->coreProcess->setUiQuitting();
    impl_->exitTimer.start(kExitWaitMs);
    if (impl_->coreProcess->isRunning()) {
        impl_->coreProcess->setSetToStart(false);
        emit stopCoreAndExit();
        return;
    }
    removeWebPort();
    quitApplication();
}

void Controller::exitAndLogout() {
    removeUserName();
    removeUserPassword();
    if (queryEngineServiceState() > ServiceStopped) {
        impl_->serviceTab->stopService();
    }
    exit();
}

void Controller::emergencyExit() {
    qDebug() << "Core process exit timeout." << impl_->exitTimer.interval() << "ms." << "Terminating forcefully";
    removeWebPort();
    quitApplication();
}

void Controller::beforeQuit() {
    qDebug() << "application is aboutToQuit";
    impl_->osxExtension->sltStopExtension();
}

void Controller::quitApplication() {
    impl_->exitTimer.stop();
    emit quit();
}

} // namespace qs::ui
