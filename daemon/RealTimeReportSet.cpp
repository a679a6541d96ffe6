/*
 * Turns the state of backup and restore jobs into JSON reports, sends them to the cloud and keeps
 * the last ones in memory. prepareAndSendJobsCurrentActivity refreshes one cached entry per job
 * through makeJobReport, joins the entries into one activity array and sends it at a limited rate.
 * sendJobReport builds and sends the report of a single job, keeps it among the latest reports and
 * then triggers the activity send. The cache, the latest reports and the time of the last send
 * live in one ReportState under one mutex, which is released before each cloud call made here.
 */
#include "daemon/RealTimeReportSet.h"

#include "cloud/RestAccount.h"
#include "core/JobStatus.h"
#include "core/SharedSettings.h"
#include "daemon/BackupService.h"
#include "daemon/RestoreService.h"
#include "daemon/Throttle.h"
#include "utils/Clock.h"
#include "utils/InjectPtr.h"
#include "utils/LogEntry.h"
#include "utils/StringUtil.h"
#include "utils/TimeUtil.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <mutex>
#include <optional>
#include <unordered_map>

namespace qs::report {

boost::signals2::signal<void(const nlohmann::json&)> jobReportSignal;

namespace {

// The activity document goes out at most once in this many seconds plus one.
constexpr std::chrono::seconds activityQuietSeconds{30};

struct ReportState {
    std::recursive_mutex mutex;
    // Keyed by the text of the job id. Entries are added and refreshed by refreshReportEntries,
    // and go only when the whole map is cleared after markJobsChanged.
    std::unordered_map<std::string, JobReportEntry> jobs;
    bool jobsChanged = false;
    // On the monotonic clock; empty until the first send.
    std::optional<std::chrono::seconds> lastActivitySend;
    // Null until the first load or the first sent report, then an array; readers must check for
    // both.
    nlohmann::json latestReports;
};

// Built on first use, which C++ makes thread-safe for a local static. The reference alone gives no
// protection: callers lock the mutex before they touch the members.
ReportState& reportState() {
    static ReportState instance;
    return instance;
}

std::chrono::seconds reportNow() {
    return std::chrono::duration_cast<std::chrono::seconds>(clock().steadyNow().time_since_epoch());
}

// A send time ahead of now was taken on another clock (a test's): it holds nothing back.
bool activitySentLately(const ReportState& s, std::chrono::seconds now) {
    // Both ends count as lately: after a send at 100 s, a call at 130 s is held back and one at
    // 131 s may send.
    return s.lastActivitySend && *s.lastActivitySend <= now && now - *s.lastActivitySend <= activityQuietSeconds;
}

bool reportsReadOnly() {
    return settings::cloudReadOnly.toBoolCached();
}

std::string reportTimeText(TimePoint time) {
    return toIsoString(std::chrono::system_clock::to_time_t(time));
}

// The watch's work: files it holds for upload, or uploads it started that have not ended.
bool watchHasWork(const JobSet& job) {
    return job.watchHeldNumber() > 0 || job.watchUploadsNumber() > 0;
}

// Derives the status to show from the job's own status and what it is doing. Watch work comes
// first, then the lack of active objects, then their presence; the pause is applied last and so
// overrides them all.
JobStatus::JobStatus reportedStatus(const JobSet& job, bool hasActiveObjects, bool paused) {
    JobStatus::JobStatus status = job.status();
    if (watchHasWork(job)) {
        // Between two of the watch's uploads, and while its changes settle, the job is not done.
        if (!JobStatus::isActive(status)) {
            status = JobStatus::Running;
        }
    } else if (!hasActiveObjects) {
        // A running job with nothing active and nothing remaining is shown as Monitoring if it is
        // continuous, else as Preparing. With 5 files remaining it stays Running, as it is merely
        // between two files.
        if (status == JobStatus::Running && job.remainingNumber() == 0) {
            status = job.isContinuous() ? JobStatus::Monitoring : JobStatus::Preparing;
        }
    } else if (status == JobStatus::Preparing || !JobStatus::isActive(status)) {
        status = JobStatus::Running;
    }
    // Asks the job itself, not the status derived above, so a pause does not change how an idle
    // job is shown.
    if (paused && job.isInProgress()) {
        status = JobStatus::Paused;
    }
    return status;
}

int64_t progressPercent(const ActiveObject& object) {
    // Nothing to send counts as nothing sent yet: a folder being listed shows 0.
    if (object.size <= 0) {
        return 0;
    }
    // Computed in double, as integer division would give 0 up to the end. The cast cuts the
    // fraction, so 999 of 1000 bytes show 99; more bytes sent than the size, such as 120 of 100,
    // are capped at 100.
    const double percent = static_cast<double>(object.transferredSize) / static_cast<double>(object.size) * 100.0;
    return std::min<int64_t>(static_cast<int64_t>(percent), 100);
}

nlohmann::json activeObjectReport(const ActiveObject& object) {
    return {{"status", object.status},
            {"localPath", object.localPath.string()},
            {"cloudPath", object.cloudPath.string()},
            {"transferredSize", object.transferredSize},
            {"progress", progressPercent(object)},
            {"size", object.size}};
}

// Brings the cached entries of one service's jobs up to date; a template because the two services'
// lists hold different pointer types. The caller must hold the state's mutex.
template <typename Job>
void refreshReportEntries(const std::vector<Job>& jobs, bool paused, const char* syncType, const char* plainType) {
    ReportState& s = reportState();
    for (const Job& job : jobs) {
        const JobSet::Ptr jobSet(job);
        // A job not seen before gets an empty entry here, and its null report makes makeJobReport
        // build everything whatever the change flags say. The job type is therefore set on the
        // first round.
        JobReportEntry& entry = s.jobs[jobSet->jobId().str()];
        if (makeJobReport(jobSet, entry, paused)) {
            entry.jobType = jobSet->isSyncJob() ? syncType : plainType;
        }
    }
}

// The activity array from the job cache; the two sides of the sync job become one report.
nlohmann::json activityReportDocument() {
    ReportState& s = reportState();
    nlohmann::json activity = nlohmann::json::array();
    // These point into the cached entries, so the map must not change until the merge is done. The
    // caller holds the mutex for that.
    const nlohmann::json* syncBackup = nullptr;
    const nlohmann::json* syncRestore = nullptr;
    for (const auto& [id, entry] : s.jobs) {
        if (entry.jobType == "syncBackup") {
            syncBackup = &entry.report;
        } else if (entry.jobType == "syncRestore") {
            syncRestore = &entry.report;
        } else {
            activity.push_back(entry.report);
        }
    }
    if (syncBackup && syncRestore) {
        activity.push_back(mergeSyncReports(*syncBackup, *syncRestore));
    } else if (syncBackup) {
        activity.push_back(*syncBackup);
    } else if (syncRestore) {
        activity.push_back(*syncRestore);
    }
    return activity;
}

} // namespace

// Rebuilds the two halves of an entry, the report and the rule, each only when it is still null or
// its own change flag is set. Returns true if either was rebuilt.
bool makeJobReport(const JobSet::Ptr& job, JobReportEntry& entry, bool paused) {
    bool changed = false;
    if (entry.report.is_null() || job->isChanged()) {
        // Taken once, so that the status and the object list below rest on the same set of active
        // objects.
        const std::vector<ActiveObject> active = job->activeObjects();
        const std::optional<TimePoint> lastRun = job->lastRun();
        nlohmann::json report = {
            {"jobId", job->jobId().str()},
            {"status", JobStatus::toString(reportedStatus(*job, !active.empty(), paused))},
            {"jobName", job->name()},
            {"remaining", job->remainingNumber() + job->watchHeldNumber()},
            {"remainingSize", job->remainingSize() + job->watchHeldSize()},
            {"skipped", job->skippedNumber(SkipExcluded)},
            {"skippedSize", job->skippedSize()},
            {"transferred", job->transferredNumber()},
            {"transferredSize", job->transferredSize()},
            {"timeStamp", reportTimeText(lastRun ? *lastRun : currentTimePoint())},
        };
        // Tests the job's own status, not the reported one, which watch work or active objects may
        // have turned into Running.
        if (job->status() == JobStatus::Scheduled) {
            report["nextScheduled"] = reportTimeText(job->nextStartTime());
        }
        // With no active objects the key is left out, not sent as an empty array.
        if (!active.empty()) {
            nlohmann::json objects = nlohmann::json::array();
            for (const ActiveObject& object : active) {
                objects.push_back(activeObjectReport(object));
            }
            report["objectReports"] = std::move(objects);
        }
        // Stored only when complete: if a step above throws, the old report stays and the change
        // flag is still set, so the next call builds it again.
        entry.report = std::move(report);
        entry.errors = job->errorsNumber();
        entry.sent = job->sentNumber();
        entry.sentSize = static_cast<int64_t>(job->sentSize());
        job->clearChanged();
        changed = true;
    }
    if (entry.rule.is_null() || job->isJsonChanged()) {
        entry.rule = nlohmann::json(job->json());
        job->clearJsonChanged();
        changed = true;
    }
    return changed;
}

// Joins the two sides of the sync job into one report. Id and name come from the restore side, the
// counters are added up, and the object reports and the next start time are not carried over. Both
// arguments must be JSON objects, since value() throws on other types.
nlohmann::json mergeSyncReports(const nlohmann::json& backup, const nlohmann::json& restore) {
    const auto text = [](const nlohmann::json& report, const char* key) {
        const auto found = report.find(key);
        return found != report.end() && found->is_string() ? found->get<std::string>() : std::string();
    };
    // A counter that is absent or not a number counts as 0, so a half-filled report still merges.
    const auto number = [](const nlohmann::json& report, const char* key) -> int64_t {
        const auto found = report.find(key);
        return found != report.end() && found->is_number() ? found->get<int64_t>() : 0;
    };
    const std::string restoreStatus = text(restore, "status");
    const bool restoreActive = JobStatus::isActive(JobStatus::parse(restoreStatus));
    const std::string backupTime = text(backup, "timeStamp");
    const std::string restoreTime = text(restore, "timeStamp");
    nlohmann::json merged = {
        {"jobId", restore.value("jobId", nlohmann::json())},
        {"jobName", restore.value("jobName", nlohmann::json())},
        {"status", restoreActive ? restoreStatus : text(backup, "status")},
        {"timeStamp", fromIsoString(restoreTime) >= fromIsoString(backupTime) ? restoreTime : backupTime},
    };
    // With 3 files remaining to restore and 2 to back up, the merged report shows 5.
    for (const char* counter :
         {"remaining", "remainingSize", "skipped", "skippedSize", "transferred", "transferredSize"}) {
        merged[counter] = number(restore, counter) + number(backup, counter);
    }
    return merged;
}

// Refreshes the cache and, unless a send was made lately, sends the activity of all jobs. A
// std::exception from any step is logged at trace level and not passed on.
void prepareAndSendJobsCurrentActivity() {
    if (reportsReadOnly()) {
        return;
    }
    ReportState& s = reportState();
    nlohmann::json activity;
    std::chrono::seconds now{0};
    try {
        {
            std::lock_guard lock(s.mutex);
            // Dropping all entries is what removes deleted jobs from the cache; the refresh below
            // fills it again from the current configurations.
            if (s.jobsChanged) {
                s.jobs.clear();
                s.jobsChanged = false;
            }
            refreshReportEntries(svc<BackupService>()->getConfiguration()->jobs(), svc<BackupService>()->throttle().isPaused(),
                           "syncBackup", "backup");
            refreshReportEntries(svc<RestoreService>()->getConfiguration()->jobs(), svc<RestoreService>()->isPaused(),
                           "syncRestore", "restore");
            now = reportNow();
            // Checked after the refresh, so getJobsReport sees fresh entries also while sends are
            // held back.
            if (activitySentLately(s, now)) {
                return;
            }
            // The document is a copy, so it can be sent after the lock is released and other
            // threads need not wait for the cloud.
            activity = activityReportDocument();
        }
        rest::putDevicesReportingCurrent(activity);
        std::lock_guard lock(s.mutex);
        // Reached only when the send did not throw, so a failed one starts no quiet time and the
        // next call may try at once. The time is the one taken before the send.
        s.lastActivitySend = now;
    } catch (const std::exception& e) {
        QS_LOG_TRACE("Send current jobs report failed: {}", e.what());
    }
}

// Announces one job's report to the signal's listeners and sends it to the cloud. Each step has a
// try of its own, so a listener that throws a std::exception does not keep the report from being
// sent.
void sendJobReport(const JobSet::Ptr& job) {
    if (reportsReadOnly() || !job) {
        return;
    }
    // A fresh entry rather than the cached one: its null members make makeJobReport build both
    // halves, changed or not.
    JobReportEntry entry;
    try {
        makeJobReport(job, entry, false);
    } catch (const std::exception& e) {
        QS_LOG_WARNING("Prepare job report failed: {}", e.what());
    }
    try {
        jobReportSignal(entry.report);
    } catch (const std::exception& e) {
        QS_LOG_WARNING("Prepare job report failed: {}", e.what());
    }
    try {
        const std::string jobId = job->jobId().str();
        rest::putDevicesReporting(job->jobId(), entry.report);
        ReportState& s = reportState();
        std::lock_guard lock(s.mutex);
        if (!s.latestReports.is_array()) {
            s.latestReports = nlohmann::json::array();
        }
        // Keeps one report per job id: a newer one replaces the old in place. A report whose send
        // threw never gets here.
        const auto found = std::find_if(s.latestReports.begin(), s.latestReports.end(), [&](const nlohmann::json& r) {
            return r.is_object() && r.value("jobId", nlohmann::json()) == jobId;
        });
        if (found != s.latestReports.end()) {
            *found = entry.report;
        } else {
            s.latestReports.push_back(entry.report);
        }
    } catch (const std::exception& e) {
        QS_LOG_TRACE("Send job report failed: {}", e.what());
    }
    // Called with the mutex released again; the quiet time applies to this send as to any other.
    prepareAndSendJobsCurrentActivity();
}

namespace {

// A local name that is not UTF-8 reaches the service as the log writes it ("caf\xe9"), not as
// the replacement characters a JSON text would make of it.
std::string reportedLocalPath(const Path& localPath) {
    const std::string& text = localPath.string();
    return util::isValidUtf8(text) ? text : logs::escapeControls(text);
}

} // namespace

// Counts an error on the job and sends its description to the cloud. A failed send is logged at
// trace level and not repeated.
void sendJobError(const JobSet::Ptr& job, const CFSObject& object, const std::string& description,
                  logs::LogLevel level, bool notice) {
    if (!job) {
        return;
    }
    // Done before the read-only check, so errors are counted on the job even when none may be
    // sent. A notice is sent like an error but never counted.
    if (!notice) {
        job->growErrors(object.getLocalPath());
    }
    if (reportsReadOnly()) {
        return;
    }
    try {
        // Only INFO is passed on as such; every other level, a warning included, becomes "ERROR".
        const nlohmann::json error = {{"errorLevel", level == logs::INFO ? "INFO" : "ERROR"},
                                      {"description", description},
                                      {"localPath", reportedLocalPath(object.getLocalPath())},
                                      {"cloudPath", object.getTrunkPath().string()},
                                      {"objectSize", object.getSize()},
                                      {"status", "Error"},
                                      {"jobId", job->jobId().str()},
                                      {"jobName", job->name()},
                                      {"timeStamp", reportTimeText(currentTimePoint())}};
        rest::putDevicesReportingErrors(job->jobId(), error);
    } catch (const std::exception& e) {
        QS_LOG_TRACE("Send error jobs report failed: {}", e.what());
    }
}

// Reads the cache as the last refresh left it and asks no job, so it gives an empty array before
// the first refresh. The order of the entries is that of the hash map, so callers can't rely on
// it.
nlohmann::json getJobsReport() {
    ReportState& s = reportState();
    std::lock_guard lock(s.mutex);
    nlohmann::json all = nlohmann::json::array();
    for (const auto& [id, entry] : s.jobs) {
        all.push_back({{"jobType", entry.jobType},
                       {"rule", entry.rule},
                       {"report", entry.report},
                       {"errors", entry.errors},
                       {"sent", entry.sent},
                       {"sentSize", entry.sentSize}});
    }
    return all;
}

// Only sets the mark: the old entries stay visible to getJobsReport until
// prepareAndSendJobsCurrentActivity next gets to its refresh.
void markJobsChanged() {
    ReportState& s = reportState();
    std::lock_guard lock(s.mutex);
    s.jobsChanged = true;
}

void loadLatestReports() {
    // Fetched before the lock is taken: the lock is never held across a cloud call.
    nlohmann::json latest = rest::getDevicesReportingLatest();
    // An answer that is no array is taken as no reports. An exception from the call goes to the
    // caller and leaves the old list in place.
    if (!latest.is_array()) {
        latest = nlohmann::json::array();
    }
    ReportState& s = reportState();
    std::lock_guard lock(s.mutex);
    s.latestReports = std::move(latest);
}

// Returns a copy, made under the lock, so the caller may keep it while the list changes. The
// result is JSON null for a null job, an unloaded list or a job without a report.
nlohmann::json findLatestReport(const JobSet::Ptr& job) {
    if (!job) {
        return nullptr;
    }
    const std::string jobId = job->jobId().str();
    ReportState& s = reportState();
    std::lock_guard lock(s.mutex);
    if (!s.latestReports.is_array()) {
        return nullptr;
    }
    for (const nlohmann::json& report : s.latestReports) {
        // Elements that are no objects are passed over first, as value() would throw on them.
        if (report.is_object() && report.value("jobId", nlohmann::json()) == jobId) {
            return report;
        }
    }
    return nullptr;
}

} // namespace qs::report
