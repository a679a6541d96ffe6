// The QML scene on Qt's offscreen platform: main.qml and every window load without a single
// warning, and the screens behave as the person expects: the log-in page's fields, button and
// states, the usage bar's colours, the folder field, the wizard's refused close, the tray's
// share notice and progress item, and the transfer window's height.
#include "tests/ui/SceneSupport.h"
#include "ui/views/GeneralTab.h"
#include "ui/views/MainItem.h"
#include "ui/engine/BackupsStatus.h"
#include "ui/views/SystemTray.h"
#include "ui/platform/UiSettings.h"
#include "ui/engine/WebHandler.h"
#include "ui/engine/WebHandlerItem.h"
#include "ui/views/Wizard.h"

#include <QApplication>
#include <QFile>
#include <QQmlProperty>
#include <QSignalSpy>
#include <QTest>
#include <QUrl>

using namespace qs::ui;

// Drives the loaded QML scene from both ends: a test sets a singleton such as Wizard or SystemTray
// and reads the QML objects found by objectName, or types into the QML items and reads the
// singletons and their signals. The scene is loaded once in initTestCase and shared, and Qt Test
// runs the slots in the order they are declared, so windows shown and values set by one test are
// still there in the next. A new test that needs the start state has to come early.
class QmlScenesTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() {
        folder_ = test::startSceneSuite(QStringLiteral("QmlScenes"), engine_);
        QVERIFY(test::sceneRoot(engine_));
        QCOMPARE(test::sceneRoot(engine_)->objectName(), QStringLiteral("mainItem"));
    }

    void cleanup() { test::verifyNoMessages(); }

    // Must stay the first test: it checks the visibility the windows have right after loading, and
    // later tests show the wizard and the transfer window.
    void everyWindowLoadsAndFits() {
        struct Row {
            const char* name;
            bool visible;
        } rows[] = {{"preferencesWindow", false}, {"wizardWindow", true}, {"transferWindow", false}};
        for (const Row& row : rows) {
            QQuickWindow* window = test::sceneWindow(engine_, QString::fromLatin1(row.name));
            QVERIFY2(window, row.name);
            QVERIFY2(window->isVisible() == row.visible, row.name);
            QVERIFY(window->width() <= 1280 && window->height() <= 800);
        }
        QQuickWindow* credentials = test::sceneWindow(engine_, QStringLiteral("credentialsDialog"));
        QVERIFY(credentials);
        QVERIFY(!credentials->isVisible());
        QCOMPARE(credentials->size(), QSize(350, 250));
        QVERIFY(test::sceneObject(test::sceneRoot(engine_), QStringLiteral("systemTray")));
        // The preferences come when asked for; closing them only hides them.
        QCOMPARE(MainItem::instance()->windowVisible(), false);
        // Showing may take a turn of the event loop, hence the retry; closing has to clear
        // windowVisible at once, as it is read straight after close().
        emit MainItem::instance()->raisePreferences();
        QTRY_COMPARE(MainItem::instance()->windowVisible(), true);
        test::sceneWindow(engine_, QStringLiteral("preferencesWindow"))->close();
        QCOMPARE(MainItem::instance()->windowVisible(), false);
    }

    // The steps build on one another: the login spy counts on through the whole test, from 1 for
    // Return in the name field to 3 for the button, and must still be 3 once the button means
    // cancel.
    void loginPage() {
        QQuickWindow* wizard = test::sceneWindow(engine_, QStringLiteral("wizardWindow"));
        QObject* name = test::sceneObject(wizard, QStringLiteral("userNameInput"));
        QObject* password = test::sceneObject(wizard, QStringLiteral("userPasswordInput"));
        QObject* button = test::sceneObject(wizard, QStringLiteral("signInButton"));
        QVERIFY(name && password && button);
        QSignalSpy login(Wizard::instance(), &Wizard::loginClicked);
        // Keys reach a text field only through the focus of an active window, so the key clicks
        // below need this wait.
        wizard->requestActivate();
        QVERIFY(QTest::qWaitForWindowActive(wizard));

        QVERIFY(!button->property("enabled").toBool());
        name->setProperty("text", QStringLiteral("ada@example.com"));
        QVERIFY(!button->property("enabled").toBool());
        QCOMPARE(MainItem::instance()->userName(), QStringLiteral("ada@example.com"));
        // Enter in a field signs in, even while the button is disabled.
        QMetaObject::invokeMethod(name, "forceActiveFocus");
        QTest::keyClick(wizard, Qt::Key_Return);
        QCOMPARE(login.count(), 1);
        password->setProperty("text", QStringLiteral(R"(p"w\d)"));
        QVERIFY(button->property("enabled").toBool());
        QCOMPARE(MainItem::instance()->userPassword(), QStringLiteral(R"(p"w\d)"));
        QMetaObject::invokeMethod(password, "forceActiveFocus");
        // Key_Return is the main key and Key_Enter the one on the keypad; Qt reports them apart,
        // so both are tried.
        QTest::keyClick(wizard, Qt::Key_Enter);
        QCOMPARE(login.count(), 2);
        QMetaObject::invokeMethod(button, "clicked");
        QCOMPARE(login.count(), 3);
        QVERIFY(Wizard::instance()->rememberMe());
        test::sceneObject(wizard, QStringLiteral("rememberMeCheckBox"))->setProperty("checked", false);
        QVERIFY(!Wizard::instance()->rememberMe());

        // Signing in: fields locked, spinner; a click cancels and goes back without an error.
        QObject* errorRow = test::sceneObject(wizard, QStringLiteral("errorRow"));
        QObject* loader = test::sceneObject(wizard, QStringLiteral("signInLoader"));
        emit Wizard::instance()->loggingInState();
        QVERIFY(!name->property("enabled").toBool());
        QVERIFY(loader->property("visible").toBool());
        QCOMPARE(button->property("text").toString(), QString());
        QSignalSpy cancel(Wizard::instance(), &Wizard::cancelLoginClicked);
        QMetaObject::invokeMethod(button, "clicked");
        QCOMPARE(cancel.count(), 1);
        // The same button now cancels: cancel goes to 1 and login stays at 3.
        QCOMPARE(login.count(), 3);
        QVERIFY(name->property("enabled").toBool());
        QVERIFY(!loader->property("visible").toBool());
        QCOMPARE(button->property("text").toString(), QStringLiteral("Sign in"));
        QVERIFY(!errorRow->property("visible").toBool());

        // A failure shows its text and raises the window.
        QSignalSpy raised(Wizard::instance(), &Wizard::raiseWindow);
        // The failure is made to arrive in the signing-in state, as after a real attempt. The spy
        // sees both signals, so its count of 1 below also shows that only one of them raises the
        // window.
        emit Wizard::instance()->loggingInState();
        emit Wizard::instance()->loginFailedState(QStringLiteral("The password is wrong."));
        QVERIFY(errorRow->property("visible").toBool());
        QCOMPARE(test::sceneObject(wizard, QStringLiteral("errorLabel"))->property("text").toString(),
                 QStringLiteral("The password is wrong."));
        QCOMPARE(raised.count(), 1);
    }

    // The capacity is 100 in the test, so the used value is the percentage: 89 is 0.89 and still
    // below the amber limit, 90 is exactly 0.9 and already amber, 100 is 1.0 and red, and 150,
    // over the capacity, stays red.
    void usageBarColours_data() {
        QTest::addColumn<quint64>("used");
        QTest::addColumn<QString>("colour");
        QTest::newRow("below") << quint64(89) << "#ff3353";
        QTest::newRow("amber at 0.9") << quint64(90) << "#ffc107";
        QTest::newRow("red at 1.0") << quint64(100) << "#dc3545";
        QTest::newRow("red above") << quint64(150) << "#dc3545";
    }
    void usageBarColours() {
        QFETCH(quint64, used);
        QFETCH(QString, colour);
        GeneralTab::instance()->setUsage(used, 100);
        QObject* bar = test::sceneObject(test::sceneWindow(engine_, QStringLiteral("preferencesWindow")),
                                         QStringLiteral("usageBar"));
        QVERIFY(bar);
        QCOMPARE(bar->property("barColor").value<QColor>().name(), colour);
        QVERIFY(!bar->property("indeterminate").toBool());
        // Without a capacity there is no share to draw, so the bar turns indeterminate. The next
        // data row starts from this state, and its first setUsage must bring the bar back.
        GeneralTab::instance()->setUsage(used, 0);
        QVERIFY(bar->property("indeterminate").toBool());
    }

    void folderPage() {
        QQuickWindow* wizard = test::sceneWindow(engine_, QStringLiteral("wizardWindow"));
        Wizard::instance()->setFolderPath(folder_);
        emit Wizard::instance()->newDeviceLogin();
        QObject* field = test::sceneObject(wizard, QStringLiteral("folderPathInput"));
        QObject* next = test::sceneObject(wizard, QStringLiteral("folderNextButton"));
        QVERIFY(field && next);
        QCOMPARE(field->property("text").toString(), folder_);
        QVERIFY(next->property("enabled").toBool());
        // Every keystroke goes through the path rule.
        QMetaObject::invokeMethod(field, "forceActiveFocus");
        // The eight characters of /nothing are typed at the end of the folder path and taken off
        // again by eight Backspaces below. Next must go off for the longer path and come on again
        // for the original one.
        for (const char c : QByteArray("/nothing")) {
            QTest::keyClick(wizard, c);
        }
        QCOMPARE(field->property("text").toString(), folder_ + QStringLiteral("/nothing"));
        QVERIFY(!next->property("enabled").toBool());
        for (int i = 0; i < 8; ++i) {
            QTest::keyClick(wizard, Qt::Key_Backspace);
        }
        QCOMPARE(field->property("text").toString(), folder_);
        QVERIFY(next->property("enabled").toBool());
        QMetaObject::invokeMethod(next, "clicked");
        QCOMPARE(Wizard::instance()->folderPath(), folder_);
    }

    // The wizard refuses to close: it asks instead.
    void wizardRefusesToClose() {
        QQuickWindow* wizard = test::sceneWindow(engine_, QStringLiteral("wizardWindow"));
        wizard->show();
        // close() returns false when the window refuses the close event; the show() before it
        // makes the test independent of what earlier tests did with the wizard.
        QVERIFY(!wizard->close());
        QVERIFY(wizard->isVisible());
    }

    void trayTexts() {
        QObject* tray = test::sceneObject(test::sceneRoot(engine_), QStringLiteral("systemTray"));
        QVariant text;
        // An untyped QML function takes and returns QVariant, so the arguments are wrapped. With
        // no name the text says Someone, and with no message the Message line is left out
        // altogether.
        QMetaObject::invokeMethod(tray, "shareNotice", Q_RETURN_ARG(QVariant, text), Q_ARG(QVariant, QString()),
                                  Q_ARG(QVariant, QString()));
        QCOMPARE(text.toString(), QStringLiteral("Someone has shared a folder with you.\nClick Quillstone icon to accept"));
        QMetaObject::invokeMethod(tray, "shareNotice", Q_RETURN_ARG(QVariant, text), Q_ARG(QVariant, QStringLiteral("ada")),
                                  Q_ARG(QVariant, QStringLiteral("Photos")));
        QCOMPARE(text.toString(),
                 QStringLiteral("ada has shared a folder with you.\nMessage: Photos\nClick Quillstone icon to accept"));
        QObject* progress = test::sceneObject(tray, QStringLiteral("backupsProgress"));
        QVERIFY(progress);
        QVERIFY(!progress->property("visible").toBool());
        // Only the first argument changes here; the present state and tooltip are passed back in.
        // A text in it shows the progress item, which was hidden until now.
        SystemTray::instance()->setStatus(QStringLiteral("Backing up 3 of 10 files."), SystemTray::instance()->state(),
                                          SystemTray::instance()->tooltip());
        QVERIFY(progress->property("visible").toBool());
        QCOMPARE(progress->property("text").toString(), QStringLiteral("Backing up 3 of 10 files."));

        // Every state of the tray has its icon in the program.
        for (const TrayState state : {TrayState::Idle, TrayState::Working, TrayState::Paused, TrayState::Error,
                                      TrayState::EngineStopped, TrayState::EngineNotAnswering}) {
            SystemTray::instance()->setStatus(std::nullopt, trayStateName(state), trayTooltip(state, QString()));
            const QUrl icon = QQmlProperty::read(tray, QStringLiteral("icon.source")).toUrl();
            // QFile knows resources as :/path while the icon is a qrc URL, so a colon is put
            // before the URL's path: qrc:/a.svg becomes :/a.svg.
            QVERIFY2(QFile::exists(QLatin1Char(':') + icon.path()), qPrintable(trayStateName(state) + QStringLiteral(": ") + icon.toString()));
        }
    }

    // Seven transfers: as tall as five rows, the rest scroll.
    void transferWindowHeight() {
        QQuickWindow* window = test::sceneWindow(engine_, QStringLiteral("transferWindow"));
        const QString appname = branding().appname;
        // The names are shared by the whole program, so the false one stands only while the
        // transfers are started and is put back before the first check. The close at the end
        // counts on none of them running.
        setBrandingNames(QStringLiteral("NoSuchProgram"), branding().manufacturerName);
        for (int i = 0; i < 7; ++i) {
            WebHandler::instance()->startTransfer({}, {}, folder_, QStringLiteral("cloudfs://t?direction=0&objectname=f%1").arg(i));
        }
        setBrandingNames(appname, branding().manufacturerName);
        QVERIFY(window->isVisible());
        QObject* footer = window->property("footer").value<QObject*>();
        // Five rows of 120 make 600 and the two 20s bring it to 640, to which the footer's rounded
        // height is added; to stay within 800 the footer may take at most 160.
        QTRY_COMPARE(window->height(), qRound(footer->property("height").toReal()) + 20 + 5 * 120 + 20);
        QVERIFY(window->height() <= 800);
        QObject* list = test::sceneObject(window, QStringLiteral("transferList"));
        QVERIFY(list->property("contentHeight").toReal() > list->property("height").toReal());
        WebHandler::instance()->setQuitQuestion([] { return true; });
        // The close event is refused and the window hides itself instead, so close() returns false
        // while isVisible() turns false too.
        QVERIFY(!window->close());
        QVERIFY(!window->isVisible());  // nothing ran, so it hid without asking
    }

private:
    QString folder_;
    QQmlApplicationEngine engine_;
};

QTEST_MAIN(QmlScenesTest)
#include "QmlScenesTest.moc"
