#pragma once
// Job reports: what every backup and restore job is doing and how its last run ended, as the
// service's device reporting routes expect them. Process-wide state (the job cache and the
// service's latest reports) lives behind one recursive report mutex, which is never held across a
// cloud call. None of these functions throws: a report that can't be sent is logged at TRACE and
// dropped; only the current-activity document is tried again, on the next main-loop turn.
//
// Threads: any; see each function.

#include "core/CFSObject.h"
#include "core/JobSet.h"
#include "utils/LogEntry.h"

#include <boost/signals2/signal.hpp>
#include <nlohmann/json.hpp>

#include <ctime>
#include <functional>
#include <string>

namespace qs::report {

// Each job report at the moment it is sent; the local REST server forwards it to the desktop
// program.
extern boost::signals2::signal<void(const nlohmann::json&)> jobReportSignal;

// Rebuilds the activity of every job (cheap for idle jobs) and sends it at most once in 31 s.
// Main loop, and the end of sendJobReport on the caller's thread.
void prepareAndSendJobsCurrentActivity();
// The report of one job whose run ended (or started).
void sendJobReport(const JobSet::Ptr& job);
// One file-level error of a job; counts it in the job (also where reports are not sent) unless it
// is only a notice (nothing was left out or failed).
void sendJobError(const JobSet::Ptr& job, const CFSObject& object, const std::string& description,
                  logs::LogLevel level, bool notice = false);
// Every cached job with its rule, report, error count and what it sent (GET /rest/jobs).
nlohmann::json getJobsReport();
// The next activity report starts from an empty cache, so removed jobs disappear.
void markJobsChanged();
// Fetches the service's latest reports once at start-up.
void loadLatestReports();
// The job's entry of the latest reports, or null.
nlohmann::json findLatestReport(const JobSet::Ptr& job);

// What the activity report keeps of one job between main-loop turns; null / empty while new.
struct JobReportEntry {
    nlohmann::json report;
    nlohmann::json rule;
    std::string jobType;
    // The job errors of the job's last or current run; the local job list shows it beside the
    // report (the service learns of each error on its own).
    int64_t errors = 0;
    // What the run sent itself (its transferred files less those it found in the cloud as they
    // are); for the local job list only.
    int64_t sent = 0;
    int64_t sentSize = 0;
};
// Rebuilds the entry's report when the job changed (or the entry is new) and its rule when the
// job's settings changed, clearing the job's change flags; true when either was rebuilt. With
// paused, an in-progress job is reported Paused. Throws what reading the job throws.
bool makeJobReport(const JobSet::Ptr& job, JobReportEntry& entry, bool paused);
// The one report of the sync job from its backup side and its restore side: the restore side's
// identity, its status while that is active (else the backup side's), summed counters and the
// later time stamp.
nlohmann::json mergeSyncReports(const nlohmann::json& backup, const nlohmann::json& restore);

} // namespace qs::report
