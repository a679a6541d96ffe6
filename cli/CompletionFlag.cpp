#include "cli/CompletionFlag.h"

namespace qs {

void CompletionFlag::done() {
    {
        // Setting the flag under the mutex means a waiter between its check and its sleep
        // cannot miss the wake-up.
        std::lock_guard lock(mutex_);
        done_ = true;
    }
    condition_.notify_all();
}

void CompletionFlag::wait() {
    std::unique_lock lock(mutex_);
    condition_.wait(lock, [this] { return done_; });
}

} // namespace qs
