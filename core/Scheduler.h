#pragma once
// The engine's serial task queue: small jobs that must not run on the caller's thread and must
// not run at the same time as each other. Every job runs on the one scheduler thread, one at a
// time, registered with the watchdog; whatever a job throws is logged at ERROR and the next job
// runs.
//
// Ordering: a job's key is its priority plus the number of schedule() calls made before it in
// the process. When several jobs wait at once, the largest key runs first: a higher priority
// first, and among equal priorities the one scheduled later. A job alone in the queue runs at
// once, so in the usual case jobs run in the order they were handed in.
//
// Reach it through qs::svc<qs::Scheduler>(); the first use creates it and starts its thread,
// which runs until the process's shutdown (utils/ServiceRegistry.h) stops it: the job under way
// ends, pending jobs and timers are abandoned.

#include "utils/InjectPtr.h"
#include "utils/Types.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace boost::asio {
class io_context;
}

namespace qs {

// Withdraws a delayed or timed job that has not become due yet; empty for an immediate job.
// Calling it again, or after the job ran, does nothing.
using TaskCanceller = std::function<void()>;

class ShTask {
public:
    static constexpr uint64_t defaultPriority = 20000;

    explicit ShTask(std::function<void()> task) : task_(std::move(task)) {}

    const std::function<void()>& task() const { return task_; }

    uint64_t priority() const { return priority_; }
    // Larger runs earlier. Values in use: 0, 10000, 20000 (default), 50000.
    ShTask& priority(uint64_t value) { priority_ = value; return *this; }

    const std::optional<std::chrono::microseconds>& delay() const { return delay_; }
    // Run after this much time on the steady clock; wins over a time point.
    ShTask& delay(std::optional<std::chrono::microseconds> value) { delay_ = value; return *this; }

    const std::optional<TimePoint>& timePoint() const { return timePoint_; }
    // Run at this wall-clock time (follows changes of the system clock).
    ShTask& timePoint(std::optional<TimePoint> value) { timePoint_ = value; return *this; }

    const std::shared_ptr<std::string>& stacktrace() const { return stacktrace_; }
    // A trace of where the job was made, added to the error record when the job throws.
    ShTask& stacktrace(std::shared_ptr<std::string> value) { stacktrace_ = std::move(value); return *this; }

private:
    std::function<void()> task_;
    uint64_t priority_ = defaultPriority;
    std::optional<std::chrono::microseconds> delay_;
    std::optional<TimePoint> timePoint_;
    std::shared_ptr<std::string> stacktrace_;
};

class Scheduler {
public:
    struct TasksQueue;
    struct WorkGuard;

    Scheduler();
    ~Scheduler();
    Scheduler(const Scheduler&) = delete;
    Scheduler& operator=(const Scheduler&) = delete;

    // Any thread. Never runs the job on the caller's thread. Throws qs::AssertError for an empty
    // callable (nothing is scheduled then).
    TaskCanceller schedule(ShTask task);
    void scheduleDetached(const std::function<void()>& task);

    // Gives a new scheduler its queue and work guard and starts its thread, which keeps the
    // scheduler alive while it runs. Used by the service factory; throws std::system_error when
    // no thread can be started.
    static void start(const std::shared_ptr<Scheduler>& scheduler);
    // Lets the job under way end, then stops the thread and waits for it (unless called from a
    // job, which can't wait for its own thread). Jobs not yet run never run. Any thread; later
    // calls do nothing.
    void stop();

private:
    struct Runner;

    void push(const ShTask& task);
    void runTop();

    std::unique_ptr<boost::asio::io_context> ioc;
    std::unique_ptr<TasksQueue> tasksQueue;
    std::unique_ptr<WorkGuard> workGuard;
    std::unique_ptr<Runner> runner;
};

// The scheduler service is built and started by its own factory.
template <>
const InjectPtr<Scheduler>& svc<Scheduler>();

} // namespace qs
