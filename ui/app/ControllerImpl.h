#pragma once
// The controller's shared state and small helpers, for its three source files: wiring
// (Controller.cpp), sign-in and engine stop (ControllerSignIn.cpp) and the person's actions
// (ControllerActions.cpp). Private to the controller.

#include "ui/app/Controller.h"

#include "ui/views/AdvancedTab.h"
#include "ui/platform/Branding.h"
#include "ui/platform/DesktopEntry.h"
#include "ui/engine/CoreProcess.h"
#include "ui/engine/EngineSession.h"
#include "ui/engine/ProgramVersion.h"
#include "ui/platform/EngineService.h"
#include "ui/engine/EventHandler.h"
#include "ui/views/GeneralTab.h"
#include "ui/engine/HttpClient.h"
#include "ui/views/MainItem.h"
#include "ui/platform/PlatformHelpers.h"
#include "ui/app/ProgramEntry.h"
#include "ui/views/ProgressTab.h"
#include "ui/app/QmlSingletons.h"
#include "ui/engine/RestClient.h"
#include "ui/platform/ServiceTab.h"
#include "ui/platform/SingleInstance.h"
#include "ui/views/SystemTray.h"
#include "ui/platform/UiLog.h"
#include "ui/platform/UiPaths.h"
#include "ui/platform/UiSettings.h"
#include "ui/views/Update.h"
#include "ui/engine/WebHandler.h"
#include "ui/views/Wizard.h"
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
#include <QPointer>
#include <QProcess>
#include <QStandardPaths>
#include <QTimer>
#include <QUrl>
#include <algorithm>
#include <signal.h>

namespace qs::ui {

namespace controller_detail {


inline constexpr int kLastSeenIntervalMs = 8000;
inline constexpr int kUsageIntervalMs = 30000;
inline constexpr int kUsageTimerDelayMs = 1000;
inline constexpr quint64 kUsageEveryTicks = 20;
inline constexpr int kExitWaitMs = 5000;
inline constexpr int kClearCacheDelayMs = 1000;
inline constexpr int kEngineStopWaitMs = 5000;
// How long the desktop may take to name its program for an address.
// A sign-in without an outcome for this long says what it waits for (within 10 s of the click);
// it goes on until the engine reports success or failure, or the person cancels.
inline constexpr int kSignInNoticeMs = 8000;

// Exit codes of CoreProcess's stop report that the controller tells apart.
inline constexpr int kUserQuitCode = -255;
inline constexpr int kBindFailureCode = 11;
inline constexpr int kStoppedByEventCode = 10;

// A value of the web account's query: the standard percent-encoding of URL components
// (unreserved characters stay, every other byte of the UTF-8 text becomes %XX).
inline QString enc(const QString& text) {
    return QString::fromLatin1(QUrl::toPercentEncoding(text));
}

// A JSON member as text: strings as they are, whole numbers without exponent.
inline QString jsonText(const QJsonValue& value) {
    switch (value.type()) {
    case QJsonValue::String:
        return value.toString();
    case QJsonValue::Double: {
        const double number = value.toDouble();
        if (number == static_cast<double>(static_cast<qint64>(number))) {
            return QString::number(static_cast<qint64>(number));
        }
        return QString::number(number, 'g', 17);
    }
    case QJsonValue::Bool:
        return value.toBool() ? QStringLiteral("true") : QStringLiteral("false");
    case QJsonValue::Object:
        return QString::fromUtf8(QJsonDocument(value.toObject()).toJson(QJsonDocument::Compact));
    case QJsonValue::Array:
        return QString::fromUtf8(QJsonDocument(value.toArray()).toJson(QJsonDocument::Compact));
    default:
        return {};
    }
}

// The plan's name as a person reads it: the descriptor only where it says more than the name
// ("Standard", not "Standard/standard").
inline QString subscriptionText(const QString& name, const QString& descriptor) {
    if (descriptor.isEmpty() || name.compare(descriptor, Qt::CaseInsensitive) == 0) {
        return name.isEmpty() ? descriptor : name;
    }
    return name.isEmpty() ? descriptor : name + QStringLiteral(" (") + descriptor + QLatin1Char(')');
}

// The engine's own version from the one it reports: an engine that was given this program's
// version reports "<program version> (<engine version>)".
inline QString engineOwnVersion(const QString& reported) {
    const QString prefix = QString::fromLatin1(kProgramVersion) + QStringLiteral(" (");
    if (reported.startsWith(prefix) && reported.endsWith(QLatin1Char(')'))) {
        return reported.mid(prefix.size(), reported.size() - prefix.size() - 1);
    }
    return reported;
}

inline QString flagText(bool enabled) {
    return enabled ? QStringLiteral("true") : QStringLiteral("false");
}

// The address of a page of the web account as the log may show it: without its query, which
// carries the sign-in token.
inline QString loggableAddress(const QString& address) {
    return QUrl(address, QUrl::TolerantMode).adjusted(QUrl::RemoveQuery | QUrl::RemoveUserInfo).toString();
}

} // namespace controller_detail

struct Controller::Impl {
    // The engine-side objects live as long as the controller; the engine child goes with it as
    // the controller's child.
    std::unique_ptr<EventHandler> eventHandler;
    std::unique_ptr<RestClient> restClient;
    std::unique_ptr<Osxextension> osxExtension;
    std::unique_ptr<Update> updateInfo;
    CoreProcess* coreProcess = nullptr;

    MainItem* mainItem = nullptr;
    ProgressTab* progressTab = nullptr;
    AdvancedTab* advancedTab = nullptr;
    GeneralTab* generalTab = nullptr;
    ServiceTab* serviceTab = nullptr;
    SystemTray* systemTray = nullptr;
    Wizard* wizard = nullptr;
    WebHandler* webHandler = nullptr;

    QTimer exitTimer;
    QTimer lastSeenTimer;
    QTimer usageTimer;
    QTimer restartTimer;
    QTimer signInNotice;

    std::pair<quint64, quint64> lastCapacity{0, 0};
    SingleInstance* instance = nullptr;
    QString instanceFolder;
    QTimer restartWatch;
    QElapsedTimer restartClock;
    std::optional<BackupsSummary> backupsSummary;
    // The engine's last "appStatus", and whether the engine answered since it last started.
    QString appStatus;
    bool engineAnswers = false;
    // The request queue saw no reply to a request for HttpClient::kNotAnsweringMs.
    bool engineSilent = false;
    bool started = false;

    QHash<QString, QString> authErrors;
    quint64 usageTickCount = 0;
    bool queueRestartBusy = false;
    bool userInfoSeen = false;
    // From a sign-in's start to its success or failure.
    bool signingIn = false;
    // The credentials went to the engine in this sign-in (it was ready for them).
    bool credentialsSent = false;

    // Restarts of an engine that keeps ending before a sign-in succeeds wait longer each time.
    int failuresInRow = 0;
    int firstRestartMs = kFirstRestartMs;
    int longestRestartMs = kLongestRestartMs;
    int pendingRestartMs = 0;

    // The engine created this computer's device during the current sign-in: its first backup
    // configuration, reported right after, does not make it a known computer.
    bool deviceCreatedThisSignIn = false;
    // The person signed in through the log-in window (not from stored credentials): the
    // preferences come up once the computer is known.
    bool signInByPerson = false;
    bool signedIn = false;
    // "Launch" on the finish page opens the My Quillstone folder once the engine made it.
    bool openHomeWhenJobsExist = false;

    static void desktopOpener(const QString& address, OpenDone done) {
        openWithDesktop(QUrl(address, QUrl::TolerantMode), QCoreApplication::instance(), std::move(done));
    }
    UrlOpener opener = &Impl::desktopOpener;
};

} // namespace qs::ui
