#pragma once
// The desktop program's centre. It owns the objects that talk to the engine (CoreProcess,
// RestClient, EventHandler), holds the one instance of each view object the QML scene shows and
// registers them as QML singletons, and wires every signal that crosses between them: a person's
// action becomes an engine request, an engine event becomes a change on screen.
//
// Its reactions take the person from the program's start to a signed-in state with a running
// engine (the stored or typed credentials, the folder page of a new computer), restart an engine
// that ended (with a growing pause while it keeps failing), hand the engine over to and back from
// its system service, open the web-account pages and local folders, pass cloud links to the
// transfer list, and end the program with the engine.
//
// Contract:
// - One Controller per process, created before the QML scene is loaded (it registers the view
//   objects) and living until main() returns; init() once, after the scene is loaded.
// - GUI thread only. Starting the engine waits for its port in a nested event loop, so other
//   connections may run while a start is handled.
// - The program is ended only through quit(), which main() connects to the application's quit.
// - Web-account links carry the sign-in token of the engine's autologin reply: every value put in
//   such a link is percent-encoded, and the token is never logged.
#include "ui/engine/BackupsStatus.h"
#include "ui/engine/EngineRecords.h"

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>
#include <optional>
#include <utility>

namespace qs::ui {

class CoreProcess;
class EventHandler;
class RestClient;
class SingleInstance;

class Controller : public QObject {
    Q_OBJECT

public:
    Controller();
    ~Controller() override;

    /// Creates and wires the engine-side objects. Call once, after the scene is loaded.
    void init();

    // Reached by the program entry and the tests.
    CoreProcess* coreProcess() const;
    RestClient* restClient() const;
    EventHandler* eventHandler() const;

    /// The web-account address of a query: base address + "/account/autologin?" + query, then the
    /// user and the sign-in token of the engine's autologin reply as further parameters.
    QString webAccountUrl(const QString& query) const;

    static constexpr int kFirstRestartMs = 1000;
    static constexpr int kLongestRestartMs = 5 * 60 * 1000;
    /// The pause before the n-th restart in a row of a failing engine (n from 1): the first pause
    /// doubling up to the longest.
    static int restartDelayMs(int failuresInRow, int firstMs = kFirstRestartMs, int longestMs = kLongestRestartMs);
    /// The pause of the restart now waiting; 0 when none waits.
    int pendingRestartDelayMs() const;
    /// Shortens the restart pauses (tests): the first pause and the longest.
    void setRestartBackoff(int firstMs, int maxMs);
    /// Sets the time between two turns of the account-usage timer (tests; 30 s otherwise).
    void setUsageInterval(int milliseconds);

    /// The folder a share from the cloud gets under the sync folder, or empty when its object
    /// path would lead outside the sync folder or names no folder below the account's root.
    static QString shareFolder(const QString& syncFolder, const QString& objectPath);


    /// The program's instance lock (held in folder): a restart hands it to the new copy. Without
    /// one, a restart does not wait for the new copy.
    void setSingleInstance(SingleInstance* instance, const QString& folder);
    static constexpr int kRestartWaitMs = 30000;

    /// Where the controller hands addresses to open (tests record them instead of starting a
    /// browser or file manager): the opener calls `done` once, at once or later, with true when
    /// some program took the address. Where none did, the tray says so in a sentence. The
    /// default (and an empty opener) is the desktop's own (openWithDesktop), which never blocks
    /// the window.
    using OpenDone = std::function<void(bool opened)>;
    using UrlOpener = std::function<void(const QString& address, OpenDone done)>;
    void setUrlOpener(UrlOpener opener);

signals:
    void startCore();
    void startEventHandler();
    void stopEventHandler();
    void login(QString userName, QString userPassword);
    void logout();
    void retrieveJobs();
    void createDefaultJobs(QString path);
    void stopCoreAndExit();
    void stopCore();
    void showLocalHome();
    void getSyncShares();
    void receivedCloudfsLink(QString link);
    void quit();

public slots:
    void primaryArguments(QStringList args);
    void secondaryArguments(int instanceId, QByteArray message);
    void processCloudfsLink(QString link);

private slots:
    void loginClicked();
    void cancelLoginClicked();
    void launchClicked();
    void preferencesClicked();
    void openRuntimeClicked();
    void supportPageClicked();
    void clearCache();
    void secondInstance();
    void exit();
    void exitAndLogout();
    void emergencyExit();
    void beforeQuit();
    void readyForLogin();
    void loginSuccess();
    void loginFailed(QString msg);
    void serviceUnreachable(QString reason);
    void handleCoreStop(int exitCode, QString message);
    void jobsRetrieved(bool syncPresent, QString syncPath);
    void startWizardIfRequired(bool newDevice);
    void sharesListRetrieved(QList<qs::ui::Rest::Share> shareList);
    void openShares();
    void syncShareAdded(QString username, QString message);

private:
    void registerQmlSingletons();
    void connectViewObjects();
    void connectEngineObjects();
    void connectEngineRequests();
    void connectEngineEvents();
    void connectWebAccountLinks();
    void connectEngineAnswers();
    void connectAccountAnswers();
    void startOnce();
    void chooseStartMode();
    void startServiceMode();
    void openLocalHome();
    void openCloudHome();
    void openAccountUsage();
    void openWebAccountTab(const QString& tab);
    void openExternalUrl(const QString& address);
    void openWebAccount(const QString& query);
    void usageRefresh();
    void showBackupsProgress(const BackupsSummary& summary);
    void showTrayState();
    void upgradeCheck(const QString& envTag);
    void upgradeOffer(const std::optional<std::pair<QString, QString>>& info);
    void restartEngineForQueue();
    void restartWithClearedCache();
    void restartFailed(qint64 pid);
    void endSignIn();
    void setSignedIn(bool signedIn);
    void signInStillWaiting();
    void scheduleRestart();
    void quitApplication();

    struct Impl;
    std::unique_ptr<Impl> impl_;
};

} // namespace qs::ui
