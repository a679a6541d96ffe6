/*
 * Routes clock and sleep through replaceable hooks, falling back to the real ones when unset.
 */
#include "http/RetryPause.h"

#include <mutex>
#include <thread>

namespace qs::http::pause {

namespace {

std::mutex hooksMutex;
Hooks currentHooks;

// Returns a copy so that a hook runs without the mutex held: a long sleep blocks no other thread's
// call.
Hooks hooks() {
    std::lock_guard lock(hooksMutex);
    return currentHooks;
}

} // namespace

time_t now() {
    if (auto clock = hooks().now) {
        return clock();
    }
    return std::time(nullptr);
}

void sleep(std::chrono::seconds duration) {
    if (auto sleeper = hooks().sleep) {
        sleeper(duration);
        return;
    }
    std::this_thread::sleep_for(duration);
}

Hooks setHooks(Hooks hooks) {
    std::lock_guard lock(hooksMutex);
    std::swap(currentHooks, hooks);
    return hooks;
}

} // namespace qs::http::pause
