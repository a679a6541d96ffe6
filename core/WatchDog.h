#pragma once
// The process-wide watchdog: notices when the engine stops making progress.
//
// - Thread health: a thread doing long work registers itself for the length of that work
//   (WatchDogHelper) and reports progress with touch(). Silence for 5 minutes is logged as
//   "Long thread idle" (again every 5 minutes); about 20 minutes after the last touch the process
//   ends through the SIGABRT report with the stuck thread's stack trace.
// - Main-loop health: the heartbeat loop calls updateHeartbeat() before each handler; a handler
//   running longer than 5 minutes is logged, and a child engine (ParentPid set) prints the line
//   "heartbeat" on standard output at most once a minute.
// - Parent watch: with ParentPid naming a process, the engine exits with 0 once it is gone.
//
// - Looks: a periodic look of another room (the wait watch of cloud/WaitWatch.h) runs on the same
//   thread, so watching the network costs no thread of its own.
//
// All timing runs on the watchdog's own thread ("watchdog"). The public operations only capture
// the caller's thread id and queue a request for that thread, which applies the queued requests
// in order once every 1/300 of the idle warning (1 s): they never block beyond that queue's short
// lock and throw nothing for watchdog reasons. A thread's touches are paced: one with the same
// message as the last one queued within that interval is dropped. With BatchMode on, the thread
// runs only for looks, and everything else but the first parent check is a no-op.
//
// Reach the service through qs::svc<qs::WatchDog>(); the first use starts it.

#include "utils/PImpl.h"

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace qs {

class WatchDog {
public:
    // The fixed durations of the watchdog, on the engine's clock (a faster test clock shortens them).
    struct Timing {
        std::chrono::nanoseconds idleWarning{std::chrono::minutes(5)};
        std::chrono::nanoseconds fatalAfterWarning{std::chrono::minutes(15)};
        std::chrono::nanoseconds mainLoopDeadline{std::chrono::minutes(5)};
        std::chrono::nanoseconds suspensionGuard{std::chrono::minutes(5)};
        std::chrono::nanoseconds tick{std::chrono::minutes(1)};
        std::chrono::nanoseconds parentCheck{std::chrono::seconds(5)};
        std::chrono::nanoseconds heartbeatLine{std::chrono::seconds(60)};
    };

    WatchDog();
    explicit WatchDog(const Timing& timing);
    virtual ~WatchDog();
    WatchDog(const WatchDog&) = delete;
    WatchDog& operator=(const WatchDog&) = delete;

    // Progress of the calling thread; re-arms its idle deadline. The message is copied only when
    // the touch is posted (once per pacing interval), not on every call of a per-block loop.
    void touch(std::string_view message);
    // Suspends the calling thread's deadlines until its next touch (call before a long sleep).
    void pause();
    void registerThread(const std::string& name);
    void unregisterThread();
    // Called by the main loop with the handler about to run, or "none" between turns.
    void updateHeartbeat(std::string name);
    // Stops the watchdog thread and waits for it. Later calls post work that never runs.
    void stop();

    // A look taken on the watchdog thread every period for as long as the handle lives (the
    // first one a period after the call). Its destruction waits for a look under way and no look
    // follows it, so a look may use what outlives the handle, whatever ends first at exit: the
    // handle or the watchdog. A look must be short and must not destroy its own handle.
    class Look {
    public:
        struct Slot;
        Look() = default;
        explicit Look(std::shared_ptr<Slot> slot);
        ~Look();
        Look(Look&&) noexcept = default;
        Look& operator=(Look&&) noexcept;
        Look(const Look&) = delete;
        Look& operator=(const Look&) = delete;

    private:
        void end();
        std::shared_ptr<Slot> slot_;
    };
    [[nodiscard]] Look addLook(std::chrono::nanoseconds period, std::function<void()> look);

    class Impl;

private:
    PImpl<Impl> impl_;
};

// Registers the calling thread with a watchdog for the life of the object.
class WatchDogHelper {
public:
    WatchDogHelper(WatchDog* watchDog, const std::string& name);
    virtual ~WatchDogHelper();
    WatchDogHelper(const WatchDogHelper&) = delete;
    WatchDogHelper& operator=(const WatchDogHelper&) = delete;

private:
    WatchDog* watchDog_;
};

} // namespace qs
