#include "ui/app/ControllerImpl.h"

namespace qs::ui {

using namespace controller_detail;

// ---- arguments and cloud links ----------------------------------------------------------------

void Controller::primaryArguments(QStringList args) {
    qDebug() << "Command line arguments:" << args;
    if (args.size() == 2 && args.at(1).startsWith(QLatin1String("cloudfs://"))) {
        // A run only for the link: the transfer window is all the person sees.
        emit impl_->wizard->hideWindow();
        emit receivedCloudfsLink(args.at(1));
        return;
    }
    if ((args.size() == 2 && args.at(1) == QLatin1String("restart")) || args.size() == 1) {
        startOnce();
    }
}

void Controller::secondaryArguments(int instanceId, QByteArray message) {
    const QJsonDocument document = QJsonDocument::fromJson(message);
    if (!document.isArray()) {
        qWarning() << instanceId << "Received unparsable message from secondary instance";
        return;
    }
    QStringList args;
    for (const QJsonValue& value : document.array()) {
        args << value.toString();
    }
    qInfo() << instanceId << args;
    if (args.size() == 2 && args.at(1).startsWith(QLatin1String("cloudfs://"))) {
        emit receivedCloudfsLink(args.at(1));
        return;
    }
    // Started again from the menu or the autostart while already running: show where it is.
    if (args.size() == 1 && impl_->started) {
        if (impl_->signedIn) {
            qInfo() << "Started again: showing the preferences";
            emit impl_->mainItem->raisePreferences();
        } else {
            qInfo() << "Started again: showing the log-in window";
            emit impl_->wizard->raiseWindow();
        }
        return;
    }
    if ((args.size() == 2 && args.at(1) == QLatin1String("restart")) || args.size() == 1) {
        startOnce();
    }
}

void Controller::processCloudfsLink(QString link) {
    qDebug() << "cloudfs:// link arrived";
    impl_->webHandler->processCloudfsLink(link);
}

// ---- folders, pages and web-account links ----------------------------------------------------

void Controller::preferencesClicked() {}

void Controller::secondInstance() {
    qDebug() << "";
}

void Controller::openExternalUrl(const QString& address) {
    const QUrl url(address, QUrl::TolerantMode);
    qDebug() << "Trying to open URL:" << loggableAddress(address);
    // Addresses come from the branding and from the service: only web pages and local folders
    // are handed to the desktop, never a scheme that would run something.
    const QString scheme = url.scheme().toLower();
    if (scheme != QLatin1String("https") && scheme != QLatin1String("http") && scheme != QLatin1String("file")) {
        qWarning() << "Not opening an address with the scheme" << scheme;
        return;
    }
    // The answer may come later: the window goes on meanwhile, and a controller that is gone by
    // then has nothing to say.
    impl_->opener(address, [self = QPointer<Controller>(this), address, url](bool opened) {
        if (opened || !self) {
            return;
        }
        qWarning() << "No program opened" << loggableAddress(address);
        const QString text =
            url.isLocalFile()
                ? tr("No file manager answered, so the folder %1 was not opened.").arg(QDir::toNativeSeparators(url.toLocalFile()))
                : tr("No web browser answered, so the Quillstone web page was not opened.");
        emit self->impl_->systemTray->showNotice(tr("Quillstone could not open it"), text);
    });
}

QString Controller::webAccountUrl(const QString& query) const {
    const QJsonObject autologin = impl_->restClient ? impl_->restClient->autologinInfo() : QJsonObject();
    // The document holds the sign-in token of the web account: the log only learns whether it came.
    qInfo() << "Web account link" << (autologin.isEmpty() ? "without" : "with") << "the autologin token";
    QStringList parameters;
    if (!autologin.isEmpty()) {
        const QJsonObject token = autologin.value(QLatin1String("autologinToken")).toObject();
        if (token.contains(QLatin1String("session"))) {
            parameters << QStringLiteral("date=") + enc(jsonText(token.value(QLatin1String("date"))));
            parameters << QStringLiteral("session=") + enc(jsonText(token.value(QLatin1String("session"))));
        }
        for (const QString& name : token.keys()) {
            if (name == QLatin1String("user")) {
                continue;
            }
            const QString parameter = enc(name) + QLatin1Char('=') + enc(jsonText(token.value(name)));
            if (name == QLatin1String("hmacsession")) {
                parameters.append(parameter);
            } else {
                parameters.prepend(parameter);
            }
        }
    }
    QString user = userName();
    if (user.isEmpty()) {
        user = impl_->mainItem->userName();
    }
    parameters.prepend(QStringLiteral("user=") + enc(user));
    QString base = branding().baseUrl;
    while (base.endsWith(QLatin1Char('/'))) {
        base.chop(1);
    }
    return base + QStringLiteral("/account/autologin?") + query + QLatin1Char('&') + parameters.join(QLatin1Char('&'));
}

void Controller::openWebAccount(const QString& query) {
    openExternalUrl(webAccountUrl(query));
}

void Controller::openWebAccountTab(const QString& tab) {
    openWebAccount(QStringLiteral("tab=") + enc(tab) + QStringLiteral("&deviceid=") +
                   QString::number(impl_->restClient ? impl_->restClient->deviceId() : 0));
}

void Controller::openCloudHome() {
    openWebAccount(QStringLiteral("tab=1"));
}

void Controller::openAccountUsage() {
    openWebAccount(QStringLiteral("tab=4"));
}

void Controller::openShares() {
    openWebAccount(QStringLiteral("tab=listshares"));
}

void Controller::openRuntimeClicked() {
    openExternalUrl(QUrl::fromLocalFile(appDataDir()).toString());
}

void Controller::supportPageClicked() {
    openExternalUrl(branding().supportUrl);
}

void Controller::openLocalHome() {
    const QString sync = syncDir();
    if (sync.isEmpty()) {
        qWarning() << "SyncDir is not set";
        return;
    }
    const QString home = QFileInfo(QFileInfo(sync).absolutePath()).absoluteFilePath();
    const QString address = QUrl::fromLocalFile(home).toString();
    qDebug() << "Opening Home Dir:" << address;
    openExternalUrl(address);
}

void Controller::clearCache() {
    qDebug() << "clearing database";
    if (impl_->coreProcess->isRunning()) {
        emit stopCore();
    }
    QTimer::singleShot(kClearCacheDelayMs, this, &Controller::restartWithClearedCache);
}

// The new copy takes the instance lock this one lets go; this one ends only once the new copy
// holds it, so a copy that does not start leaves this one running (with its engine started again).
void Controller::restartWithClearedCache() {
    impl_->restartTimer.stop();
    impl_->eventHandler->stop();
    impl_->coreProcess->setSetToStart(false);
    if (impl_->instance) {
        impl_->instance->release();
    }
    impl_->coreProcess->stop();
    // The files go only once nothing writes them any more.
    impl_->coreProcess->waitForStopped(kEngineStopWaitMs);
    const qint64 pid = clearCacheAndRestart(CoreProcess::userEngineVarDir());
    if (pid == 0) {
        restartFailed(pid);
        return;
    }
    if (!impl_->instance) {
        quitApplication();
        return;
    }
    impl_->restartClock.start();
    impl_->restartWatch.disconnect();
    impl_->restartWatch.setInterval(100);
    connect(&impl_->restartWatch, &QTimer::timeout, this, [this, pid] {
        if (SingleInstance::holderPid(impl_->instanceFolder) == pid) {
            impl_->restartWatch.stop();
            qInfo() << "The new copy" << pid << "holds the instance lock; ending";
            quitApplication();
        } else if (::kill(static_cast<pid_t>(pid), 0) != 0 || impl_->restartClock.hasExpired(kRestartWaitMs)) {
            impl_->restartWatch.stop();
            restartFailed(pid);
        }
    });
    impl_->restartWatch.start();
}

void Controller::restartFailed(qint64 pid) {
    qWarning() << "The new copy" << pid << "did not take over; this one carries on";
    if (impl_->instance && !impl_->instance->waitForPrimary(0)) {
        // It took the lock after all, at the last moment.
        quitApplication();
        return;
    }
    chooseStartMode();
}

// ---- sync folder and shares ------------------------------------------------------------------

void Controller::jobsRetrieved(bool syncPresent, QString syncPath) {
    if (!syncPresent) {
        return;
    }
    setSyncDir(syncPath);
    emit getSyncShares();
}

QString Controller::shareFolder(const QString& syncFolder, const QString& objectPath) {
    if (syncFolder.isEmpty()) {
        return {};
    }
    QStringList parts = objectPath.split(QLatin1Char('/'), Qt::SkipEmptyParts);
    if (parts.size() < 2) {
        return {};
    }
    parts.removeFirst();
    for (const QString& part : std::as_const(parts)) {
        // A name of its own for every level: nothing that climbs, nothing the platform reads as
        // a separator or an end of the text.
        if (part == QLatin1String(".") || part == QLatin1String("..") || part.contains(QLatin1Char('\\')) ||
            part.contains(QChar(0))) {
            return {};
        }
    }
    const QString root = QDir::cleanPath(syncFolder);
    const QString folder = QDir::cleanPath(root + QLatin1Char('/') + parts.join(QLatin1Char('/')));
    if (!folder.startsWith(root + QLatin1Char('/'))) {
        return {};
    }
    return folder;
}

void Controller::sharesListRetrieved(QList<Rest::Share> shareList) {
    bool awaitingAcceptance = false;
    const QString sync = syncDir();
    for (const Rest::Share& share : std::as_const(shareList)) {
        // A share waiting for the person counts whether or not it has a folder here yet.
        if (!share.isOwner && share.state == 1) {
            awaitingAcceptance = true;
        }
        const QString folder = shareFolder(sync, share.objectPath);
        if (folder.isEmpty()) {
            qWarning() << "Share" << share.objectPath << "has no folder inside the sync folder" << sync << "; no folder icon";
            continue;
        }
        if (!QFileInfo::exists(folder) && !QDir().mkpath(folder)) {
            qWarning() << "Can't create the share folder" << folder;
            continue;
        }
        QCoreApplication::processEvents();
        setFolderIcon(folder, shareEmblemPath(share.isOwner));
    }
    if (awaitingAcceptance) {
        impl_->systemTray->setAcceptShareItemVisible(true);
    }
}

void Controller::syncShareAdded(QString username, QString message) {
    qDebug() << "Processing Sync Share added event" << username << message;
    impl_->systemTray->setAcceptShareItemVisible(true);
    emit impl_->systemTray->showAcceptShareMessage(username, message);
}

// ---- usage, progress and upgrades ------------------------------------------------------------

void Controller::usageRefresh() {
    if (impl_->usageTickCount % kUsageEveryTicks == 0 || impl_->mainItem->windowVisible()) {
        impl_->restClient->sltGetAccountUsage();
    } else {
        qDebug() << "skipping getAccountUsage()";
    }
    ++impl_->usageTickCount;
}

// The progress line says "completed" only when neither the engine's status nor its jobs report
// work; the line, the icon and the tooltip are worked out together and shown in one change, so the
// tray never says "completed" with the working icon or the other way round.
void Controller::showBackupsProgress(const BackupsSummary& summary) {
    if (impl_->backupsSummary && *impl_->backupsSummary == summary) {
        return;
    }
    // A finished pass changed what the account holds: the account tab's usage follows it.
    if (impl_->backupsSummary && impl_->backupsSummary->working && !summary.working) {
        impl_->restClient->sltGetAccountUsage();
    }
    impl_->backupsSummary = summary;
    showTrayState();
}

void Controller::showTrayState() {
    const BackupsSummary summary = withEngineStatus(impl_->backupsSummary.value_or(BackupsSummary{}), impl_->appStatus);
    // An engine that runs but leaves its requests unanswered says nothing new: what it said last
    // is no longer known to hold.
    const bool silent = impl_->engineSilent && impl_->coreProcess && impl_->coreProcess->isRunning();
    // What the windows show as signed in (the controller marks both at once).
    const bool signedIn = impl_->mainItem->signedIn();
    const TrayState state =
        silent ? TrayState::EngineNotAnswering : trayState(impl_->engineAnswers, signedIn, impl_->appStatus, summary);
    // Signed out, nothing is backed up: no progress is shown, whatever was reported before.
    const bool progressShown = impl_->backupsSummary && signedIn;
    const QString text = progressShown ? backupsProgressText(summary) : QString();
    if (progressShown && text != impl_->progressTab->test()) {
        impl_->progressTab->setTest(text);
        emit impl_->progressTab->dataChanged();
    }
    const QString name = trayStateName(state);
    const QString tooltip = trayTooltip(state, text);
    const std::optional<QString> line = silent ? std::optional<QString>(engineNotAnsweringText())
                                        : progressShown ? std::optional<QString>(trayProgressText(summary))
                                                        : std::nullopt;
    if (name != impl_->systemTray->state() || tooltip != impl_->systemTray->tooltip() ||
        (line && *line != impl_->systemTray->backupsProgress())) {
        impl_->systemTray->setStatus(line, name, tooltip);
    }
    // The not-answering line goes with the silence, and any line with the sign-out, when there is no
    // progress to show in its place.
    if (!line && impl_->systemTray->progressItemVisible() &&
        (!signedIn || impl_->systemTray->backupsProgress() == engineNotAnsweringText())) {
        impl_->systemTray->setProgressItemVisible(false);
    }
}

void Controller::upgradeCheck(const QString& envTag) {
    if (impl_->updateInfo->isLatestKnown()) {
        return;
    }
    impl_->updateInfo->setEnvTag(envTag);
    impl_->restClient->sltGetUpgradeInfo(Update::upgradeApiKey(), impl_->updateInfo->envTag());
}

void Controller::upgradeOffer(const std::optional<std::pair<QString, QString>>& info) {
    if (info) {
        impl_->updateInfo->setLatest(info->first, info->second);
    } else {
        impl_->updateInfo->setLatest(QString::fromLatin1(kProgramVersion), branding().baseUrl);
    }
    if (impl_->updateInfo->isNewerThan(QString::fromLatin1(kProgramVersion))) {
        impl_->generalTab->setUpdateAvailable(true);
        impl_->generalTab->setNewerVersion(impl_->updateInfo->latestVersion());
    } else {
        impl_->generalTab->setUpdateAvailable(false);
    }
}

} // namespace qs::ui
