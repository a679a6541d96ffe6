/*
 * A permit count under one lock, with a condition variable for the takers that found it at zero. A
 * taker that has begun to wait needs the count to reach the wake threshold, while one that arrives
 * when any permit is free takes it at once.
 */
#include "daemon/CountingSemaphore.h"

#include "core/WatchDog.h"
#include "utils/InjectPtr.h"

#include <algorithm>

namespace qs {

// Kept within 1 and the permit count: a threshold of 0 would let a taker through with nothing
// free, and one above the permits might never be reached.
counting_semaphore::counting_semaphore(int permits, int wakeAt)
    : count_(permits), wakeAt_(std::clamp(wakeAt, 1, std::max(permits, 1))) {}

void counting_semaphore::acquire() {
    std::unique_lock lock(mutex_);
    if (count_ == 0) {
        ++waiting_;
        while (count_ < wakeAt_) {
            svc<WatchDog>()->touch({});
            freed_.wait(lock);
        }
        --waiting_;
    }
    svc<WatchDog>()->touch("void qs::counting_semaphore::acquire()");
    --count_;
}

void counting_semaphore::release() {
    std::unique_lock lock(mutex_);
    ++count_;
    if (count_ >= wakeAt_) {
        freed_.notify_one();
    }
}

int counting_semaphore::available() const {
    std::unique_lock lock(mutex_);
    return count_;
}

int counting_semaphore::waiting() const {
    std::unique_lock lock(mutex_);
    return waiting_;
}

} // namespace qs
