/*
 * Serves the job model's time from a replaceable function that is called under the mutex, so an
 * installed clock must not call JobClock itself.
 */
#include "daemon/JobClock.h"

#include "utils/TimeUtil.h"

#include <mutex>

namespace qs {

namespace {

std::mutex jobClockMutex;
std::function<TimePoint()> jobClockOverride;

} // namespace

TimePoint JobClock::now() {
    std::lock_guard lock(jobClockMutex);
    return jobClockOverride ? jobClockOverride() : currentTimePoint();
}

void JobClock::set(std::function<TimePoint()> clock) {
    std::lock_guard lock(jobClockMutex);
    jobClockOverride = std::move(clock);
}

} // namespace qs
