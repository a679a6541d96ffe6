/*
 * Purges outdated versions and archived objects for each enabled backup job, on a detached thread.
 * runOnce checks the due time, the running flag and the jobs, then starts run; run walks the jobs
 * through purgeJob, which hands each object that the cache finds to purge. The handler and the
 * pass thread share only RetentionState, whose two atomics carry the due time and the running
 * mark. The flag is set before the thread starts and cleared as the last act of the pass.
 */
#include "daemon/OldObjectsByAgeHandler.h"

#include "cloud/CFSObjectSource.h"
#include "core/CFSDAO.h"
#include "core/ProcessState.h"
#include "core/WatchDog.h"
#include "daemon/BackupService.h"
#include "utils/ErrorInfo.h"
#include "utils/LogEntry.h"
#include "utils/TimeUtil.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>

namespace {

constexpr int32_t secondsPerDay = 86400;
constexpr int32_t deferral = 60;
// One constant names the pass to the watch dog, at the start and at each touch, and in the log, so
// that they agree.
const char* const passName = "void OldObjectsByAgeHandler::Impl::run()";

// Which limit an object is past. It picks only the log text in purge; the state change is the same
// for all three.
enum class PurgeKind { VersionByAge, VersionByCount, ArchiveByAge };

std::string lastChangedText(const qs::CFSObject& object) {
    return qs::toIsoString(std::chrono::system_clock::to_time_t(object.getLastChanged()));
}

} // namespace

// What the pass thread shares with the handler; the thread holds its own reference, so the
// handler may go while a pass still runs.
struct RetentionState {
    // In seconds, on the clock of qs::currentTime(). A pass is due once the clock is past this
    // value, not yet when it equals it.
    std::atomic<int32_t> nextRun{0};
    std::atomic<bool> running{false};
};

class OldObjectsByAgeHandler::Impl {
public:
    std::shared_ptr<RetentionState> state = std::make_shared<RetentionState>();

    static void run(const std::shared_ptr<RetentionState>& state);

private:
    static void purgeJob(const qs::BackupSet::Ptr& job, time_t now);
    static void purge(const qs::BackupSet::Ptr& job, const qs::CFSObject& object, PurgeKind kind, int64_t limit);
};

void OldObjectsByAgeHandler::Impl::run(const std::shared_ptr<RetentionState>& state) {
    struct ClearRunning {
        std::atomic<bool>& flag;
        // Declared first in run, so it is destroyed last, after nextRun is written. Were the flag
        // cleared earlier, runOnce could see the old due time with no pass running and start
        // another at once.
        ~ClearRunning() { flag = false; }
    } clearRunning{state->running};
    qs::platform::setCurrentThreadName("retention");
    state->running = true;
    try {
        const qs::WatchDogHelper watchDog(&*qs::svc<qs::WatchDog>(), passName);
        const time_t now = qs::currentTime();
        // A snapshot of the job list: the main loop may change the configuration meanwhile.
        const auto configuration = qs::svc<qs::BackupService>()->getConfiguration();
        for (const qs::BackupSet::Ptr& job : configuration->jobs()) {
            if (job->isEnabled()) {
                qs::svc<qs::WatchDog>()->touch(passName);
                purgeJob(job, now);
            }
        }
        QS_LOG_TRACE("Outdated versions and archives was purged in the cloud");
    } catch (const qs::thread_interrupted&) {
    } catch (const std::exception& e) {
        // Errors that come while the process shuts down are dropped without a message.
        if (!qs::platform::shuttingDown) {
            QS_LOG_WARNING("Error in thread proc {}: [{}] {}", "daemon/OldObjectsByAgeHandler.cpp", passName,
                           e.what());
        }
    } catch (...) {
        if (!qs::platform::shuttingDown) {
            QS_LOG_WARNING("Error in thread proc {}: [{}]", "daemon/OldObjectsByAgeHandler.cpp", passName);
        }
    }
    // Reached after a caught exception too, so a failing pass is not repeated on every turn of the
    // caller.
    state->nextRun = static_cast<int32_t>(qs::currentTime() + secondsPerDay);
}

// Applies the job's three limits one after the other. With now = 1000000, a limit of 7 days gives
// the cutoff 1000000 - 604800 = 395200, and a limit of 0 gives 1086400, a day ahead.
void OldObjectsByAgeHandler::Impl::purgeJob(const qs::BackupSet::Ptr& job, time_t now) {
    const auto& cache = qs::svc<qs::db::CFSDAO>();
    // A limit of 0 days takes everything, also what changed a moment ago.
    const auto cutoffFor = [now](int64_t days) { return days == 0 ? now + secondsPerDay : now - days * secondsPerDay; };
    const int64_t versionDays = job->versionMaxAge();
    // A negative limit switches off its own check only; 0 is a real limit.
    if (versionDays >= 0) {
        cache->forEachVersions(cutoffFor(versionDays), [&job, versionDays](const qs::CFSObject& object) {
            purge(job, object, PurgeKind::VersionByAge, versionDays);
        });
    }
    const int64_t keep = job->maxVersionsNumber();
    if (keep >= 0) {
        cache->forEachVersionsNumber(keep, std::nullopt, [&job, keep](const qs::CFSObject& object) {
            purge(job, object, PurgeKind::VersionByCount, keep);
        });
    }
    const int64_t archiveDays = job->archivedMaxAge();
    if (archiveDays >= 0) {
        cache->forEachArchives(cutoffFor(archiveDays), [&job, archiveDays](const qs::CFSObject& object) {
            purge(job, object, PurgeKind::ArchiveByAge, archiveDays);
        });
    }
}

void OldObjectsByAgeHandler::Impl::purge(const qs::BackupSet::Ptr& job, const qs::CFSObject& object, PurgeKind kind,
                                         int64_t limit) {
    const qs::Path& path = object.getLocalPath();
    // The cache queries in purgeJob name no job, so they also yield objects of other jobs; the
    // job's own rules are applied here, before anything is changed.
    if (!job->includes(path) || !job->accepts(path, object.isFile())) {
        return;
    }
    // A failure comes back as an error code and is only logged, so the query goes on to its next
    // object.
    const std::error_code failed =
        qs::svc<qs::CFSObjectSource>()->changeObjectState(job, object, qs::CFSObject::LOCAL_DELETED_PURGED);
    switch (kind) {
    case PurgeKind::VersionByAge:
        if (failed) {
            QS_LOG_ERROR("Version of {} last changed {} purge failed. BackupJob {} purge cutoff {} days", path,
                         lastChangedText(object), job->name(), limit);
        } else {
            QS_LOG_INFO("Version of {} last changed {} is purged", path, lastChangedText(object));
        }
        break;
    case PurgeKind::VersionByCount:
        if (failed) {
            QS_LOG_ERROR("Version of {} with number > {} purge failed. BackupJob {}", path, limit, job->name());
        } else {
            QS_LOG_INFO("Version of {} with number > {} is purged", path, limit);
        }
        break;
    case PurgeKind::ArchiveByAge:
        if (failed) {
            QS_LOG_ERROR("Archive of {} last changed {} purge failed. BackupJob {} purge cutoff {} days", path,
                         lastChangedText(object), job->name(), limit);
        } else {
            QS_LOG_INFO("Archive of {} last changed {} is purged", path, lastChangedText(object));
        }
        break;
    }
}

OldObjectsByAgeHandler::OldObjectsByAgeHandler() {
    scheduleSoon();
}

// Defined here, where Impl is a complete type.
OldObjectsByAgeHandler::~OldObjectsByAgeHandler() = default;

void OldObjectsByAgeHandler::scheduleSoon() {
    impl_->state->nextRun = static_cast<int32_t>(qs::currentTime() + deferral);
}

void OldObjectsByAgeHandler::runOnce() {
    RetentionState& state = *impl_->state;
    if (state.nextRun >= qs::currentTime() || state.running) {
        return;
    }
    const auto configuration = qs::svc<qs::BackupService>()->getConfiguration();
    for (const qs::BackupSet::Ptr& job : configuration->jobs()) {
        // Disabled jobs count here as well: one running job puts off the whole pass.
        if (job->isRunning()) {
            scheduleSoon();
            return;
        }
    }
    // Marked here rather than by the pass itself, so that a second due check can never start a
    // second pass before the first one has begun.
    if (state.running.exchange(true)) {
        return;
    }
    try {
        // The lambda holds the shared state and not this, so the detached thread never touches the
        // handler.
        std::thread([shared = impl_->state]() { Impl::run(shared); }).detach();
    } catch (...) {
        // No thread was started, so no ClearRunning will reset the flag; left set, it would block
        // every later pass. nextRun is unchanged, so the next call tries again.
        state.running = false;
        throw;
    }
}
