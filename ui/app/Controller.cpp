/*
 * Builds the controller in two steps and wires it, while most of the reactions it connects to are
 * methods defined outside these lines. The constructor comes first: it fetches the view objects,
 * registers them for QML, then connects their signals, at a time when no engine object exists.
 * init() then creates the engine-side objects and connects them both ways, so a person's click
 * travels as a controller signal or call to the REST client, and an answer comes back as a signal
 * that updates a view. All of this shares the state in Impl, which lambdas read when a signal
 * arrives, not when it is connected.
 */
#include "ui/app/ControllerImpl.h"

namespace qs::ui {

using namespace controller_detail;

Controller::Controller() : impl_(std::make_unique<Impl>()) {
    // Must come before connectViewObjects() and the mainItem calls below, because it fills the
    // view pointers in Impl that they dereference.
    registerQmlSingletons();
    connectViewObjects();

    impl_->mainItem->setVersion(QString::fromLatin1(kProgramVersion));
    // Only the exact text "false" switches notifications off, so an empty value leaves them on.
    impl_->mainItem->setNotificationsEnabled(readSetting(QStringLiteral("qsNotifications")) != QLatin1String("false"));

    // Only wired here, not started. Being single-shot, it leads to emergencyExit at most once for
    // each start.
    impl_->exitTimer.setSingleShot(true);
    connect(&impl_->exitTimer, &QTimer::timeout, this, &Controller::emergencyExit);
    impl_->signInNotice.setSingleShot(true);
    impl_->signInNotice.setInterval(kSignInNoticeMs);
    connect(&impl_->signInNotice, &QTimer::timeout, this, &Controller::signInStillWaiting);
    // Holds the pause before a failed engine is tried again. The pending value is cleared before
    // loginClicked() runs, so that during the new attempt no restart counts as waiting any more.
    impl_->restartTimer.setSingleShot(true);
    connect(&impl_->restartTimer, &QTimer::timeout, this, [this] {
        impl_->pendingRestartMs = 0;
        loginClicked();
    });
    // This timer repeats and runs from construction on, before init(). Its first write comes after
    // one whole interval, not at once.
    impl_->lastSeenTimer.setInterval(kLastSeenIntervalMs);
    connect(&impl_->lastSeenTimer, &QTimer::timeout, this,
            [] { setUiLastSeen(QDateTime::currentMSecsSinceEpoch()); });
    impl_->lastSeenTimer.start();
}

// Defined here and not in the header, because deleting the unique_ptr needs the complete Impl,
// which the header only declares.
Controller::~Controller() = default;

void Controller::registerQmlSingletons() {
    // The scene and the controller work on the same objects: each exists before the scene loads.
    // Like the other view objects, the service tab lives as long as the process: QML's
    // registrations outlive any one controller.
    static ServiceTab* const serviceTab = new ServiceTab;
    // The static is created once, so a further controller in the same process, as in a test, would
    // get the same tab back. Impl only points to it and must not delete it.
    impl_->serviceTab = serviceTab;
    registerViewSingletons(impl_->serviceTab);
    impl_->progressTab = ProgressTab::instance();
    impl_->generalTab = GeneralTab::instance();
    impl_->advancedTab = AdvancedTab::instance();
    impl_->systemTray = SystemTray::instance();
    impl_->webHandler = WebHandler::instance();
    impl_->wizard = Wizard::instance();
    impl_->mainItem = MainItem::instance();
}

// Runs inside the constructor, when the engine objects of init() are still null. A handler here
// that needs coreProcess, osxExtension or updateInfo therefore tests the pointer at the moment the
// signal arrives; new handlers must do the same.
void Controller::connectViewObjects() {
    SystemTray* tray = impl_->systemTray;
    connect(tray, &SystemTray::exitClicked, this, &Controller::exit);
    connect(tray, &SystemTray::openRuntimeClicked, this, &Controller::openRuntimeClicked);
    connect(tray, &SystemTray::supportPageClicked, this, &Controller::supportPageClicked);
    connect(tray, &SystemTray::openLocalHomeClicked, this, &Controller::openLocalHome);
    connect(tray, &SystemTray::openCloudHomeClicked, this, &Controller::openCloudHome);
    connect(tray, &SystemTray::manageBackupsClicked, this, [this] { openWebAccountTab(QStringLiteral("managebackups")); });
    connect(tray, &SystemTray::viewActivityClicked, this, [this] { openWebAccountTab(QStringLiteral("viewactivity")); });
    connect(tray, &SystemTray::historicalReportClicked, this,
            [this] { openWebAccountTab(QStringLiteral("historicalreport")); });
    connect(tray, &SystemTray::accountUsageClicked, this, &Controller::openAccountUsage);
    connect(tray, &SystemTray::acceptShare, this, &Controller::openShares);

    ServiceTab* service = impl_->serviceTab;
    connect(service, &ServiceTab::stopCoreIfRunning, this, [this] {
        qInfo() << "Attempt to stop core";
        // Testing coreProcess covers the REST client too: init() creates restClient first, so a
        // non-null coreProcess means that restClient exists as well.
        if (impl_->coreProcess && impl_->coreProcess->isRunning()) {
            impl_->restClient->sltStopCore();
            impl_->coreProcess->setSetToStart(false);
            qInfo() << "Core must be stopped";
        }
    });
    connect(service, &ServiceTab::startCoreIfStopped, this, [this] {
        if (!impl_->coreProcess) {
            return;
        }
        qDebug() << "startCoreIfStopped" << flagText(impl_->coreProcess->isServiceRunning());
        // The opposite of the setSetToStart(false) in the stop handler above. Here nothing calls
        // start directly; the process object is only told that a start is wanted.
        impl_->coreProcess->setSetToStart(true);
        impl_->coreProcess->setStartRequested();
    });
    connect(service, &ServiceTab::serviceStarted, this, [this] {
        // Before init() there is no engine process to hand over, so an early serviceStarted is
        // ignored.
        if (impl_->coreProcess) {
            startServiceMode();
        }
    });

    GeneralTab* general = impl_->generalTab;
    connect(general, &GeneralTab::upgradeAccountClicked, this, &Controller::openAccountUsage);
    connect(general, &GeneralTab::exitAndLogoutClicked, this, &Controller::exitAndLogout);
    connect(general, &GeneralTab::getUpdateClicked, this, [this] {
        // Until init() has created updateInfo there is no package address to ask for, and the
        // button opens the brand's base address instead.
        openExternalUrl(impl_->updateInfo ? impl_->updateInfo->packageUrl() : branding().baseUrl);
    });
    connect(service, &ServiceTab::seePlansClicked, this, &Controller::openAccountUsage);

    AdvancedTab* advanced = impl_->advancedTab;
    connect(advanced, &AdvancedTab::openRuntimeFolderClicked, this, &Controller::openRuntimeClicked);
    connect(advanced, &AdvancedTab::openResourceUsageClicked, this,
            [this] { openWebAccountTab(QStringLiteral("resourceusage")); });
    connect(advanced, &AdvancedTab::collectLogsClicked, this, &Controller::openLocalHome);
    connect(advanced, &AdvancedTab::clearCacheClicked, this, &Controller::clearCache);
    // Applies the switch at once and stores it under the key that the constructor reads at the
    // next start.
    connect(advanced, &AdvancedTab::toggleNotifications, this, [this](bool enabled) {
        impl_->mainItem->setNotificationsEnabled(enabled);
        writeSetting(QStringLiteral("qsNotifications"), flagText(enabled));
    });
    connect(advanced, &AdvancedTab::toggleShellExtension, this, [this](bool enabled) {
        // One switch on the page drives three stored settings, so they always get the same value
        // from here. When the switches are first set below, only qsShellExtension is read back for
        // it.
        for (const char* key : {"qsShellExtension", "qsRightClick", "qsOverlays"}) {
            writeSetting(QString::fromLatin1(key), flagText(enabled));
        }
        if (impl_->osxExtension) {
            enabled ? impl_->osxExtension->sltStartExtension() : impl_->osxExtension->sltStopExtension();
        }
        notifyAssociationsChanged();
    });
    connect(advanced, &AdvancedTab::toggleAutoStart, this, [this](bool enabled) {
        writeSetting(QStringLiteral("qsAutoStart"), flagText(enabled));
        // The wish is stored first, then applied to the session. If that fails, the switch is set
        // back to what autostartEnabled() reports, so the page does not claim an autostart that
        // was not set up, while the stored setting keeps the person's choice.
        if (!setAutostart(enabled, selfProgramPath())) {
            impl_->advancedTab->setProperty("autoStartEnabled", autostartEnabled());
        }
    });
    // The autostart switch shows what the session will do, whatever the setting remembers.
    advanced->setSwitches(flagSetting(QStringLiteral("qsShellExtension"), true), flagSetting(QStringLiteral("qsFinderExtension"), true),
                          autostartEnabled(), flagSetting(QStringLiteral("qsVerboseLogging"), true));
    connect(advanced, &AdvancedTab::toggleVerboseLogging, this, [](bool enabled) {
        writeSetting(QStringLiteral("qsVerboseLogging"), flagText(enabled));
        setVerboseLogging(enabled);
    });

    // Placeholders until the engine answers: connectAccountAnswers() later replaces them with the
    // real usage and plan.
    impl_->generalTab->setUsage(0, 0);
    impl_->generalTab->setSubscription(QString());

    connect(this, &Controller::receivedCloudfsLink, this, &Controller::processCloudfsLink);
    connect(impl_->webHandler, &WebHandler::shutdownRequest, this, [this] {
        qDebug() << "WebHandler shutdown request arrived" << flagText(impl_->started);
        // The request ends the program only while the started flag is unset. After that it is
        // merely logged.
        if (!impl_->started) {
            qDebug() << "quitting";
            emit quit();
        }
    });

    Wizard* wizard = impl_->wizard;
    connect(wizard, &Wizard::forgotPasswordLinkClicked, this, [this] { openExternalUrl(branding().forgotPasswordUrl); });
    connect(wizard, &Wizard::loginClicked, this, [this] {
        // Marks the sign-in as asked for by a person. The restart timer calls loginClicked()
        // without setting this flag, so it must be set before the call for the two cases to be
        // told apart.
        impl_->signInByPerson = true;
        loginClicked();
    });
    connect(wizard, &Wizard::cancelLoginClicked, this, &Controller::cancelLoginClicked);
    connect(wizard, &Wizard::launchClicked, this, &Controller::launchClicked);
    connect(wizard, &Wizard::registerLinkClicked, this, [this] { openExternalUrl(branding().registerUrl); });
}

// Creates the engine-side objects before connectEngineObjects() takes their addresses. Ownership
// is mixed: Impl owns most of them through unique_ptr, while CoreProcess is a QObject child of the
// controller. On destruction Impl therefore goes first, and CoreProcess is deleted afterwards by
// the QObject base.
void Controller::init() {
    impl_->eventHandler = std::make_unique<EventHandler>();
    impl_->restClient = std::make_unique<RestClient>();
    impl_->osxExtension = std::make_unique<Osxextension>();
    impl_->coreProcess = new CoreProcess(this);
    impl_->updateInfo = std::make_unique<Update>();
    SystemTray::keepMenusOnScreen();

    // Maps the engine's error codes to sentences for the person. QT_TR_NOOP only marks the texts
    // for the translation tools; the translation itself happens in the loop below.
    const std::pair<const char*, const char*> table[] = {
        {"AUTH_CODE_ALREADY_LOGGEDIN", QT_TR_NOOP("Already logged in")},
        {"AUTH_CODE_INVALID_PASSWORD", QT_TR_NOOP("Invalid password")},
        {"AUTH_CODE_TEMPORARILY_BLOCKED", QT_TR_NOOP("Account temporarily blocked")},
        {"AUTH_CODE_USER_NOT_FOUND", QT_TR_NOOP("Username doesn't exist")},
        {"AUTH_CODE_USER_SUSPENDED", QT_TR_NOOP("Account suspended.")},
        {"AUTH_CODE_USER_CANCELLED", QT_TR_NOOP("Account cancelled.")},
        {"NOT_SYNCHRONIZED_LOCAL_TIME_ERROR", QT_TR_NOOP("Local time is not synchronized")},
        {"ERROR_CONNECTION", QT_TR_NOOP("Connection error")},
        {"AUTH_ERROR_EMPTY_USERNAME", QT_TR_NOOP("Please enter the e-mail address of your account.")},
        {"ERROR_NO_FREE_SPACE_LEFT", QT_TR_NOOP("No free space left")},
        {"ERROR_CONFIGURATION", QT_TR_NOOP("Configuration error")},
        {"ERROR_PASSWORD_IS_NOT_SET", QT_TR_NOOP("Password is not set")},
        {"AUTH_ERROR_BAD_CREDENTIALS", QT_TR_NOOP("Bad credentials")},
        {"CANNOT_BIND_SOCKET", QT_TR_NOOP("The backup engine could not start. Please try again.")},
        {"STOPPED_BY_EVENT", QT_TR_NOOP("Please login again")},
    };
    // Each text is translated once, here, so a translator must be installed before init(); one
    // installed later does not change these messages.
    for (const auto& [code, text] : table) {
        impl_->authErrors.insert(QString::fromLatin1(code), tr(text));
    }

    connectEngineObjects();

    impl_->usageTimer.setInterval(kUsageIntervalMs);
    // A coarse timer may fire up to about 5% early or late, which is 1.5 s for a 30 s interval.
    // That is good enough for a usage figure and lets the system group wake-ups.
    impl_->usageTimer.setTimerType(Qt::CoarseTimer);
    connect(&impl_->usageTimer, &QTimer::timeout, this, &Controller::usageRefresh);
    // Delays the timer's start, so the first refresh comes after this delay plus one full
    // interval. With this as context, the call is dropped if the controller is gone by then.
    QTimer::singleShot(kUsageTimerDelayMs, this, [this] { impl_->usageTimer.start(); });

    // As with notifications, only the exact text "false" keeps the extension from starting.
    if (readSetting(QStringLiteral("qsFinderExtension")) != QLatin1String("false")) {
        impl_->osxExtension->sltStartExtension();
    }
}

// The engine's objects are wired in four groups: the controller's requests to them, the engine's
// events about the sign-in and the shares, the web-account pages the file manager's menus ask
// for, and the REST client's answers that the views show.
void Controller::connectEngineObjects() {
    connectEngineRequests();
    connectEngineEvents();
    connectWebAccountLinks();
    connectEngineAnswers();
    connect(qApp, &QCoreApplication::aboutToQuit, this, &Controller::beforeQuit);
}

// Other methods reach the engine by emitting the controller's own signals, and these connections
// decide which REST or process slot answers each one. An emission before init() has no receiver
// and is lost.
void Controller::connectEngineRequests() {
    EventHandler* events = impl_->eventHandler.get();
    RestClient* rest = impl_->restClient.get();
    CoreProcess* core = impl_->coreProcess;

    connect(this, &Controller::startCore, core, &CoreProcess::start);
    connect(this, &Controller::startEventHandler, events, &EventHandler::start);
    connect(this, &Controller::stopEventHandler, events, &EventHandler::stop);
    connect(this, &Controller::login, rest, &RestClient::sltLogin);
    connect(this, &Controller::logout, rest, &RestClient::sltLogout);
    connect(this, &Controller::retrieveJobs, rest, &RestClient::sltRetrieveJobs);
    connect(this, &Controller::createDefaultJobs, rest, &RestClient::sltCreateDefaultJobs);
    connect(this, &Controller::getSyncShares, rest, &RestClient::sltGetSyncShares);
    connect(this, &Controller::stopCoreAndExit, rest, &RestClient::sltStopCoreAndExit);
    connect(this, &Controller::stopCore, rest, &RestClient::sltStopCore);
    connect(this, &Controller::showLocalHome, this, [this] { impl_->systemTray->setLocalHomeItemVisible(true); });

    // The event poll's rhythm drives the engine's other reads.
    connect(events, &EventHandler::sigRequestEvents, rest, &RestClient::sltGetEvents);
    // One sigRequestInfo sets off three reads. Qt calls the slots in the order they were
    // connected: information first, then the autologin data, then the backups' progress.
    connect(events, &EventHandler::sigRequestInfo, rest, &RestClient::sltGetInfo);
    connect(events, &EventHandler::sigRequestInfo, rest, &RestClient::sltAutoLogin);
    connect(events, &EventHandler::sigRequestInfo, rest, &RestClient::sltGetBackupsProgress);
    connect(events, &EventHandler::sigRequestAccountUsage, rest, &RestClient::sltGetAccountUsage);
    // Closes the polling loop: the handler asks through sigRequestEvents, the client reads, and
    // the answer returns to the handler here. Without this connection the handler would not learn
    // that its request has finished.
    connect(rest, &RestClient::sigEvents, events, &EventHandler::sltGetRequestFinished);

    connect(core, &CoreProcess::sigStopped, this, &Controller::handleCoreStop);
    // A graceful end goes to the engine as a REST request, through the same slot that serves the
    // stopCore signal.
    connect(core, &CoreProcess::sigGracefullyShutdown, rest, &RestClient::sltStopCore);
    connect(rest->requestQueue(), &HttpClient::sigRequestQueueIsTooLong, this, &Controller::restartEngineForQueue);
    // This handler only records the silence and redraws the tray; it does not restart anything
    // itself. The flag must be set before showTrayState(), which takes no arguments and so depends
    // on the stored state.
    connect(rest->requestQueue(), &HttpClient::sigAnsweringChanged, this, [this](bool answering) {
        impl_->engineSilent = !answering;
        if (!answering) {
            qWarning() << "The engine does not answer; it is started again once its heartbeat stays away";
        }
        showTrayState();
    });
}

void Controller::connectEngineEvents() {
    EventHandler* events = impl_->eventHandler.get();
    connect(events, &EventHandler::sigReadyForLogin, this, &Controller::readyForLogin);
    connect(events, &EventHandler::sigLoginFailed, this, &Controller::loginFailed);
    connect(events, &EventHandler::sigLoginSuccess, this, &Controller::loginSuccess);
    connect(events, &EventHandler::sigServiceUnreachable, this, &Controller::serviceUnreachable);
    // Both device events lead to the same method, and the flag alone says whether the computer is
    // new to the account.
    connect(events, &EventHandler::sigNewDevice, this, [this] { startWizardIfRequired(true); });
    connect(events, &EventHandler::sigOldDevice, this, [this] { startWizardIfRequired(false); });
    connect(events, &EventHandler::sigSyncShareAdded, this, &Controller::syncShareAdded);
    connect(events, &EventHandler::sigSyncShareAccepted, this, [this](const QString& localPath) {
        qDebug() << "Sync share accepted:" << localPath;
        emit getSyncShares();
    });
    // A revoked share only loses its folder icon here, whereas an accepted one makes the client
    // fetch the whole list of shares again.
    connect(events, &EventHandler::sigSyncShareRevoked, this, [](const QString& localPath) {
        qDebug() << "Sync share revoked:" << localPath;
        removeFolderIcon(localPath);
    });
}

// Deep links into the web account that the file manager's menus ask for through the engine.
void Controller::connectWebAccountLinks() {
    EventHandler* events = impl_->eventHandler.get();
    // A function and not a stored value, because the device id has to be read when the menu entry
    // is used; at connection time the engine has not reported it yet. The handlers below capture
    // it by copy, since this local ends with the method.
    const auto device = [this] { return enc(QString::number(impl_->restClient->deviceId())); };
    // "Create a backup job" comes under two names; both open the same page.
    const auto createBackupJob = [this, device](const QString& localPath) {
        // Values pass through enc() so that they cannot break up the query. A folder named a&b
        // goes in as a%26b; left raw, its & would start a new parameter.
        openWebAccount(QStringLiteral("tab=createbackupjob&deviceid=") + device() + QStringLiteral("&path=") + enc(localPath));
    };
    connect(events, &EventHandler::sigCreateBackupJob, this, createBackupJob);
    connect(events, &EventHandler::sigCreateBackup, this, createBackupJob);
    connect(events, &EventHandler::sigAddToBackup, this, [this, device](const QString& localPath) {
        openWebAccount(QStringLiteral("tab=addtobackup&deviceid=") + device() + QStringLiteral("&path=") + enc(localPath));
    });
    connect(events, &EventHandler::sigShowOnSite, this,
            [this](const QString& cloudPath, const QString& showArchived, const QString& objectId, const QString& xShareToken) {
                QString query = QStringLiteral("tab=showonsite&path=") + enc(cloudPath) + QStringLiteral("&mode=") +
                                enc(showArchived) + QStringLiteral("&objectid=") + enc(objectId);
                // The share token is an optional parameter: an empty one is left out of the
                // address altogether, not sent as an empty value.
                if (!xShareToken.isEmpty()) {
                    query += QStringLiteral("&xShareToken=") + enc(xShareToken);
                }
                openWebAccount(query);
            });
    connect(events, &EventHandler::sigGetSharedLink, this, [this](const QString& cloudPath, const QString& objectId) {
        openWebAccount(QStringLiteral("tab=showonsite&path=") + enc(cloudPath) + QStringLiteral("&mode=sharedlink&objectid=") +
                       enc(objectId));
    });
    connect(events, &EventHandler::sigCreateSyncShare, this, [this](const QString& localPath, const QString& guid) {
        // cleanPath removes a trailing slash first. For "/home/ann/Docs/" fileName() alone would
        // return an empty string, while the cleaned path gives "Docs".
        const QString name = QFileInfo(QDir::cleanPath(localPath)).fileName();
        openWebAccount(QStringLiteral("tab=syncshare&objectname=") + enc(name) + QStringLiteral("&objectguid=") + enc(guid));
    });
}

// What the REST client learns, into the views: device, account, version, progress and status.
void Controller::connectEngineAnswers() {
    RestClient* rest = impl_->restClient.get();
    connect(rest, &RestClient::sigSyncShares, this, &Controller::sharesListRetrieved);
    connect(rest, &RestClient::sigRetrieveJobs, this, &Controller::jobsRetrieved);
    // First half of a two-step lookup: the engine's device name is used to ask for the device's
    // guid. The request is repeated with each reported name until the client holds a guid, and an
    // empty name asks for nothing.
    connect(rest, &RestClient::sigDeviceName, this, [this](const QString& name) {
        impl_->mainItem->setDeviceName(name);
        if (!name.isEmpty() && impl_->restClient->deviceGuid().isEmpty()) {
            qDebug() << "requesting device configuration";
            impl_->restClient->requestDeviceGuid(name);
        }
    });
    connect(
        rest, &RestClient::sigDeviceGuid, this,
        [this](const QString& deviceName, const QString& deviceGuid, bool runAsServiceAvailable) {
            // Second half of the lookup. Only a known guid enables the tray's actions menu and
            // decides whether the service tab is available. An empty guid with a name asks again,
            // and with neither nothing happens until the next device name arrives.
            if (!deviceGuid.isEmpty()) {
                impl_->systemTray->setActionsMenuItemEnabled(true);
                impl_->serviceTab->setAvailable(runAsServiceAvailable);
            } else if (!deviceName.isEmpty()) {
                impl_->restClient->requestDeviceGuid(deviceName);
            }
        },
        Qt::DirectConnection);
    connect(rest, &RestClient::sigCreateDefaultJobsFinished, this, [this] {
        emit showLocalHome();
        emit getSyncShares();
        // Reads and clears the flag in one step, so the folder opens once for the request that set
        // it and not again when default jobs are created later.
        if (std::exchange(impl_->openHomeWhenJobsExist, false)) {
            openLocalHome();
        }
    });
    connect(rest, &RestClient::sigCoreVersion, this, [this](const QString& version, const QString& gitCommit) {
        // The program's own version first, the engine it drives beside it; the source revisions
        // of both are in the logs.
        Q_UNUSED(gitCommit);
        // Replaces the plain program version that the constructor showed, giving the form
        // "<program> (engine <engine>)" once the engine has reported its own.
        impl_->mainItem->setVersion(QString::fromLatin1(kProgramVersion) + QStringLiteral(" (engine ") +
                                    engineOwnVersion(version) + QLatin1Char(')'));
    });
    connectAccountAnswers();
    // The update check runs in two steps: the environment tag starts upgradeCheck, and the upgrade
    // information that the client reports is handled by upgradeOffer.
    connect(rest, &RestClient::sigEnvTag, this, &Controller::upgradeCheck);
    connect(rest, &RestClient::sigUpgradeInfo, this, &Controller::upgradeOffer);
    connect(rest, &RestClient::sigBackupsProgress, this, &Controller::showBackupsProgress);
    connect(rest, &RestClient::sigNoBackupsProgress, this, [this] {
        impl_->systemTray->setProgressItemVisible(false);
        // The old summary is dropped before the tray is redrawn, so that showTrayState() does not
        // work from figures of a backup that is no longer running.
        impl_->backupsSummary.reset();
        showTrayState();
    });
    // Any status answer also proves that the engine responds, so engineAnswers is set whatever the
    // status says. Both fields are stored before the tray is redrawn from them.
    connect(rest, &RestClient::sigAppStatus, this, [this](const QString& status) {
        impl_->appStatus = status;
        impl_->engineAnswers = true;
        showTrayState();
    });
}

// The account tab: user, plan and usage, refreshed whenever the window opens signed in.
void Controller::connectAccountAnswers() {
    RestClient* rest = impl_->restClient.get();
    connect(rest, &RestClient::sigCapacityInfo, this, [this](qulonglong used, qulonglong capacity) {
        const std::pair<quint64, quint64> pair{used, capacity};
        if (pair == impl_->lastCapacity) {
            return;
        }
        impl_->lastCapacity = pair;
        impl_->generalTab->setUsage(used, capacity);
    });
    connect(rest, &RestClient::sigNoCapacityInfo, this, [this] { impl_->generalTab->setUsage(0, 0); });
    connect(rest, &RestClient::sigUserInfo, this, [this](const QString& user) {
        impl_->generalTab->setUsername(user);
        // exchange returns the old value while setting the flag, so plan and usage are requested
        // for the first user answer only. Later answers just refresh the name for as long as the
        // flag stays set.
        if (!std::exchange(impl_->userInfoSeen, true)) {
            impl_->restClient->requestSubscription();
            impl_->restClient->sltGetAccountUsage();
        }
    });
    connect(rest, &RestClient::sigSubscription, this, [this](const Rest::Subscription& subscription) {
        impl_->generalTab->setSubscription(subscriptionText(subscription.subscriptionName, subscription.subscriptionDescriptor));
    });
    // The signal comes for hiding as well as showing, hence the visibility test. Without a
    // signed-in user there is no account whose usage could be read, so nothing is requested.
    connect(impl_->mainItem, &MainItem::windowVisibleChanged, this, [this] {
        if (impl_->mainItem->windowVisible() && impl_->signedIn) {
            impl_->restClient->sltGetAccountUsage();
        }
    });
}

// This and the two accessors below return null until init() has run. The objects stay owned by the
// controller, so callers must not delete them.
CoreProcess* Controller::coreProcess() const {
    return impl_->coreProcess;
}

RestClient* Controller::restClient() const {
    return impl_->restClient.get();
}

EventHandler* Controller::eventHandler() const {
    return impl_->eventHandler.get();
}

// Keeps only the pointer and does not take ownership, so the lock object must stay alive for as
// long as the controller may use it for a restart.
void Controller::setSingleInstance(SingleInstance* instance, const QString& folder) {
    impl_->instance = instance;
    impl_->instanceFolder = folder;
}

void Controller::setUrlOpener(UrlOpener opener) {
    // An empty std::function tests as false, so passing one after a custom opener brings the
    // desktop's own back, and impl_->opener can be called without a check.
    impl_->opener = opener ? std::move(opener) : UrlOpener(&Impl::desktopOpener);
}

} // namespace qs::ui
