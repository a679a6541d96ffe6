#include "daemon/CountingSemaphore.h"

#include "core/WatchDog.h"
#include "utils/InjectPtr.h"

namespace qs {

counting_semaphore::counting_semaphore(int permits) : count_(permits) {}

void counting_semaphore::acquire() {
    std::unique_lock lock(mutex_);
    while (count_ == 0) {
        svc<WatchDog>()->touch({});
        freed_.wait(lock);
    }
    svc<WatchDog>()->touch("void qs::counting_semaphore::acquire()");
    --count_;
}

void counting_semaphore::release() {
    std::unique_lock lock(mutex_);
    ++count_;
    freed_.notify_one();
}

int counting_semaphore::available() const {
    std::unique_lock lock(mutex_);
    return count_;
}

} // namespace qs
