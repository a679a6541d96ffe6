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

#include <strings.h>

#include <cstring>
#include <string>
#include <vector>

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

// A cloud link carries its access key, and the program's own argument memory is what every
// local user reads through ps and /proc/<pid>/cmdline: before anything else runs (the application
// object connects to the display, which may take its time), each link leaves it whole.
// `handedOver` are the argument pointers as the system handed them over; argc and argv lose the
// links too. The later arguments move up over a link and the freed bytes become empty texts at the
// block's end, so neither the link nor its length shows. What another user reads in the moment
// before this runs no program can hide.
bool isCloudLink(const char* text) {
    return ::strncasecmp(text, "cloudfs:", 8) == 0;
}

void removeCloudLinks(int& argc, char** argv, std::vector<char*> handedOver) {
    const auto isLink = isCloudLink;
    bool oneBlock = true;
    for (size_t i = 1; i < handedOver.size(); ++i) {
        oneBlock = oneBlock && handedOver[i] == handedOver[i - 1] + std::strlen(handedOver[i - 1]) + 1;
    }
    char* const blockEnd = handedOver.empty() ? nullptr : handedOver.back() + std::strlen(handedOver.back()) + 1;
    // From the last one back: moving the later arguments up leaves the earlier places as they were.
    for (size_t i = handedOver.size(); i-- > 1;) {
        char* const link = handedOver[i];
        if (!isLink(link)) {
            continue;
        }
        int kept = 0;
        for (int j = 0; j < argc; ++j) {
            if (argv[j] != link) {
                argv[kept++] = argv[j];
            }
        }
        argc = kept;
        argv[argc] = nullptr;
        const size_t length = std::strlen(link) + 1;
        if (!oneBlock) {
            std::memset(link, 0, length - 1);
            continue;
        }
        std::memmove(link, link + length, static_cast<size_t>(blockEnd - (link + length)));
        std::memset(blockEnd - length, 0, length);
        for (size_t later = i + 1; later < handedOver.size(); ++later) {
            handedOver[later] -= length;
        }
        for (int j = 0; j < argc; ++j) {
            if (argv[j] > link && argv[j] < blockEnd) {
                argv[j] -= length;
            }
        }
    }
}

// The arguments as the application object reports them, with the links taken out before it was
// made put back in their places: `given` is the whole command line as it was handed over, of
// which the application object kept the others (less its own options).
QStringList withCloudLinks(const std::vector<std::string>& given, const QStringList& kept) {
    QStringList arguments;
    int next = 0;
    for (const std::string& argument : given) {
        const QString text = QString::fromLocal8Bit(argument.c_str());
        if (isCloudLink(argument.c_str())) {
            arguments << text;
        } else if (next < kept.size() && kept.at(next) == text) {
            arguments << kept.at(next++);
        }
    }
    while (next < kept.size()) {
        arguments << kept.at(next++);
    }
    return arguments;
}

} // namespace

int main(int argc, char* argv[]) {
    // Before anything else; the running program gets the links from this copy of them.
    const std::vector<std::string> given(argv, argv + argc);
    removeCloudLinks(argc, argv, std::vector<char*>(argv, argv + argc));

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

    const QStringList arguments = withCloudLinks(given, QCoreApplication::arguments());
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
