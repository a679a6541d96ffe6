#pragma once
// A continuous job double for the tests of the file-system monitor. Header only.

#include "core/JobStatus.h"
#include "tests/support/LogCapture.h"
#include "tests/support/ObjectTenant.h"
#include "utils/Util.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <map>
#include <mutex>
#include <string>

namespace qs::test {

// A continuous job over its include paths, its upload steps on the worker pool, that records what
// the monitor does to it: the clearing of its in-progress mark, its status and the entries it
// skips, per path. Uploads of the watch may still hold the job after the monitor ended (they end
// on the worker pool), so it counts its holders and its end waits until the last one let go.
struct MonitoredJob : PoolUploadJob {
    // The test may clear it itself, as a finished run would.
    std::atomic<bool> inProgress{true};
    std::atomic<int> inProgressCleared{0};
    std::atomic<int> currentStatus{JobStatus::Monitoring};

    ~MonitoredJob() override {
        constexpr auto limit = std::chrono::seconds(120);
        if (!waitUntil([this] { return holders_ == 0; }, limit)) {
            std::cerr << "An upload still holds the test's job after " << limit.count() << " s" << std::endl;
            std::abort();
        }
    }

    void addHolder() const override { ++holders_; }
    void releaseHolder() const override { --holders_; }

    bool includes(Path_cref path) const override {
        return std::any_of(paths.begin(), paths.end(),
                           [&path](const Path& root) { return util::hasParentOrEquals(path, root); });
    }
    bool isInProgress() const override { return inProgress; }
    void setInProgress(bool value) override {
        inProgress = value;
        if (!value) {
            ++inProgressCleared;
        }
    }
    void setStatus(JobStatus::JobStatus value) override { currentStatus = value; }
    JobStatus::JobStatus status() const override { return static_cast<JobStatus::JobStatus>(currentStatus.load()); }

    void growSkipped(const CFSObject& object, SkipReason, bool) override {
        std::lock_guard lock(skippedMutex_);
        ++skipped_[object.getLocalPath().string()];
    }
    int skippedOf(Path_cref path) {
        std::lock_guard lock(skippedMutex_);
        return skipped_[path.string()];
    }

private:
    mutable std::atomic<int> holders_{0};
    std::mutex skippedMutex_;
    std::map<std::string, int> skipped_;
};

} // namespace qs::test
