// What a person sees, on a real X server: the log-in page, the folder page, the progress page
// with a backup running and the transfer list are drawn, photographed into the build folder's
// ui-screenshots/ and checked: the window is not blank, fits 1280×800, every text is whole and
// the texts that matter are there. The platform flags are the program's own, and the texts that
// come from the engine are made by the program's controller from the engine's reports.
#include "tests/ui/SceneSupport.h"
#include "tests/ui/ScriptedPrograms.h"
#include "ui/engine/BackupsStatus.h"
#include "ui/app/Controller.h"
#include "ui/engine/EngineRecords.h"
#include "ui/engine/RestClient.h"
#include "ui/views/GeneralTab.h"
#include "ui/views/MainItem.h"
#include "ui/views/ProgressTab.h"
#include "ui/platform/ServiceTab.h"
#include "ui/views/SystemTray.h"
#include "ui/platform/UiSettings.h"
#include "ui/engine/WebHandler.h"
#include "ui/engine/WebHandlerItem.h"
#include "ui/views/Wizard.h"

#include <QApplication>
#include <QClipboard>
#include <QFileDialog>
#include <QDir>
#include <QGuiApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QSet>
#include <QScreen>
#include <QSignalSpy>
#include <QTest>

using namespace qs::ui;

class ScreenshotsTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() {
        shots_ = qEnvironmentVariable("QS_BINARY_DIR") + QStringLiteral("/ui-screenshots");
        QDir().mkpath(shots_);
        // As the program starts: the controller registers the view objects, then the scene loads.
        test::MessageRecorder::install();
        folder_ = test::freshFolder(QStringLiteral("Screenshots"));
        test::isolateUserFolders(folder_);
        loadBranding();
        registerRestClientTypes();
        controller_ = std::make_unique<Controller>();
        qputenv("QT_QUICK_BACKEND", "software");
        engine_.load(QUrl(QStringLiteral("qrc:/qml/main.qml")));
        QVERIFY(test::sceneRoot(engine_));
        controller_->init();
    }

    void cleanup() { test::verifyNoMessages(); }

    void loginPage() {
        QQuickWindow* wizard = test::sceneWindow(engine_, QStringLiteral("wizardWindow"));
        test::sceneObject(wizard, QStringLiteral("userNameInput"))->setProperty("text", QStringLiteral("ada@example.com"));
        // A sign-in that still waits: what it waits for, and the button that stops it.
        test::sceneObject(wizard, QStringLiteral("userPasswordInput"))->setProperty("text", QStringLiteral("a password"));
        const QString waiting = QStringLiteral("The Quillstone service has not answered yet. Still trying; Cancel stops the sign-in.");
        emit Wizard::instance()->loggingInState();
        emit Wizard::instance()->signInWaitingState(waiting);
        photograph(wizard, QStringLiteral("login-waiting"), {waiting, QStringLiteral("Cancel")});
        QVERIFY(test::sceneObject(wizard, QStringLiteral("signInButton"))->property("enabled").toBool());
        test::sceneObject(wizard, QStringLiteral("userPasswordInput"))->setProperty("text", QString());
        emit Wizard::instance()->loginFailedState(QStringLiteral("The e-mail address or the password is not right."));
        photograph(wizard, QStringLiteral("login"), {QStringLiteral("The e-mail address or the password is not right.")});
    }

    void folderPage() {
        QQuickWindow* wizard = test::sceneWindow(engine_, QStringLiteral("wizardWindow"));
        QDir().mkpath(folder_ + QStringLiteral("/home/Quillstone"));
        Wizard::instance()->setFolderPath(folder_ + QStringLiteral("/home/Quillstone"));
        emit Wizard::instance()->newDeviceLogin();
        QVERIFY(test::sceneObject(wizard, QStringLiteral("folderPage")));
        QObject* stack = test::sceneObject(wizard, QStringLiteral("wizardStack"));
        QTRY_VERIFY(!stack->property("busy").toBool());  // the push's slide has ended
        photograph(wizard, QStringLiteral("folder"));
    }

    // The five tutorial pages and the finish page, each reached with its Next button.
    void tutorialAndFinishPages() {
        QQuickWindow* wizard = test::sceneWindow(engine_, QStringLiteral("wizardWindow"));
        QObject* stack = test::sceneObject(wizard, QStringLiteral("wizardStack"));
        QMetaObject::invokeMethod(test::sceneObject(wizard, QStringLiteral("folderNextButton")), "clicked");
        const QStringList pages{QStringLiteral("backup"), QStringLiteral("sync"), QStringLiteral("website"),
                                QStringLiteral("share"), QStringLiteral("tray"), QStringLiteral("finish")};
        for (const QString& page : pages) {
            QTRY_VERIFY(!stack->property("busy").toBool());
            // Linux has no right-click menus of the program, and its tray balloon is not below.
            photograph(wizard, QStringLiteral("wizard-") + page, {},
                       {QStringLiteral("right-click"), QStringLiteral("below this message")});
            if (page == QLatin1String("finish")) {
                break;
            }
            QQuickItem* current = qvariant_cast<QQuickItem*>(stack->property("currentItem"));
            QObject* next = test::sceneObject(current, QStringLiteral("tutorialNext"));
            QVERIFY(next);
            QMetaObject::invokeMethod(next, "clicked");
        }
    }

    // The progress page is placed in no window of the program; the test gives it one.
    void progressWithRunningBackup() {
        // The job report an engine gave after a backup (tests/ui/fixtures/jobs.json).
        QList<Rest::Job> jobs;
        for (const QJsonValue& job : QJsonDocument::fromJson(test::fixture(QStringLiteral("jobs.json"))).array()) {
            jobs.append(Rest::Job(job.toObject()));
        }
        const BackupsSummary summary = summarizeBackups(jobs);
        // Progress shows only while signed in.
        MainItem::instance()->setSignedIn(true);
        emit controller_->restClient()->sigBackupsProgress(summary);
        const QString text = backupsProgressText(summary);
        QCOMPARE(trayProgressText(summary), text);
        QString error;
        std::unique_ptr<QObject> window = test::createProgressWindow(engine_, &error);
        QVERIFY2(window, qPrintable(error));
        photograph(qobject_cast<QQuickWindow*>(window.get()), QStringLiteral("progress"), {text});

        // The tray's menu with the same line, as the program shows it once signed in.
        SystemTray::instance()->setLocalHomeItemVisible(true);
        emit SystemTray::instance()->showIcon();
        // Qt's widget tray loads the icon after it is asked to show: its note of that is no fault.
        for (const QString& message : test::MessageRecorder::take()) {
            QVERIFY2(message.contains(QStringLiteral("No Icon set")), qPrintable(message));
        }
        const QStringList items = test::photographMenu(test::trayMenu(QStringLiteral("Quit")), shots_ + QStringLiteral("/tray-menu.png"));
        QVERIFY2(!items.isEmpty() && !items.first().startsWith(QLatin1Char('!')), qPrintable(items.join(QLatin1Char('\n'))));
        for (const QString& expected : {text, QStringLiteral("Open My Quillstone folder"), QStringLiteral("Preferences"),
                                        QStringLiteral("Quit")}) {
            QVERIFY2(items.contains(expected), qPrintable(expected + QStringLiteral(" not in ") + items.join(QStringLiteral(" | "))));
        }

        // A big backup under way: the menu's line stays short enough for the menu to open whole
        // on a small screen (800×600, the icon in a corner).
        BackupsSummary big;
        big.working = big.backupJobs = true;
        big.transferred = 123456;
        big.transferredSize = qint64(987) << 30;
        big.remaining = 654321;
        big.remainingSize = qint64(1234) << 30;
        emit controller_->restClient()->sigBackupsProgress(big);
        QMenu* menu = test::trayMenu(QStringLiteral("Quit"));
        const QStringList bigItems = test::photographMenu(menu, shots_ + QStringLiteral("/tray-menu-working.png"));
        QVERIFY2(bigItems.contains(trayProgressText(big)), qPrintable(bigItems.join(QStringLiteral(" | "))));
        QVERIFY2(menu->sizeHint().width() <= 400, qPrintable(QString::number(menu->sizeHint().width())));
        MainItem::instance()->setSignedIn(false);
    }

    // The tray's menu open in the screen's corner, where a tray icon sits, while the items of a
    // finished sign-in come: it grows while it shows and stays whole on the screen.
    void theTrayMenuStaysOnTheScreenWhileItGrows() {
        SystemTray* tray = SystemTray::instance();
        tray->setLocalHomeItemVisible(false);
        tray->setProgressItemVisible(false);
        QMenu* menu = test::trayMenu(QStringLiteral("Quit"));
        QVERIFY(menu);
        const QRect screen = QGuiApplication::primaryScreen()->availableGeometry();
        menu->popup(screen.bottomRight());
        QVERIFY(QTest::qWaitForWindowExposed(menu));
        const int shortMenu = menu->height();
        const auto where = [&] {
            return QStringLiteral("%1,%2 %3x%4 on %5x%6")
                .arg(menu->x()).arg(menu->y()).arg(menu->width()).arg(menu->height()).arg(screen.width()).arg(screen.height());
        };
        QVERIFY2(screen.contains(menu->geometry()), qPrintable(where()));

        tray->setLocalHomeItemVisible(true);
        tray->setStatus(QStringLiteral("All backups completed. Nothing was sent"), QStringLiteral("idle"), QStringLiteral("Quillstone: Up to date"));
        tray->setProgressItemVisible(true);
        QTRY_VERIFY(menu->height() > shortMenu);
        QVERIFY2(screen.contains(menu->geometry()), qPrintable(where()));
        const QImage picture = menu->grab().toImage();
        QVERIFY(picture.save(shots_ + QStringLiteral("/tray-menu-grown.png")));
        menu->hide();
        tray->setProgressItemVisible(false);
        tray->setLocalHomeItemVisible(false);
    }

    // Four transfers, each run by a stand-in of the engine that prints what the engine prints for
    // such a transfer: one refused (an expired link), one done, one half way, one canceled.
    void transferList() {
        const QString engineDir = folder_ + QStringLiteral("/engine");
        QDir().mkpath(engineDir);
        // The link is the first line of standard input, which stays open while the transfer runs.
        test::writeScript(engineDir + QLatin1Char('/') + branding().appname + QStringLiteral("-Core"), R"(read -r link
case "$link" in
*Holiday*) echo '{"errorMessage":"Download failed. Link expired","result":"error"}'; exit 1 ;;
*Annual*) echo '{"state":"downloading","progress":100,"details":"100% 845312B/845312B 0s","size":845312}'
          echo '{"result":"success"}'; exit 0 ;;
*Budget*) echo '{"state":"downloading","progress":50,"details":"50% 1536000B/3072000B 3725s","size":3072000}' ;;
esac
exec cat >/dev/null
)");
        qputenv("QS_UI_PROGRAM_DIR", QFile::encodeName(engineDir));
        struct Row {
            const char* link;
            const char* shown;
            bool failed;
        } rows[] = {
            // The engine's words stay in the log: the row says what happened in a sentence.
            {"direction=0&objectname=Holiday%20photos", "The download failed. Please try again", true},
            {"direction=0&objectname=Annual%20report%202026.pdf&objectType=200", "Finished", false},
            {"direction=0&objectname=Budget.xlsx&objectType=200", "Downloading 50% ", false},
        };
        QList<WebHandlerItem*> items;
        for (const Row& row : rows) {
            WebHandler::instance()->startTransfer({}, {}, folder_, QStringLiteral("cloudfs://transfer?") + QString::fromLatin1(row.link));
            items << WebHandler::instance()->item(0);
        }
        test::writeFile(folder_ + QStringLiteral("/notes.txt"), "n");
        WebHandler::instance()->startTransfer({}, {}, folder_ + QStringLiteral("/notes.txt"),
                                              QStringLiteral("cloudfs://transfer?direction=1&objectname=x"));
        qunsetenv("QS_UI_PROGRAM_DIR");
        WebHandlerItem* upload = WebHandler::instance()->item(0);
        QVERIFY(upload->active() && upload->processId() != 0);
        upload->cancel();
        for (int i = 0; i < items.size(); ++i) {
            QTRY_VERIFY2(items.at(i)->progressText().startsWith(QString::fromUtf8(rows[i].shown)), qPrintable(items.at(i)->progressText()));
            QCOMPARE(items.at(i)->failed(), rows[i].failed);
        }
        QTRY_VERIFY(!items.at(0)->active() && !items.at(1)->active());
        // The engine's own words went to the log.
        QCOMPARE(test::MessageRecorder::take(),
                 QStringList{QStringLiteral("WH: the engine reports a failure: \"Download failed. Link expired\"")});
        QVERIFY(items.at(2)->active());
        QCOMPARE(upload->progressText(), QStringLiteral("Canceled"));
        QVERIFY(!upload->failed());
        QQuickWindow* window = test::sceneWindow(engine_, QStringLiteral("transferWindow"));
        QTRY_VERIFY(window->isExposed());
        photograph(window, QStringLiteral("transfers"),
                   {QStringLiteral("Holiday photos"), WebHandlerItem::failureText(WebHandlerItem::downloadDirection, QString()),
                    QStringLiteral("Finished"), QStringLiteral("Downloading 50% "), QStringLiteral("Canceled"),
                    QStringLiteral("notes.txt")},
                   {QStringLiteral("Link expired")});
        // Only the failed row offers a retry.
        QCOMPARE(test::shownTexts(window).count(QStringLiteral("Retry")), 1);
        // The half-way transfer is ended, as the program's end would.
        items.at(2)->cancel();
    }

    // Opened from the tray before anyone signed in: no account texts, nothing that waits for an
    // account (plan, update status), no way to sign out; a way to sign in instead.
    void signedOutPreferences() {
        QVERIFY(!MainItem::instance()->signedIn());
        QQuickWindow* preferences = test::sceneWindow(engine_, QStringLiteral("preferencesWindow"));
        photograph(preferences, QStringLiteral("preferences-signed-out"),
                   {QStringLiteral("You are not signed in."), QStringLiteral("Sign in"), QStringLiteral("8.4.0")},
                   {QStringLiteral("Getting subscription type"), QStringLiteral("update status"), QStringLiteral("Checking for updates"),
                    QStringLiteral("Logout"), QStringLiteral("Sign out"), QStringLiteral("Getting usage"), QStringLiteral("UPGRADE"),
                    QStringLiteral("Device name")});
        QSignalSpy raise(Wizard::instance(), &Wizard::raiseWindow);
        QVERIFY(QMetaObject::invokeMethod(test::sceneObject(preferences, QStringLiteral("signInLink")), "clicked"));
        QCOMPARE(raise.count(), 1);
        QObject* tabs = test::sceneObject(preferences, QStringLiteral("preferencesTabs"));
        // The account's page and folder, and a check that waits for an account, aren't offered.
        tabs->setProperty("currentIndex", 1);
        photograph(preferences, QStringLiteral("preferences-advanced-signed-out"), {QStringLiteral("Open runtime folder")},
                   {QStringLiteral("Resource usage"), QStringLiteral("My Quillstone")});
        tabs->setProperty("currentIndex", 2);
        photograph(preferences, QStringLiteral("preferences-service-signed-out"),
                   {QStringLiteral("Sign in to run Quillstone as a service.")}, {QStringLiteral("Checking")});
        tabs->setProperty("currentIndex", 0);
        preferences->hide();
    }

    void preferencesAndCredentials() {
        // Signed in (as the controller marks it), with what the engine reports through the controller.
        MainItem::instance()->setSignedIn(true);
        RestClient* rest = controller_->restClient();
        MainItem::instance()->setDeviceName(QStringLiteral("ada-laptop"));
        GeneralTab::instance()->setUsername(QStringLiteral("ada@example.com"));
        // An engine given this program's version reports both; the line names each once.
        emit rest->sigCoreVersion(QStringLiteral("8.4.0 (1.0.0)"), QStringLiteral("4f2a9c1"));
        Rest::Subscription plan;
        plan.subscriptionName = QStringLiteral("Standard");
        plan.subscriptionDescriptor = QStringLiteral("standard");
        emit rest->sigSubscription(plan);
        emit rest->sigCapacityInfo(quint64(93) << 30, quint64(100) << 30);
        emit rest->sigUpgradeInfo(std::make_pair(QStringLiteral("8.5.0"), QStringLiteral("https://account.quillstone.com/get")));
        QQuickWindow* preferences = test::sceneWindow(engine_, QStringLiteral("preferencesWindow"));
        photograph(preferences, QStringLiteral("preferences"),
                   {QStringLiteral("ada@example.com"), QStringLiteral("Standard Account"), QStringLiteral("93.00% of 100 GB used"),
                    QStringLiteral("8.4.0 (engine 1.0.0)"), QStringLiteral("8.5.0"), QStringLiteral("Sign out and exit")},
                   {QStringLiteral("Standard/standard"), QStringLiteral("Gb"), QStringLiteral("(engine 8.4.0"),
                    QStringLiteral("You are not signed in")});
        // The other two tabs, as this program shows them on Linux.
        QObject* tabs = test::sceneObject(preferences, QStringLiteral("preferencesTabs"));
        // No empty band above the tabs: the bar starts at the window's top and is as tall as they are.
        auto* bar = qobject_cast<QQuickItem*>(tabs);
        auto* tab = tabs->property("currentItem").value<QQuickItem*>();
        QVERIFY(bar && tab);
        QCOMPARE(bar->mapToScene(QPointF(0, 0)).y(), 0.0);
        QVERIFY2(bar->height() <= tab->height() + 1 && tab->mapToItem(bar, QPointF(0, 0)).y() <= 1,
                 qPrintable(QStringLiteral("bar %1 high, its tab %2 high at %3").arg(bar->height()).arg(tab->height()).arg(tab->mapToItem(bar, QPointF(0, 0)).y())));
        tabs->setProperty("currentIndex", 1);
        photograph(preferences, QStringLiteral("preferences-advanced"),
                   {QStringLiteral("Run Quillstone when system starts"), QStringLiteral("Clear local database and re-scan folders"),
                    QStringLiteral("Enable System Tray notifications"), QStringLiteral("Enable verbose logging")},
                   {QStringLiteral("Shell Extension"), QStringLiteral("Finder Extension")});
        auto* service = engine_.singletonInstance<ServiceTab*>(qmlTypeId("com.quillstone.ServiceTab", 1, 0, "ServiceTab"));
        QVERIFY(service);
        service->setStatus(QStringLiteral("Running"));
        service->setAvailableSetting(1);
        tabs->setProperty("currentIndex", 2);
        // Where no program can ask for administrator rights, the tab names the command to run as
        // root: in a field of its own, selectable, and copied whole by its button.
        qputenv("QS_UI_ELEVATE", "");
        service->stopService();
        qunsetenv("QS_UI_ELEVATE");
        for (const QString& message : test::MessageRecorder::take()) {
            QVERIFY2(message.contains(QStringLiteral("administrator rights")), qPrintable(message));
        }
        QVERIFY(!service->rootCommand().isEmpty());
        photograph(preferences, QStringLiteral("preferences-service"),
                   {QStringLiteral("Run the command below as root"), QStringLiteral("Copy")});
        QObject* field = test::sceneObject(preferences, QStringLiteral("rootCommandField"));
        QVERIFY(field);
        // At the window's default size the command's last line can be seen: within the page, or
        // once the page, which then shows its scroll bar, is scrolled to its end.
        auto* page = qobject_cast<QQuickItem*>(test::sceneObject(preferences, QStringLiteral("serviceAvailableView")));
        QVERIFY(page);
        auto* commandItem = qobject_cast<QQuickItem*>(field);
        const auto sceneBottom = [](QQuickItem* item) { return item->mapRectToScene(QRectF(0, 0, item->width(), item->height())).bottom(); };
        if (sceneBottom(commandItem) > sceneBottom(page) + 0.5) {
            bool barShown = false;
            for (QQuickItem* child : page->childItems()) {
                barShown = barShown || (child->inherits("QQuickScrollBar") && child->isVisible() && child->opacity() > 0 &&
                                        child->height() > 0);
            }
            QVERIFY2(barShown, "the command runs past the page and no scroll bar shows");
            auto* flickable = page->property("contentItem").value<QQuickItem*>();
            QVERIFY(flickable);
            flickable->setProperty("contentY", flickable->property("contentHeight").toReal() - flickable->height());
            QTRY_VERIFY2(sceneBottom(commandItem) <= sceneBottom(page) + 0.5,
                         qPrintable(QStringLiteral("%1 > %2").arg(sceneBottom(commandItem)).arg(sceneBottom(page))));
            photograph(preferences, QStringLiteral("preferences-service-scrolled"), {QStringLiteral("Copy")});
            flickable->setProperty("contentY", 0);
        }
        QCOMPARE(field->property("text").toString(), service->rootCommand());
        QVERIFY(field->property("readOnly").toBool());
        QVERIFY(field->property("selectByMouse").toBool());
        QGuiApplication::clipboard()->clear();
        QVERIFY(QMetaObject::invokeMethod(test::sceneObject(preferences, QStringLiteral("copyRootCommandButton")), "clicked"));
        QTRY_COMPARE(QGuiApplication::clipboard()->text(), service->rootCommand());
        emit WebHandler::instance()->requestCredentials(QStringLiteral("ada@example.com"), QStringLiteral("file:///tmp"),
                                                        QStringLiteral("cloudfs://transfer?direction=0"), QStringLiteral("0"));
        photograph(test::sceneWindow(engine_, QStringLiteral("credentialsDialog")), QStringLiteral("credentials"));
    }

    // A link's download or upload asks for its place in a dialog that opens where the window
    // says (here: the home folder, the nearest that exists of ~/Downloads), not in the working
    // directory of the program.
    void transferDialogsOpenAtTheShownFolder() {
        const QString home = QDir::homePath();
        QDir().mkpath(home);
        QDir(home).rmdir(QStringLiteral("Downloads"));
        QVERIFY(QDir::currentPath() != home);
        for (const auto& ask : {&WebHandler::chooseDownloadFolder, &WebHandler::chooseUploadItem}) {
            emit(WebHandler::instance()->*ask)({}, {}, home + QStringLiteral("/Downloads"),
                                               QStringLiteral("cloudfs://transfer?direction=0&objectname=x"));
            QFileDialog* dialog = nullptr;
            QTRY_VERIFY((dialog = openFileDialog()) != nullptr);
            QCOMPARE(dialog->directory().absolutePath(), home);
            dialog->reject();
            QTRY_VERIFY(!openFileDialog());
        }
    }

private:
    static QFileDialog* openFileDialog() {
        for (QWidget* widget : QApplication::topLevelWidgets()) {
            if (auto* dialog = qobject_cast<QFileDialog*>(widget); dialog && dialog->isVisible()) {
                return dialog;
            }
        }
        return nullptr;
    }

    // Photographs the window and checks it shows the expected texts and none of the unwanted.
    void photograph(QQuickWindow* window, const QString& name, const QStringList& expected = {},
                    const QStringList& unwanted = {}) {
        const QString problem = test::photograph(window, shots_ + QLatin1Char('/') + name + QStringLiteral(".png"));
        QVERIFY2(problem.isEmpty(), qPrintable(problem));
        const QString texts = test::textProblems(window, expected, unwanted);
        QVERIFY2(texts.isEmpty(), qPrintable(name + QStringLiteral(": ") + texts));
    }

    QString folder_;
    QString shots_;
    QQmlApplicationEngine engine_;
    std::unique_ptr<Controller> controller_;
};

QTEST_MAIN(ScreenshotsTest)
#include "ScreenshotsTest.moc"
