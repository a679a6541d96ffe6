#pragma once
// A counting semaphore that keeps the watchdog informed while it blocks: the backup run (uploads in
// flight) and the restore run (downloads in flight) each bound their hand-offs with one. A thread
// waiting for a permit touches the watchdog before each wait, so a long but healthy wait for the
// transfers to drain is not taken for a stuck thread.
//
// Threads: acquire and release may be called from any thread. The mutex is recursive because a
// release can happen on the thread that holds the lock inside a completion callback.

#include <condition_variable>
#include <mutex>

namespace qs {

class counting_semaphore {
public:
    explicit counting_semaphore(int permits);
    counting_semaphore(const counting_semaphore&) = delete;
    counting_semaphore& operator=(const counting_semaphore&) = delete;

    // Takes one permit, blocking while none is free.
    void acquire();
    // Gives one permit back and wakes one waiter.
    void release();
    // The free permits at this moment (for tests and diagnostics).
    int available() const;

private:
    int count_;
    mutable std::recursive_mutex mutex_;
    std::condition_variable_any freed_;
};

} // namespace qs
