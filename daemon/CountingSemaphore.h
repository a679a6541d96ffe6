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
    // With `wakeAt` above 1, a taker that found no permit waits until that many are free
    // (at most `permits`): a taker that hands on work as fast as it comes then wakes once per
    // group of releases, not once per release.
    explicit counting_semaphore(int permits, int wakeAt = 1);
    counting_semaphore(const counting_semaphore&) = delete;
    counting_semaphore& operator=(const counting_semaphore&) = delete;

    // Takes one permit, blocking while none is free.
    void acquire();
    // Gives one permit back and wakes one waiter.
    void release();
    // The free permits at this moment (for tests and diagnostics).
    int available() const;
    // The takers blocked at this moment (for tests and diagnostics).
    int waiting() const;

private:
    int count_;
    const int wakeAt_;
    int waiting_ = 0;
    mutable std::recursive_mutex mutex_;
    std::condition_variable_any freed_;
};

} // namespace qs
