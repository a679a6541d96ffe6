#pragma once
// The clock and the sleep behind the HTTP layer's retry pauses (the 3 s pause between attempts of
// a request and the back-off waits). Production code uses the system clock and really sleeps;
// tests swap both for a fake clock that a fake sleep advances, so that minutes of pacing run in
// no time. Safe to call from any thread.

#include <chrono>
#include <ctime>
#include <functional>

namespace qs::http::pause {

// The system clock in whole seconds since 1970, not corrected by the service's time offset.
time_t now();
// Blocks the calling thread for `duration`.
void sleep(std::chrono::seconds duration);

struct Hooks {
    std::function<time_t()> now;
    std::function<void(std::chrono::seconds)> sleep;
};
// Replaces the clock and the sleep (an empty member restores the real one) and returns the
// previous hooks. Meant for tests.
Hooks setHooks(Hooks hooks);

} // namespace qs::http::pause
