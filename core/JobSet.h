#pragma once
// One job of the engine: a backup job of the backup configuration, or a restore or sync job of the
// device configuration. This is the interface through which every other part of the engine sees
// a job: its identity and settings (read from and written to the job's object inside its
// configuration document), its include and exclude rules, its schedule and status, its live
// counters, the objects in transfer, and the flags by which services, tasks and device actions
// start, stop and watch it. The job subsystem (daemon/) implements it; lower layers only hold
// jobs through boost::intrusive_ptr.
//
// Copying or dropping a pointer calls the job's addHolder / releaseHolder: a job of the job
// subsystem counts its holders on its owning configuration, so a job pointer keeps its whole
// configuration alive. The job brings its counting with it; nothing is wired for it.
//
// Threads: every operation may be called from any thread. Settings held in the document are read
// and written under the configuration's mutex; status and active objects under the job's own.

#include "core/CFSObject.h"
#include "core/JobStatus.h"
#include "utils/Types.h"
#include "utils/UUID.h"

#include <boost/intrusive_ptr.hpp>
#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <list>
#include <optional>
#include <string>
#include <vector>

namespace qs {

class JobConfiguration;

// One object in transfer, as the activity report shows it.
struct ActiveObject {
    Path localPath;
    Path cloudPath;
    std::string status;
    int64_t transferredSize = 0;
    int64_t size = 0;
};

// Why an object was skipped. OverLimit objects are counted twice: as skipped and as over limit.
enum SkipReason : int32_t { SkipOverLimit = 1, SkipExcluded = 2 };

class JobSet {
public:
    using Ptr = boost::intrusive_ptr<JobSet>;

    virtual ~JobSet() = default;

    // One more or one fewer pointer holds the job (boost::intrusive_ptr). Any thread. After the
    // last releaseHolder of a job taken out of its configuration, the job may be gone.
    virtual void addHolder() const = 0;
    virtual void releaseHolder() const = 0;

    // The path lies inside what the include rules name (a rule folder itself, or a wildcard match).
    virtual bool includes(Path_cref path) const = 0;
    // The job's include patterns and exclude rules let the file (its folder and name) or folder in.
    virtual bool accepts(Path_cref path, bool isFile) const = 0;
    // Asked once per main-loop turn: the job must start now. May change the status.
    virtual bool isStartNeeded() = 0;
    virtual bool isContinuous() const = 0;
    virtual int scheduleType() const = 0;
    virtual void setScheduleType(int type) = 0;
    // A run begins / ends.
    virtual void markStarted() = 0;
    virtual void markFinished() = 0;
    // The last recorded run is over.
    virtual bool isCompleted() const = 0;
    virtual bool hasIncludePatterns() const = 0;
    // No exclude or extension rule filters the job's content.
    virtual bool isUnfiltered() const = 0;
    virtual UUID jobId() const = 0;
    virtual void setJobId(const UUID& id) = 0;
    virtual bool isInProgress() const = 0;
    virtual void setInProgress(bool value) = 0;
    // Ignored while objects are in transfer unless the new status is active.
    virtual void setStatus(JobStatus::JobStatus status) = 0;
    virtual JobStatus::JobStatus status() const = 0;
    virtual void resetCounters() = 0;
    virtual bool isManualStartRequested() const = 0;
    // Asks for a start and withdraws a stop request, or the reverse.
    virtual void setManualStart(bool start) = 0;
    virtual bool isStopRequested() const = 0;
    // Sets the status Stopped whatever the value.
    virtual void requestStop(bool value) = 0;
    // Throws qs::thread_interrupted once somebody asked the job to stop.
    virtual void checkStopRequested() const = 0;
    // Folders from which a scan starts (wildcard patterns cut before their first wildcard).
    virtual const std::list<Path>& includePaths() const = 0;
    virtual std::string name() const = 0;
    virtual void setName(const std::string& name) = 0;
    virtual int remainingNumber() const = 0;
    virtual int transferredNumber() const = 0;
    virtual CfsSize remainingSize() const = 0;
    virtual void growRemaining(const CFSObject& object, bool subtract) = 0;
    virtual void growRemaining(CfsSize size, bool subtract) = 0;
    virtual CfsSize transferredSize() const = 0;
    virtual void growTransferred(const CFSObject& object, bool subtract) = 0;
    // A file the run found in the cloud as it is: transferred, but not sent by this run.
    virtual void growFound(const CFSObject& object) = 0;
    // What the run sent to the cloud itself: the transferred files less those it found there.
    virtual int sentNumber() const = 0;
    virtual CfsSize sentSize() const = 0;
    // The watch's part of the job's work, beside the run's own counters: the changed files it
    // holds for upload (waiting to settle or being looked at; not yet in remainingNumber) and its
    // uploads that have not ended (already in remainingNumber). The job report adds the held files
    // to the remaining counts and reports a job with either as running.
    virtual void growWatchHeld(CfsSize size, bool subtract) = 0;
    virtual int watchHeldNumber() const = 0;
    virtual CfsSize watchHeldSize() const = 0;
    virtual void growWatchUploads(bool subtract) = 0;
    virtual int watchUploadsNumber() const = 0;
    // Over-limit skips for SkipOverLimit, all skips for any other reason.
    virtual int skippedNumber(SkipReason reason) const = 0;
    virtual CfsSize skippedSize() const = 0;
    virtual void growSkipped(const CFSObject& object, SkipReason reason, bool subtract) = 0;
    virtual std::optional<TimePoint> lastRun() const = 0;
    virtual void setLastRun(TimePoint time) = 0;
    virtual void setLastStatus(JobStatus::JobStatus status) = 0;
    virtual std::optional<TimePoint> dtStart() const = 0;
    virtual void setDtStart(std::optional<TimePoint> start) = 0;
    virtual void setActiveObject(const ActiveObject& object) = 0;
    virtual void removeActiveObject(const ActiveObject& object) = 0;
    // A copy, in cloud-path order.
    virtual std::vector<ActiveObject> activeObjects() const = 0;
    virtual bool isEnabled() const = 0;
    virtual void setEnabled(bool enabled) = 0;
    virtual bool isStartAllowed() const = 0;
    virtual void setStartAllowed(bool allowed) = 0;
    virtual bool isRunning() const = 0;
    // The job that keeps the sync folder in step.
    virtual bool isSyncJob() const = 0;
    virtual void setSyncJob(bool value) = 0;
    // One more job error of the current run (a file or folder that was left out or failed), about
    // that local path (empty: about no one entry). The count stays after the run ends, for its
    // report and the exit of a run that ends when idle, until the next run starts; the errors about
    // a path leave it once that file is transferred (its cause is gone).
    virtual void growErrors(const Path& localPath) = 0;
    // The errors about that local path and everything below it leave the count: the entry is gone
    // from the disk, and with it what kept it back.
    virtual void forgetErrors(const Path& localPath) = 0;
    virtual int64_t errorsNumber() const = 0;
    // Files of the current run that a restore did not bring back (given up after an error, or
    // below a folder that could not be made), kept like errorsNumber until the next run starts.
    virtual void growNotRestored(int64_t files) = 0;
    virtual int64_t notRestoredNumber() const = 0;
    // Something the job report shows changed since the last report.
    virtual bool isChanged() const = 0;
    virtual void clearChanged() = 0;
    virtual bool isJsonChanged() const = 0;
    virtual void clearJsonChanged() = 0;
    // The job's object in the document. Callers copy it before reading it outside the
    // configuration's mutex; json() takes that mutex for the look-up, jsonUnlocked() does not.
    virtual nlohmann::json& json() = 0;
    virtual nlohmann::json& jsonUnlocked() = 0;
    virtual TimePoint nextStartTime() const = 0;
    // "backup", "syncBackup", "restore" or "syncRestore".
    virtual std::string jobType() const = 0;
    // The owning configuration (null for jobs that belong to none, such as test doubles).
    virtual JobConfiguration* configuration() const = 0;
    // Asks the job to stop and gives it a private copy of its settings: its configuration no
    // longer holds it.
    virtual void detach() = 0;
    virtual bool isDetached() const = 0;
    // 2: equal settings; 1: only the name differs; 0: other differences (run times ignored).
    virtual int compareJson(const nlohmann::json& other) const = 0;
};

// Reference counting of job pointers: the job's own addHolder / releaseHolder.
void intrusive_ptr_add_ref(const JobSet* job);
void intrusive_ptr_release(const JobSet* job);

} // namespace qs
