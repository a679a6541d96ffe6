/*
 * Counts holds atomically; only the thread whose decrement sees the old value 1 runs the callback,
 * so two threads releasing together can't both run it.
 */
#include "transfer/AsyncSemaphore.h"

namespace qs {

std::shared_ptr<AsyncSemaphore> AsyncSemaphore::create(std::function<void()> done) {
    return std::shared_ptr<AsyncSemaphore>(new AsyncSemaphore(std::move(done)));
}

void AsyncSemaphore::acquire() {
    ++count_;
}

void AsyncSemaphore::release() {
    if (count_.fetch_sub(1) == 1 && done_) {
        done_();
    }
}

void AsyncSemaphore::call(const std::function<void()>& handler) {
    Releaser releaser{this};
    if (handler) {
        handler();
    }
}

} // namespace qs
