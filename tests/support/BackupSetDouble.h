/*
 * Answers a caller's questions about a job from public fields that a test sets directly or through
 * the setters, and from fixed values for the rest. What the caller reports as progress, errors or
 * active objects is dropped, so the numbers stay 0 however much work is done. A stop request is
 * the one setting that breaks into the caller's flow: requestStop() stores it and
 * checkStopRequested() turns it into an exception.
 */
#pragma once
// A backup job for tests of the layers below the job subsystem: every operation does the least
// that keeps a caller going (plain fields, no document, no configuration). Tests derive from it
// and override what they watch. Header only.

#include "core/BackupSet.h"
#include "core/ProcessState.h"

#include <nlohmann/json.hpp>

#include <atomic>
#include <list>
#include <map>
#include <mutex>

namespace qs::test {

// A test that overrides setStatus() to watch it has to call this class's version too if status()
// is to follow, since status_ is private.
class BackupSetDouble : public BackupSet {
public:
    // Holders are not counted and the last release deletes nothing, so the test's own object must
    // outlive every pointer to it.
    void addHolder() const override {}
    void releaseHolder() const override {}
    bool includes(Path_cref) const override { return false; }
    bool accepts(Path_cref, bool) const override { return true; }
    bool isStartNeeded() override { return false; }
    // Follows the schedule field: a new double has 0 and is continuous, and after
    // setScheduleType(7) it is not.
    bool isContinuous() const override { return schedule == 0; }
    int scheduleType() const override { return schedule; }
    void setScheduleType(int type) override { schedule = type; }
    void markStarted() override {}
    void markFinished() override {}
    bool isCompleted() const override { return false; }
    bool hasIncludePatterns() const override { return false; }
    bool isUnfiltered() const override { return true; }
    UUID jobId() const override { return id; }
    void setJobId(const UUID& value) override { id = value; }
    bool isInProgress() const override { return false; }
    // Dropped, so isInProgress() stays false even after setInProgress(true); a test of that state
    // overrides both.
    void setInProgress(bool) override {}
    void setStatus(JobStatus::JobStatus value) override { status_ = value; }
    JobStatus::JobStatus status() const override { return status_; }
    void resetCounters() override {}
    bool isManualStartRequested() const override { return false; }
    void setManualStart(bool) override {}
    bool isStopRequested() const override { return stopRequested; }
    void requestStop(bool value) override { stopRequested = value; }
    // Leaves the caller by exception, not by a result. The flag stays set, so each later check
    // throws again until requestStop(false).
    void checkStopRequested() const override {
        if (stopRequested) {
            throw thread_interrupted{};
        }
    }
    // Hands out the field itself, so a test must not change paths while a caller walks through the
    // list.
    const std::list<Path>& includePaths() const override { return paths; }
    std::string name() const override { return jobName; }
    void setName(const std::string& value) override { jobName = value; }
    int remainingNumber() const override { return 0; }
    int transferredNumber() const override { return 0; }
    CfsSize remainingSize() const override { return 0; }
    void growRemaining(const CFSObject&, bool) override {}
    void growRemaining(CfsSize, bool) override {}
    void growFound(const CFSObject&) override {}
    int sentNumber() const override { return 0; }
    CfsSize sentSize() const override { return 0; }
    void growWatchHeld(CfsSize, bool) override {}
    int watchHeldNumber() const override { return 0; }
    CfsSize watchHeldSize() const override { return 0; }
    void growWatchUploads(bool) override {}
    int watchUploadsNumber() const override { return 0; }
    CfsSize transferredSize() const override { return 0; }
    void growTransferred(const CFSObject&, bool) override {}
    int skippedNumber(SkipReason) const override { return 0; }
    CfsSize skippedSize() const override { return 0; }
    void growSkipped(const CFSObject&, SkipReason, bool) override {}
    // Stays empty after setLastRun() too: to its callers the job has never run.
    std::optional<TimePoint> lastRun() const override { return std::nullopt; }
    void setLastRun(TimePoint) override {}
    void setLastStatus(JobStatus::JobStatus) override {}
    std::optional<TimePoint> dtStart() const override { return std::nullopt; }
    void setDtStart(std::optional<TimePoint>) override {}
    void setActiveObject(const ActiveObject&) override {}
    void removeActiveObject(const ActiveObject&) override {}
    std::vector<ActiveObject> activeObjects() const override { return {}; }
    bool isEnabled() const override { return true; }
    // Has no effect: the job stays enabled after setEnabled(false).
    void setEnabled(bool) override {}
    bool isStartAllowed() const override { return true; }
    void setStartAllowed(bool) override {}
    bool isRunning() const override { return false; }
    bool isSyncJob() const override { return syncJob; }
    void setSyncJob(bool value) override { syncJob = value; }
    void growErrors(const Path&) override {}
    void forgetErrors(const Path&) override {}
    int64_t errorsNumber() const override { return 0; }
    void growNotRestored(int64_t) override {}
    int64_t notRestoredNumber() const override { return 0; }
    bool isChanged() const override { return false; }
    void clearChanged() override {}
    bool isJsonChanged() const override { return false; }
    void clearJsonChanged() override {}
    // The same object as jsonUnlocked() gives, and no lock is taken here. Changes made through
    // either do not show in isJsonChanged().
    nlohmann::json& json() override { return document; }
    nlohmann::json& jsonUnlocked() override { return document; }
    TimePoint nextStartTime() const override { return {}; }
    std::string jobType() const override { return syncJob ? "syncBackup" : "backup"; }
    // Code under test that asks for the configuration gets null; a test that needs one overrides
    // this.
    JobConfiguration* configuration() const override { return nullptr; }
    void detach() override {}
    bool isDetached() const override { return false; }
    // The same answer for whatever document is passed; nothing is compared.
    int compareJson(const nlohmann::json&) const override { return 2; }

    // The three limits are returned by reference, so they need fields behind them; a reference to
    // a literal would dangle once the call returns.
    const int64_t& archivedMaxAge() const override { return archivedDays; }
    const int64_t& versionMaxAge() const override { return versionDays; }
    const int64_t& maxVersionsNumber() const override { return maxVersions; }
    bool isPaused() const override { return false; }
    EncryptionKeyType encryptionKeyType() const override { return key; }
    std::string encryptionAlgorithm() const override { return "Auto"; }
    void throttleBytes(CfsSize) override {}
    // Runs the step at once on the calling thread and ignores the delay, so its effects are there
    // when postUpload() returns and its exceptions reach the caller.
    void postUpload(std::function<void()> step, std::optional<std::chrono::microseconds>) override { step(); }

    // The double belongs to no configuration: a pointer to it owns nothing.
    BackupSet::Ptr ptr() { return BackupSet::Ptr(this); }

    // The same for every double: a test that uses two jobs side by side must give one of them
    // another id.
    UUID id{"00000000-0000-0000-0000-000000000007"};
    std::string jobName = "Documents";
    int schedule = 0;
    bool stopRequested = false;
    bool syncJob = false;
    int64_t archivedDays = 30;
    int64_t versionDays = -1;
    int64_t maxVersions = -1;
    EncryptionKeyType key = ServiceProvided;
    std::list<Path> paths;
    // Starts as an empty object because a default json is null, and value() on null throws.
    nlohmann::json document = nlohmann::json::object();

private:
    JobStatus::JobStatus status_ = JobStatus::Unset;
};

} // namespace qs::test
