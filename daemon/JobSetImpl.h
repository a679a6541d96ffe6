#pragma once
// The one implementation of the job interface shared by backup jobs (BackupSetImpl) and device
// jobs (DeviceSetImpl); the concrete class adds its kind's members and jobType.
//
// A job's settings are its element of the configuration document: getters and setters take the
// configuration's mutex for each access. Status, active objects and end-of-run bookkeeping are
// guarded by the job's own recursive mutex. The configuration's mutex is never taken while the
// job's mutex is held, and the job-status signal is emitted after the job's mutex is released, so
// a merge that stops jobs and a run that ends cannot wait for each other.
//
// Construction validates the settings and compiles the rules; a missing member or one of another
// type throws nlohmann::json::exception (the configuration reader reports it).

#include "core/JobSet.h"
#include "daemon/JobConfiguration.h"
#include "utils/PathRegex.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace qs {

// The member's value converted to the default's type; the default when it is missing or cannot
// be converted.
std::string jsonValueOr(const nlohmann::json& object, string_cref key, const std::string& fallback);
UUID jsonValueOr(const nlohmann::json& object, string_cref key, const UUID& fallback);

template <typename FinalJobSetImpl>
class JobSetImpl : public virtual JobSet, public OwnedJob {
public:
    // normalisePaths: rule paths are local paths (canonical case, absolute with a root); else they
    // are service-side paths that must begin with "/".
    JobSetImpl(JobConfiguration* configuration, nlohmann::json& job, bool normalisePaths);
    ~JobSetImpl() override;

    bool includes(Path_cref path) const override;
    bool accepts(Path_cref path, bool isFile) const override;
    bool isStartNeeded() override;
    bool isContinuous() const override;
    int scheduleType() const override;
    void setScheduleType(int type) override;
    void markStarted() override;
    void markFinished() override;
    bool isCompleted() const override;
    bool hasIncludePatterns() const override { return hasIncludePatterns_; }
    bool isUnfiltered() const override { return unfiltered_; }
    UUID jobId() const override;
    void setJobId(const UUID& id) override;
    bool isInProgress() const override { return inProgress_; }
    void setInProgress(bool value) override { inProgress_ = value; }
    void setStatus(JobStatus::JobStatus status) override;
    JobStatus::JobStatus status() const override;
    void resetCounters() override;
    bool isManualStartRequested() const override { return manualStart_; }
    void setManualStart(bool start) override;
    bool isStopRequested() const override { return stopRequested_; }
    void requestStop(bool value) override;
    void checkStopRequested() const override;
    const std::list<Path>& includePaths() const override { return includePaths_; }
    std::string name() const override;
    void setName(const std::string& name) override;
    int remainingNumber() const override { return remainingNumber_; }
    int transferredNumber() const override { return transferredNumber_; }
    CfsSize remainingSize() const override { return remainingSize_; }
    void growRemaining(const CFSObject& object, bool subtract) override;
    void growRemaining(CfsSize size, bool subtract) override;
    CfsSize transferredSize() const override { return transferredSize_; }
    void growTransferred(const CFSObject& object, bool subtract) override;
    void growFound(const CFSObject& object) override;
    int sentNumber() const override { return std::max(0, transferredNumber_ - foundNumber_); }
    CfsSize sentSize() const override {
        const CfsSize transferred = transferredSize_;
        const CfsSize found = foundSize_;
        return transferred > found ? transferred - found : 0;
    }
    void growWatchHeld(CfsSize size, bool subtract) override;
    int watchHeldNumber() const override { return watchHeldNumber_; }
    CfsSize watchHeldSize() const override { return watchHeldSize_; }
    void growWatchUploads(bool subtract) override;
    int watchUploadsNumber() const override { return watchUploadsNumber_; }
    int skippedNumber(SkipReason reason) const override;
    CfsSize skippedSize() const override { return skippedSize_; }
    void growSkipped(const CFSObject& object, SkipReason reason, bool subtract) override;
    std::optional<TimePoint> lastRun() const override;
    void setLastRun(TimePoint time) override;
    void setLastStatus(JobStatus::JobStatus status) override;
    std::optional<TimePoint> dtStart() const override;
    void setDtStart(std::optional<TimePoint> start) override;
    void setActiveObject(const ActiveObject& object) override;
    void removeActiveObject(const ActiveObject& object) override;
    std::vector<ActiveObject> activeObjects() const override;
    bool isEnabled() const override;
    void setEnabled(bool enabled) override;
    bool isStartAllowed() const override { return startAllowed_; }
    void setStartAllowed(bool allowed) override { startAllowed_ = allowed; }
    bool isRunning() const override { return running_; }
    bool isSyncJob() const override { return syncJob_; }
    void setSyncJob(bool value) override { syncJob_ = value; }
    void growErrors(const Path& localPath) override;
    void forgetErrors(const Path& localPath) override;
    int64_t errorsNumber() const override;
    void growNotRestored(int64_t files) override;
    int64_t notRestoredNumber() const override;
    bool isChanged() const override { return changed_; }
    void clearChanged() override { changed_ = false; }
    bool isJsonChanged() const override { return jsonChanged_; }
    void clearJsonChanged() override { jsonChanged_ = false; }
    nlohmann::json& json() override;
    nlohmann::json& jsonUnlocked() override { return *json_; }
    TimePoint nextStartTime() const override;
    JobConfiguration* configuration() const override { return configuration_; }
    void addHolder() const override { addJobHolder(*this, configuration_); }
    void releaseHolder() const override { releaseJobHolder(*this, this, configuration_); }
    void detach() override;
    bool isDetached() const override { return detached_; }
    int compareJson(const nlohmann::json& other) const override;

    void bindJson(nlohmann::json& element) override;
    JobSet& jobSet() override { return *this; }

protected:
    // Status change under the job's mutex (held by the caller); true when the status signal is due
    // with the previous status.
    bool applyStatus(JobStatus::JobStatus status, JobStatus::JobStatus& previous);
    void emitStatus(JobStatus::JobStatus status, JobStatus::JobStatus previous);

private:
    void compileRules(bool normalisePaths);
    // Shared shape of the three grow operations; false when a subtraction was refused.
    bool growCounter(std::atomic<int32_t>& number, std::atomic<CfsSize>& size, CfsSize amount, bool subtract);
    void reportCounterError(const char* which, int32_t number, CfsSize total, CfsSize amount) const;

    JobConfiguration* const configuration_;
    nlohmann::json* json_;
    mutable std::recursive_mutex mutex_;
    std::list<Path> includePaths_;
    std::unique_ptr<PathRegex> includeMatcher_;
    std::unique_ptr<PathRegex> includeExtMatcher_;
    std::unique_ptr<PathRegex> excludePathMatcher_;
    std::unique_ptr<PathRegex> excludeExtMatcher_;
    std::atomic<bool> jsonChanged_{false};
    std::atomic<int32_t> remainingNumber_{0};
    std::atomic<int32_t> transferredNumber_{0};
    std::atomic<int32_t> skippedNumber_{0};
    std::atomic<int32_t> overLimitSkippedNumber_{0};
    std::atomic<CfsSize> remainingSize_{0};
    std::atomic<CfsSize> transferredSize_{0};
    std::atomic<CfsSize> skippedSize_{0};
    std::atomic<int32_t> foundNumber_{0};
    std::atomic<CfsSize> foundSize_{0};
    // Not touched by resetCounters: they follow the watch's queue and uploads, not a run.
    std::atomic<int32_t> watchHeldNumber_{0};
    std::atomic<CfsSize> watchHeldSize_{0};
    std::atomic<int32_t> watchUploadsNumber_{0};
    // The errors of the run about each local path, under mutex_; errors_ counts them too.
    std::map<Path, int64_t> errorPaths_;
    // The objects in transfer, one per cloud path, at most ParallelTasks + 2 of them: a short list
    // searched by its path text, sorted by path only when it is read (every file adds and removes
    // its entry, a report reads the list now and then).
    std::vector<ActiveObject> activeObjects_;
    std::atomic<JobStatus::JobStatus> status_{JobStatus::Unset};
    std::atomic<int64_t> errors_{0};
    std::atomic<int64_t> notRestored_{0};
    std::atomic<bool> changed_{false};
    // Guarded by mutex_ (optional values are no atomics).
    std::optional<TimePoint> lastRun_;
    std::optional<JobStatus::JobStatus> lastStatus_;
    std::atomic<bool> manualStart_{false};
    std::atomic<bool> stopRequested_{false};
    std::atomic<bool> inProgress_{false};
    std::atomic<bool> syncJob_{false};
    std::atomic<bool> running_{false};
    std::atomic<bool> startAllowed_{true};
    bool unfiltered_ = true;
    bool hasIncludePatterns_ = false;
    std::atomic<bool> detached_{false};
    // The private copy of a detached job.
    std::unique_ptr<nlohmann::json> ownJson_;
};

} // namespace qs
