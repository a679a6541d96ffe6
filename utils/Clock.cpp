/*
 * Reads and waits through std::chrono for the machine's clock, and keeps the atomic pointer
 * through which clock() gives the installed clock or, while it is null, the machine's.
 */
#include "utils/Clock.h"

namespace qs {

Clock::WallTime MachineClock::systemNow() const {
    return std::chrono::system_clock::now();
}

Clock::SteadyTime MachineClock::steadyNow() const {
    return std::chrono::steady_clock::now();
}

bool MachineClock::waitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& wake, SteadyTime deadline,
                             const std::function<bool()>& done) {
    return wake.wait_until(lock, deadline, done);
}

namespace {

MachineClock& systemClock() {
    // Never destroyed: threads that outlive main (detached ones) may still read it.
    static auto* machine = new MachineClock;
    return *machine;
}

std::atomic<Clock*> installed{nullptr};

} // namespace

void Clock::sleepFor(std::chrono::nanoseconds duration) {
    // Mutex and condition variable are local, so no other thread can notify them, and the
    // predicate stays false: a spurious wake-up goes back to waiting for the deadline.
    std::mutex mutex;
    std::condition_variable never;
    std::unique_lock lock(mutex);
    waitFor(lock, never, duration, [] { return false; });
}

Clock& clock() {
    Clock* current = installed.load();
    return current ? *current : systemClock();
}

Clock* installClock(Clock* clock) {
    return installed.exchange(clock);
}

} // namespace qs
