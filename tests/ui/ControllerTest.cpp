// The Controller's reactions without an engine: the start choices, the arguments of the program's
// own start and of later starts, sign-in failures and their texts, the engine's stop reports with
// the restart pause of an engine that keeps failing (a stand-in engine that ends at once), the
// web-account links and what they carry, the shares' folders, progress and the exit.
#include "MockEngine.h"
#include "UiTestSupport.h"

#include "ui/views/AdvancedTab.h"
#include "ui/engine/BackupsStatus.h"
#include "ui/platform/Branding.h"
#include "ui/platform/PlatformHelpers.h"
#include "ui/app/Controller.h"
#include "ui/engine/CoreProcess.h"
#include "ui/engine/EventHandler.h"
#include "ui/views/GeneralTab.h"
#include "ui/views/MainItem.h"
#include "ui/views/ProgressTab.h"
#include "ui/engine/RestClient.h"
#include "ui/views/SystemTray.h"
#include "ui/views/Update.h"
#include "ui/platform/UiSettings.h"
#include "ui/engine/WebHandler.h"
#include "ui/views/Wizard.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QProcess>
#include <QSignalSpy>
#include <QUrlQuery>
#include <QTcpServer>
#include <QTcpSocket>
#include <QtTest>

#include <cerrno>
#include <csignal>
#include <functional>

using namespace qs::ui;

namespace {

// The query of an opened address as (name, decoded value) pairs, in order.
QList<QPair<QString, QString>> queryItems(const QString& address) {
    return QUrlQuery(QUrl(address)).queryItems(QUrl::FullyDecoded);
}

// Every message of the process, whatever its level, also passed on to QtTest's handler.
QStringList& messages() {
    static QStringList list;
    return list;
}

QtMessageHandler previousHandler = nullptr;

void recordMessage(QtMsgType type, const QMessageLogContext& context, const QString& text) {
    messages() << text;
    previousHandler(type, context, text);
}

} // namespace

class ControllerTest : public QObject {
    Q_OBJECT

    QString folder;
    Controller* controller = nullptr;
    QStringList opened;

private slots:
    void initTestCase() {
        previousHandler = qInstallMessageHandler(recordMessage);
        folder = test::freshFolder(QStringLiteral("Controller"));
        test::isolateUserFolders(folder);
        qputenv("QS_SERVICE_MANAGER", "standin");
        qputenv("QS_SERVICE_DIR", QFile::encodeName(folder + QStringLiteral("/units")));
        // A stand-in engine that ends at once with code 3, counting its starts.
        const QString bin = folder + QStringLiteral("/bin");
        test::writeFile(bin + QStringLiteral("/Quillstone-Core"),
                        "#!/bin/sh\necho start >> \"$(dirname \"$0\")/starts\"\nexit 3\n");
        QFile::setPermissions(bin + QStringLiteral("/Quillstone-Core"), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        qputenv("QS_UI_PROGRAM_DIR", QFile::encodeName(bin));
        loadBranding();
        registerRestClientTypes();
        controller = new Controller;
        controller->init();
        controller->coreProcess()->setServiceStateQuery([] { return 0; });
        controller->setUrlOpener([this](const QString& address, const Controller::OpenDone& done) {
            opened << address;
            done(true);
        });
    }

    void cleanupTestCase() {
        if (controller) {
            controller->coreProcess()->setSetToStart(false);
            delete controller;
        }
    }

    void init() { opened.clear(); }

    void cloudLinkAloneNeitherShowsTheTrayNorSignsIn() {
        QSignalSpy icon(SystemTray::instance(), &SystemTray::showIcon);
        QSignalSpy links(controller, &Controller::receivedCloudfsLink);
        QSignalSpy hide(Wizard::instance(), &Wizard::hideWindow);
        QSignalSpy quit(controller, &Controller::quit);
        WebHandler::instance()->setQuitQuestion([] { return true; });
        controller->primaryArguments({QStringLiteral("Quillstone"), QStringLiteral("cloudfs://transfer?direction=0&objectname=a")});
        QCOMPARE(links.count(), 1);
        QCOMPARE(hide.count(), 1);
        QCOMPARE(icon.count(), 0);
        QVERIFY(!controller->coreProcess()->isRunning());
        // With the transfer list shut down, a run started only for links ends.
        emit WebHandler::instance()->shutdownRequest();
        QCOMPARE(quit.count(), 1);
    }

    void laterStartsAreParsedAndOnlyTheFirstPlainStartCounts() {
        QSignalSpy icon(SystemTray::instance(), &SystemTray::showIcon);
        QSignalSpy raise(Wizard::instance(), &Wizard::raiseWindow);
        QSignalSpy links(controller, &Controller::receivedCloudfsLink);
        QTest::ignoreMessage(QtWarningMsg, "7 Received unparsable message from secondary instance");
        controller->secondaryArguments(7, "{\"not\":\"a list\"}");
        QCOMPARE(icon.count() + raise.count() + links.count(), 0);
        // Three or more arguments mean nothing.
        controller->secondaryArguments(8, "[\"Quillstone\",\"a\",\"b\"]");
        QCOMPARE(icon.count() + raise.count(), 0);

        // No stored credentials: the log-in page, and nothing is sent to an engine.
        controller->secondaryArguments(9, "[\"Quillstone\"]");
        QCOMPARE(icon.count(), 1);
        QCOMPARE(raise.count(), 1);
        QVERIFY(!controller->coreProcess()->isRunning());
        controller->primaryArguments({QStringLiteral("Quillstone"), QStringLiteral("restart")});
        // Started again while running and signed out: the log-in window comes to the front, nothing
        // else starts.
        QSignalSpy preferences(MainItem::instance(), &MainItem::raisePreferences);
        controller->secondaryArguments(10, "[\"Quillstone\"]");
        QCOMPARE(icon.count(), 1);
        QCOMPARE(raise.count(), 2);
        QCOMPARE(preferences.count(), 0);

        // A link from a later start reaches the transfer list also once started, and a started
        // program does not end when the list shuts down.
        QSignalSpy quit(controller, &Controller::quit);
        controller->secondaryArguments(11, "[\"Quillstone\",\"cloudfs://transfer?direction=0&objectname=b\"]");
        QCOMPARE(links.count(), 1);
        QCOMPARE(links.first().first().toString(), QStringLiteral("cloudfs://transfer?direction=0&objectname=b"));
        emit WebHandler::instance()->shutdownRequest();
        QCOMPARE(quit.count(), 0);
    }

    void signInFailuresShowTheirTextAndStopTheEngine() {
        QSignalSpy failed(Wizard::instance(), &Wizard::loginFailedState);
        const QPair<QString, QString> rows[] = {
            {QStringLiteral("AUTH_CODE_TEMPORARILY_BLOCKED"), QStringLiteral("Account temporarily blocked")},
            {QStringLiteral("AUTH_CODE_INVALID_PASSWORD"), QStringLiteral("Invalid password")},
            {QStringLiteral("STOPPED_BY_EVENT"), QStringLiteral("Please login again")},
            {QStringLiteral("AUTH_ERROR_EMPTY_USERNAME"), QStringLiteral("Please enter the e-mail address of your account.")},
            // A code the program doesn't know stays in the log; the person reads a sentence.
            {QStringLiteral("SOMETHING_NEW"),
             QStringLiteral("The sign-in did not succeed. Please try again; the program's log (ui.log) holds the details.")},
        };
        for (const auto& [code, text] : rows) {
            controller->coreProcess()->setSetToStart(true);
            emit controller->eventHandler()->sigLoginFailed(code);
            QCOMPARE(failed.takeLast().first().toString(), text);
            QVERIFY(!controller->coreProcess()->setToStart());
            QVERIFY(!controller->eventHandler()->isRunning());
        }
        // The engine's stop reports: 11 is the port it could not open, 10 a stop by the service.
        emit controller->coreProcess()->sigStopped(11, QStringLiteral("CANNOT_BIND_SOCKET"));
        QCOMPARE(failed.takeLast().first().toString(), QStringLiteral("The backup engine could not start. Please try again."));
        emit controller->coreProcess()->sigStopped(10, QString());
        QCOMPARE(failed.takeLast().first().toString(), QStringLiteral("Please login again"));
        QCOMPARE(controller->pendingRestartDelayMs(), 0);
    }

    void restartPausesDoubleUpToFiveMinutes() {
        const QPair<int, int> rows[] = {{1, 1000}, {2, 2000}, {3, 4000}, {9, 256000}, {10, 300000}, {40, 300000}};
        for (const auto& [failures, delay] : rows) {
            QCOMPARE(Controller::restartDelayMs(failures), delay);
        }
    }

    // An engine that keeps ending is started again after a pause that doubles each time.
    void aFailingEngineIsRestartedWithGrowingPauses() {
        MainItem::instance()->setUserName(QStringLiteral("ada@example.com"));
        MainItem::instance()->setUserPassword(QStringLiteral("pw"));
        CoreProcess::Timing timing;
        timing.updateIntervalMs = 10;
        controller->coreProcess()->setTiming(timing);
        controller->setRestartBackoff(20, 80);
        QList<int> pauses;
        QList<int> codes;
        connect(controller->coreProcess(), &CoreProcess::sigStopped, this, [&](int code) {
            codes << code;
            pauses << controller->pendingRestartDelayMs();
        });
        emit Wizard::instance()->loginClicked();
        QTRY_VERIFY_WITH_TIMEOUT(pauses.size() >= 5, 60000);
        controller->coreProcess()->disconnect(this);
        emit Wizard::instance()->cancelLoginClicked();
        QCOMPARE(pauses.mid(0, 5), (QList<int>{20, 40, 80, 80, 80}));
        QCOMPARE(codes.mid(0, 5), (QList<int>{3, 3, 3, 3, 3}));
        // One start per report: the pause holds the engine back in between.
        const int starts = test::readFile(folder + QStringLiteral("/bin/starts")).count("start");
        QVERIFY2(starts >= 5 && starts <= 6, qPrintable(QString::number(starts)));
        QCOMPARE(controller->pendingRestartDelayMs(), 0);
    }

    void webAccountLinksCarryTheTokenEncoded() {
        writeSetting(QStringLiteral("qsUserName"), QStringLiteral("ada+1@example.com"));
        const QString base = branding().baseUrl;
        const QString none = controller->webAccountUrl(QStringLiteral("tab=1"));
        QVERIFY2(none.startsWith(base + QStringLiteral("/account/autologin?tab=1&user=ada%2B1%40example.com")), qPrintable(none));

        emit controller->eventHandler()->sigCreateBackupJob(QStringLiteral("/home/ada/Mes documents/été"));
        QCOMPARE(opened.size(), 1);
        QVERIFY2(opened.first().contains(QStringLiteral("&path=%2Fhome%2Fada%2FMes%20documents%2F%C3%A9t%C3%A9")),
                 qPrintable(opened.first()));
        QVERIFY(opened.first().contains(QStringLiteral("tab=createbackupjob&deviceid=0&")));

        emit controller->eventHandler()->sigShowOnSite(QStringLiteral("/Backup/a b"), QStringLiteral("true&x=1"),
                                                       QStringLiteral("42"), QString());
        const auto items = queryItems(opened.last());
        QCOMPARE(items.at(1), qMakePair(QStringLiteral("path"), QStringLiteral("/Backup/a b")));
        // A value can't add parameters of its own.
        QCOMPARE(items.at(2), qMakePair(QStringLiteral("mode"), QStringLiteral("true&x=1")));
        QVERIFY(!opened.last().contains(QStringLiteral("xShareToken")));

        emit controller->eventHandler()->sigCreateSyncShare(QStringLiteral("/home/ada/Everywhere/Team docs/"), QStringLiteral("g-1"));
        QVERIFY2(opened.last().contains(QStringLiteral("tab=syncshare&objectname=Team%20docs&objectguid=g-1&user=")),
                 qPrintable(opened.last()));

        emit SystemTray::instance()->manageBackupsClicked();
        QVERIFY(opened.last().contains(QStringLiteral("?tab=managebackups&deviceid=0&user=")));
        emit GeneralTab::instance()->upgradeAccountClicked();
        QVERIFY(opened.last().contains(QStringLiteral("?tab=4&user=")));
    }

    void tokenParametersComeInTheirOrderAndNeverReachTheLog() {
        // The engine's autologin reply, from a tiny engine on a local port.
        QTcpServer engine;
        QVERIFY(engine.listen(QHostAddress::LocalHost));
        const QByteArray body =
            "{\"autologinToken\":{\"user\":\"ada\",\"date\":\"2026-12-15T01:00:00Z\",\"session\":\"s/1\",\"hmacsession\":\"h=2\",\"zeta\":\"z z\"}}";
        connect(&engine, &QTcpServer::newConnection, this, [&] {
            QTcpSocket* socket = engine.nextPendingConnection();
            connect(socket, &QTcpSocket::readyRead, socket, [socket, body] {
                socket->readAll();
                socket->write("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                              QByteArray::number(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
                socket->disconnectFromHost();
            });
        });
        controller->restClient()->setPort(engine.serverPort());
        controller->restClient()->sltAutoLogin();
        QTRY_VERIFY(!controller->restClient()->autologinInfo().isEmpty());

        const QString url = controller->webAccountUrl(QStringLiteral("tab=listshares"));
        const QString query = url.section(QLatin1Char('?'), 1);
        QCOMPARE(query, QStringLiteral("tab=listshares&user=ada%2B1%40example.com&zeta=z%20z&session=s%2F1&date=2026-12-15T01%3A00%3A00Z"
                                       "&date=2026-12-15T01%3A00%3A00Z&session=s%2F1&hmacsession=h%3D2"));
        // Opening it logs the page, not the token.
        emit SystemTray::instance()->acceptShare();
        QCOMPARE(opened.size(), 1);
        QVERIFY(opened.first().contains(QStringLiteral("hmacsession=h%3D2")));
        const QString log = messages().join(QLatin1Char('\n'));
        QVERIFY(log.contains(QStringLiteral("/account/autologin")));
        QVERIFY(!log.contains(QStringLiteral("s/1")) && !log.contains(QStringLiteral("s%2F1")));
        QVERIFY(!log.contains(QStringLiteral("h%3D2")) && !log.contains(QStringLiteral("h=2")));
    }

    void sharesGetFoldersInsideTheSyncFolderOnly() {
        const QString sync = folder + QStringLiteral("/home/Everywhere");
        struct Row {
            const char* objectPath;
            const char* expected;  // relative to the sync folder; null: no folder
        } rows[] = {
            {"/Sync/A/B", "A/B"},        {"Sync//Team/", "Team"},      {"/Sync", nullptr},
            {"/Sync/../../etc", nullptr}, {"/Sync/a/../../x", nullptr}, {"/Sync/./x", nullptr},
            {"/Sync/a\\..\\b", nullptr},
        };
        for (const Row& row : rows) {
            const QString got = Controller::shareFolder(sync, QString::fromLatin1(row.objectPath));
            QCOMPARE(got, row.expected ? sync + QLatin1Char('/') + QString::fromLatin1(row.expected) : QString());
        }
        QCOMPARE(Controller::shareFolder(QString(), QStringLiteral("/Sync/A")), QString());

        // From the engine's list: folders made, the waiting share shows the accept item.
        setSyncDir(sync);
        QList<Rest::Share> shares;
        for (const auto& [path, owner, state] : {std::tuple{"/Sync/Mine/Photos", true, 1}, std::tuple{"/Sync/Theirs", false, 1},
                                                 std::tuple{"/Sync/../Outside", false, 0}}) {
            Rest::Share share;
            share.objectPath = QString::fromLatin1(path);
            share.isOwner = owner;
            share.state = state;
            shares << share;
        }
        SystemTray::instance()->setAcceptShareItemVisible(false);
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("Share .*Outside.* no folder icon")));
        emit controller->restClient()->sigSyncShares(shares);
        QVERIFY(QFileInfo(sync + QStringLiteral("/Mine/Photos")).isDir());
        QVERIFY(QFileInfo(sync + QStringLiteral("/Theirs")).isDir());
        QVERIFY(!QFileInfo::exists(folder + QStringLiteral("/home/Outside")));
        QVERIFY(SystemTray::instance()->acceptShareItemVisible());

        // The sync job names the sync folder, and the local-home entry opens its parent.
        emit controller->restClient()->sigRetrieveJobs(true, folder + QStringLiteral("/home2/Everywhere"));
        QCOMPARE(syncDir(), folder + QStringLiteral("/home2/Everywhere"));
        emit SystemTray::instance()->openLocalHomeClicked();
        QCOMPARE(opened.last(), QUrl::fromLocalFile(folder + QStringLiteral("/home2")).toString());
    }

    void progressAndUsageChangeOnlyOnNewValues() {
        QSignalSpy progress(ProgressTab::instance(), &ProgressTab::dataChanged);
        QSignalSpy usage(GeneralTab::instance(), &GeneralTab::dataChanged);
        RestClient* rest = controller->restClient();
        SystemTray* tray = SystemTray::instance();
        emit rest->sigCapacityInfo(0, 0);
        QCOMPARE(usage.count(), 0);
        emit controller->eventHandler()->sigLoginSuccess();

        // Work reported: counts and bytes, never "completed", the working icon.
        emit rest->sigAppStatus(QStringLiteral("check"));
        BackupsSummary working;
        working.transferred = 3;
        working.transferredSize = 2048;
        working.remaining = 0;
        working.remainingSize = 0;
        working.working = true;
        working.backupJobs = true;
        emit rest->sigBackupsProgress(working);
        const QString kilobytes = QLocale().formattedDataSize(2048, 1, QLocale::DataSizeTraditionalFormat);
        // Nothing counted as remaining yet: no "0 files remaining" beside the working icon.
        QCOMPARE(ProgressTab::instance()->test(), QStringLiteral("Backing up: 3 files (%1) sent").arg(kilobytes));
        QCOMPARE(tray->backupsProgress(), QStringLiteral("Backing up"));
        QVERIFY(tray->progressItemVisible());
        QCOMPARE(tray->state(), QStringLiteral("working"));
        QVERIFY2(tray->tooltip().contains(QStringLiteral("Backing up")), qPrintable(tray->tooltip()));
        emit rest->sigBackupsProgress(working);
        QCOMPARE(progress.count(), 1);

        // No work left in any job: completed, idle.
        BackupsSummary done = working;
        done.working = false;
        done.transferred = 1;
        emit rest->sigBackupsProgress(done);
        QCOMPARE(ProgressTab::instance()->test(), QStringLiteral("All backups completed. 1 file (%1) sent").arg(kilobytes));
        QCOMPARE(tray->state(), QStringLiteral("idle"));
        // A pass that found everything in the cloud as it was sent nothing, and says so.
        BackupsSummary nothing = done;
        nothing.transferred = 0;
        nothing.transferredSize = 0;
        emit rest->sigBackupsProgress(nothing);
        QCOMPARE(tray->backupsProgress(), QStringLiteral("All backups completed. Nothing was sent"));
        emit rest->sigBackupsProgress(done);

        // The engine's status reports an active job before its job list does (a new pass counting
        // its first files): the line follows the icon, both in one change of the tray.
        QSignalSpy trayChanges(tray, &SystemTray::dataChanged);
        emit rest->sigAppStatus(QStringLiteral("sync"));
        QCOMPARE(trayChanges.count(), 1);
        QCOMPARE(tray->state(), QStringLiteral("working"));
        // Its files are not counted yet: the line says it works, with no count.
        QCOMPARE(tray->backupsProgress(), QStringLiteral("Backing up"));
        QVERIFY2(ProgressTab::instance()->test().startsWith(QStringLiteral("Backing up: ")), qPrintable(ProgressTab::instance()->test()));
        QVERIFY2(tray->tooltip().contains(QStringLiteral("Backing up")), qPrintable(tray->tooltip()));
        emit rest->sigAppStatus(QStringLiteral("check"));
        QCOMPARE(trayChanges.count(), 2);
        QCOMPARE(tray->state(), QStringLiteral("idle"));
        QVERIFY(tray->backupsProgress().startsWith(QStringLiteral("All backups completed.")));

        // The engine's own status wins over the jobs; an engine ended by the service signs the program
        // out, and the tray says that, not a fault.
        emit rest->sigAppStatus(QStringLiteral("pause"));
        QCOMPARE(tray->state(), QStringLiteral("paused"));
        emit rest->sigAppStatus(QStringLiteral("error"));
        QCOMPARE(tray->state(), QStringLiteral("error"));
        emit controller->coreProcess()->sigStopped(10, QString());
        QCOMPARE(tray->state(), QStringLiteral("signedout"));
        QCOMPARE(tray->tooltip(), QStringLiteral("Quillstone: Not signed in"));

        emit rest->sigCapacityInfo(1024, 2048);
        emit rest->sigCapacityInfo(1024, 2048);
        QCOMPARE(usage.count(), 1);
        QVERIFY(GeneralTab::instance()->usageAvailable());
    }

    // A sign-in that can't reach the service ends at once with a sentence (the engine's reason goes
    // to the log) and a retry;
    // the same failure outside a sign-in (the engine retries on its own) changes nothing on screen.
    void anUnreachableServiceEndsOnlyASignIn() {
        QSignalSpy unreachable(Wizard::instance(), &Wizard::serviceUnreachableState);
        EventHandler* events = controller->eventHandler();
        emit events->sigServiceUnreachable(QStringLiteral("Cloud connection error: Connection refused"));
        QCOMPARE(unreachable.count(), 0);
        emit Wizard::instance()->loginClicked();
        emit events->sigServiceUnreachable(QStringLiteral("Cloud connection error: Connection refused"));
        QCOMPARE(unreachable.count(), 1);
        QCOMPARE(unreachable.first().first().toString(),
                 QStringLiteral("Can't reach the Quillstone service. Please check the internet connection and try again."));
        QVERIFY(!controller->coreProcess()->setToStart());
        QCOMPARE(controller->pendingRestartDelayMs(), 0);
        // Ended: a late report of the same failure is not shown twice.
        emit events->sigServiceUnreachable(QStringLiteral("late"));
        QCOMPARE(unreachable.count(), 1);
    }

    // A backup job whose last run left files out or failed them: the engine's job list carries its
    // error count beside the report, and the tray shows the error state with that count, never
    // "All backups completed"; once a run ends without errors, the idle state comes back.
    void aJobThatEndedWithErrorsShowsTheErrorStateWithItsCount() {
        SystemTray* tray = SystemTray::instance();
        QJsonArray jobs = QJsonDocument::fromJson(test::fixture(QStringLiteral("jobs.json"))).array();
        QCOMPARE(jobs.size(), 1);
        QJsonObject job = jobs.at(0).toObject();
        const auto jobList = [&job](qint64 errors) {
            job.insert(QStringLiteral("errors"), errors);
            return QJsonDocument(QJsonArray{job}).toJson(QJsonDocument::Compact);
        };
        test::MockEngine engine;
        engine.route(QStringLiteral("GET"), QStringLiteral("/rest/jobs"), jobList(6));
        controller->restClient()->setPort(engine.port());
        emit controller->eventHandler()->sigLoginSuccess();
        emit controller->restClient()->sigAppStatus(QStringLiteral("check"));

        controller->restClient()->sltGetBackupsProgress();
        QTRY_COMPARE(tray->state(), QStringLiteral("error"));
        QVERIFY2(tray->backupsProgress().startsWith(QStringLiteral("Backups ended with 6 errors.")), qPrintable(tray->backupsProgress()));
        QVERIFY2(!tray->backupsProgress().contains(QStringLiteral("completed")), qPrintable(tray->backupsProgress()));
        QCOMPARE(ProgressTab::instance()->test(), tray->backupsProgress());
        QVERIFY2(tray->tooltip().contains(QStringLiteral("could not be backed up")), qPrintable(tray->tooltip()));
        QVERIFY2(tray->tooltip().contains(QStringLiteral("6 errors")), qPrintable(tray->tooltip()));

        engine.route(QStringLiteral("GET"), QStringLiteral("/rest/jobs"), jobList(0));
        controller->restClient()->sltGetBackupsProgress();
        QTRY_COMPARE(tray->state(), QStringLiteral("idle"));
        QVERIFY2(tray->backupsProgress().startsWith(QStringLiteral("All backups completed.")), qPrintable(tray->backupsProgress()));
    }

    // Signed out nothing is backed up, whatever the engine says during a sign-in: the tray shows
    // neither the working icon nor a progress line. A cancelled sign-in leaves the signed-out
    // tray, which says just that.
    void signedOutTheTrayNeverSaysItBacksUp() {
        SystemTray* tray = SystemTray::instance();
        RestClient* rest = controller->restClient();
        emit Wizard::instance()->cancelLoginClicked();
        BackupsSummary working;
        working.remaining = 4;
        working.working = true;
        working.backupJobs = true;
        emit rest->sigAppStatus(QStringLiteral("sync"));
        emit rest->sigBackupsProgress(working);
        QCOMPARE(tray->state(), QStringLiteral("signedout"));
        QCOMPARE(tray->tooltip(), QStringLiteral("Quillstone: Not signed in"));
        QVERIFY(!tray->progressItemVisible());

        emit controller->eventHandler()->sigLoginSuccess();
        QCOMPARE(tray->state(), QStringLiteral("working"));
        QVERIFY(tray->progressItemVisible());
        QVERIFY2(tray->tooltip().contains(QStringLiteral("Backing up")), qPrintable(tray->tooltip()));

        emit Wizard::instance()->cancelLoginClicked();
        QCOMPARE(tray->state(), QStringLiteral("signedout"));
        QCOMPARE(tray->tooltip(), QStringLiteral("Quillstone: Not signed in"));
        QVERIFY(!tray->progressItemVisible());
    }

    // "Launch", "Open My Quillstone folder" and "View Activity" where no program takes the
    // address: the tray says what did not open and why, in a sentence.
    void anAddressNobodyOpensIsSaid() {
        controller->setUrlOpener([this](const QString& address, const Controller::OpenDone& done) {
            opened << address;
            done(false);
        });
        const QString home = folder + QStringLiteral("/home3");
        setSyncDir(home + QStringLiteral("/Everywhere"));
        // The folder of the sync folder, as the program opens it.
        const auto folderText = [] {
            return QStringLiteral("No file manager answered, so the folder %1 was not opened.").arg(QFileInfo(syncDir()).absolutePath());
        };
        const auto pageText = [] { return QStringLiteral("No web browser answered, so the Quillstone web page was not opened."); };
        Wizard::instance()->setFolderPath(folder + QStringLiteral("/launched"));
        const std::pair<std::function<void()>, std::function<QString()>> actions[] = {
            {[] { emit SystemTray::instance()->openLocalHomeClicked(); }, folderText},
            {[] { emit SystemTray::instance()->viewActivityClicked(); }, pageText},
            {[this] {
                 emit Wizard::instance()->launchClicked();
                 emit controller->restClient()->sigCreateDefaultJobsFinished();
             },
             folderText},
        };
        for (const auto& [action, text] : actions) {
            QSignalSpy notice(SystemTray::instance(), &SystemTray::showNotice);
            QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("^No program opened")));
            action();
            QCOMPARE(notice.count(), 1);
            QCOMPARE(notice.first().at(1).toString(), text());
            QVERIFY(!notice.first().at(0).toString().isEmpty());
        }
        QCOMPARE(opened.size(), 3);

        controller->setUrlOpener([this](const QString& address, const Controller::OpenDone& done) {
            opened << address;
            done(true);
        });
    }

    // The desktop's own opener with stand-ins of xdg-mime and xdg-open as the only programs on
    // PATH: it hears back only later (the window goes on meanwhile), and it counts an address as
    // taken only where the desktop named a program (or has no xdg-mime to ask) and xdg-open ended
    // well. A query that does not answer is ended at the limit and the opener is never started.
    void theDesktopOpenerAnswersLaterAndOnlyForWhatOpened_data() {
        QTest::addColumn<QByteArray>("query");
        QTest::addColumn<QByteArray>("opener");
        QTest::addColumn<bool>("taken");
        QTest::addColumn<bool>("openerRan");
        // Each stand-in writes its arguments beside itself, and its process id for the one that hangs.
        const QByteArray record = "#!/bin/sh\necho \"$@\" > \"$0.args\"\n";
        const QByteArray hangs = record + "echo $$ > \"$0.pid\"\nexec /bin/sleep 600\n";
        const QByteArray namesNothing = record;
        const QByteArray names = record + "echo files.desktop\n";
        const QByteArray opens = record;
        const QByteArray fails = record + "exit 4\n";
        QTest::newRow("query hangs") << hangs << opens << false << false;
        QTest::newRow("no program for folders") << namesNothing << opens << false << false;
        QTest::newRow("opener fails") << names << fails << false << true;
        QTest::newRow("no opener") << names << QByteArray() << false << false;
        QTest::newRow("no query") << QByteArray() << opens << true << true;
        QTest::newRow("opens") << names << opens << true << true;
    }
    void theDesktopOpenerAnswersLaterAndOnlyForWhatOpened() {
        QFETCH(QByteArray, query);
        QFETCH(QByteArray, opener);
        QFETCH(bool, taken);
        QFETCH(bool, openerRan);
        const QString bin = folder + QStringLiteral("/desktop-") + QString::fromLatin1(QTest::currentDataTag()).replace(QLatin1Char(' '), QLatin1Char('-'));
        QDir().mkpath(bin);
        for (const auto& [name, script] : {std::pair{QStringLiteral("xdg-mime"), query}, std::pair{QStringLiteral("xdg-open"), opener}}) {
            if (!script.isEmpty()) {
                test::writeFile(bin + QLatin1Char('/') + name, script);
                QFile::setPermissions(bin + QLatin1Char('/') + name, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
            }
        }
        const QString shown = folder + QStringLiteral("/shown folder");
        QDir().mkpath(shown);
        const QByteArray path = qgetenv("PATH");
        qputenv("PATH", QFile::encodeName(bin));
        QObject context;
        QList<bool> answers;
        openWithDesktop(QUrl::fromLocalFile(shown), &context, [&answers](bool opened) { answers << opened; });
        QVERIFY(answers.isEmpty());
        QTRY_COMPARE_WITH_TIMEOUT(answers.size(), 1, kDesktopQueryMs + kDesktopOpenMs + 30000);
        qputenv("PATH", path);
        QCOMPARE(answers.first(), taken);
        if (!query.isEmpty()) {
            QCOMPARE(test::readFile(bin + QStringLiteral("/xdg-mime.args")), QByteArray("query default inode/directory\n"));
        }
        QCOMPARE(QFile::exists(bin + QStringLiteral("/xdg-open.args")), openerRan);
        if (openerRan) {
            QCOMPARE(test::readFile(bin + QStringLiteral("/xdg-open.args")), QByteArray(QUrl::fromLocalFile(shown).toEncoded() + '\n'));
        }
        // The query that hung was ended, not left behind.
        if (QFile::exists(bin + QStringLiteral("/xdg-mime.pid"))) {
            const QByteArray pid = test::readFile(bin + QStringLiteral("/xdg-mime.pid")).trimmed();
            QTRY_VERIFY_WITH_TIMEOUT(!QFile::exists(QStringLiteral("/proc/") + QString::fromLatin1(pid)), 30000);
        }
    }

    // Through the controller with the desktop's own opener: the action returns before the desktop
    // answered, and the sentence follows once it did.
    void anActionSaysLaterWhatTheDesktopDidNotOpen() {
        const QString bin = folder + QStringLiteral("/desktop-names-nothing");
        test::writeFile(bin + QStringLiteral("/xdg-mime"), "#!/bin/sh\nexit 0\n");
        QFile::setPermissions(bin + QStringLiteral("/xdg-mime"), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        const QByteArray path = qgetenv("PATH");
        qputenv("PATH", QFile::encodeName(bin));
        controller->setUrlOpener({});
        setSyncDir(folder + QStringLiteral("/home4/Everywhere"));
        QSignalSpy notice(SystemTray::instance(), &SystemTray::showNotice);
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("names no program for.*inode/directory")));
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("^No program opened")));
        emit SystemTray::instance()->openLocalHomeClicked();
        QCOMPARE(notice.count(), 0);
        QVERIFY(notice.wait(kDesktopQueryMs + 30000));
        qputenv("PATH", path);
        QCOMPARE(notice.first().at(1).toString(),
                 QStringLiteral("No file manager answered, so the folder %1 was not opened.").arg(folder + QStringLiteral("/home4")));
        controller->setUrlOpener([this](const QString& address, const Controller::OpenDone& done) {
            opened << address;
            done(true);
        });
    }

    // Cancelling a sign-in (or a refused one) ends the engine as it ends itself, with SIGTERM:
    // it gets to close its state, and the next engine finds no interrupted run. A request to end
    // it would wait behind the requests that wait on the service.
    void aCancelledOrRefusedSignInEndsTheEngineWithSigterm() {
        const QString engine = folder + QStringLiteral("/bin/Quillstone-Core");
        const QByteArray plain = test::readFile(engine);
        test::writeFile(engine, "#!/bin/sh\n"
                                "trap 'kill $s; echo term >> \"$(dirname \"$0\")/ended\"; exit 0' TERM\n"
                                "echo PORT=9\nsleep 600 & s=$!\nwait $s\n");
        QFile::remove(folder + QStringLiteral("/bin/ended"));
        for (const auto& end : {std::function<void()>([] { emit Wizard::instance()->cancelLoginClicked(); }),
                                std::function<void()>([this] {
                                    emit controller->eventHandler()->sigLoginFailed(QStringLiteral("AUTH_CODE_INVALID_PASSWORD"));
                                })}) {
            controller->coreProcess()->start();
            QProcess* child = controller->coreProcess()->findChild<QProcess*>();
            QVERIFY(child && child->state() == QProcess::Running);
            end();
            QVERIFY(!controller->coreProcess()->setToStart());
            QVERIFY(!controller->coreProcess()->isRunning());
            QTRY_COMPARE_WITH_TIMEOUT(child->state(), QProcess::NotRunning, 10000);
            QCOMPARE(child->exitStatus(), QProcess::NormalExit);
        }
        QCOMPARE(test::readFile(folder + QStringLiteral("/bin/ended")), QByteArray("term\nterm\n"));
        test::writeFile(engine, plain);
    }

    // The engine's environment tag starts the upgrade check; a newer version is offered on the
    // General tab and "get update" opens its package; an answer without one offers nothing.
    void theUpgradeCheckOffersANewerVersion() {
        test::MockEngine engine;
        const QString path = QStringLiteral("/backend/client/upgrades/")
                             + QString::fromLatin1(QUrl::toPercentEncoding(Update::upgradeApiKey())) + QStringLiteral("/linux-qa");
        const QJsonObject offer{{QStringLiteral("version"), QStringLiteral("99.1.0")},
                                {QStringLiteral("packageUrl"), QStringLiteral("https://example.com/quillstone.deb")}};
        engine.route(QStringLiteral("GET"), path, QJsonDocument(offer).toJson(QJsonDocument::Compact));
        controller->restClient()->setPort(engine.port());
        emit controller->restClient()->sigEnvTag(QStringLiteral("linux-qa"));
        QTRY_VERIFY(GeneralTab::instance()->updateAvailable());
        QCOMPARE(engine.received(path).size(), 1);
        QCOMPARE(GeneralTab::instance()->property("newerVersion").toString(), QStringLiteral("99.1.0"));
        emit GeneralTab::instance()->getUpdateClicked();
        QCOMPARE(opened.last(), QStringLiteral("https://example.com/quillstone.deb"));
        emit controller->restClient()->sigUpgradeInfo(std::nullopt);
        QVERIFY(!GeneralTab::instance()->updateAvailable());
    }

    void settingsTogglesAreStored() {
        emit AdvancedTab::instance()->toggleShellExtension(false);
        for (const char* key : {"qsShellExtension", "qsRightClick", "qsOverlays"}) {
            QCOMPARE(readSetting(QString::fromLatin1(key)), QStringLiteral("false"));
        }
        emit AdvancedTab::instance()->toggleNotifications(false);
        QCOMPARE(readSetting(QStringLiteral("qsNotifications")), QStringLiteral("false"));
        QVERIFY(!MainItem::instance()->notificationsEnabled());
    }

    void upgradeOfferFollowsTheService() {
        emit controller->restClient()->sigUpgradeInfo(std::make_pair(QStringLiteral("8.5.0"), QStringLiteral("https://example.com/q.deb")));
        QVERIFY(GeneralTab::instance()->updateAvailable());
        emit GeneralTab::instance()->getUpdateClicked();
        QCOMPARE(opened.last(), QStringLiteral("https://example.com/q.deb"));
        // An address that would run something is not handed to the desktop.
        emit controller->restClient()->sigUpgradeInfo(std::make_pair(QStringLiteral("8.6.0"), QStringLiteral("javascript:alert(1)")));
        opened.clear();
        QTest::ignoreMessage(QtWarningMsg, "Not opening an address with the scheme \"javascript\"");
        emit GeneralTab::instance()->getUpdateClicked();
        QVERIFY(opened.isEmpty());
        emit controller->restClient()->sigUpgradeInfo(qs::ui::UpgradeInfo());
        QVERIFY(!GeneralTab::instance()->updateAvailable());
    }

    // The account's usage is asked for on one of every twenty turns of its timer while no window
    // shows, and on every turn while the preferences show.
    void theUsageTimerAsksEveryTwentiethTurnUnlessAWindowShows() {
        const auto turns = [] {
            QStringList seen;
            for (const QString& message : messages()) {
                if (message == QLatin1String("skipping getAccountUsage()")) {
                    seen << QStringLiteral("skip");
                } else if (message == QLatin1String("backend/account/usage")) {
                    seen << QStringLiteral("ask");
                }
            }
            return seen;
        };
        messages().clear();
        MainItem::instance()->setProperty("windowVisible", false);
        controller->setUsageInterval(1);
        QTRY_VERIFY_WITH_TIMEOUT(turns().size() >= 45, 20000);
        MainItem::instance()->setProperty("windowVisible", true);
        const int hidden = turns().size();
        QTRY_VERIFY_WITH_TIMEOUT(turns().size() >= hidden + 5, 20000);
        MainItem::instance()->setProperty("windowVisible", false);
        controller->setUsageInterval(30000);
        const QStringList seen = turns();
        const int first = seen.indexOf(QStringLiteral("ask"));
        QVERIFY2(first >= 0 && first < 20, qPrintable(seen.join(QLatin1Char(' '))));
        for (int i = first; i < hidden; ++i) {
            QCOMPARE(seen.at(i), (i - first) % 20 == 0 ? QStringLiteral("ask") : QStringLiteral("skip"));
        }
        for (int i = hidden; i < seen.size(); ++i) {
            QCOMPARE(seen.at(i), QStringLiteral("ask"));
        }
    }

    // A request queue grown too long: the engine is asked to stop, killed when it does not, and
    // started again.
    void anOverflowingRequestQueueRestartsTheEngine() {
        const QString engine = folder + QStringLiteral("/bin/Quillstone-Core");
        const QByteArray plain = test::readFile(engine);
        QFile::remove(folder + QStringLiteral("/bin/starts"));
        // An engine that gives its port and then answers nothing.
        test::writeFile(engine, "#!/bin/sh\necho start >> \"$(dirname \"$0\")/starts\"\necho PORT=9\nexec cat\n");
        CoreProcess::Timing timing;
        timing.updateIntervalMs = 10;
        timing.forcedStopWaitMs = 200;
        controller->coreProcess()->setTiming(timing);
        controller->setRestartBackoff(20, 80);
        QSignalSpy asked(controller->coreProcess(), &CoreProcess::sigGracefullyShutdown);
        controller->coreProcess()->start();
        QVERIFY(controller->coreProcess()->isRunning());
        const qint64 first = controller->coreProcess()->findChild<QProcess*>()->processId();
        emit controller->restClient()->requestQueue()->sigRequestQueueIsTooLong();
        QCOMPARE(asked.count(), 1);
        QVERIFY(::kill(static_cast<pid_t>(first), 0) != 0);
        QTRY_COMPARE_WITH_TIMEOUT(test::readFile(folder + QStringLiteral("/bin/starts")).count("start"), 2, 20000);
        // This engine ignores the stop a cancelled sign-in asks for: it is ended here.
        emit Wizard::instance()->cancelLoginClicked();
        controller->coreProcess()->stop();
        QVERIFY(controller->coreProcess()->waitForStopped(10000));
        test::writeFile(engine, plain);
    }

    // "Logout and Exit" forgets the stored credentials and ends the program.
    void logoutAndExitForgetsTheCredentials() {
        setUserName(QStringLiteral("ada@example.com"));
        storeUserPassword(QStringLiteral("secret"));
        QSignalSpy quit(controller, &Controller::quit);
        emit GeneralTab::instance()->exitAndLogoutClicked();
        QCOMPARE(quit.count(), 1);
        QVERIFY(userName().isEmpty());
        QVERIFY(userPassword().isEmpty());
        QVERIFY(Wizard::instance()->applicationQuitting());
    }

    // Last: exit without an engine ends the program at once and forgets the engine's port.
    void exitWithoutAnEngineQuitsAtOnce() {
        setWebPort(4242);
        QSignalSpy quit(controller, &Controller::quit);
        emit SystemTray::instance()->exitClicked();
        QCOMPARE(quit.count(), 1);
        QVERIFY(readSetting(QStringLiteral("qsWebPort")).isEmpty());
        QVERIFY(Wizard::instance()->applicationQuitting());
    }

    // Very last: an engine that ignores the stop does not hold the program; after the exit's wait
    // the program ends, and the engine ends with it.
    void anEngineThatIgnoresTheStopEndsWithTheProgram() {
        const QString engine = folder + QStringLiteral("/bin/Quillstone-Core");
        test::writeFile(engine, "#!/bin/sh\necho PORT=9\nexec cat\n");
        CoreProcess::Timing timing;
        timing.updateIntervalMs = 10;
        controller->coreProcess()->setTiming(timing);
        controller->coreProcess()->start();
        QVERIFY(controller->coreProcess()->isRunning());
        const qint64 pid = controller->coreProcess()->findChild<QProcess*>()->processId();
        QSignalSpy quit(controller, &Controller::quit);
        emit SystemTray::instance()->exitClicked();
        // The program waits for its engine first.
        QCOMPARE(quit.count(), 0);
        QTRY_COMPARE_WITH_TIMEOUT(quit.count(), 1, 20000);
        QVERIFY(::kill(static_cast<pid_t>(pid), 0) == 0);
        QVERIFY(readSetting(QStringLiteral("qsWebPort")).isEmpty());
        // What main() does next: the controller goes, and the engine with it.
        delete controller;
        controller = nullptr;
        QVERIFY(::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH);
    }
};

QTEST_MAIN(ControllerTest)
#include "ControllerTest.moc"
