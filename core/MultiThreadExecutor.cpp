#include "core/MultiThreadExecutor.h"

#include "core/ProcessState.h"
#include "core/Setting.h"
#include "core/WatchDog.h"
#include "utils/ClockTimer.h"
#include "utils/ServiceRegistry.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

namespace qs {

Setting ParallelTasks("ParallelTasks", 10, "Number of parallel threads for backups and restores", 1, 10);

struct MultiThreadExecutor::GroupWork {
    explicit GroupWork(boost::asio::io_context& ioc) : guard(ioc.get_executor()) {}
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard;
};

namespace {

std::atomic<int64_t> liveWorkerThreadCount{0};
thread_local const std::string* currentGroupName = nullptr;

constexpr unsigned smallGroupThreads = 3;
const char* const defaultGroup = "0";

struct Group {
    std::string name;
    boost::asio::io_context ioc;
    std::weak_ptr<MultiThreadExecutor::GroupWork> work;
    std::atomic<int64_t> liveThreads{0};
};

// A worker is counted from the moment it is started, not from when it first runs: a thread that
// has not run yet must still count as live for the pool's limits, for the restart of its group's
// context and for destruction.
void countIn(Group& group) {
    ++liveWorkerThreadCount;
    ++group.liveThreads;
}

// Stop waits on it for a group's workers to end. Never destroyed: detached workers count out
// after main may have returned.
struct WorkerExits {
    std::mutex mutex;
    std::condition_variable counted;
};

WorkerExits& workerExits() {
    static auto* exits = new WorkerExits;
    return *exits;
}

void countOut(Group& group) {
    WorkerExits& exits = workerExits();
    {
        std::lock_guard lock(exits.mutex);
        --group.liveThreads;
        --liveWorkerThreadCount;
    }
    exits.counted.notify_all();
}

void workerThread(Group& group) {
    struct CountOut {
        Group& group;
        ~CountOut() { countOut(group); }
    } counted{group};
    platform::setCurrentThreadName("worker");
    currentGroupName = &group.name;
    // Nothing is caught: a task's exception leaves the thread and ends the process.
    group.ioc.run();
}

} // namespace

class MultiThreadExecutor::Impl {
public:
    Impl(MultiThreadExecutor* owner, unsigned threads) : owner(owner), threadsPerGroup(threads == 0 ? 1 : threads) {
        groups.max_load_factor(1.0);
    }

    WorkToken schedule(MtTask task);
    void stop();

    MultiThreadExecutor* owner;
    unsigned threadsPerGroup;
    std::recursive_mutex mutex;
    // Entries are never removed: workers hold references to their group.
    std::unordered_map<std::string, Group> groups;
    std::atomic<bool> stopped{false};

private:
    WorkToken startThreads(const std::string& key, Group& group);
};

MultiThreadExecutor::WorkToken MultiThreadExecutor::Impl::startThreads(const std::string& key, Group& group) {
    group.name = key;
    // The group's previous threads saw their last work end and are on their way out; restarting
    // the context under a thread still inside run() is not allowed.
    while (group.liveThreads.load() != 0) {
        std::this_thread::yield();
    }
    group.ioc.restart();
    auto token = std::make_shared<GroupWork>(group.ioc);
    group.work = token;
    const bool small = key == defaultGroup || liveWorkerThreadCount.load() >= static_cast<int64_t>(threadsPerGroup);
    const unsigned count = small ? smallGroupThreads : threadsPerGroup;
    for (unsigned i = 0; i < count; ++i) {
        countIn(group);
        try {
            std::thread([&group]() { workerThread(group); }).detach();
        } catch (...) {
            countOut(group);
            throw;
        }
    }
    return token;
}

MultiThreadExecutor::WorkToken MultiThreadExecutor::Impl::schedule(MtTask task) {
    std::lock_guard lock(mutex);
    if (stopped) {
        return {};
    }
    if (task.group().empty() && currentGroupName != nullptr) {
        task.group(*currentGroupName);
    }
    if (task.group().empty()) {
        task.group(defaultGroup);
    }
    Group& group = groups[task.group()];
    WorkToken token = group.work.lock();
    if (!token) {
        token = startThreads(task.group(), group);
    }

    auto step = [token, callable = task.task()]() {
        svc<WatchDog>()->touch("auto qs::MultiThreadExecutor::schedule(qs::MtTask)::(anonymous class)::"
                               "operator()()::(anonymous class)::operator()() const");
        callable();
    };

    if (task.delay()) {
        auto timer = std::make_shared<ClockTimer>(group.ioc);
        timer->expires_after(*task.delay());
        timer->async_wait([timer, step, &group](const boost::system::error_code& error) {
            if (!error) {
                boost::asio::post(group.ioc, step);
            }
        });
    } else if (task.timePoint()) {
        auto timer = std::make_shared<ClockWallTimer>(group.ioc);
        timer->expires_at(*task.timePoint());
        timer->async_wait([timer, step, &group](const boost::system::error_code& error) {
            if (!error) {
                boost::asio::post(group.ioc, step);
            }
        });
    } else {
        boost::asio::post(group.ioc, step);
    }
    return token;
}

void MultiThreadExecutor::Impl::stop() {
    if (stopped.exchange(true)) {
        return;
    }
    // Not held while waiting: a task may be about to schedule (and be refused).
    std::vector<Group*> stopping;
    {
        std::lock_guard lock(mutex);
        for (auto& [key, group] : groups) {
            group.ioc.stop();
            stopping.push_back(&group);
        }
    }
    for (Group* group : stopping) {
        // A worker stopping the pool (the process ends from a task) can't wait for itself.
        const int64_t self = currentGroupName == &group->name ? 1 : 0;
        WorkerExits& exits = workerExits();
        std::unique_lock lock(exits.mutex);
        exits.counted.wait(lock, [&] { return group->liveThreads.load() <= self; });
    }
}

MultiThreadExecutor::MultiThreadExecutor(unsigned threadsPerGroup) : impl_(this, threadsPerGroup) {}

MultiThreadExecutor::~MultiThreadExecutor() {
    impl_->stop();
}

void MultiThreadExecutor::stop() {
    impl_->stop();
}

MultiThreadExecutor::WorkToken MultiThreadExecutor::schedule(MtTask task) {
    return impl_->schedule(std::move(task));
}

void MultiThreadExecutor::post(std::function<void()> task) {
    schedule(MtTask(std::move(task)));
}

int64_t MultiThreadExecutor::liveWorkerThreads() {
    return liveWorkerThreadCount.load();
}

template <>
const InjectPtr<MultiThreadExecutor>& svc<MultiThreadExecutor>() {
    // Read once: a change takes effect with the next start of the engine.
    static const InjectPtr<MultiThreadExecutor> handle(ProcessService{}, InjectPtr<MultiThreadExecutor>::Factory([]() {
        auto pool = std::make_shared<MultiThreadExecutor>(static_cast<unsigned>(ParallelTasks.toInt()));
        std::weak_ptr<MultiThreadExecutor> weak = pool;
        ServiceRegistry::addStopper([weak]() {
            if (const auto alive = weak.lock()) {
                alive->stop();
            }
        });
        return pool;
    }));
    return handle;
}

} // namespace qs
