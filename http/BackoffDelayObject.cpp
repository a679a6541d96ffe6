#include "http/BackoffDelayObject.h"

#include "core/ProcessState.h"
#include "core/WatchDog.h"
#include "utils/InjectPtr.h"
#include "utils/LogEntry.h"
#include "utils/Clock.h"
#include "utils/TimeUtil.h"

#include <algorithm>

namespace qs::http {

namespace {

constexpr int64_t initialDelay = 5;
constexpr int64_t doublingLimit = 300;
constexpr int64_t quietReset = 600;
constexpr const char* waitName = "void qs::http::BackoffDelayObject::wait()";

} // namespace

namespace {

// Seeds for the objects of one thread: an object per request must not open the system's entropy
// source each time.
uint32_t nextSeed() {
    thread_local std::mt19937 seeds{std::random_device{}()};
    return seeds();
}

} // namespace

BackoffDelayObject::BackoffDelayObject() : random_(nextSeed()) {}

int BackoffDelayObject::randomDelay() {
    std::uniform_int_distribution<int64_t> distribution(delay_ / 2, delay_);
    return static_cast<int>(distribution(random_));
}

void BackoffDelayObject::wait() {
    wait(std::chrono::seconds::max());
}

void BackoffDelayObject::wait(std::chrono::seconds atMost) {
    if (currentSystemTime() - lastAttempt_ > quietReset) {
        delay_ = initialDelay;
    }
    if (lastAttempt_ != 0) {
        // A sleep of up to 320 s is no stuck thread.
        svc<WatchDog>()->touch(waitName);
        svc<WatchDog>()->pause();
        const int secs = static_cast<int>(std::clamp<int64_t>(atMost.count(), 0, randomDelay()));
        QS_LOG_TRACE("Connection error in the thread {}. Sleep before next attempt {}s", platform::currentThreadId().toString(), secs);
        clock().sleepFor(std::chrono::seconds(secs));
        if (delay_ < doublingLimit) {
            delay_ *= 2;
        }
    }
    lastAttempt_ = currentSystemTime();
    svc<WatchDog>()->touch(waitName);
}

} // namespace qs::http
