// The whole desktop program as a person uses it, on a real X server, against the engine of the
// build, the stand-in cloud service and moto: the log-in page, a wrong password, the sign-in of a
// new computer with its folder page, Launch creating the default jobs and their folders, a file in
// the backup folder reaching the storage, the progress line, and the exit from the tray that ends
// the engine. The log-in page, the folder page and the progress view are photographed into the
// build folder's ui-screenshots/.
#include "SceneSupport.h"
#include "StandInCloud.h"

#include "ui/Controller.h"
#include "ui/CoreProcess.h"
#include "ui/MainItem.h"
#include "ui/ProgressTab.h"
#include "ui/RestClient.h"
#include "ui/SystemTray.h"
#include "ui/UiSettings.h"
#include "ui/Wizard.h"

#include <QJsonArray>
#include <QProcess>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QtTest>

#include <csignal>
#include <cerrno>

using namespace qs::ui;

namespace {

const QString kUser = QStringLiteral("demo@example.com");
const QString kPassword = QStringLiteral("demo password");
const QString kDevice = QStringLiteral("demo-pc");
constexpr int kEngineLimitMs = 120000;

// What a person does with a button: QML's clicked() runs the button's handler.
void click(QObject* button) {
    QVERIFY(button);
    QVERIFY(button->property("enabled").toBool());
    QVERIFY(QMetaObject::invokeMethod(button, "clicked"));
}

} // namespace

class DesktopProgramTest : public QObject {
    Q_OBJECT

    QString folder;
    QString shots;
    test::StandInCloud* cloud = nullptr;
    QString s3Endpoint;
    QString bucket;
    QString keyPrefix;
    Controller* controller = nullptr;
    QQmlApplicationEngine* scene = nullptr;
    QStringList opened;

    QQuickWindow* wizardWindow() const { return test::sceneWindow(*scene, QStringLiteral("wizardWindow")); }

    void fillAndSignIn(const QString& password) {
        QQuickWindow* wizard = wizardWindow();
        test::sceneObject(wizard, QStringLiteral("userNameInput"))->setProperty("text", kUser);
        test::sceneObject(wizard, QStringLiteral("userPasswordInput"))->setProperty("text", password);
        click(test::sceneObject(wizard, QStringLiteral("signInButton")));
    }

    // Keys of the tenant's objects in moto.
    QStringList storedKeys() const {
        QNetworkAccessManager manager;
        QNetworkReply* reply = manager.get(QNetworkRequest(QUrl(s3Endpoint + QLatin1Char('/') + bucket +
                                                                QStringLiteral("?list-type=2&prefix=") + keyPrefix)));
        QEventLoop loop;
        connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
        loop.exec();
        const QString text = QString::fromUtf8(reply->readAll());
        reply->deleteLater();
        QStringList keys;
        QRegularExpression key(QStringLiteral("<Key>([^<]+)</Key>"));
        for (auto it = key.globalMatch(text); it.hasNext();) {
            keys << it.next().captured(1);
        }
        return keys;
    }

    // The stand-in's record of a complete file of that name.
    bool cloudHasFile(const QString& name) const {
        for (const auto& account : cloud->state().value(QLatin1String("accounts")).toArray()) {
            for (const auto& object : account.toObject().value(QLatin1String("objects")).toArray()) {
                const QJsonObject o = object.toObject();
                if (o.value(QLatin1String("name")).toString() == name && o.value(QLatin1String("type")).toInt() == 200) {
                    return true;
                }
            }
        }
        return false;
    }

private slots:
    void initTestCase() {
        folder = test::freshFolder(QStringLiteral("DesktopProgram"));
        test::isolateUserFolders(folder);
        QDir().mkpath(folder + QStringLiteral("/home"));
        qputenv("QS_UI_PROGRAM_DIR", qgetenv("QS_BINARY_DIR") + "/bin");
        qputenv("PROGRAMDATA", QFile::encodeName(folder + QStringLiteral("/programdata")));
        qputenv("QS_SERVICE_MANAGER", "standin");
        qputenv("QS_SERVICE_DIR", QFile::encodeName(folder + QStringLiteral("/units")));
        shots = qEnvironmentVariable("QS_BINARY_DIR") + QStringLiteral("/ui-screenshots");
        QDir().mkpath(shots);
        loadBranding();

        // A demo account with no computer yet: this one is new to it.
        cloud = new test::StandInCloud;
        const QJsonObject storage =
            test::exchange("POST", cloud->baseUrl() + QStringLiteral("/_control/storage/s3"),
                           QJsonDocument(QJsonObject{{QStringLiteral("endpoint"), test::fixtureUrl(QStringLiteral("s3.url"))}}))
                .object();
        s3Endpoint = storage.value(QLatin1String("endpoint")).toString();
        bucket = storage.value(QLatin1String("bucket")).toString();
        keyPrefix = storage.value(QLatin1String("keyPrefix")).toString();
        cloud->seed({{"accounts", QJsonArray{QJsonObject{{"userName", kUser}, {"password", kPassword}}}}});
        writeSetting(QStringLiteral("qsCoreParams"),
                     QStringLiteral("ServiceBaseUrl=%1 Auth=hmac ForceHostname=%2 S3Endpoint=%3 UploadConnectionTestUrl=%3")
                         .arg(cloud->baseUrl(), kDevice, s3Endpoint));

        // The program as main() builds it: controller, scene, init, the command line.
        controller = new Controller;
        scene = new QQmlApplicationEngine;
        scene->load(QUrl(QStringLiteral("qrc:/qml/main.qml")));
        QVERIFY(test::sceneRoot(*scene));
        controller->init();
        controller->coreProcess()->setServiceStateQuery([] { return 0; });
        controller->setUrlOpener([this](const QString& address) { opened << address; });
        controller->primaryArguments({QStringLiteral("Quillstone")});
    }

    void cleanupTestCase() {
        controller->coreProcess()->setSetToStart(false);
        delete scene;
        delete controller;
        delete cloud;
    }

    void showsTheLogInPage() {
        QQuickWindow* wizard = wizardWindow();
        QVERIFY(wizard && wizard->isVisible());
        QObject* stack = test::sceneObject(wizard, QStringLiteral("wizardStack"));
        QCOMPARE(stack->property("currentItem").value<QObject*>()->objectName(), QStringLiteral("loginPage"));
        QVERIFY(!controller->coreProcess()->isRunning());
        test::sceneObject(wizard, QStringLiteral("userNameInput"))->setProperty("text", kUser);
        const QString problem = test::photograph(wizard, shots + QStringLiteral("/app-login.png"));
        QVERIFY2(problem.isEmpty(), qPrintable(problem));
    }

    void aWrongPasswordIsRefused() {
        QSignalSpy failed(Wizard::instance(), &Wizard::loginFailedState);
        fillAndSignIn(QStringLiteral("not the password"));
        QVERIFY(failed.wait(kEngineLimitMs));
        QCOMPARE(failed.first().first().toString(), QStringLiteral("Invalid password"));
        QObject* label = test::sceneObject(wizardWindow(), QStringLiteral("errorLabel"));
        QTRY_COMPARE(label->property("text").toString(), QStringLiteral("Invalid password"));
        QVERIFY(label->property("visible").toBool());
        // The engine is ended and nothing was remembered.
        QTRY_VERIFY_WITH_TIMEOUT(!controller->coreProcess()->isRunning(), kEngineLimitMs);
        QVERIFY(userName().isEmpty());
    }

    void aNewComputerSignsInAndGetsTheFolderPage() {
        QSignalSpy newDevice(Wizard::instance(), &Wizard::newDeviceLogin);
        QSignalSpy failed(Wizard::instance(), &Wizard::loginFailedState);
        fillAndSignIn(kPassword);
        QVERIFY(controller->coreProcess()->isRunning());
        QTRY_VERIFY_WITH_TIMEOUT(newDevice.count() == 1 || failed.count() > 0, kEngineLimitMs);
        QCOMPARE(failed.count(), 0);
        // Remember-me was on: the credentials are stored, the password scrambled.
        QCOMPARE(userName(), kUser);
        QCOMPARE(userPassword(), kPassword);
        QVERIFY(!readSetting(QStringLiteral("qsUserPassword")).contains(kPassword));

        QQuickWindow* wizard = wizardWindow();
        QObject* page = test::sceneObject(wizard, QStringLiteral("folderPage"));
        QVERIFY(page);
        QObject* stack = test::sceneObject(wizard, QStringLiteral("wizardStack"));
        QTRY_VERIFY(stack->property("currentItem").value<QObject*>() == page && !stack->property("busy").toBool());
        const QString home = QDir::toNativeSeparators(QStandardPaths::writableLocation(QStandardPaths::HomeLocation));
        QCOMPARE(Wizard::instance()->folderPath(), home);
        QVERIFY(Wizard::instance()->folderNextEnabled());
        const QString problem = test::photograph(wizard, shots + QStringLiteral("/app-folder.png"));
        QVERIFY2(problem.isEmpty(), qPrintable(problem));
    }

    void launchCreatesTheJobsAndBacksUp() {
        QSignalSpy created(controller->restClient(), &RestClient::sigCreateDefaultJobsFinished);
        QSignalSpy done(Wizard::instance(), &Wizard::oldDeviceLogin);
        // The folder page's Next, then Launch on the last page.
        click(test::sceneObject(wizardWindow(), QStringLiteral("folderNextButton")));
        emit Wizard::instance()->launchClicked();
        QCOMPARE(done.count(), 1);
        QVERIFY(created.wait(kEngineLimitMs));
        QTRY_VERIFY(!wizardWindow()->isVisible());
        QVERIFY(SystemTray::instance()->localHomeItemVisible());

        const QString root = folder + QStringLiteral("/home/") + branding().rootFolderName;
        QVERIFY(QFileInfo(root + QLatin1Char('/') + branding().syncFolderName).isDir());
        QVERIFY(QFileInfo(root + QLatin1Char('/') + branding().defaultJobName).isDir());
        QCOMPARE(syncDir(), root + QLatin1Char('/') + branding().syncFolderName);

        // A file put into the backup folder reaches the storage.
        const QStringList before = storedKeys();
        test::writeFile(root + QLatin1Char('/') + branding().defaultJobName + QStringLiteral("/letter to ada.txt"),
                        QByteArray("Dear Ada,\n").repeated(500));
        QTRY_VERIFY_WITH_TIMEOUT(cloudHasFile(QStringLiteral("letter to ada.txt")), kEngineLimitMs);
        QTRY_VERIFY_WITH_TIMEOUT(storedKeys().size() > before.size(), kEngineLimitMs);

        // The progress line of the tray and the progress page.
        QTRY_VERIFY_WITH_TIMEOUT(SystemTray::instance()->progressItemVisible(), kEngineLimitMs);
        QVERIFY(!ProgressTab::instance()->test().isEmpty());
        QString error;
        std::unique_ptr<QObject> progress = test::createProgressWindow(*scene, &error);
        QVERIFY2(progress, qPrintable(error));
        const QString problem = test::photograph(qobject_cast<QQuickWindow*>(progress.get()), shots + QStringLiteral("/app-progress.png"));
        QVERIFY2(problem.isEmpty(), qPrintable(problem));
    }

    // Last: the tray's exit ends the engine with 0, then the program.
    void quittingFromTheTrayStopsTheEngine() {
        QProcess* engine = controller->coreProcess()->findChild<QProcess*>();
        QVERIFY(engine && engine->state() == QProcess::Running);
        const qint64 pid = engine->processId();
        QSignalSpy quit(controller, &Controller::quit);
        emit SystemTray::instance()->exitClicked();
        QVERIFY(Wizard::instance()->applicationQuitting());
        QTRY_VERIFY_WITH_TIMEOUT(quit.count() >= 1, kEngineLimitMs);
        QCOMPARE(engine->state(), QProcess::NotRunning);
        QCOMPARE(engine->exitStatus(), QProcess::NormalExit);
        QCOMPARE(engine->exitCode(), 0);
        QVERIFY(::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH);
        QVERIFY(readSetting(QStringLiteral("qsWebPort")).isEmpty());
    }
};

QTEST_MAIN(DesktopProgramTest)
#include "DesktopProgramTest.moc"
