// The desktop program's entry point. One executable, three kinds of launch:
// - "service ...": the elevated copy that changes the engine's system service; no window;
// - a later start while the program runs for this user: it hands its arguments to the running
//   program and ends with 0;
// - otherwise the program itself: the QML scene, the Controller and the event loop.
#include "ui/platform/Branding.h"
#include "ui/app/Controller.h"
#include "ui/platform/DesktopEntry.h"
#include "ui/platform/PlatformHelpers.h"
#include "ui/app/ProgramEntry.h"
#include "ui/platform/ServiceControl.h"
#include "ui/platform/SingleInstance.h"
#include "ui/platform/UiLog.h"
#include "ui/platform/UiPaths.h"
#include "ui/platform/UiSettings.h"

#include <QApplication>
#include <QCoreApplication>
#include <QDebug>
#include <QDir>
#include <QQmlApplicationEngine>
#include <QQuickWindow>
#include <QSGRendererInterface>

#include <cstring>

namespace {

// The argument that makes this run the elevated service-control copy.
constexpr const char* kServiceControlArgument = "service";
// How long a later start tries to reach the running program.
constexpr int kMessageTimeoutMs = 5000;
// How long a restart launch waits for the copy that started it to let the instance lock go.
constexpr int kRestartLockWaitMs = 30000;

// Branding, data folder and log: what every kind of launch needs first.
void prepareProcess() {
    qs::ui::loadBranding();
    QCoreApplication::setApplicationName(qs::ui::branding().appname);
    QCoreApplication::setOrganizationName(qs::ui::branding().manufacturerName);
    QDir().mkpath(qs::ui::appDataDir());
    qs::ui::installLogHandler(QStringLiteral("ui"));
    qs::ui::logBranding();
    qs::ui::notifyAssociationsChanged();
    qInfo().noquote() << "Starting" << '"' + QCoreApplication::applicationName() + '"' << "v."
                      << qs::ui::kProgramVersion << "- GIT:" << qs::ui::buildCommit() << "...";
}

} // namespace

int main(int argc, char* argv[]) {
    // The elevated copy runs without a desktop session (pkexec clears the environment): it opens
    // no window, so it needs no display either.
    if (argc >= 2 && std::strcmp(argv[1], kServiceControlArgument) == 0) {
        QCoreApplication app(argc, argv);
        prepareProcess();
        qInfo("Auxiliary launch for service control");
        qs::ui::handleServiceControlLaunch(QCoreApplication::arguments());
        return 0;
    }

    QApplication::setAttribute(Qt::AA_EnableHighDpiScaling);
    QApplication::setAttribute(Qt::AA_DisableWindowContextHelpButton);
    QQuickWindow::setSceneGraphBackend(QSGRendererInterface::Software);
    QApplication app(argc, argv);
    QApplication::setApplicationVersion(QString::fromLatin1(qs::ui::kProgramVersion));
    // The tray keeps the program running while no window shows.
    QApplication::setQuitOnLastWindowClosed(false);
    prepareProcess();

    const QStringList arguments = QCoreApplication::arguments();
    qs::ui::SingleInstance instance(qs::ui::appDataDir());
    const bool restart = qs::ui::isRestartLaunch(arguments);
    // A restart launch takes over from the copy that started it: that copy lets the lock go and
    // waits for this one to hold it before it ends.
    if (restart && instance.isSecondary() && !instance.waitForPrimary(kRestartLockWaitMs)) {
        qWarning() << "The program that asked for this restart still runs; ending";
        return 1;
    }
    if (instance.isSecondary() && !restart) {
        qInfo() << "Secondary instance started. Sending arguments to Primary";
        // Whether it arrived is not this start's business: the running program carries on either way.
        instance.sendMessage(qs::ui::secondaryInstanceMessage(arguments), kMessageTimeoutMs);
        return 0;
    }

    qs::ui::Controller controller;
    controller.setSingleInstance(&instance, qs::ui::appDataDir());
    QObject::connect(&controller, &qs::ui::Controller::quit, &app, &QCoreApplication::quit, Qt::QueuedConnection);
    QObject::connect(&instance, &qs::ui::SingleInstance::receivedMessage, &controller,
                     [&controller](quint32 id, const QByteArray& message) {
                         controller.secondaryArguments(static_cast<int>(id), message);
                     });

    QQmlApplicationEngine engine;
    engine.load(QUrl(QStringLiteral("qrc:/qml/main.qml")));
    if (engine.rootObjects().isEmpty()) {
        qDebug() << "QML load error. Terminating";
        return -1;
    }
    qDebug() << "qml root objects count: " << engine.rootObjects().size();

    controller.init();
    if (instance.isPrimary()) {
        qs::ui::migrateLegacyHostname();
        // Links clicked in a browser reach this program only once the desktop knows it as theirs.
        qs::ui::registerCloudfsHandler(qs::ui::selfProgramPath());
    }
    controller.primaryArguments(arguments);
    qInfo() << "Scene graph backend:" << QQuickWindow::sceneGraphBackend();
    return app.exec();
}
