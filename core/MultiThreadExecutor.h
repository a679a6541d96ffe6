#pragma once
// The engine's pool of worker threads for work that may run in parallel (transfers of single
// files, folder walks, cache re-population...).
//
// Work is divided into groups named by a text key. Each group has its own worker threads,
// started with its first task and ending by themselves once the group has no more work and no
// caller holds its work token. A task names its group, or inherits the group of the worker that
// schedules it, or falls into the default group "0". A group gets threadsPerGroup threads (the
// ParallelTasks setting for the service), except the default group and any group started while
// the pool already runs threadsPerGroup threads in all: those get 3.
//
// The pool catches nothing: task bodies follow the thread-procedure convention, and an exception
// that leaves a task ends the process through the abort path. Any thread may call schedule and
// post, also a worker from inside a task. stop() (the service's: at the process's shutdown) and
// destruction stop every group, wait for its threads and drop tasks that have not started; tasks
// scheduled from then on are refused.

#include "utils/InjectPtr.h"
#include "utils/PImpl.h"
#include "utils/Types.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace qs {

class Setting;
// The threads of a group of the pool, read as each pool is made.
extern Setting ParallelTasks;

class MtTask {
public:
    MtTask() = default;
    explicit MtTask(std::function<void()> task) : task_(std::move(task)) {}

    const std::function<void()>& task() const { return task_; }

    const std::string& group() const { return group_; }
    // Empty: the calling worker's group, else "0".
    MtTask& group(std::string value) { group_ = std::move(value); return *this; }

    const std::optional<std::chrono::microseconds>& delay() const { return delay_; }
    // Post after this much time on the steady clock; wins over a time point.
    MtTask& delay(std::optional<std::chrono::microseconds> value) { delay_ = value; return *this; }

    const std::optional<TimePoint>& timePoint() const { return timePoint_; }
    MtTask& timePoint(std::optional<TimePoint> value) { timePoint_ = value; return *this; }

private:
    std::function<void()> task_;
    std::string group_;
    std::optional<std::chrono::microseconds> delay_;
    std::optional<TimePoint> timePoint_;
};

class MultiThreadExecutor {
public:
    // Keeps a group's threads alive while held; must not outlive the pool. Empty when the pool
    // refused the task.
    struct GroupWork;
    using WorkToken = std::shared_ptr<GroupWork>;

    // No thread starts before the first task; 0 means 1.
    explicit MultiThreadExecutor(unsigned threadsPerGroup);
    virtual ~MultiThreadExecutor();
    MultiThreadExecutor(const MultiThreadExecutor&) = delete;
    MultiThreadExecutor& operator=(const MultiThreadExecutor&) = delete;

    // Throws std::system_error when a thread cannot be started, and Boost system errors from a
    // timer that cannot be set.
    WorkToken schedule(MtTask task);
    void post(std::function<void()> task);
    // Any thread; a worker that calls it is not waited for. Later calls do nothing.
    void stop();

    // Worker threads of all pools of the process that are running now.
    static int64_t liveWorkerThreads();

    class Impl;

private:
    PImpl<Impl> impl_;
};

// The service is built with the value of ParallelTasks, read once.
template <>
const InjectPtr<MultiThreadExecutor>& svc<MultiThreadExecutor>();

} // namespace qs
