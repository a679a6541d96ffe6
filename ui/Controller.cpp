/*
 * Ties the views to the engine process and the REST client and carries the program through start,
 * sign-in, running, restart and exit. The constructor prepares the views; init() creates the
 * engine-side objects and has to run before startOnce(), which picks service mode, the log-in
 * window or an automatic sign-in. A sign-in starts the engine, and the event handler's signals
 * then lead to loginSuccess() or, through endSignIn(), back to the log-in window. When the engine
 * ends, handleCoreStop() decides between quitting, reporting a failed sign-in and a delayed
 * restart. The state these steps share is kept in Impl.
 */
#include "ui/Controller.h"

#include "ui/AdvancedTab.h"
#include "ui/Branding.h"
#include "ui/DesktopEntry.h"
#include "ui/CoreProcess.h"
#include "ui/EngineService.h"
#include "ui/EventHandler.h"
#include "ui/GeneralTab.h"
#include "ui/HttpClient.h"
#include "ui/MainItem.h"
#include "ui/PlatformHelpers.h"
#include "ui/ProgramEntry.h"
#include "ui/ProgressTab.h"
#include "ui/QmlSingletons.h"
#include "ui/RestClient.h"
#include "ui/ServiceTab.h"
#include "ui/SingleInstance.h"
#include "ui/SystemTray.h"
#include "ui/UiLog.h"
#include "ui/UiPaths.h"
#include "ui/UiSettings.h"
#include "ui/Update.h"
#include "ui/WebHandler.h"
#include "ui/Wizard.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDebug>
#include <QDesktopServices>
#include <QElapsedTimer>
#include <QDir>
#include <QFileInfo>
#include <QHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QStandardPaths>
#include <QTimer>
#include <QUrl>

#include <algorithm>

#include <signal.h>

namespace qs::ui {

namespace {

// Milliseconds between two writes of the "last seen" time, so the stored time lags a running
// program by about 8 seconds.
constexpr int kLastSeenIntervalMs = 8000;
constexpr int kUsageIntervalMs = 30000;
constexpr int kUsageTimerDelayMs = 1000;
// With the window hidden, one tick in 20 asks for the account usage: 20 ticks of 30 s make one
// request in 10 minutes.
constexpr quint64 kUsageEveryTicks = 20;
// How long exit() waits for the engine to end before emergencyExit() quits without it.
constexpr int kExitWaitMs = 5000;
// The pause between asking the engine to stop and restarting with a cleared cache; the stop
// request goes out over REST and takes effect later.
constexpr int kClearCacheDelayMs = 1000;

// Exit codes of CoreProcess's stop report that the controller tells apart.
constexpr int kUserQuitCode = -255;
// Both codes end the sign-in in handleCoreStop() and are not followed by an automatic restart.
constexpr int kBindFailureCode = 11;
constexpr int kStoppedByEventCode = 10;

// A value of the web account's query: the standard percent-encoding of URL components
// (unreserved characters stay, every other byte of the UTF-8 text becomes %XX).
QString enc(const QString& text) {
    // For example "a b&c" becomes "a%20b%26c", so a path or name holding an ampersand can't end
    // its own parameter and begin another.
    return QString::fromLatin1(QUrl::toPercentEncoding(text));
}

// A JSON member as text: strings as they are, whole numbers without exponent.
QString jsonText(const QJsonValue& value) {
    switch (value.type()) {
    case QJsonValue::String:
        return value.toString();
    case QJsonValue::Double: {
        const double number = value.toDouble();
        // A number that survives the trip through a 64-bit integer is whole and is printed with
        // all its digits: 1700000000 gives "1700000000", where the general format with few digits
        // would give an exponent.
        if (number == static_cast<double>(static_cast<qint64>(number))) {
            return QString::number(static_cast<qint64>(number));
        }
        // 17 significant digits are enough to get exactly the same double back from the text.
        return QString::number(number, 'g', 17);
    }
    case QJsonValue::Bool:
        return value.toBool() ? QStringLiteral("true") : QStringLiteral("false");
    case QJsonValue::Object:
        return QString::fromUtf8(QJsonDocument(value.toObject()).toJson(QJsonDocument::Compact));
    case QJsonValue::Array:
        return QString::fromUtf8(QJsonDocument(value.toArray()).toJson(QJsonDocument::Compact));
    default:
        // Null and undefined members become an empty text, so a missing member yields a parameter
        // with an empty value.
        return {};
    }
}

// The plan's name as a person reads it: the descriptor only where it says more than the name
// ("Standard", not "Standard/standard").
QString subscriptionText(const QString& name, const QString& descriptor) {
    // The descriptor adds nothing when it is empty or equals the name in another letter case. An
    // empty name with a descriptor such as "trial" fails both tests and is handled by the return
    // below.
    if (descriptor.isEmpty() || name.compare(descriptor, Qt::CaseInsensitive) == 0) {
        return name.isEmpty() ? descriptor : name;
    }
    // "Standard" with "trial" gives "Standard (trial)"; an empty name with "trial" gives "trial"
    // alone.
    return name.isEmpty() ? descriptor : name + QStringLiteral(" (") + descriptor + QLatin1Char(')');
}

// The text form in which switches are stored; code that reads a switch as text compares it with
// "false".
QString flagText(bool enabled) {
    return enabled ? QStringLiteral("true") : QStringLiteral("false");
}

// The address of a page of the web account as the log may show it: without its query, which
// carries the sign-in token.
QString loggableAddress(const QString& address) {
    // A user name and password written before the host are removed as well, for the same reason as
    // the query.
    return QUrl(address, QUrl::TolerantMode).adjusted(QUrl::RemoveQuery | QUrl::RemoveUserInfo).toString();
}

} // namespace

// The state that the controller's slots share. The unique pointers and coreProcess are empty until
// init() runs, while the view pointers are set in the constructor, so a slot that a view can
// trigger early has to allow for a missing engine side.
struct Controller::Impl {
    // The engine-side objects live as long as the controller; the engine child goes with it as
    // the controller's child.
    std::unique_ptr<EventHandler> eventHandler;
    std::unique_ptr<RestClient> restClient;
    std::unique_ptr<Osxextension> osxExtension;
    std::unique_ptr<Update> updateInfo;
    // Owned by the controller through the QObject parent given in init(), which is why this is a
    // plain pointer that nobody deletes here.
    CoreProcess* coreProcess = nullptr;

    // The view objects from here down to webHandler are borrowed: they live as long as the process
    // and may outlast the controller, so they must not be deleted with it.
    MainItem* mainItem = nullptr;
    ProgressTab* progressTab = nullptr;
    AdvancedTab* advancedTab = nullptr;
    GeneralTab* generalTab = nullptr;
    ServiceTab* serviceTab = nullptr;
    SystemTray* systemTray = nullptr;
    Wizard* wizard = nullptr;
    WebHandler* webHandler = nullptr;

    // exitTimer and restartTimer fire once for each start; lastSeenTimer and usageTimer repeat.
    QTimer exitTimer;
    QTimer lastSeenTimer;
    QTimer usageTimer;
    QTimer restartTimer;

    // Used and total bytes last shown. It starts as the same 0/0 that connectViewObjects() puts on
    // the general tab, so a first report of 0/0 changes nothing.
    std::pair<quint64, quint64> lastCapacity{0, 0};
    // Borrowed and may be null; a restart with a cleared cache then quits without waiting for the
    // new copy to take the lock.
    SingleInstance* instance = nullptr;
    QString instanceFolder;
    // Polls for the new copy during a restart with a cleared cache, while restartClock measures
    // how long that has taken.
    QTimer restartWatch;
    QElapsedTimer restartClock;
    // Empty until the engine has reported progress and again once it reports none; showTrayState()
    // then leaves the progress text out of the tooltip.
    std::optional<BackupsSummary> backupsSummary;
    // The engine's last "appStatus", and whether the engine answered since it last started.
    QString appStatus;
    bool engineAnswers = false;
    // Set by startOnce(). A run made only to handle a link leaves it false, which lets the web
    // handler's shutdown request end the program.
    bool started = false;

    // Maps the engine's error codes to texts for the log-in page; filled once in init().
    QHash<QString, QString> authErrors;
    quint64 usageTickCount = 0;
    // Guards restartEngineForQueue() against being entered again from within its own call.
    bool queueRestartBusy = false;
    // Set at the first user report, so the subscription and usage requests made there go out once.
    bool userInfoSeen = false;
    // From a sign-in's start to its success or failure.
    bool signingIn = false;

    // Restarts of an engine that keeps ending before a sign-in succeeds wait longer each time.
    int failuresInRow = 0;
    // The first pause and the upper limit of the growing restart delay; setRestartBackoff()
    // replaces both.
    int firstRestartMs = kFirstRestartMs;
    int longestRestartMs = kLongestRestartMs;
    // The delay chosen by the last scheduleRestart(), as pendingRestartDelayMs() reports it; set
    // back to 0 when the timer fires or a sign-in starts or ends.
    int pendingRestartMs = 0;

    // The engine created this computer's device during the current sign-in: its first backup
    // configuration, reported right after, does not make it a known computer.
    bool deviceCreatedThisSignIn = false;
    // The person signed in through the log-in window (not from stored credentials): the
    // preferences come up once the computer is known.
    bool signInByPerson = false;
    // Set by loginSuccess() and by startServiceMode(). When the program is started a second time,
    // it decides whether the preferences or the log-in window is shown.
    bool signedIn = false;
    // "Launch" on the finish page opens the My Quillstone folder once the engine made it.
    bool openHomeWhenJobsExist = false;

    // The default hands the address to the desktop; setUrlOpener() can put another function in its
    // place. openExternalUrl() checks the scheme before calling it.
    UrlOpener opener = [](const QString& address) {
        QDesktopServices::openUrl(QUrl(address, QUrl::TolerantMode));
    };
};

// The view pointers have to be set before connectViewObjects() uses them, hence the order of the
// first two calls. Engine, REST client and event handler don't exist yet; init() adds them.
Controller::Controller() : impl_(std::make_unique<Impl>()) {
    registerQmlSingletons();
    connectViewObjects();

    impl_->mainItem->setVersion(QString::fromLatin1(kProgramVersion));
    // Notifications are off only when the stored text is exactly "false"; any other text leaves
    // them on.
    impl_->mainItem->setNotificationsEnabled(readSetting(QStringLiteral("qsNotifications")) != QLatin1String("false"));

    impl_->exitTimer.setSingleShot(true);
    connect(&impl_->exitTimer, &QTimer::timeout, this, &Controller::emergencyExit);
    impl_->restartTimer.setSingleShot(true);
    connect(&impl_->restartTimer, &QTimer::timeout, this, [this] {
        // The pause is over, so nothing is pending any more. The restart takes the same path as a
        // press of the log-in button, with the name and password that mainItem still holds.
        impl_->pendingRestartMs = 0;
        loginClicked();
    });
    impl_->lastSeenTimer.setInterval(kLastSeenIntervalMs);
    connect(&impl_->lastSeenTimer, &QTimer::timeout, this,
            [] { setUiLastSeen(QDateTime::currentMSecsSinceEpoch()); });
    impl_->lastSeenTimer.start();
}

Controller::~Controller() = default;

void Controller::registerQmlSingletons() {
    // The scene and the controller work on the same objects: each exists before the scene loads.
    // Like the other view objects, the service tab lives as long as the process: QML's
    // registrations outlive any one controller.
    static ServiceTab* const serviceTab = new ServiceTab;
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

// Connects what the person can trigger in the tray, the tabs and the wizard. It runs in the
// constructor, before init(), so the lambdas here that reach for coreProcess or updateInfo test
// the pointer when they are called, not when they are connected.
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
        // The REST call asks the engine to stop, and the flag then marks it as not meant to run,
        // so that its end is not answered with a new start.
        if (impl_->coreProcess && impl_->coreProcess->isRunning()) {
            impl_->restClient->sltStopCore();
            impl_->coreProcess->setSetToStart(false);
            qInfo() << "Core must be stopped";
        }
    });
    connect(service, &ServiceTab::startCoreIfStopped, this, [this] {
        // A view can send this before init() has created the engine process; there is nothing to
        // start then.
        if (!impl_->coreProcess) {
            return;
        }
        qDebug() << "startCoreIfStopped" << flagText(impl_->coreProcess->isServiceRunning());
        impl_->coreProcess->setSetToStart(true);
        impl_->coreProcess->setStartRequested();
    });
    connect(service, &ServiceTab::serviceStarted, this, [this] {
        if (impl_->coreProcess) {
            startServiceMode();
        }
    });

    GeneralTab* general = impl_->generalTab;
    connect(general, &GeneralTab::upgradeAccountClicked, this, &Controller::openAccountUsage);
    connect(general, &GeneralTab::exitAndLogoutClicked, this, &Controller::exitAndLogout);
    connect(general, &GeneralTab::getUpdateClicked, this, [this] {
        // Before init() there is no update information, and the button leads to the general web
        // address instead.
        openExternalUrl(impl_->updateInfo ? impl_->updateInfo->packageUrl() : branding().baseUrl);
    });
    connect(service, &ServiceTab::seePlansClicked, this, &Controller::openAccountUsage);

    AdvancedTab* advanced = impl_->advancedTab;
    connect(advanced, &AdvancedTab::openRuntimeFolderClicked, this, &Controller::openRuntimeClicked);
    connect(advanced, &AdvancedTab::openResourceUsageClicked, this,
            [this] { openWebAccountTab(QStringLiteral("resourceusage")); });
    connect(advanced, &AdvancedTab::collectLogsClicked, this, &Controller::openLocalHome);
    connect(advanced, &AdvancedTab::clearCacheClicked, this, &Controller::clearCache);
    connect(advanced, &AdvancedTab::toggleNotifications, this, [this](bool enabled) {
        impl_->mainItem->setNotificationsEnabled(enabled);
        writeSetting(QStringLiteral("qsNotifications"), flagText(enabled));
    });
    connect(advanced, &AdvancedTab::toggleShellExtension, this, [this](bool enabled) {
        // One switch drives three stored settings, so the right-click menu and the overlays follow
        // the shell extension. Change them together, or the parts disagree with the switch.
        for (const char* key : {"qsShellExtension", "qsRightClick", "qsOverlays"}) {
            writeSetting(QString::fromLatin1(key), flagText(enabled));
        }
        // The extension object exists only after init(); before that the settings are stored and
        // init() decides about starting the extension.
        if (impl_->osxExtension) {
            enabled ? impl_->osxExtension->sltStartExtension() : impl_->osxExtension->sltStopExtension();
        }
        notifyAssociationsChanged();
    });
    connect(advanced, &AdvancedTab::toggleAutoStart, this, [this](bool enabled) {
        writeSetting(QStringLiteral("qsAutoStart"), flagText(enabled));
        // When the session entry can't be written or removed, the switch is set back to what the
        // session really has, so the page doesn't show a choice that had no effect.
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

    impl_->generalTab->setUsage(0, 0);
    impl_->generalTab->setSubscription(QString());

    connect(this, &Controller::receivedCloudfsLink, this, &Controller::processCloudfsLink);
    connect(impl_->webHandler, &WebHandler::shutdownRequest, this, [this] {
        qDebug() << "WebHandler shutdown request arrived" << flagText(impl_->started);
        if (!impl_->started) {
            qDebug() << "quitting";
            emit quit();
        }
    });

    Wizard* wizard = impl_->wizard;
    connect(wizard, &Wizard::forgotPasswordLinkClicked, this, [this] { openExternalUrl(branding().forgotPasswordUrl); });
    connect(wizard, &Wizard::loginClicked, this, [this] {
        // Marked before the shared sign-in path runs. Automatic sign-ins and restarts call
        // loginClicked() directly and don't set it, so the preferences window doesn't come up by
        // itself after them.
        impl_->signInByPerson = true;
        loginClicked();
    });
    connect(wizard, &Wizard::cancelLoginClicked, this, &Controller::cancelLoginClicked);
    connect(wizard, &Wizard::launchClicked, this, &Controller::launchClicked);
    connect(wizard, &Wizard::registerLinkClicked, this, [this] { openExternalUrl(branding().registerUrl); });
}

// Creates the engine-side objects and connects them. Call it once, after construction and before
// startOnce(): chooseStartMode() uses coreProcess without testing it, and the connections below
// need every object to exist.
void Controller::init() {
    impl_->eventHandler = std::make_unique<EventHandler>();
    impl_->restClient = std::make_unique<RestClient>();
    impl_->osxExtension = std::make_unique<Osxextension>();
    impl_->coreProcess = new CoreProcess(this);
    impl_->updateInfo = std::make_unique<Update>();

    const std::pair<const char*, const char*> table[] = {
        {"AUTH_CODE_ALREADY_LOGGEDIN", QT_TR_NOOP("Already logged in")},
        {"AUTH_CODE_INVALID_PASSWORD", QT_TR_NOOP("Invalid password")},
        {"AUTH_CODE_TEMPORARILY_BLOCKED", QT_TR_NOOP("Account temporarily blocked")},
        {"AUTH_CODE_USER_NOT_FOUND", QT_TR_NOOP("Username doesn't exist")},
        {"AUTH_CODE_USER_SUSPENDED", QT_TR_NOOP("Account suspended.")},
        {"AUTH_CODE_USER_CANCELLED", QT_TR_NOOP("Account cancelled.")},
        {"NOT_SYNCHRONIZED_LOCAL_TIME_ERROR", QT_TR_NOOP("Local time is not synchronized")},
        {"ERROR_CONNECTION", QT_TR_NOOP("Connection error")},
        {"AUTH_ERROR_EMPTY_USERNAME", QT_TR_NOOP("Empty username")},
        {"ERROR_NO_FREE_SPACE_LEFT", QT_TR_NOOP("No free space left")},
        {"ERROR_CONFIGURATION", QT_TR_NOOP("Configuration error")},
        {"ERROR_PASSWORD_IS_NOT_SET", QT_TR_NOOP("Password is not set")},
        {"AUTH_ERROR_BAD_CREDENTIALS", QT_TR_NOOP("Bad credentials")},
        {"CANNOT_BIND_SOCKET", QT_TR_NOOP("Cannot bind socket")},
        {"STOPPED_BY_EVENT", QT_TR_NOOP("Please login again")},
    };
    for (const auto& [code, text] : table) {
        // The texts are translated here, in the language active at this moment. The table only
        // marks them with QT_TR_NOOP because the translation tools can't see a text that reaches
        // tr() through a variable.
        impl_->authErrors.insert(QString::fromLatin1(code), tr(text));
    }

    connectEngineObjects();

    impl_->usageTimer.setInterval(kUsageIntervalMs);
    impl_->usageTimer.setTimerType(Qt::CoarseTimer);
    connect(&impl_->usageTimer, &QTimer::timeout, this, &Controller::usageRefresh);
    // The timer starts one second late and then runs a full interval, so the first usage refresh
    // comes about 31 seconds after init().
    QTimer::singleShot(kUsageTimerDelayMs, this, [this] { impl_->usageTimer.start(); });

    // As with notifications, only the stored text "false" keeps the extension from starting.
    if (readSetting(QStringLiteral("qsFinderExtension")) != QLatin1String("false")) {
        impl_->osxExtension->sltStartExtension();
    }
}

// Wires requests to the REST client and the engine's answers back to the controller. The
// controller's own signals, such as login or stopCore, serve as its outgoing calls: emitting one
// reaches the slot connected here, so before init() such a signal has no receiver.
void Controller::connectEngineObjects() {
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

    connect(events, &EventHandler::sigRequestEvents, rest, &RestClient::sltGetEvents);
    connect(events, &EventHandler::sigReadyForLogin, this, &Controller::readyForLogin);
    connect(events, &EventHandler::sigLoginFailed, this, &Controller::loginFailed);
    connect(events, &EventHandler::sigLoginSuccess, this, &Controller::loginSuccess);
    connect(events, &EventHandler::sigServiceUnreachable, this, &Controller::serviceUnreachable);
    connect(events, &EventHandler::sigNewDevice, this, [this] { startWizardIfRequired(true); });
    connect(events, &EventHandler::sigOldDevice, this, [this] { startWizardIfRequired(false); });
    connect(events, &EventHandler::sigSyncShareAdded, this, &Controller::syncShareAdded);
    connect(events, &EventHandler::sigSyncShareAccepted, this, [this](const QString& localPath) {
        qDebug() << "Sync share accepted:" << localPath;
        emit getSyncShares();
    });
    connect(events, &EventHandler::sigSyncShareRevoked, this, [](const QString& localPath) {
        qDebug() << "Sync share revoked:" << localPath;
        removeFolderIcon(localPath);
    });
    // Qt calls the slots of one signal in the order they were connected, so an information request
    // by the event handler asks for the info, then the automatic login, then the backup progress.
    connect(events, &EventHandler::sigRequestInfo, rest, &RestClient::sltGetInfo);
    connect(events, &EventHandler::sigRequestInfo, rest, &RestClient::sltAutoLogin);
    connect(events, &EventHandler::sigRequestInfo, rest, &RestClient::sltGetBackupsProgress);
    connect(events, &EventHandler::sigRequestAccountUsage, rest, &RestClient::sltGetAccountUsage);

    // Deep links into the web account that the file manager's menus ask for through the engine.
    const auto device = [this] { return enc(QString::number(impl_->restClient->deviceId())); };
    // The device helper is copied into each lambda but reads the id from the REST client when the
    // link is opened, so an id that became known after this wiring is the one used.
    connect(events, &EventHandler::sigCreateBackupJob, this, [this, device](const QString& localPath) {
        openWebAccount(QStringLiteral("tab=createbackupjob&deviceid=") + device() + QStringLiteral("&path=") + enc(localPath));
    });
    connect(events, &EventHandler::sigCreateBackup, this, [this, device](const QString& localPath) {
        openWebAccount(QStringLiteral("tab=createbackupjob&deviceid=") + device() + QStringLiteral("&path=") + enc(localPath));
    });
    connect(events, &EventHandler::sigAddToBackup, this, [this, device](const QString& localPath) {
        openWebAccount(QStringLiteral("tab=addtobackup&deviceid=") + device() + QStringLiteral("&path=") + enc(localPath));
    });
    connect(events, &EventHandler::sigShowOnSite, this,
            [this](const QString& cloudPath, const QString& showArchived, const QString& objectId, const QString& xShareToken) {
                QString query = QStringLiteral("tab=showonsite&path=") + enc(cloudPath) + QStringLiteral("&mode=") +
                                enc(showArchived) + QStringLiteral("&objectid=") + enc(objectId);
                // The token parameter appears only for objects that come with one; a link without
                // it has no empty xShareToken.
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
        // cleanPath() drops a trailing slash first: "/home/me/Photos/" gives "Photos", whereas
        // fileName() on the raw path would return an empty text.
        const QString name = QFileInfo(QDir::cleanPath(localPath)).fileName();
        openWebAccount(QStringLiteral("tab=syncshare&objectname=") + enc(name) + QStringLiteral("&objectguid=") + enc(guid));
    });

    connect(rest, &RestClient::sigEvents, events, &EventHandler::sltGetRequestFinished);
    connect(rest, &RestClient::sigSyncShares, this, &Controller::sharesListRetrieved);
    connect(rest, &RestClient::sigRetrieveJobs, this, &Controller::jobsRetrieved);
    connect(rest, &RestClient::sigDeviceName, this, [this](const QString& name) {
        impl_->mainItem->setDeviceName(name);
        // The name arrives before the device's guid is known, and the guid is looked up by name.
        // Once the guid is there, further name reports cause no request.
        if (!name.isEmpty() && impl_->restClient->deviceGuid().isEmpty()) {
            qDebug() << "requesting device configuration";
            impl_->restClient->requestDeviceGuid(name);
        }
    });
    connect(
        rest, &RestClient::sigDeviceGuid, this,
        [this](const QString& deviceName, const QString& deviceGuid, bool runAsServiceAvailable) {
            // An answer without a guid asks again with the same name, so the lookup repeats until
            // the guid comes or the name is empty. The tray's actions stay as they were until
            // then.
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
        // The flag is read and cleared in one step, so only the job creation that followed
        // "Launch" opens the folder, and a later one doesn't.
        if (std::exchange(impl_->openHomeWhenJobsExist, false)) {
            openLocalHome();
        }
    });
    connect(rest, &RestClient::sigCoreVersion, this, [this](const QString& version, const QString& gitCommit) {
        // The program's own version first, the engine it drives beside it; the source revisions
        // of both are in the logs.
        Q_UNUSED(gitCommit);
        impl_->mainItem->setVersion(QString::fromLatin1(kProgramVersion) + QStringLiteral(" (engine ") + version + QLatin1Char(')'));
    });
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
        // The first user report shows that the engine answers for a user, so the details that
        // depend on the account are fetched then, once for this controller.
        if (!std::exchange(impl_->userInfoSeen, true)) {
            impl_->restClient->requestSubscription();
            impl_->restClient->sltGetAccountUsage();
        }
    });
    connect(rest, &RestClient::sigEnvTag, this, &Controller::upgradeCheck);
    connect(rest, &RestClient::sigUpgradeInfo, this, &Controller::upgradeOffer);
    connect(rest, &RestClient::sigBackupsProgress, this, &Controller::showBackupsProgress);
    connect(rest, &RestClient::sigNoBackupsProgress, this, [this] {
        impl_->systemTray->setProgressItemVisible(false);
        // Forgetting the summary matters beyond the tray: showBackupsProgress() drops a report
        // equal to the stored one, and would otherwise keep the progress line hidden from its
        // update when the same figures return.
        impl_->backupsSummary.reset();
        showTrayState();
    });
    connect(rest, &RestClient::sigAppStatus, this, [this](const QString& status) {
        impl_->appStatus = status;
        // A status report is the proof that the engine answers; the flag falls again when the
        // engine stops or a sign-in ends.
        impl_->engineAnswers = true;
        showTrayState();
    });
    connect(rest, &RestClient::sigSubscription, this, [this](const Rest::Subscription& subscription) {
        impl_->generalTab->setSubscription(subscriptionText(subscription.subscriptionName, subscription.subscriptionDescriptor));
    });
    connect(rest->requestQueue(), &HttpClient::sigRequestQueueIsTooLong, this, &Controller::restartEngineForQueue);

    connect(qApp, &QCoreApplication::aboutToQuit, this, &Controller::beforeQuit);
    connect(core, &CoreProcess::sigStopped, this, &Controller::handleCoreStop);
    // A graceful shutdown is carried out by the REST client: CoreProcess emits the signal and the
    // stop request goes to the engine over the same interface as an ordinary stop.
    connect(core, &CoreProcess::sigGracefullyShutdown, rest, &RestClient::sltStopCore);
}

// Like the two accessors below, returns null before init(). The controller keeps ownership, so
// callers must not delete the object or use it after the controller is gone.
CoreProcess* Controller::coreProcess() const {
    return impl_->coreProcess;
}

RestClient* Controller::restClient() const {
    return impl_->restClient.get();
}

EventHandler* Controller::eventHandler() const {
    return impl_->eventHandler.get();
}

// The instance stays the caller's and has to outlive the controller's use of it. The folder is
// where the lock's holder is looked up during a restart with a cleared cache.
void Controller::setSingleInstance(SingleInstance* instance, const QString& folder) {
    impl_->instance = instance;
    impl_->instanceFolder = folder;
}

void Controller::setUrlOpener(UrlOpener opener) {
    impl_->opener = std::move(opener);
}

// ---- start, sign-in and sign-out -------------------------------------------------------------

void Controller::startOnce() {
    // Later calls do nothing, so a second start request can't trigger another sign-in.
    // restartFailed() therefore calls chooseStartMode() directly.
    if (impl_->started) {
        return;
    }
    emit impl_->systemTray->showIcon();
    chooseStartMode();
    impl_->started = true;
}

// Picks one of three ways: a running service is joined without a sign-in, two empty credentials
// bring up the log-in window, and anything else is tried as an automatic sign-in. A single stored
// value, such as a name without a password, also counts as something to try, and the engine's
// answer decides.
void Controller::chooseStartMode() {
    const QString storedUser = userName();
    const QString storedPassword = userPassword();
    if (impl_->coreProcess->isServiceRunning()) {
        // The names are put into mainItem because readyForLogin() and webAccountUrl() read them
        // from there.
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

// Joins the engine that runs as a service instead of starting one. No login is sent, so signedIn
// is set here and not by loginSuccess(). Port and session have to be in place before the event
// handler starts, because its requests go through the REST client.
void Controller::startServiceMode() {
    const quint16 port = static_cast<quint16>(servicePort());
    impl_->restClient->setPort(port);
    // The service's engine wrote its own session: the client reads it when the engine asks for it.
    impl_->restClient->setSession(QByteArray(), CoreProcess::sessionFileFor(true));
    qDebug() << "Running in Service Mode. Writing qsWebPort" << port;
    impl_->signedIn = true;
    setWebPort(port);
    impl_->systemTray->setLocalHomeItemVisible(true);
    emit startEventHandler();
    impl_->coreProcess->startUpdateTimer();
}

// The common path of a sign-in by the person, an automatic one and a restart after the engine
// ended. It resets what belongs to one attempt, then logs in at once when the engine runs, or
// starts it and lets the ready signal call readyForLogin().
void Controller::loginClicked() {
    qDebug() << "Login button clicked";
    impl_->deviceCreatedThisSignIn = false;
    impl_->signingIn = true;
    // A sign-in by hand during the restart pause replaces the automatic one; without this the
    // timer would start a second attempt.
    impl_->restartTimer.stop();
    impl_->pendingRestartMs = 0;
    emit impl_->wizard->loggingInState();
    if (impl_->coreProcess->isRunning()) {
        readyForLogin();
    } else {
        emit startCore();
    }
    // Read after the start signal, whose directly connected slot has run by now, so port and
    // session are those of the process as it stands after the start.
    impl_->restClient->setPort(impl_->coreProcess->port());
    impl_->restClient->setSession(impl_->coreProcess->session(), impl_->coreProcess->sessionFile());
    emit startEventHandler();
}

// Runs when the engine says it is ready, or directly from loginClicked() when it was running
// already. The name and password come from mainItem, whether typed by the person or filled in by
// chooseStartMode().
void Controller::readyForLogin() {
    emit login(impl_->mainItem->userName(), impl_->mainItem->userPassword());
    impl_->generalTab->setUsername(impl_->mainItem->userName());
}

void Controller::loginSuccess() {
    impl_->signingIn = false;
    // The restart backoff starts afresh: the next unexpected end waits the first, shortest delay
    // again.
    impl_->failuresInRow = 0;
    impl_->signedIn = true;
    // The credentials are stored only after the service accepted them, so a mistyped password
    // doesn't reach the settings.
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

void Controller::loginFailed(QString msg) {
    // A code missing from the table falls back to itself, so an unknown reason is shown as the
    // engine sent it and is not swallowed.
    const QString text = impl_->authErrors.value(msg, msg);
    emit impl_->wizard->loginFailedState(tr(text.toUtf8().constData()));
    endSignIn();
}

// A sign-in that can't reach the service ends at once with the engine's reason: the engine would
// keep trying behind a spinning page, and the person can retry when the network is back.
void Controller::serviceUnreachable(QString reason) {
    // Outside a sign-in an unreachable service is only logged: the engine goes on running, and the
    // person is not sent back to the log-in page.
    if (!impl_->signingIn) {
        qDebug() << "The cloud service is unreachable:" << reason;
        return;
    }
    qWarning() << "Sign-in can't reach the cloud service:" << reason;
    emit impl_->wizard->serviceUnreachableState(tr("Can't reach the Quillstone service: %1").arg(reason));
    endSignIn();
}

// The common end of a failed sign-in. Clearing signInByPerson keeps a later automatic sign-in from
// opening the preferences, and stopping the restart timer keeps the failed attempt from repeating
// by itself.
void Controller::endSignIn() {
    impl_->signingIn = false;
    impl_->signedIn = false;
    impl_->signInByPerson = false;
    impl_->engineAnswers = false;
    showTrayState();
    impl_->restartTimer.stop();
    impl_->pendingRestartMs = 0;
    impl_->eventHandler->stop();
    // Set before stop(), so that the engine is already marked as not meant to run when it ends.
    impl_->coreProcess->setSetToStart(false);
    impl_->coreProcess->stop();
}

// Differs from endSignIn() in how the engine ends: it is asked over REST to log out and stop, and
// its process is not stopped directly. The wizard is sent no failure state, since the person chose
// this.
void Controller::cancelLoginClicked() {
    qDebug() << "Login button clicked, while login in progress. Cancel login";
    impl_->signedIn = false;
    impl_->signInByPerson = false;
    impl_->signingIn = false;
    impl_->restartTimer.stop();
    impl_->pendingRestartMs = 0;
    emit logout();
    emit stopCore();
    impl_->coreProcess->setSetToStart(false);
    emit stopEventHandler();
}

void Controller::startWizardIfRequired(bool newDevice) {
    // A known-device report after a new-device one in the same sign-in stems from the first backup
    // configuration; acting on it would take the folder page away before the person chose a
    // folder.
    if (!newDevice && impl_->deviceCreatedThisSignIn) {
        qDebug() << "The device was created in this sign-in; the folder page stays";
        return;
    }
    // The first new-device report finds the flag false, sets it and goes on to the folder page; a
    // second one finds it true and leaves, so a folder already picked there isn't overwritten. For
    // a known device the exchange is not evaluated.
    if (newDevice && std::exchange(impl_->deviceCreatedThisSignIn, true)) {
        return;
    }
    if (!newDevice) {
        emit impl_->wizard->oldDeviceLogin();
        impl_->systemTray->setLocalHomeItemVisible(true);
        // Read and cleared together, so the preferences come up once for a sign-in by hand, even
        // if the known-device report arrives again.
        if (std::exchange(impl_->signInByPerson, false)) {
            emit impl_->mainItem->raisePreferences();
        }
        return;
    }
    emit impl_->wizard->newDeviceLogin();
    // The home folder is only the suggestion on the page; launchClicked() reads back whatever path
    // stands there in the end.
    const QString home = QDir::toNativeSeparators(
        QFileInfo(QStandardPaths::writableLocation(QStandardPaths::HomeLocation)).absoluteFilePath());
    impl_->wizard->setFolderPath(home);
}

void Controller::launchClicked() {
    const QString path = impl_->wizard->folderPath();
    qDebug() << "Launch clicked, creating default jobs in path" << path;
    // Set before the jobs are requested, since the folder can be opened only after the engine has
    // reported them created. The slot for that report consumes the flag.
    impl_->openHomeWhenJobsExist = true;
    // The local folder is what opens after "Launch", so the preferences must not come up as well
    // when the computer is reported as known later.
    impl_->signInByPerson = false;
    emit createDefaultJobs(path);
    emit impl_->wizard->oldDeviceLogin();
}

// Brings the shared state in line with an engine that is gone, then decides by exit code: the
// person's quit ends the program, a failed bind or a stop by event ends the sign-in with a
// message, and everything else counts as an unexpected end and is restarted.
void Controller::handleCoreStop(int exitCode, QString message) {
    qDebug() << "Exit Code:" << exitCode << "Message:" << message;
    impl_->signedIn = false;
    impl_->eventHandler->stop();
    impl_->engineAnswers = false;
    // A status kept from the dead engine would otherwise be taken for the new engine's before it
    // has reported its own.
    impl_->appStatus.clear();
    showTrayState();
    if (exitCode == kUserQuitCode) {
        quitApplication();
        return;
    }
    if (exitCode == kBindFailureCode) {
        // The message is looked up among the error codes by loginFailed(), which also shows it
        // unchanged when it isn't one of them.
        loginFailed(message);
        return;
    }
    if (exitCode == kStoppedByEventCode) {
        loginFailed(QStringLiteral("STOPPED_BY_EVENT"));
        return;
    }
    scheduleRestart();
}

// Gives the pause before a restart: the first delay, doubled for each failure after the first, up
// to the limit. With 1000 and 60000 ms, failure 1 waits 1000, failure 4 waits 8000, and failure 7
// would wait 64000 but gets 60000.
int Controller::restartDelayMs(int failuresInRow, int firstMs, int longestMs) {
    // The clamp treats a count of 0 like the first failure and bounds the shift at 30. A 32-bit
    // delay shifted by 30 still fits the 64-bit type used below, so the minimum is taken from a
    // value that didn't overflow.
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

// The engine ended by itself (a restart it asked for, a crash, a failed start): it is started
// again and the person signed in again. While it keeps ending before a sign-in succeeds, each
// start waits twice as long as the one before, so a broken engine is not started every second.
void Controller::scheduleRestart() {
    // Counted before the delay is computed, so the first failure has the count 1 and waits the
    // undoubled delay. Only loginSuccess() sets the count back.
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
    // The flag covers just the call itself: if gracefulShutdown() leads to another queue signal
    // before it returns, that one is dropped. The new start comes later, when the end of the
    // engine reaches handleCoreStop().
    impl_->queueRestartBusy = true;
    qDebug() << "Http requests queue is too long. Restarting Core";
    impl_->coreProcess->gracefulShutdown();
    impl_->queueRestartBusy = false;
}

// Ends the program together with its engine. With the engine running this returns while the
// program is still alive; quitting follows when handleCoreStop() gets the person's quit code, or
// from emergencyExit() when exitTimer runs out first.
void Controller::exit() {
    impl_->wizard->setApplicationQuitting(true);
    // A pending automatic restart would bring the engine back while the program is leaving.
    impl_->restartTimer.stop();
    impl_->coreProcess->setUiQuitting();
    impl_->exitTimer.start(kExitWaitMs);
    if (impl_->coreProcess->isRunning()) {
        impl_->coreProcess->setSetToStart(false);
        emit stopCoreAndExit();
        return;
    }
    // No engine is left that could be reached at the stored port, so the entry is removed here, as
    // emergencyExit() does after the timeout.
    removeWebPort();
    quitApplication();
}

void Controller::exitAndLogout() {
    // The stored credentials go first, so the next start finds none and shows the log-in window,
    // even if stopping the engine then runs into the timeout.
    removeUserName();
    removeUserPassword();
    // The comparison takes every state ordered after ServiceStopped, so a service that is not
    // plainly running but past the stopped state is told to stop as well.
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
    // Without this the timer could still fire while the program is closing and run emergencyExit()
    // after the regular end.
    impl_->exitTimer.stop();
    emit quit();
}

// ---- arguments and cloud links ----------------------------------------------------------------

void Controller::primaryArguments(QStringList args) {
    qDebug() << "Command line arguments:" << args;
    // The first argument is the program itself, so two arguments mean exactly one real one. Link
    // runs return without startOnce(), which leaves the program without a sign-in or engine start.
    if (args.size() == 2 && args.at(1).startsWith(QLatin1String("cloudfs://"))) {
        // A run only for the link: the transfer window is all the person sees.
        emit impl_->wizard->hideWindow();
        emit receivedCloudfsLink(args.at(1));
        return;
    }
    // Any other combination of arguments starts nothing here.
    if ((args.size() == 2 && args.at(1) == QLatin1String("restart")) || args.size() == 1) {
        startOnce();
    }
}

// Handles the command line that a second copy of the program passed on, sent as a JSON array of
// strings with the program name first. A message that isn't an array is logged and dropped.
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
    // Reached with a plain start while this copy was only handling a link, which now becomes a
    // full start. A "restart" sent to a started program also lands here and does nothing, because
    // startOnce() returns.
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

// The one way to the desktop for the controller's pages and folders, so the scheme check below
// covers them all. The log gets the shortened address, the opener the full one.
void Controller::openExternalUrl(const QString& address) {
    const QUrl url(address, QUrl::TolerantMode);
    qDebug() << "Trying to open URL:" << loggableAddress(address);
    // Addresses come from the branding and from the service: only web pages and local folders
    // are handed to the desktop, never a scheme that would run something.
    const QString scheme = url.scheme().toLower();
    // An address without a scheme, such as a bare path, has an empty one here and is refused too;
    // local folders have to come as file: addresses, as fromLocalFile() makes them.
    if (scheme != QLatin1String("https") && scheme != QLatin1String("http") && scheme != QLatin1String("file")) {
        qWarning() << "Not opening an address with the scheme" << scheme;
        return;
    }
    impl_->opener(address);
}

// Builds the sign-in address of the web account: the caller's query first, then the user, then the
// token's members. The query is inserted as it stands, so callers have to encode its values with
// enc() themselves.
QString Controller::webAccountUrl(const QString& query) const {
    // Before init() there is no REST client, and an empty document is used: the link then carries
    // the user name but no token, and still leads to the page.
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
            // The user is added once, below, from the stored name, so the token's own member is
            // left out.
            if (name == QLatin1String("user")) {
                continue;
            }
            const QString parameter = enc(name) + QLatin1Char('=') + enc(jsonText(token.value(name)));
            // This member goes to the end of the list, while the others are put in front.
            if (name == QLatin1String("hmacsession")) {
                parameters.append(parameter);
            } else {
                parameters.prepend(parameter);
            }
        }
    }
    QString user = userName();
    // Nothing is stored when the person signed in without "remember me"; the name typed in this
    // run is used then.
    if (user.isEmpty()) {
        user = impl_->mainItem->userName();
    }
    parameters.prepend(QStringLiteral("user=") + enc(user));
    QString base = branding().baseUrl;
    // Keeps the path from starting with a double slash, however many slashes the configured
    // address ends with.
    while (base.endsWith(QLatin1Char('/'))) {
        base.chop(1);
    }
    return base + QStringLiteral("/account/autologin?") + query + QLatin1Char('&') + parameters.join(QLatin1Char('&'));
}

void Controller::openWebAccount(const QString& query) {
    openExternalUrl(webAccountUrl(query));
}

void Controller::openWebAccountTab(const QString& tab) {
    // Without a REST client the device id is 0, and the page still opens.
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
    // The folder is turned into a file: address first, because openExternalUrl() refuses a plain
    // path.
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
    // The home folder is the one that holds the sync folder: for "/home/me/Quillstone/Sync" the
    // file manager opens "/home/me/Quillstone".
    const QString home = QFileInfo(QFileInfo(sync).absolutePath()).absoluteFilePath();
    const QString address = QUrl::fromLocalFile(home).toString();
    qDebug() << "Opening Home Dir:" << address;
    openExternalUrl(address);
}

// Works in two steps, because the engine needs time to end before its database is cleared: the
// stop is requested now, and restartWithClearedCache() runs a second later.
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
    // The engine's end during the pause may have reached handleCoreStop() and armed this timer;
    // firing now, it would start the engine in the middle of the restart.
    impl_->restartTimer.stop();
    impl_->eventHandler->stop();
    impl_->coreProcess->setSetToStart(false);
    if (impl_->instance) {
        // Released before the new copy is started, since that copy has to take the same lock in
        // order to become the running instance.
        impl_->instance->release();
    }
    const qint64 pid = clearCacheAndRestart(*impl_->coreProcess);
    // Process id 0 means that no new copy was started, so there is nothing to wait for.
    if (pid == 0) {
        restartFailed(pid);
        return;
    }
    if (!impl_->instance) {
        quitApplication();
        return;
    }
    impl_->restartClock.start();
    // Removes the slot of an earlier attempt, which captured the old process id; both would
    // otherwise run on each tick.
    impl_->restartWatch.disconnect();
    impl_->restartWatch.setInterval(100);
    connect(&impl_->restartWatch, &QTimer::timeout, this, [this, pid] {
        // Checked every 100 ms. This copy ends only when the lock's holder is the very process it
        // started; a lock held by some other process doesn't count. Signal 0 in the branch below
        // sends nothing and only tells whether the process can still be found, so a copy that died
        // early is noticed without waiting for the time limit.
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
    // Tries to take the released lock back without waiting. A failure means that another copy
    // holds it, and two running copies must not share one engine and one set of settings.
    if (impl_->instance && !impl_->instance->waitForPrimary(0)) {
        // It took the lock after all, at the last moment.
        quitApplication();
        return;
    }
    // startOnce() would return at once because this copy has already started; choosing the mode
    // again signs in and brings the engine back.
    chooseStartMode();
}

// ---- sync folder and shares ------------------------------------------------------------------

void Controller::jobsRetrieved(bool syncPresent, QString syncPath) {
    if (!syncPresent) {
        return;
    }
    // Stored before the shares are requested, because sharesListRetrieved() places their folders
    // below the sync folder read from the settings.
    setSyncDir(syncPath);
    emit getSyncShares();
}

// Turns the cloud path of a share into its local folder, or an empty text when it has none inside
// the sync folder. The first level is dropped: "/Sync/Team/Docs" with the sync folder
// "/home/me/Sync" gives "/home/me/Sync/Team/Docs".
QString Controller::shareFolder(const QString& syncFolder, const QString& objectPath) {
    if (syncFolder.isEmpty()) {
        return {};
    }
    QStringList parts = objectPath.split(QLatin1Char('/'), Qt::SkipEmptyParts);
    // With a single level nothing is left after dropping it, and the result would be the sync
    // folder itself.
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
    // A second check on the finished path, in case cleaning changed it. The slash belongs to the
    // comparison: without it "/home/me/Sync2" would pass as lying inside "/home/me/Sync".
    if (!folder.startsWith(root + QLatin1Char('/'))) {
        return {};
    }
    return folder;
}

// Makes sure that each share has its local folder and marks it with an icon. A share whose folder
// can't be derived or created is logged and skipped, and the remaining ones are still handled.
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
        // Keeps the window responsive during a long list. Other slots can run here, even this one
        // with a newer list, so the loop works on its own copy of the list and on local variables.
        QCoreApplication::processEvents();
        setFolderIcon(folder, shareEmblemPath(share.isOwner));
    }
    // The tray item is only ever switched on here; a list without waiting shares leaves it as it
    // is.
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
    // The count starts at 0, so the first tick always asks. After that a visible window refreshes
    // at every 30-second tick and a hidden one at ticks 20, 40 and so on.
    if (impl_->usageTickCount % kUsageEveryTicks == 0 || impl_->mainItem->windowVisible()) {
        impl_->restClient->sltGetAccountUsage();
    } else {
        qDebug() << "skipping getAccountUsage()";
    }
    ++impl_->usageTickCount;
}

// The progress line says "completed" only when the engine reports no work for any job; the icon
// and tooltip follow the engine's status, its jobs, and whether it answers at all.
void Controller::showBackupsProgress(const BackupsSummary& summary) {
    // An unchanged report ends here, before the texts are built and the views told to redraw.
    if (impl_->backupsSummary && *impl_->backupsSummary == summary) {
        return;
    }
    impl_->backupsSummary = summary;
    const QString text = backupsProgressText(summary);
    impl_->systemTray->setBackupsProgress(text);
    impl_->progressTab->setTest(text);
    emit impl_->progressTab->dataChanged();
    showTrayState();
}

// Works out icon and tooltip from three sources: whether the engine answers, its last status and
// the backup summary. Call it after changing any of them; it keeps no state of its own and passes
// on only a real difference, so extra calls cost little.
void Controller::showTrayState() {
    // Without a report a default summary stands in for choosing the state, while the text below
    // stays empty.
    const BackupsSummary summary = impl_->backupsSummary.value_or(BackupsSummary{});
    const TrayState state = trayState(impl_->engineAnswers, impl_->appStatus, summary);
    const QString text = impl_->backupsSummary ? backupsProgressText(summary) : QString();
    const QString name = trayStateName(state);
    const QString tooltip = trayTooltip(state, text);
    if (name != impl_->systemTray->state() || tooltip != impl_->systemTray->tooltip()) {
        impl_->systemTray->setState(name, tooltip);
    }
}

void Controller::upgradeCheck(const QString& envTag) {
    // The upgrade information is requested until an answer has been recorded; later environment
    // reports then cause no further request.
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
        // Without an offer the running version is recorded as the latest, with the general web
        // address as its package address. The comparison below then sets this version against
        // itself.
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
