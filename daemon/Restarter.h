#pragma once
// The automatic restart: with AutoRestart set, a backup process ends itself with exit code 0 at
// a 24-hour mark after its start, for its parent (the supervisor or the desktop program) to
// start it again. The policy decides at each mark:
//   HARD      always
//   SOFT      when no upload is in progress
//   ADAPTIVE  when no upload began or ended during the last 24 hours
// Any other value, the default "no" included, means no automatic restart.
//
// configureRestarter() is called once per process, by the dispatcher's start-up; it starts at
// most one detached thread that only sleeps, reads the upload counters and ends the process.
// Time is the engine's clock (qs::clock()).

#include "core/Setting.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

namespace qs {

extern Setting AutoRestart;

void configureRestarter();
// Replaces the 24-hour step (and window) of the restarter configureRestarter starts. For the test
// build of the engine, before the dispatcher starts.
void setRestartStep(std::chrono::milliseconds step);

class Restarter {
public:
    enum class Policy { None, Hard, Soft, Adaptive };
    // The policy of an AutoRestart value, letter case ignored.
    static Policy policyFor(const std::string& value);
    Restarter(Policy policy, std::chrono::milliseconds step);

    Policy policy() const { return policy_; }
    // The slot of the upload signal: an upload began (true) or ended (false). Any thread.
    void onUploadActivity(bool started);
    // Sleeps whole steps from now until the policy allows a restart at the end of one; returns
    // then. Returns at once only for no policy.
    void waitForRestartMark();

private:
    bool restartAllowed() const;

    Policy policy_;
    std::chrono::milliseconds step_;
    std::atomic<int32_t> activeUploads_{0};
    std::atomic<int64_t> lastUploadActivity_{0};
};

} // namespace qs
