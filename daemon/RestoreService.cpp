/*
 * Keeps one device configuration object in step with the service's copy, starts the due restore
 * jobs in it and stores a pause deadline. Start-up loads the service's document and seeds the jobs
 * from the latest reports, or sends the local document if loading fails. Later checks read and
 * merge first, then send local changes. The atomic configChanged flag links the two directions: a
 * refused send or an outside caller sets it, and the next check acts on it.
 */
#include "daemon/RestoreService.h"

#include "cloud/AccountInfo.h"
#include "cloud/RestAccount.h"
#include "core/JobStatus.h"
#include "core/SharedSettings.h"
#include "core/Signals.h"
#include "daemon/RealTimeReportSet.h"
#include "daemon/RestoreTask.h"
#include "http/HttpError.h"
#include "utils/LogEntry.h"
#include "utils/TimeUtil.h"

#include <nlohmann/json.hpp>

#include <atomic>
#include <mutex>

namespace qs {

class RestoreService::Impl {
public:
    std::atomic<bool> configChanged{false};
    const DeviceConfiguration::Ptr configuration = DeviceConfiguration::create(nullptr);
    mutable std::mutex pauseMutex;
    // Mutable because isPaused, a const method, clears a deadline that has passed; pauseMutex
    // guards both reading and clearing.
    mutable std::optional<TimePoint> pauseUntil;

    void updateDeviceConfig(bool force);
    void seedFromLatestReports();
};

// With force the document is sent even when it has not changed; the read-only setting still
// prevents that. Exceptions from the send are logged here, so callers get no result to check.
void RestoreService::Impl::updateDeviceConfig(bool force) {
    if (settings::cloudReadOnly.toBool()) {
        return;
    }
    if (!configuration->isConfigChanged() && !force) {
        return;
    }
    try {
        // While the generation is still 0, the host details are filled in before the document is
        // built, so the first one sent carries them.
        if (configuration->generation() == 0) {
            configuration->updateHostInfo();
        }
        const auto reply = rest::putDeviceConfiguration(svc<AccountInfo>()->getDeviceId(), configuration->toSubmitJson());
        if (reply.is_object()) {
            configuration->updateGeneration(reply);
            // Reached only when the service answered with a document, and after its generation was
            // taken over. A failed send takes no snapshot.
            configuration->takeSnapshot();
        } else {
            configChanged = true;
        }
    } catch (const http::HttpError& e) {
        const int status = e.response().status;
        // A 4xx such as 409 means the service refused this document, so its own copy is read at
        // the next check. A 503 sets no flag, since it says nothing about the content.
        if (status >= 400 && status <= 499) {
            configChanged = true;
            QS_LOG_ERROR("Put device configuration conflict or error. Using service side configuration. {}", e.what());
        } else {
            QS_LOG_ERROR("Put device configuration failed: {}", e.what());
        }
    } catch (const std::exception& e) {
        QS_LOG_ERROR("Put device configuration failed: {}", e.what());
    }
}

// After a restart each job shows the state and time of its latest report.
void RestoreService::Impl::seedFromLatestReports() {
    for (const auto& job : configuration->jobs()) {
        const auto latest = report::findLatestReport(JobSet::Ptr(job.get()));
        if (!latest.is_object()) {
            continue;
        }
        const auto stamp = latest.find("timeStamp");
        if (stamp != latest.end() && stamp->is_string()) {
            const time_t when = fromIsoString(stamp->get<std::string>());
            // A stamp that gives no positive time leaves the job's last run as it was; the status
            // below is set either way.
            if (when > 0) {
                job->setLastRun(std::chrono::system_clock::from_time_t(when));
            }
        }
        job->setLastStatus(JobStatus::parse(latest.value("status", std::string())));
    }
}

RestoreService::RestoreService() = default;

RestoreService::~RestoreService() = default;

void RestoreService::initConfiguration() {
    if (!retrieveConfiguration()) {
        impl_->updateDeviceConfig(true);
    }
    eventSignal("generationDeviceconfiguration", std::to_string(impl_->configuration->generation()));
}

void RestoreService::startStopNeededTasks() {
    for (const auto& job : impl_->configuration->jobs()) {
        if (job->isSyncJob() || !job->isStartNeeded()) {
            continue;
        }
        // The running task keeps its own work alive; a stop is requested on the job itself.
        RestoreTask(job).start({}, {});
    }
}

bool RestoreService::isBusy() const {
    return isRestoreRunning();
}

bool RestoreService::isRestoreRunning() {
    // The count covers live tasks of jobs other than the sync job and drops when a task's last
    // reference goes, so this can stay true briefly after a job is marked finished.
    return runningRestoreTasks != 0;
}

bool RestoreService::checkConfigChanges() {
    bool merged = false;
    bool force = false;
    if (impl_->configChanged) {
        try {
            const auto copy = rest::getDeviceConfiguration(svc<AccountInfo>()->getDeviceId());
            try {
                if (copy.is_object()) {
                    const auto fetched = DeviceConfiguration::create(copy);
                    // Equal generations merge nothing: with 7 on both sides the local document
                    // stays as it is, while a fetched 8 is merged into it.
                    if (fetched->generation() != impl_->configuration->generation()) {
                        QS_LOG_INFO("Restore or sync configuration changes detected");
                        impl_->configuration->mergeConfiguration(fetched);
                        QS_LOG_INFO("Restore configuration reloaded");
                        merged = true;
                    }
                }
            } catch (const std::exception& e) {
                QS_LOG_ERROR("Validate device configuration failed: {}", e.what());
                // A copy that can't be parsed or merged is answered by sending the local document,
                // changed or not.
                force = true;
            }
            // Also reached after a copy that failed validation, so the same bad copy is not
            // fetched at every check. A failed fetch skips this line, and the flag stays set for
            // the next check.
            impl_->configChanged = false;
        } catch (const std::exception& e) {
            QS_LOG_ERROR("Get device configuration failed: {}", e.what());
        }
    }
    // Runs after the merge, so what is sent already includes the service's changes.
    impl_->updateDeviceConfig(force);
    return merged;
}

bool RestoreService::retrieveConfiguration() {
    nlohmann::json copy;
    try {
        copy = rest::getDeviceConfiguration(svc<AccountInfo>()->getDeviceId());
    } catch (const std::exception& e) {
        QS_LOG_ERROR("Get device configuration failed: {}", e.what());
        return false;
    }
    if (!copy.is_object()) {
        return false;
    }
    try {
        impl_->configuration->loadJsonConfiguration(copy);
    } catch (const std::exception& e) {
        QS_LOG_ERROR("Validate device configuration failed: {}", e.what());
        return false;
    }
    // Seeding needs the loaded jobs, so it comes after the document is accepted; each early return
    // above leaves the jobs unseeded.
    impl_->seedFromLatestReports();
    return true;
}

void RestoreService::updateConfiguration() {
    impl_->updateDeviceConfig(false);
}

void RestoreService::updateHostInfo() {
    impl_->configuration->updateHostInfo();
    impl_->updateDeviceConfig(false);
}

void RestoreService::markConfigChanged() {
    impl_->configChanged = true;
}

DeviceConfiguration::Ptr RestoreService::getConfiguration() const {
    return impl_->configuration;
}

bool RestoreService::isPaused() const {
    std::lock_guard lock(impl_->pauseMutex);
    // The comparison is strict: a deadline equal to the current time still counts as paused.
    if (impl_->pauseUntil && *impl_->pauseUntil < currentTimePoint()) {
        impl_->pauseUntil.reset();
    }
    return impl_->pauseUntil.has_value();
}

void RestoreService::setPauseUntil(std::optional<TimePoint> until) {
    std::lock_guard lock(impl_->pauseMutex);
    impl_->pauseUntil = until;
}

} // namespace qs
