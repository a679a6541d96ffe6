#pragma once
// The engine's one clock. Every piece that reads the time or waits for it goes through
// qs::clock(): the wall clock, a monotonic clock for durations and deadlines, and timed waits
// that another thread can cut short. The machine's clock serves unless a test installs its own
// (tests/support/TestClock.h), which the test moves forward, so that hours of schedules, pauses
// and restarts run in no time and every wait ends on an event the test controls.
//
// Two settings shape the engine's time (now()): the service's offset, which the service-status
// check keeps so that request timestamps follow the service's clock, and the FakeTimeShift
// setting, which runs the engine at another date. They belong to the clock they were set on.
//
// The clock lives with the foundation helpers because pieces of this layer read time too (the
// metadata cache's expiry, the password text's time, the calendar helpers of utils/TimeUtil).
// Every member may be called from any thread.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>

namespace qs {

class Clock {
public:
    using WallTime = std::chrono::system_clock::time_point;
    using SteadyTime = std::chrono::steady_clock::time_point;

    Clock() = default;
    virtual ~Clock() = default;
    Clock(const Clock&) = delete;
    Clock& operator=(const Clock&) = delete;

    // The machine's wall clock, without the service's offset or the test shift.
    virtual WallTime systemNow() const = 0;
    // Monotonic time: never steps back, the measure of every duration and deadline.
    virtual SteadyTime steadyNow() const = 0;
    // Blocks until done() holds or steadyNow() reaches deadline, and returns done(). The caller
    // holds `lock`; done() runs with it held. Another thread ends the wait early by changing
    // what done() reads under that lock and notifying `wake`.
    virtual bool waitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& wake, SteadyTime deadline,
                           const std::function<bool()>& done) = 0;

    // The machine time to wait before this clock may have moved by `duration`: timers that the
    // clock can't wake (utils/ClockTimer.h) look again after it.
    virtual std::chrono::nanoseconds realWaitFor(std::chrono::nanoseconds duration) const { return duration; }

    // waitUntil with the deadline `duration` from now.
    virtual bool waitFor(std::unique_lock<std::mutex>& lock, std::condition_variable& wake,
                         std::chrono::nanoseconds duration, const std::function<bool()>& done) {
        return waitUntil(lock, wake, steadyNow() + duration, done);
    }
    // Blocks the calling thread for `duration` of this clock: a pause that nothing ends early
    // (the retry pauses). A wait that a stop or a change must end uses waitFor.
    virtual void sleepFor(std::chrono::nanoseconds duration);

    // The engine's time: systemNow() plus the service's offset plus the test shift.
    WallTime now() const { return systemNow() + std::chrono::seconds(serverOffset() + fakeShift()); }

    // Seconds to add to this clock to get the cloud service's clock.
    int serverOffset() const { return serverOffset_.load(); }
    void setServerOffset(int seconds) { serverOffset_ = seconds; }
    // Seconds added on top of the service's clock (the FakeTimeShift setting).
    int fakeShift() const { return fakeShift_.load(); }
    void setFakeShift(int seconds) { fakeShift_ = seconds; }

private:
    std::atomic<int> serverOffset_{0};
    std::atomic<int> fakeShift_{0};
};

// The machine's clock: what clock() gives unless a test installed its own. Test clocks that
// change only part of its behaviour build on it.
class MachineClock : public Clock {
public:
    WallTime systemNow() const override;
    SteadyTime steadyNow() const override;
    bool waitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& wake, SteadyTime deadline,
                   const std::function<bool()>& done) override;
};

// The process's clock: the machine's unless a test installed its own.
Clock& clock();

// Makes `clock` the process's clock (nullptr: the machine's again) and returns the one it
// replaces (nullptr for the machine's). For test clocks: install one before the pieces that
// read it start and take it away after they stopped; the caller keeps it alive in between.
Clock* installClock(Clock* clock);

} // namespace qs
