#pragma once
// A join for work that finishes on other threads: a counter of outstanding holds and a callback
// that runs, on the thread that gives back the last hold, when the count falls from 1 to 0. A
// folder upload takes one hold for its walk and one per child uploader, and emits its own
// `finished` from the callback, so it ends exactly once, after the walk and every child.
//
// Always owned by std::shared_ptr (create). wrap() binds a slot for a signal: it takes a hold at
// once and gives it back after the slot has run; the bound object keeps the semaphore alive, so
// a connection keeps its join (and whatever `done` holds) alive until its slot has run.
// Destroying the semaphore drops `done` without running it.
//
// Threads: acquire and release from any thread; the count is atomic. `done` must not throw.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>

namespace qs {

class AsyncSemaphore : public std::enable_shared_from_this<AsyncSemaphore> {
public:
    static std::shared_ptr<AsyncSemaphore> create(std::function<void()> done);

    AsyncSemaphore(const AsyncSemaphore&) = delete;
    AsyncSemaphore& operator=(const AsyncSemaphore&) = delete;

    void acquire();
    // Runs `done` when this was the last hold.
    void release();

    // Runs the handler with the argument, then releases (also when the handler throws).
    template <typename Arg>
    void call(const std::function<void(Arg)>& handler, Arg argument) {
        Releaser releaser{this};
        if (handler) {
            handler(std::move(argument));
        }
    }
    void call(const std::function<void()>& handler);

    // A slot for a signal of void(Arg): acquires now, releases after the slot ran.
    template <typename Arg>
    std::function<void(Arg)> wrap(std::function<void(Arg)> handler) {
        acquire();
        auto self = shared_from_this();
        return [self, handler = std::move(handler)](Arg argument) { self->call(handler, std::move(argument)); };
    }

    int64_t count() const { return count_.load(); }

private:
    explicit AsyncSemaphore(std::function<void()> done) : done_(std::move(done)) {}

    struct Releaser {
        AsyncSemaphore* owner;
        ~Releaser() { owner->release(); }
    };

    std::function<void()> done_;
    std::atomic<int64_t> count_{0};
};

} // namespace qs
