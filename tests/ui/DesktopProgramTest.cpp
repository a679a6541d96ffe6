// The whole desktop program as a person uses it, on a real X server, against the engine of the
// build, the stand-in cloud service and moto: the log-in page, a wrong password, the sign-in of a
// new computer with its folder page, Launch creating the default jobs and their folders, a file in
// the backup folder reaching the storage, the progress line, and the exit from the tray that ends
// the engine. The log-in page, the folder page and the progress view are photographed into the
// build folder's ui-screenshots/.
#include "SceneSupport.h"
#include "StandInCloud.h"

#include "ui/views/AdvancedTab.h"
#include "ui/app/Controller.h"
#include "ui/engine/CoreProcess.h"
#include "ui/views/MainItem.h"
#include "ui/views/ProgressTab.h"
#include "ui/engine/RestClient.h"
#include "ui/platform/ServiceTab.h"
#include "ui/platform/SingleInstance.h"
#include "ui/views/SystemTray.h"
#include "ui/platform/UiSettings.h"
#include "ui/views/Wizard.h"

#include <QJsonArray>
#include <QProcess>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QtTest>

#include <csignal>
#include <unistd.h>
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

    // The service tab the scene shows: the one the controller registered.
    ServiceTab* serviceTab() const {
        return scene->singletonInstance<ServiceTab*>(qmlTypeId("com.quillstone.ServiceTab", 1, 0, "ServiceTab"));
    }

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

    // The processes whose parent is pid.
    static QList<qint64> childrenOf(qint64 pid) {
        QList<qint64> children;
        for (const QString& entry : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs)) {
            bool number = false;
            const qint64 candidate = entry.toLongLong(&number);
            if (!number) {
                continue;
            }
            const QByteArray stat = test::readFile(QStringLiteral("/proc/%1/stat").arg(candidate));
            const int end = stat.lastIndexOf(')');
            const QList<QByteArray> fields = stat.mid(end + 2).split(' ');
            if (end > 0 && fields.size() > 1 && fields.at(1).toLongLong() == pid) {
                children << candidate;
            }
        }
        return children;
    }

    // The names that have no complete file in the stand-in yet.
    QStringList missingFiles(const QStringList& names) const {
        QSet<QString> present;
        for (const auto& account : cloud->state().value(QLatin1String("accounts")).toArray()) {
            for (const auto& object : account.toObject().value(QLatin1String("objects")).toArray()) {
                const QJsonObject o = object.toObject();
                if (o.value(QLatin1String("type")).toInt() == 200) {
                    present.insert(o.value(QLatin1String("name")).toString());
                }
            }
        }
        QStringList missing;
        for (const QString& name : names) {
            if (!present.contains(name)) {
                missing << name;
            }
        }
        return missing;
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
        // The engine's test build: a file's mode decides whether it reads the file, also as root.
        qputenv("QS_UI_PROGRAM_DIR", qgetenv("QS_BINARY_DIR") + "/testbin");
        qputenv("QS_READ_BY_MODE", "1");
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
        // File events are taken after 2 s of quiet instead of the engine's default 30 s: the cases
        // that add files wait for them in the cloud, not for the default to pass.
        writeSetting(QStringLiteral("qsCoreParams"),
                     QStringLiteral("ServiceBaseUrl=%1 Auth=hmac ForceHostname=%2 S3Endpoint=%3 UploadConnectionTestUrl=%3 "
                                    "FSCutoffInterval=2")
                         .arg(cloud->baseUrl(), kDevice, s3Endpoint));

        // The program as main() builds it: controller, scene, init, the command line.
        controller = new Controller;
        scene = new QQmlApplicationEngine;
        scene->load(QUrl(QStringLiteral("qrc:/qml/main.qml")));
        QVERIFY(test::sceneRoot(*scene));
        controller->init();
        controller->coreProcess()->setServiceStateQuery([] { return 0; });
        controller->setUrlOpener([this](const QString& address, const Controller::OpenDone& done) {
            opened << address;
            done(true);
        });
        controller->primaryArguments({QStringLiteral("Quillstone")});
    }

    void cleanupTestCase() {
        controller->coreProcess()->setSetToStart(false);
        delete scene;
        delete controller;
        delete cloud;
    }

    // Every case leaves the stand-in as it found it, also when it fails half way: a fault left in
    // place would fail every later sign-in for a reason of its own.
    void cleanup() {
        test::exchange("DELETE", cloud->baseUrl() + QStringLiteral("/_control/faults"));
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
        QTRY_COMPARE_WITH_TIMEOUT(label->property("text").toString(), QStringLiteral("Invalid password"), kEngineLimitMs);
        QVERIFY(label->property("visible").toBool());
        // The engine is ended and nothing was remembered.
        QTRY_VERIFY_WITH_TIMEOUT(!controller->coreProcess()->isRunning(), kEngineLimitMs);
        QVERIFY(userName().isEmpty());
    }

    // The service drops every sign-in connection: the page says so within seconds, in a sentence
    // (the engine's reason goes to the log), and offers a retry; the next case's sign-in, once the
    // fault is lifted (cleanup()), is that retry.
    void anUnreachableServiceIsNamedAndRetried() {
        test::exchange("POST", cloud->baseUrl() + QStringLiteral("/_control/faults"),
                       QJsonDocument(QJsonObject{{QStringLiteral("path"), QStringLiteral("/account/session")},
                                                 {QStringLiteral("drop"), true},
                                                 {QStringLiteral("times"), QJsonValue::Null}}));
        QSignalSpy unreachable(Wizard::instance(), &Wizard::serviceUnreachableState);
        QSignalSpy failed(Wizard::instance(), &Wizard::loginFailedState);
        fillAndSignIn(kPassword);
        // How soon the page says so is the engine watch test's matter; here only what it says.
        QVERIFY(unreachable.wait(kEngineLimitMs));
        QCOMPARE(failed.count(), 0);
        const QString message = unreachable.first().first().toString();
        QCOMPARE(message, QStringLiteral("Can't reach the Quillstone service. Please check the internet connection and try again."));
        QObject* label = test::sceneObject(wizardWindow(), QStringLiteral("errorLabel"));
        QTRY_COMPARE_WITH_TIMEOUT(label->property("text").toString(), message, kEngineLimitMs);
        QObject* button = test::sceneObject(wizardWindow(), QStringLiteral("signInButton"));
        QCOMPARE(button->property("text").toString(), QStringLiteral("Retry"));
        QVERIFY(button->property("enabled").toBool());
        QTRY_VERIFY_WITH_TIMEOUT(!controller->coreProcess()->isRunning(), kEngineLimitMs);
        const QString problem = test::photograph(wizardWindow(), shots + QStringLiteral("/app-unreachable.png"));
        QVERIFY2(problem.isEmpty(), qPrintable(problem));
    }

    // A sign-in that waits on the service, cancelled: while it waits nobody is signed in, so the
    // tray never says it backs up; once cancelled the engine is gone and the tray shows the icon of
    // a program that is signed out, without a progress line.
    void cancellingAWaitingSignInLeavesTheSignedOutIcon() {
        test::exchange("POST", cloud->baseUrl() + QStringLiteral("/_control/faults"),
                       QJsonDocument(QJsonObject{{QStringLiteral("path"), QStringLiteral("/account/session")},
                                                 {QStringLiteral("hold"), QStringLiteral("signin")},
                                                 {QStringLiteral("times"), QJsonValue::Null}}));
        SystemTray* tray = SystemTray::instance();
        QStringList seen;
        auto sampler = std::make_unique<QObject>();
        connect(tray, &SystemTray::dataChanged, sampler.get(), [&] { seen << tray->state() + QStringLiteral(": ") + tray->tooltip(); });
        fillAndSignIn(kPassword);
        // The engine answers while the service holds its sign-in.
        QTRY_VERIFY_WITH_TIMEOUT(tray->state() != QStringLiteral("stopped"), kEngineLimitMs);
        QObject* button = test::sceneObject(wizardWindow(), QStringLiteral("signInButton"));
        QTRY_COMPARE_WITH_TIMEOUT(button->property("text").toString(), QStringLiteral("Cancel"), kEngineLimitMs);
        click(button);
        QTRY_VERIFY_WITH_TIMEOUT(!controller->coreProcess()->isRunning(), kEngineLimitMs);
        // Signed out, and said so: the engine was ended on purpose, which is no fault.
        QTRY_COMPARE_WITH_TIMEOUT(tray->state(), QStringLiteral("signedout"), kEngineLimitMs);
        QCOMPARE(tray->tooltip(), QStringLiteral("Quillstone: Not signed in"));
        sampler.reset();
        QVERIFY2(!tray->tooltip().contains(QStringLiteral("Backing up")), qPrintable(tray->tooltip()));
        QVERIFY(!tray->progressItemVisible());
        for (const QString& state : std::as_const(seen)) {
            QVERIFY2(!state.startsWith(QStringLiteral("working")) && !state.contains(QStringLiteral("Backing up")), qPrintable(seen.join(QLatin1Char('\n'))));
        }
        QVERIFY2(!seen.isEmpty(), "the tray never changed");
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
        QTRY_VERIFY_WITH_TIMEOUT(stack->property("currentItem").value<QObject*>() == page && !stack->property("busy").toBool(),
                                 kEngineLimitMs);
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
        QTRY_VERIFY_WITH_TIMEOUT(!wizardWindow()->isVisible(), kEngineLimitMs);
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

    // Service mode where it can't be had: no pkexec, or pkexec refused. The own engine keeps
    // running and backs up what comes later; the tab says why and names the root command.
    void aRefusedServiceModeKeepsTheOwnEngine() {
        QProcess* engine = controller->coreProcess()->findChild<QProcess*>();
        QVERIFY(engine && engine->state() == QProcess::Running);
        const qint64 pid = engine->processId();
        const QString refusing = folder + QStringLiteral("/refusing-pkexec");
        test::writeFile(refusing, "#!/bin/sh\ncat >/dev/null\nexit 126\n");
        QFile::setPermissions(refusing, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);

        const QString root = folder + QStringLiteral("/home/") + branding().rootFolderName + QLatin1Char('/') + branding().defaultJobName;
        int n = 0;
        for (const QByteArray& elevation : {QByteArray(), QFile::encodeName(refusing)}) {
            qputenv("QS_UI_ELEVATE", elevation);
            QVERIFY(serviceTab());
            ServiceTab& service = *serviceTab();
            QSignalSpy ended(&service, &ServiceTab::handOverEnded);
            QSignalSpy stopCore(&service, &ServiceTab::stopCoreIfRunning);
            service.setModeAutoAndStartService(kUser, kPassword);
            QTRY_COMPARE_WITH_TIMEOUT(ended.count(), 1, kEngineLimitMs);
            QCOMPARE(ended.first().first().toBool(), false);
            QCOMPARE(stopCore.count(), 0);
            const QString message = service.elevationMessage();
            QVERIFY2(message.startsWith(QStringLiteral("Service mode was not started: ")), qPrintable(message));
            QVERIFY2(message.contains(QStringLiteral("Backups go on in this program's own engine.")), qPrintable(message));
            if (elevation.isEmpty()) {
                QVERIFY2(message.contains(QStringLiteral("standard input")), qPrintable(message));
                QVERIFY2(service.rootCommand().contains(QStringLiteral("service auto_start")), qPrintable(service.rootCommand()));
                QVERIFY(!message.contains(kPassword) && !service.rootCommand().contains(kPassword));
            } else {
                QVERIFY2(message.contains(QStringLiteral("administrator rights were not granted")), qPrintable(message));
            }
            QVERIFY(engine->state() == QProcess::Running && engine->processId() == pid);
            // A file added afterwards reaches the service through the own engine.
            const QString name = QStringLiteral("after refusal %1.txt").arg(++n);
            test::writeFile(root + QLatin1Char('/') + name, QByteArray("still backed up\n").repeated(100 * n));
            QTRY_VERIFY_WITH_TIMEOUT(cloudHasFile(name), kEngineLimitMs);
        }
        qunsetenv("QS_UI_ELEVATE");
        QVERIFY(engine->state() == QProcess::Running && engine->processId() == pid);
    }

    // A 300 MB file and many small ones: every change of the tray is sampled; while any of the
    // files has not arrived, the engine has work, and the tray must not say "completed" nor show
    // the idle icon. Once all arrived, it says "completed" with the idle icon.
    void theTrayTellsTheTruthDuringABigBackup() {
        const QString root = folder + QStringLiteral("/home/") + branding().rootFolderName + QLatin1Char('/') + branding().defaultJobName;
        QStringList names;
        for (int i = 0; i < 150; ++i) {
            names << QStringLiteral("small %1.txt").arg(i);
        }
        names << QStringLiteral("big.bin");
        SystemTray* tray = SystemTray::instance();
        QStringList lies;
        QStringList progressSeen;
        QSet<QString> statesSeen;
        bool allArrived = false;
        // Until the engine noticed the files it has nothing to report; from its first report of
        // work on, it has work until every file arrived.
        // Sampling ends with the case, also when it fails half way (the receiver goes with the scope).
        auto sampler = std::make_unique<QObject>();
        connect(tray, &SystemTray::dataChanged, sampler.get(), [&] {
            statesSeen.insert(tray->state());
            if (allArrived || !statesSeen.contains(QStringLiteral("working"))) {
                return;
            }
            const bool claimsDone = tray->backupsProgress().contains(QStringLiteral("completed")) || tray->state() == QStringLiteral("idle");
            if (claimsDone && !missingFiles(names).isEmpty()) {
                lies << tray->state() + QStringLiteral(": ") + tray->backupsProgress();
            }
            // What the tray says while the work goes on: the counts of what is left.
            if (tray->backupsProgress().startsWith(QStringLiteral("Backing up: ")) && !missingFiles(names).isEmpty()) {
                progressSeen << tray->backupsProgress() + QStringLiteral(" | ") + tray->tooltip();
            }
        });
        QFile big(folder + QStringLiteral("/big.bin.part"));
        QVERIFY(big.open(QIODevice::WriteOnly));
        const QByteArray block = QByteArray("quillstone backs up every byte ").repeated(1 << 15);
        while (big.size() < 300ll * 1024 * 1024) {
            QCOMPARE(big.write(block), qint64(block.size()));
        }
        big.close();
        QVERIFY(QFile::rename(big.fileName(), root + QStringLiteral("/big.bin")));
        for (int i = 0; i < 150; ++i) {
            test::writeFile(root + QLatin1Char('/') + names.at(i), QByteArray::number(i).repeated(10 + i));
        }
        QTRY_VERIFY_WITH_TIMEOUT(missingFiles(names).isEmpty(), 4 * kEngineLimitMs);
        allArrived = true;
        QTRY_VERIFY_WITH_TIMEOUT(tray->backupsProgress().startsWith(QStringLiteral("All backups completed.")), kEngineLimitMs);
        QTRY_COMPARE_WITH_TIMEOUT(tray->state(), QStringLiteral("idle"), kEngineLimitMs);
        sampler.reset();
        QVERIFY2(lies.isEmpty(), qPrintable(lies.join(QLatin1Char('\n'))));
        QVERIFY2(statesSeen.contains(QStringLiteral("working")), qPrintable(QStringList(statesSeen.values()).join(QLatin1Char(','))));
        // While files were missing, the tray's line counted what remained and its tooltip named the work.
        QVERIFY(!progressSeen.isEmpty());
        for (const QString& seen : progressSeen) {
            QVERIFY2(seen.contains(QStringLiteral(" remaining")) && seen.contains(QStringLiteral("| Quillstone: ")) &&
                         !seen.contains(QStringLiteral("Up to date")),
                     qPrintable(seen));
        }
        QVERIFY2(tray->tooltip().startsWith(QStringLiteral("Quillstone: Up to date")), qPrintable(tray->tooltip()));
    }

    // Files added while the watch runs, in three waves: the second while the first is being sent,
    // the third once all was sent, with the service holding the creation of every cloud file
    // until the menu is photographed. From the first report of work until every written file arrived, the tray
    // never says "completed" nor shows the idle icon, and each "Backing up" line counts at least
    // one file.
    void filesAddedWhileTheWatchRunsKeepTheTrayBackingUp() {
        const QString root = folder + QStringLiteral("/home/") + branding().rootFolderName + QLatin1Char('/') + branding().defaultJobName;
        SystemTray* tray = SystemTray::instance();
        QTRY_COMPARE_WITH_TIMEOUT(tray->state(), QStringLiteral("idle"), kEngineLimitMs);
        QStringList written;
        QStringList lies;
        bool working = false;
        auto sampler = std::make_unique<QObject>();
        connect(tray, &SystemTray::dataChanged, sampler.get(), [&] {
            working = working || tray->state() == QStringLiteral("working");
            if (!working) {
                return;
            }
            const QString line = tray->backupsProgress();
            const bool claimsDone = line.contains(QStringLiteral("completed")) || tray->state() == QStringLiteral("idle");
            const bool countsNothing = line.startsWith(QStringLiteral("Backing up: 0 files"));
            if ((claimsDone || countsNothing) && !missingFiles(written).isEmpty()) {
                lies << tray->state() + QStringLiteral(": ") + line + QStringLiteral(" while missing ") +
                            QString::number(missingFiles(written).size());
            }
        });
        const auto writeWave = [&](const QString& wave, int count) {
            QStringList names;
            for (int i = 0; i < count; ++i) {
                names << QStringLiteral("watched %1 %2.txt").arg(wave).arg(i);
                // Each content once: no upload becomes a copy of another.
                test::writeFile(root + QLatin1Char('/') + names.last(), names.last().toUtf8().repeated(100 + i));
            }
            written << names;
            return names;
        };
        const QStringList first = writeWave(QStringLiteral("a"), 30);
        QTRY_VERIFY_WITH_TIMEOUT(missingFiles(first).size() < first.size(), kEngineLimitMs);
        writeWave(QStringLiteral("b"), 30);
        QTRY_VERIFY_WITH_TIMEOUT(missingFiles(written).isEmpty(), 4 * kEngineLimitMs);
        QTRY_VERIFY_WITH_TIMEOUT(tray->backupsProgress().startsWith(QStringLiteral("All backups completed.")), kEngineLimitMs);

        test::exchange("POST", cloud->baseUrl() + QStringLiteral("/_control/faults"),
                       QJsonDocument(QJsonObject{{QStringLiteral("method"), QStringLiteral("POST")},
                                                 {QStringLiteral("path"), QStringLiteral("/files(\\?|$)")},
                                                 {QStringLiteral("hold"), QStringLiteral("tray")},
                                                 {QStringLiteral("times"), QJsonValue::Null}}));
        const QStringList third = writeWave(QStringLiteral("c"), 20);
        // Nothing of the third wave can arrive while the service holds it: the tray counts it.
        const QRegularExpression counting(QStringLiteral("^Backing up: [1-9][0-9]* files? "));
        QTRY_VERIFY_WITH_TIMEOUT(counting.match(tray->backupsProgress()).hasMatch(), kEngineLimitMs);
        QCOMPARE(tray->state(), QStringLiteral("working"));
        const QStringList items = test::photographMenu(test::trayMenu(QStringLiteral("Quit")), shots + QStringLiteral("/app-tray-working.png"));
        QVERIFY2(!items.isEmpty() && !items.first().startsWith(QLatin1Char('!')), qPrintable(items.join(QLatin1Char('|'))));
        QVERIFY2(!items.filter(counting).isEmpty(), qPrintable(items.join(QLatin1Char('|'))));
        QCOMPARE(missingFiles(third).size(), third.size());
        test::exchange("DELETE", cloud->baseUrl() + QStringLiteral("/_control/faults"));

        QTRY_VERIFY_WITH_TIMEOUT(missingFiles(written).isEmpty(), 4 * kEngineLimitMs);
        QTRY_VERIFY_WITH_TIMEOUT(tray->backupsProgress().startsWith(QStringLiteral("All backups completed.")), kEngineLimitMs);
        QTRY_COMPARE_WITH_TIMEOUT(tray->state(), QStringLiteral("idle"), kEngineLimitMs);
        sampler.reset();
        QVERIFY(working);
        QVERIFY2(lies.isEmpty(), qPrintable(lies.join(QLatin1Char('\n'))));
    }

    // A file the engine may not read is an error of the job; once it is readable again and sent,
    // that error no longer stands and the tray says so.
    void anErrorFixedAndUploadedClearsItsCount() {
        const QString root = folder + QStringLiteral("/home/") + branding().rootFolderName + QLatin1Char('/') + branding().defaultJobName;
        SystemTray* tray = SystemTray::instance();
        const QString path = root + QStringLiteral("/locked away.txt");
        test::writeFile(path, QByteArray("not yet\n"));
        QVERIFY(QFile::setPermissions(path, QFileDevice::Permissions()));
        QTRY_VERIFY_WITH_TIMEOUT(tray->backupsProgress().startsWith(QStringLiteral("Backups ended with 1 error.")), kEngineLimitMs);
        QCOMPARE(tray->state(), QStringLiteral("error"));

        QVERIFY(QFile::setPermissions(path, QFileDevice::ReadOwner | QFileDevice::WriteOwner));
        QFile file(path);
        QVERIFY(file.open(QIODevice::Append));
        QCOMPARE(file.write("readable now\n"), qint64(13));
        file.close();
        QTRY_VERIFY_WITH_TIMEOUT(cloudHasFile(QStringLiteral("locked away.txt")), kEngineLimitMs);
        QTRY_VERIFY_WITH_TIMEOUT(tray->backupsProgress().startsWith(QStringLiteral("All backups completed.")), kEngineLimitMs);
        QTRY_COMPARE_WITH_TIMEOUT(tray->state(), QStringLiteral("idle"), kEngineLimitMs);
    }

    // A file the engine may not read, then deleted: with the file gone, so is its error.
    void anUnreadableFileThatIsDeletedClearsItsCount() {
        const QString root = folder + QStringLiteral("/home/") + branding().rootFolderName + QLatin1Char('/') + branding().defaultJobName;
        SystemTray* tray = SystemTray::instance();
        QTRY_COMPARE_WITH_TIMEOUT(tray->state(), QStringLiteral("idle"), kEngineLimitMs);
        const QString path = root + QStringLiteral("/gone soon.txt");
        test::writeFile(path, QByteArray("never read\n"));
        QVERIFY(QFile::setPermissions(path, QFileDevice::Permissions()));
        QTRY_VERIFY_WITH_TIMEOUT(tray->backupsProgress().startsWith(QStringLiteral("Backups ended with 1 error.")), kEngineLimitMs);
        QCOMPARE(tray->state(), QStringLiteral("error"));

        QVERIFY(QFile::remove(path));
        // A plain wait: QTRY's second, longer wait on failure would outlast the case's own limit
        // and hide what the tray said.
        const bool cleared = QTest::qWaitFor([tray] { return tray->backupsProgress().startsWith(QStringLiteral("All backups completed.")); },
                                             kEngineLimitMs);
        QVERIFY2(cleared, qPrintable(QStringLiteral("the tray still says: ") + tray->backupsProgress()));
        QTRY_COMPARE_WITH_TIMEOUT(tray->state(), QStringLiteral("idle"), kEngineLimitMs);
        QVERIFY(!cloudHasFile(QStringLiteral("gone soon.txt")));
    }

    // "Clear local database": the new copy takes the instance lock before this one ends (the
    // desktop scripts follow the lock from copy to copy; tests/scripts covers that), and signs in
    // with the stored credentials.
    void aClearedDatabaseHandsTheProgramToANewCopy() {
        const QString data = appDataDir();
        SingleInstance instance(data);
        QVERIFY(instance.isPrimary());
        controller->setSingleInstance(&instance, data);
        // The program's test build: the new copy takes this suite's switches too.
        qputenv("QS_UI_SELF", qgetenv("QS_BINARY_DIR") + "/testbin/Quillstone");
        const qint64 self = QCoreApplication::applicationPid();

        const QStringList keysBefore = storedKeys();
        const QJsonArray before = test::exchange("GET", cloud->baseUrl() + QStringLiteral("/_control/requests")).array();
        const int since = before.isEmpty() ? 0 : before.last().toObject().value(QLatin1String("seq")).toInt();
        QSignalSpy quit(controller, &Controller::quit);
        emit AdvancedTab::instance()->clearCacheClicked();
        QTRY_VERIFY_WITH_TIMEOUT(quit.count() == 1, kEngineLimitMs);
        const qint64 copy = SingleInstance::holderPid(data);
        QVERIFY(copy != 0 && copy != self);
        QVERIFY(::kill(static_cast<pid_t>(copy), 0) == 0);

        // The new copy's engine works for the account: it signed in, and a request of the account
        // followed. The old engine had ended before the new copy was started, so the first sign-in
        // after the clear is the new engine's; a late request of the old engine comes before it.
        const auto signedIn = [&] {
            const QJsonArray requests =
                test::exchange("GET", cloud->baseUrl() + QStringLiteral("/_control/requests?since=%1").arg(since)).array();
            bool newSession = false;
            for (const QJsonValue& request : requests) {
                const QJsonObject r = request.toObject();
                if (r.value(QLatin1String("user")).toString() != kUser) {
                    continue;
                }
                if (r.value(QLatin1String("route")).toString() == QLatin1String("/account/session")) {
                    newSession = true;
                } else if (newSession) {
                    return true;
                }
            }
            return false;
        };
        QTRY_VERIFY_WITH_TIMEOUT(signedIn(), kEngineLimitMs);

        // The new copy runs one engine of its own; both end here.
        QTRY_COMPARE_WITH_TIMEOUT(childrenOf(copy).size(), 1, kEngineLimitMs);
        const QList<qint64> children = childrenOf(copy);
        QCOMPARE(children.size(), 1);
        ::kill(static_cast<pid_t>(copy), SIGKILL);
        ::kill(static_cast<pid_t>(children.first()), SIGTERM);
        QTRY_VERIFY_WITH_TIMEOUT(::kill(static_cast<pid_t>(children.first()), 0) != 0, kEngineLimitMs);
        controller->setSingleInstance(nullptr, QString());
        qunsetenv("QS_UI_SELF");

        // This copy handed over and would end now; for the last case it signs in again with
        // the stored credentials and gets its own engine back.
        QSignalSpy signedInAgain(Wizard::instance(), &Wizard::oldDeviceLogin);
        emit Wizard::instance()->loginClicked();
        QTRY_VERIFY_WITH_TIMEOUT(signedInAgain.count() == 1, kEngineLimitMs);
        QVERIFY(controller->coreProcess()->isRunning());

        // Its engine finds every file of the cleared database in the cloud as it is and sends
        // none of them again; one new file is all it sends, and all the tray counts.
        SystemTray* tray = SystemTray::instance();
        const QString root = folder + QStringLiteral("/home/") + branding().rootFolderName + QLatin1Char('/') + branding().defaultJobName;
        test::writeFile(root + QStringLiteral("/after the clear.txt"), QByteArray("sent after the clear\n"));
        QTRY_VERIFY_WITH_TIMEOUT(cloudHasFile(QStringLiteral("after the clear.txt")), kEngineLimitMs);
        QTRY_VERIFY_WITH_TIMEOUT(tray->state() == QStringLiteral("idle") &&
                                     tray->backupsProgress().startsWith(QStringLiteral("All backups completed.")),
                                 kEngineLimitMs);
        // The jobs' report follows the engine's status by one poll.
        QTRY_VERIFY2_WITH_TIMEOUT(tray->backupsProgress().startsWith(QStringLiteral("All backups completed. 1 file (")),
                                  qPrintable(tray->backupsProgress()), kEngineLimitMs);
        QVERIFY2(tray->backupsProgress().endsWith(QStringLiteral(") sent")), qPrintable(tray->backupsProgress()));
        const QStringList keysAfter = storedKeys();
        QCOMPARE(keysAfter.size(), keysBefore.size() + 1);
        for (const QString& key : keysBefore) {
            QVERIFY2(keysAfter.contains(key), qPrintable(key));
        }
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
