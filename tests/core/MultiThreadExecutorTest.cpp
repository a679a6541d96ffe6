// Labels: runtime
#include "core/MultiThreadExecutor.h"

#include "core/SettingsManager.h"

#include "tests/support/LogCapture.h"
#include "tests/support/SettingsSupport.h"

#include <boost/test/data/test_case.hpp>
#include <boost/test/unit_test.hpp>

#include <atomic>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

using namespace std::chrono_literals;
using qs::MtTask;
using qs::MultiThreadExecutor;
using qs::test::patience;
using qs::test::waitUntil;

namespace {

// Tasks that hold their worker until released, counting how many run at once.
class Gate {
public:
    std::function<void()> task() {
        return [this]() {
            std::unique_lock lock(mutex_);
            ++running_;
            peak_ = std::max(peak_, running_);
            opened_.wait(lock, [this]() { return open_; });
            --running_;
        };
    }
    int running() const {
        std::lock_guard lock(mutex_);
        return running_;
    }
    int peak() const {
        std::lock_guard lock(mutex_);
        return peak_;
    }
    void open() {
        {
            std::lock_guard lock(mutex_);
            open_ = true;
        }
        opened_.notify_all();
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable opened_;
    int running_ = 0;
    int peak_ = 0;
    bool open_ = false;
};

// Fills a group with more blocked tasks than it can have threads and returns how many ran at
// once. The gate stays closed. A group's threads are counted as live from their start, so the
// count after scheduling is final; the tasks then fill exactly those threads.
int threadsOfGroup(MultiThreadExecutor& pool, Gate& gate, const std::string& group, int expected) {
    const int before = gate.running();
    const int64_t threadsBefore = MultiThreadExecutor::liveWorkerThreads();
    for (int i = 0; i < expected + 4; ++i) {
        pool.schedule(MtTask(gate.task()).group(group));
    }
    const int started = static_cast<int>(MultiThreadExecutor::liveWorkerThreads() - threadsBefore);
    BOOST_TEST(waitUntil([&]() { return gate.running() - before >= started; }, patience));
    return gate.running() - before;
}

bool noWorkersLeft() {
    return waitUntil([]() { return MultiThreadExecutor::liveWorkerThreads() == 0; }, patience);
}

struct GroupCase {
    unsigned threadsPerGroup;
    std::string group;
    int expectedThreads;
};

std::ostream& operator<<(std::ostream& out, const GroupCase& c) {
    return out << c.threadsPerGroup << " per group, group '" << c.group << "'";
}

const GroupCase groupCases[] = {
    {0, "X", 1},  // 0 means 1
    {5, "X", 5},
    {5, "0", 3},  // the default group always gets 3
    {5, "", 3},   // an empty group from a non-worker thread is the default group
};

} // namespace

BOOST_FIXTURE_TEST_SUITE(MultiThreadExecutorTest, qs::test::SettingsFilled)

BOOST_DATA_TEST_CASE(aGroupRunsAsManyTasksAtOnceAsItHasThreads, groupCases, c) {
    BOOST_REQUIRE(noWorkersLeft());
    Gate gate;
    {
        MultiThreadExecutor pool(c.threadsPerGroup);
        BOOST_TEST(threadsOfGroup(pool, gate, c.group, c.expectedThreads) == c.expectedThreads);
        gate.open();
    }
    BOOST_TEST(MultiThreadExecutor::liveWorkerThreads() == 0);
}

BOOST_AUTO_TEST_CASE(aGroupStartedWhileThePoolIsFullGetsThreeThreads) {
    BOOST_REQUIRE(noWorkersLeft());
    Gate gate;
    MultiThreadExecutor pool(4);
    BOOST_TEST(threadsOfGroup(pool, gate, "A", 4) == 4);
    BOOST_TEST(threadsOfGroup(pool, gate, "B", 3) == 3);
    gate.open();
}

BOOST_AUTO_TEST_CASE(aGroupStartedBelowTheLimitGetsAllItsThreads) {
    BOOST_REQUIRE(noWorkersLeft());
    Gate gate;
    MultiThreadExecutor pool(4);
    BOOST_TEST(threadsOfGroup(pool, gate, "0", 3) == 3); // 3 live threads, below 4
    BOOST_TEST(threadsOfGroup(pool, gate, "B", 4) == 4);
    gate.open();
}

BOOST_AUTO_TEST_CASE(aTaskScheduledByAWorkerStaysInItsGroup) {
    MultiThreadExecutor pool(1);
    std::promise<std::pair<std::thread::id, std::thread::id>> result;
    pool.schedule(MtTask([&]() {
                      const auto parent = std::this_thread::get_id();
                      pool.post([&result, parent]() { result.set_value({parent, std::this_thread::get_id()}); });
                  }).group("single"));
    auto future = result.get_future();
    BOOST_REQUIRE(future.wait_for(patience) == std::future_status::ready);
    const auto [parent, child] = future.get();
    // Group "single" has one thread; the default group would have run it on another.
    BOOST_TEST((parent == child));
}

BOOST_AUTO_TEST_CASE(threadsEndWithTheWorkAndComeBackForNewWork) {
    BOOST_REQUIRE(noWorkersLeft());
    MultiThreadExecutor pool(2);
    std::atomic<int> ran{0};
    pool.schedule(MtTask([&]() { ++ran; }).group("G"));
    BOOST_REQUIRE(waitUntil([&]() { return ran == 1; }, patience));
    BOOST_TEST(noWorkersLeft());

    auto token = pool.schedule(MtTask([&]() { ++ran; }).group("G"));
    BOOST_REQUIRE(token);
    BOOST_REQUIRE(waitUntil([&]() { return ran == 2; }, patience));
    BOOST_TEST(MultiThreadExecutor::liveWorkerThreads() == 2); // the kept token holds them
    token.reset();
    BOOST_TEST(noWorkersLeft());
}

BOOST_AUTO_TEST_CASE(delayedTasksWaitAndDieWithThePool) {
    std::atomic<bool> early{false};
    std::atomic<bool> late{false};
    std::atomic<bool> timed{false};
    const auto start = std::chrono::steady_clock::now();
    std::chrono::steady_clock::duration earlyAt{};
    {
        MultiThreadExecutor pool(2);
        pool.schedule(MtTask([&]() {
                          earlyAt = std::chrono::steady_clock::now() - start;
                          early = true;
                      }).delay(40ms));
        pool.schedule(MtTask([&]() { timed = true; }).timePoint(std::chrono::system_clock::now() + 20ms));
        pool.schedule(MtTask([&]() { late = true; }).delay(std::chrono::hours(1)));
        BOOST_REQUIRE(waitUntil([&]() { return early && timed; }, patience));
    }
    BOOST_TEST((earlyAt >= 40ms));
    BOOST_TEST(!late);
    BOOST_TEST(noWorkersLeft());
}

BOOST_AUTO_TEST_CASE(tasksScheduledDuringDestructionAreRefused) {
    auto pool = std::make_unique<MultiThreadExecutor>(2);
    MultiThreadExecutor* raw = pool.get();
    std::atomic<bool> refusedRan{false};
    std::atomic<bool> refused{false};
    std::promise<void> started;
    pool->schedule(MtTask([&]() {
        started.set_value();
        // Keeps asking until the pool, being destroyed, says no.
        // A task accepted just before the refusals may still run; one that was refused never may.
        // The task learns which it is before it looks.
        const auto scheduleIsRefused = [&]() {
            auto answer = std::make_shared<std::atomic<int>>(0); // 1 accepted, 2 refused
            auto token = raw->schedule(MtTask([&refusedRan, answer]() {
                while (answer->load() == 0) {
                    std::this_thread::yield();
                }
                refusedRan = refusedRan || answer->load() == 2;
            }));
            *answer = token ? 1 : 2;
            refused = !token;
            return refused.load();
        };
        waitUntil(scheduleIsRefused, patience);
    }));
    started.get_future().wait();
    std::thread destroyer([&]() { pool.reset(); });
    destroyer.join();
    BOOST_TEST(refused);
    BOOST_TEST(!refusedRan);
}

BOOST_AUTO_TEST_CASE(theServiceReadsParallelTasksOnce) {
    // The first use of the service in this test program.
    BOOST_REQUIRE(noWorkersLeft());
    auto& settings = *qs::svc<qs::SettingsManager>();
    settings.setRunArg("ParallelTasks", "2");
    auto& pool = *qs::svc<MultiThreadExecutor>();
    settings.setRunArg("ParallelTasks", "5");
    static Gate gate; // the service's workers may still be leaving it when the test ends
    BOOST_TEST(threadsOfGroup(pool, gate, "A", 2) == 2);
    gate.open();
}

BOOST_AUTO_TEST_SUITE_END()
