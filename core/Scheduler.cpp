#include "core/Scheduler.h"

#include "core/ProcessState.h"
#include "core/WatchDog.h"
#include "utils/ClockTimer.h"
#include "utils/ErrorInfo.h"
#include "utils/LogEntry.h"
#include "utils/ServiceRegistry.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/assert.hpp>

#include <deque>
#include <mutex>
#include <queue>
#include <thread>

namespace qs {

namespace {

struct KeyLess {
    bool operator()(const ShTask& a, const ShTask& b) const { return a.priority() < b.priority(); }
};

// A delayed or timed job's timer. The flag makes a cancel final even when the timer has already
// expired and its completion is waiting in the queue: a cancelled job never runs.
template <typename Timer>
struct PendingTimer {
    explicit PendingTimer(boost::asio::io_context& ioc) : timer(ioc) {}
    Timer timer;
    std::atomic<bool> cancelled{false};
};

template <typename Timer>
TaskCanceller makeCanceller(boost::asio::io_context& ioc, const std::shared_ptr<PendingTimer<Timer>>& pending) {
    std::weak_ptr<PendingTimer<Timer>> weak = pending;
    return [&ioc, weak]() {
        std::shared_ptr<PendingTimer<Timer>> alive = weak.lock();
        if (!alive) {
            return;
        }
        alive->cancelled = true;
        // The timer belongs to the scheduler thread; cancelling it there frees it at once.
        boost::asio::post(ioc, [alive]() { alive->timer.cancel(); });
    };
}

template <typename Timer, typename Arm, typename Dispatch>
TaskCanceller startTimer(boost::asio::io_context& ioc, Arm arm, Dispatch dispatch) {
    auto pending = std::make_shared<PendingTimer<Timer>>(ioc);
    arm(pending->timer);
    pending->timer.async_wait([pending, dispatch](const boost::system::error_code& error) {
        if (error || pending->cancelled) {
            return;
        }
        dispatch();
    });
    return makeCanceller(ioc, pending);
}

} // namespace

struct Scheduler::TasksQueue {
    std::priority_queue<ShTask, std::deque<ShTask>, KeyLess> heap;
    std::atomic<uint64_t> sequence{0};
};

struct Scheduler::WorkGuard {
    explicit WorkGuard(boost::asio::io_context& ioc) : guard(ioc.get_executor()) {}
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard;
};

struct Scheduler::Runner {
    std::mutex mutex;
    std::thread thread;
    std::atomic<bool> stopping{false};
};

Scheduler::Scheduler() : ioc(std::make_unique<boost::asio::io_context>()), runner(std::make_unique<Runner>()) {}

Scheduler::~Scheduler() {
    stop();
}

TaskCanceller Scheduler::schedule(ShTask task) {
    task.priority(task.priority() + tasksQueue->sequence.fetch_add(1));
    TaskCanceller canceller;
    BOOST_ASSERT(task.task());

    auto dispatch = [this, task]() {
        boost::asio::post(*ioc, [this, task]() { push(task); });
    };

    if (task.delay()) {
        const auto delay = *task.delay();
        canceller = startTimer<ClockTimer>(
            *ioc, [delay](ClockTimer& timer) { timer.expires_after(delay); }, dispatch);
    } else if (task.timePoint()) {
        const TimePoint at = *task.timePoint();
        canceller = startTimer<ClockWallTimer>(
            *ioc, [at](ClockWallTimer& timer) { timer.expires_at(at); }, dispatch);
    } else {
        dispatch();
    }
    return canceller;
}

void Scheduler::scheduleDetached(const std::function<void()>& task) {
    schedule(ShTask(task));
}

void Scheduler::push(const ShTask& task) {
    tasksQueue->heap.push(task);
    boost::asio::post(*ioc, [this]() { runTop(); });
}

void Scheduler::runTop() {
    WatchDogHelper watch(svc<WatchDog>().operator->(),
                         "auto qs::Scheduler::schedule(qs::ShTask)::(anonymous class)::operator()()::"
                         "(anonymous class)::operator()()::(anonymous class)::operator()() const");
    try {
        BOOST_ASSERT(!tasksQueue->heap.empty());
        tasksQueue->heap.top().task()();
    } catch (...) {
        const std::string error = currentExceptionInfo();
        const ShTask* top = tasksQueue->heap.empty() ? nullptr : &tasksQueue->heap.top();
        if (top && top->stacktrace()) {
            QS_LOG_ERROR("{}. stacktrace: {}", error, *top->stacktrace());
        } else {
            QS_LOG_ERROR("{}", error);
        }
    }
    if (!tasksQueue->heap.empty()) {
        tasksQueue->heap.pop();
    }
}

void Scheduler::start(const std::shared_ptr<Scheduler>& scheduler) {
    if (!scheduler->tasksQueue) {
        scheduler->tasksQueue = std::make_unique<TasksQueue>();
    }
    if (!scheduler->workGuard) {
        scheduler->workGuard = std::make_unique<WorkGuard>(*scheduler->ioc);
    }
    std::lock_guard lock(scheduler->runner->mutex);
    scheduler->runner->thread = std::thread([scheduler]() {
        platform::setCurrentThreadName("scheduler");
        while (!scheduler->runner->stopping) {
            try {
                scheduler->ioc->run();
            } catch (...) {
                QS_LOG_ERROR("{}", currentExceptionInfo());
            }
            if (scheduler->ioc->stopped() && !scheduler->runner->stopping) {
                scheduler->ioc->restart();
            }
        }
    });
    std::weak_ptr<Scheduler> weak = scheduler;
    ServiceRegistry::addStopper([weak]() {
        if (const auto alive = weak.lock()) {
            alive->stop();
        }
    });
}

void Scheduler::stop() {
    std::lock_guard lock(runner->mutex);
    runner->stopping = true;
    ioc->stop();
    if (!runner->thread.joinable()) {
        return;
    }
    if (runner->thread.get_id() == std::this_thread::get_id()) {
        // A job ends the process: the thread ends with it.
        runner->thread.detach();
        return;
    }
    runner->thread.join();
}

template <>
const InjectPtr<Scheduler>& svc<Scheduler>() {
    static const InjectPtr<Scheduler> handle(ProcessService{}, InjectPtr<Scheduler>::Factory([]() {
        auto scheduler = std::make_shared<Scheduler>();
        Scheduler::start(scheduler);
        return scheduler;
    }));
    return handle;
}

} // namespace qs
