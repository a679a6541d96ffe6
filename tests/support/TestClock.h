#pragma once
// The clock tests move: installed as the process's clock (qs::clock()) for its lifetime, it
// starts at a fixed moment and moves only when the test says so, or, in Skip mode, when the code
// waits. Everything that reads time through the engine's clock sees it: schedules, expiries,
// retry pauses, the restarter, the supervisor.
//
// Waits:
//   Skip  every timed wait that its condition does not end at once returns at once, with the
//         clock moved to its deadline (a sleep of 24 hours costs nothing); onSkip learns each.
//   Block timed waits end when advance() moves the clock past their deadline, or when their
//         condition holds; for code that runs on its own threads while the test moves time.
// Create it before the pieces that read the clock start and let it go after they stopped.
//
// Each of these is a handle: the clock it installs is kept for the rest of the process, so a
// thread of the engine's that outlives a test (the throttle's and the watchdog's timers belong
// to process-wide services) reads a retired clock's memory, never memory the next test reuses.
// Letting a handle go puts the previous clock back and drops its listeners.
#include "utils/Clock.h"

#include <chrono>
#include <functional>
#include <string>

namespace qs::test {

namespace detail {
class SteppedClock;
class PausingClock;
class HoldingClock;
} // namespace detail

class TestClock {
public:
    using WallTime = Clock::WallTime;
    using SteadyTime = Clock::SteadyTime;
    enum class Waits { Skip, Block };

    // 2026-11-30T00:00:00Z unless told otherwise.
    explicit TestClock(WallTime start = WallTime(std::chrono::seconds(1796083200)), Waits waits = Waits::Skip);
    // An ISO 8601 start ("2026-03-10T12:00:00Z").
    explicit TestClock(const std::string& isoStart, Waits waits = Waits::Skip);
    ~TestClock();
    TestClock(const TestClock&) = delete;
    TestClock& operator=(const TestClock&) = delete;

    // What the engine reads through qs::clock() while this one is installed.
    WallTime systemNow() const;
    SteadyTime steadyNow() const;

    // Moves both clocks forward and wakes the waits it ended.
    void advance(std::chrono::nanoseconds duration);
    // Sets the wall clock (the monotonic one stays); seconds since 1970 for short.
    void setSystemNow(WallTime value);
    void setSystemSeconds(int64_t seconds) { setSystemNow(WallTime(std::chrono::seconds(seconds))); }
    void setSystemNow(const std::string& isoTime);
    // Called in Skip mode with the length of every wait it cut short (even while the clock follows
    // the machine), on the waiting thread with the wait's lock released; what it throws leaves
    // the wait.
    void onSkip(std::function<void(std::chrono::nanoseconds)> listener);
    // Time the test learns elsewhere (a child process that says how long it ran), added to the
    // wall clock at every reading, on the reading thread. Set it before the code under test runs.
    void addElapsed(std::function<std::chrono::nanoseconds()> source);
    // Sleeps (Clock::sleepFor: the retry pauses) return at once and leave the clock where it is;
    // onSkip still learns each. For tests whose times must not drift by the pauses of the
    // requests they make. Set it before the code under test runs.
    void sleepsTakeNoTime();
    // From now on the monotonic clock also runs on with the machine's, so that timers of real
    // lengths the test sets (a watchdog of 300 ms) expire without the test moving the clock;
    // advance() and skipped waits still add to it. Set it before the code under test runs.
    void steadyFollowsMachine();

private:
    detail::SteppedClock& clock_;
    Clock* previous_;
};

// The machine's clock whose sleeps (Clock::sleepFor: the retry pauses, which nothing ends early)
// return at once; timed waits on a condition keep the machine's time. The wall clock stays the
// machine's, so request times still pass the stand-in service's check however much was skipped.
// Installed for its lifetime.
class InstantPauses {
public:
    InstantPauses();
    ~InstantPauses();
    InstantPauses(const InstantPauses&) = delete;
    InstantPauses& operator=(const InstantPauses&) = delete;

    // Called with the length of every sleep, on the sleeping thread; what it throws leaves the
    // sleep.
    void onPause(std::function<void(std::chrono::nanoseconds)> listener);

private:
    detail::PausingClock& clock_;
    Clock* previous_;
};

// The clock installed before it (the machine's, or one of the above), whose wall clock the test
// can stop at a moment and let run again: everything that reads the engine's time in between
// reads that one moment, while the monotonic clock, waits and sleeps go on as before. For changes
// that must fall within one second of the engine's. Installed for its lifetime.
class WallClockHold {
public:
    WallClockHold();
    ~WallClockHold();
    WallClockHold(const WallClockHold&) = delete;
    WallClockHold& operator=(const WallClockHold&) = delete;

    // Stops the wall clock where it is now.
    void hold();
    // Lets it follow the clock below again.
    void release();

private:
    detail::HoldingClock& clock_;
    Clock* previous_;
};

// The machine's clock run `speed` times faster, from the moment it is installed: for a child
// process of a test whose minutes must pass in milliseconds (every wait of the clock shrinks by
// that factor). Installed for its lifetime.
class FastClock final : public Clock {
public:
    explicit FastClock(double speed);
    ~FastClock() override;

    WallTime systemNow() const override;
    SteadyTime steadyNow() const override;
    bool waitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& wake, SteadyTime deadline,
                   const std::function<bool()>& done) override;
    std::chrono::nanoseconds realWaitFor(std::chrono::nanoseconds duration) const override;

private:
    std::chrono::nanoseconds sinceStart() const;

    const double speed_;
    const WallTime wallStart_;
    const SteadyTime steadyStart_;
    Clock* previous_ = nullptr;
};

} // namespace qs::test
