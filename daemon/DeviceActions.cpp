/*
 * Carries out commands sent to this device: invokeActions fetches a list of events, and execute
 * acts on each one at once or records it in the pass's flags. The flagged work runs after the
 * whole list, with the restart last, so an early restart event does not cut off the events behind
 * it. Events of type 1100 carry a JSON array that goes through invoke, which can also be called
 * directly and throws on a message it does not support. Two further checks poll for changed job
 * configurations and for a changed host name.
 */
#include "daemon/DeviceActions.h"

#include "cloud/AccountInfo.h"
#include "cloud/ClientInfo.h"
#include "cloud/RestAccount.h"
#include "core/DAOService.h"
#include "core/Log.h"
#include "core/MultiThreadExecutor.h"
#include "core/Platform.h"
#include "core/ProcessState.h"
#include "core/SettingsManager.h"
#include "core/SharedSettings.h"
#include "daemon/AutoUpgrader.h"
#include "daemon/BackupService.h"
#include "daemon/Dispatcher.h"
#include "daemon/RestoreService.h"
#include "utils/LogEntry.h"

#include <boost/algorithm/string/predicate.hpp>
#include <nlohmann/json.hpp>

#include <atomic>
#include <stdexcept>
#include <thread>

namespace qs::actions {

namespace {

// Set by invoke before it starts the upgrade thread and cleared when runUpgrade ends, so at most
// one such upgrade runs at a time.
std::atomic<bool> upgradeInProgress{false};

// What one pass over the events has asked for. Repeated events collapse here: two of type 100 lead
// to one restart.
struct PassFlags {
    bool rebuildDatabase = false;
    bool disableHost = false;
    bool uploadLogs = false;
    bool restart = false;
};

// Starts (enabling a continuous job, so it stays on) or stops (disabling it) every job with that id.
template <typename Configuration>
void setManualStartStop(Configuration& configuration, const std::string& jobId, bool start) {
    for (const auto& job : configuration.jobs()) {
        if (job->jobId().str() != jobId) {
            continue;
        }
        if (start) {
            job->setManualStart(true);
        } else {
            job->requestStop(true);
        }
        QS_LOG_INFO("Manual {} job {}", start ? "start" : "stop", job->name());
        if (job->isContinuous()) {
            job->setEnabled(start);
        }
    }
}

// Body of the detached upgrade thread. The message is a non-empty array, as invoke has checked: a
// lone command name takes the upgradeClientIfNeeded path, while further elements supply the URL
// and digest.
void runUpgrade(const nlohmann::json& message) {
    struct ClearFlag {
        ~ClearFlag() { upgradeInProgress = false; }
    } clearFlag;
    // An exception that left the thread's function would terminate the process, so it ends here as
    // a log record.
    try {
        if (message.size() == 1) {
            upgradeClientIfNeeded(true);
        } else {
            const std::string url = message[1].is_string() ? message[1].get<std::string>() : std::string();
            const std::string digest = message.size() > 2 && message[2].is_string() ? message[2].get<std::string>() : std::string();
            upgradeClient(url, digest);
        }
    } catch (const std::exception& e) {
        QS_LOG_ERROR("Upgrade error {}", e.what());
    }
}

void execute(int32_t actionType, const std::string& message, PassFlags& flags) {
    switch (actionType) {
    case 0:
    case 1:
        // The higher number of each pair means start: 1 starts and 0 stops a backup job, as 70 and
        // 60 do for a restore job.
        setManualStartStop(*svc<BackupService>()->getConfiguration(), message, actionType == 1);
        break;
    case 10:
        svc<BackupService>()->handleActionMessage(message);
        break;
    case 11:
        flags.rebuildDatabase = true;
        flags.restart = true;
        break;
    case 20:
        svc<BackupService>()->requestConfigCheck();
        break;
    case 50:
        flags.rebuildDatabase = true;
        flags.disableHost = true;
        break;
    case 60:
    case 70:
        setManualStartStop(*svc<RestoreService>()->getConfiguration(), message, actionType == 70);
        break;
    case 80:
        svc<RestoreService>()->markConfigChanged();
        break;
    case 100:
        flags.restart = true;
        break;
    case 500:
        Dispatcher::configureServiceTemporaryNetlog(true);
        break;
    case 1000:
        flags.uploadLogs = true;
        break;
    case 1100:
        // A bad message is logged here, so the remaining events of the pass still run.
        try {
            invoke(nlohmann::json::parse(message));
        } catch (const std::exception& e) {
            QS_LOG_WARNING("Invoke '{}' failed: {}", message, e.what());
        }
        break;
    default:
        QS_LOG_WARNING("Unknown device action event type: {}", actionType);
        break;
    }
}

} // namespace

void invokeActions() {
    if (settings::cloudReadOnly.toBool()) {
        return;
    }
    const nlohmann::json actions = rest::getDeviceActionEvents(svc<AccountInfo>()->getDeviceId());
    if (!actions.is_array()) {
        return;
    }
    PassFlags flags;
    for (const auto& action : actions) {
        const auto actionType = action.at("actionType").get<int32_t>();
        const auto message = action.at("message").get<std::string>();
        QS_LOG_INFO("Device action {}({}) received", actionType, message);
        execute(actionType, message, flags);
    }
    // The database mark comes before the restart because type 11 asks for both, and the exit must
    // not come first.
    if (flags.rebuildDatabase) {
        svc<db::DAOService>()->markBadDatabase();
    }
    if (flags.disableHost) {
        platform::disableHost();
    }
    if (flags.uploadLogs) {
        svc<MultiThreadExecutor>()->post([] { svc<AccountInfo>()->submitLogs(); });
    }
    if (flags.restart) {
        QS_LOG_INFO("Restarting...");
        platform::exitApplication(0);
    }
}

void invoke(const nlohmann::json& message) {
    if (!message.is_array() || message.empty()) {
        throw std::runtime_error("Unsupported message");
    }
    const std::string command = message[0].is_string() ? message[0].get<std::string>() : std::string();
    if (command == "Upgrade") {
        // The exchange tests and sets in one step, so of two simultaneous calls just one gets past
        // it.
        if (upgradeInProgress.exchange(true)) {
            QS_LOG_ERROR("Upgrade already in progress");
            return;
        }
        // The thread gets its own copy of the message, since the caller's may be gone before the
        // upgrade ends.
        std::thread(runUpgrade, message).detach();
        return;
    }
    if (command == "RemoveLogs") {
        if (auto logger = logs::defaultLogger) {
            logger->removeOldLogs();
        }
        return;
    }
    if (command == "SetSettings" && message.size() == 2) {
        svc<SettingsManager>()->overrideSettings(message[1]);
        if (auto logger = logs::defaultLogger) {
            // Built after the overrides are applied, so that the logger's configuration can
            // reflect them.
            logger->setConfig(Dispatcher::makeLoggerConfig(false));
        }
        svc<AccountInfo>()->populateDeviceInfo();
        return;
    }
    throw std::runtime_error("Unsupported message");
}

bool checkConfigurations() {
    // Both results are taken before they are combined: calling the second inside the || would skip
    // the restore check whenever the backup side had changed.
    const bool backupChanged = svc<BackupService>()->checkConfigChanges();
    const bool restoreChanged = svc<RestoreService>()->checkConfigChanges();
    return backupChanged || restoreChanged;
}

void checkHostname() {
    const std::string host = ClientInfo::getHostName();
    // An empty name gives nothing to compare, so it does not count as a change.
    if (host.empty()) {
        return;
    }
    // Case is ignored: "Host-A" against "host-a" causes no restart.
    if (boost::algorithm::iequals(host, svc<AccountInfo>()->getDeviceName())) {
        return;
    }
    QS_LOG_INFO("Hostname changed. Restarting ... ");
    platform::exitApplication(0);
}

} // namespace qs::actions
