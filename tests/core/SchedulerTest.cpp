// Labels: runtime
#include "core/Scheduler.h"

#include "tests/support/ChildProcess.h"
#include "tests/support/LogCapture.h"
#include "tests/support/SettingsSupport.h"
#include "utils/AssertError.h"

#include <boost/test/data/test_case.hpp>
#include <boost/test/unit_test.hpp>

#include <algorithm>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;
using qs::ShTask;
using qs::test::patience;
using qs::test::waitUntil;

namespace {

qs::Scheduler& scheduler() {
    return *qs::svc<qs::Scheduler>();
}

// Records the order in which jobs ran.
class Journal {
public:
    std::function<void()> entry(std::string name) {
        return [this, name]() {
            std::lock_guard lock(mutex_);
            names_.push_back(name);
        };
    }
    std::vector<std::string> names() const {
        std::lock_guard lock(mutex_);
        return names_;
    }
    size_t size() const { return names().size(); }

private:
    mutable std::mutex mutex_;
    std::vector<std::string> names_;
};

// Keeps the scheduler thread busy until released, so that jobs pile up in its queue.
class Blocker {
public:
    Blocker() {
        scheduler().scheduleDetached([this]() {
            started_.set_value();
            release_.get_future().wait();
        });
        started_.get_future().wait();
    }
    void release() { release_.set_value(); }

private:
    std::promise<void> started_;
    std::promise<void> release_;
};

// Waits until every job handed in before this call has run.
void drain() {
    std::promise<void> done;
    scheduler().schedule(ShTask([&done]() { done.set_value(); }).priority(0));
    BOOST_REQUIRE(done.get_future().wait_for(patience) == std::future_status::ready);
}

} // namespace

BOOST_FIXTURE_TEST_SUITE(SchedulerTest, qs::test::SettingsFilled)

BOOST_AUTO_TEST_CASE(jobsRunOnceEachOneAtATimeOnTheSchedulerThread) {
    Journal journal;
    std::mutex threadsMutex;
    std::vector<std::thread::id> threads;
    int running = 0;
    int maxRunning = 0;
    for (int i = 0; i < 20; ++i) {
        scheduler().scheduleDetached([&, i]() {
            {
                std::lock_guard lock(threadsMutex);
                threads.push_back(std::this_thread::get_id());
                maxRunning = std::max(maxRunning, ++running);
            }
            std::this_thread::yield(); // room for a second job to overlap, were that possible
            journal.entry(std::to_string(i))();
            std::lock_guard lock(threadsMutex);
            --running;
        });
    }
    drain();
    // Jobs handed in faster than the thread takes them may overtake each other (latest first).
    auto names = journal.names();
    std::sort(names.begin(), names.end(), [](const auto& a, const auto& b) { return std::stoi(a) < std::stoi(b); });
    std::vector<std::string> expected;
    for (int i = 0; i < 20; ++i) {
        expected.push_back(std::to_string(i));
    }
    BOOST_TEST(names == expected, boost::test_tools::per_element());
    BOOST_TEST(maxRunning == 1);
    for (const auto& id : threads) {
        BOOST_TEST((id != std::this_thread::get_id()));
        BOOST_TEST((id == threads.front()));
    }
}

BOOST_AUTO_TEST_CASE(queuedJobsRunByPriorityThenLatestFirst) {
    Journal journal;
    Blocker blocker;
    scheduler().schedule(ShTask(journal.entry("default first")));
    scheduler().schedule(ShTask(journal.entry("low")).priority(0));
    scheduler().schedule(ShTask(journal.entry("default second")));
    scheduler().schedule(ShTask(journal.entry("high")).priority(50000));
    scheduler().schedule(ShTask(journal.entry("middle")).priority(10000));
    blocker.release();
    BOOST_REQUIRE(waitUntil([&]() { return journal.size() == 5; }, patience));
    const std::vector<std::string> expected{"high", "default second", "default first", "middle", "low"};
    const auto names = journal.names();
    BOOST_TEST(names == expected, boost::test_tools::per_element());
}

// A busy machine may run a job late, never early: each job checks its own due time.
BOOST_AUTO_TEST_CASE(delayedAndTimedJobsRunWhenDue) {
    Journal journal;
    std::atomic<int> early{0};
    const auto start = std::chrono::steady_clock::now();
    const auto notBefore = [&](std::string name, std::chrono::milliseconds delay) {
        return [&, name, delay, entry = journal.entry(name)]() {
            early += std::chrono::steady_clock::now() - start < delay ? 1 : 0;
            entry();
        };
    };
    const auto notBeforeTime = [&](std::string name, qs::TimePoint due) {
        return [&, name, due, entry = journal.entry(name)]() {
            early += std::chrono::system_clock::now() < due ? 1 : 0;
            entry();
        };
    };
    scheduler().schedule(ShTask(notBefore("delay 60ms", 60ms)).delay(60ms));
    scheduler().schedule(ShTask(notBefore("delay 20ms", 20ms)).delay(20ms));
    const auto in40ms = std::chrono::system_clock::now() + 40ms;
    scheduler().schedule(ShTask(notBeforeTime("time point +40ms", in40ms)).timePoint(in40ms));
    scheduler().schedule(ShTask(journal.entry("time point in the past")).timePoint(std::chrono::system_clock::now() - 1h));
    // The delay wins over a time point an hour away: the job comes within the wait.
    scheduler().schedule(ShTask(notBefore("delay 80ms over time point", 80ms))
                             .delay(80ms)
                             .timePoint(std::chrono::system_clock::now() + 1h));
    BOOST_REQUIRE(waitUntil([&]() { return journal.size() == 5; }, patience));
    BOOST_TEST(early == 0);
}

// The scheduler thread is held while the jobs fall due, so that the cancels come first however
// slowly this thread runs.
BOOST_AUTO_TEST_CASE(cancelledJobsNeverRun) {
    Journal journal;
    Blocker blocker;
    auto delayed = scheduler().schedule(ShTask(journal.entry("delayed")).delay(30ms));
    auto timed = scheduler().schedule(ShTask(journal.entry("timed")).timePoint(std::chrono::system_clock::now() + 30ms));
    auto kept = scheduler().schedule(ShTask(journal.entry("kept")).delay(60ms));
    BOOST_REQUIRE(delayed);
    BOOST_REQUIRE(timed);
    delayed();
    timed();
    delayed(); // a second cancel does nothing
    blocker.release();
    BOOST_REQUIRE(waitUntil([&]() { return journal.size() == 1; }, patience));
    drain();
    BOOST_TEST(journal.names() == std::vector<std::string>{"kept"}, boost::test_tools::per_element());
    kept(); // after the job ran: nothing happens
    BOOST_TEST(journal.size() == 1u);
}

BOOST_AUTO_TEST_CASE(aZeroDelayStillWaitsForItsTurnAndCanBeCancelled) {
    Journal journal;
    Blocker blocker;
    auto cancel = scheduler().schedule(ShTask(journal.entry("zero delay")).delay(0us));
    auto keep = scheduler().schedule(ShTask(journal.entry("zero delay kept")).delay(0us));
    BOOST_REQUIRE(cancel);
    BOOST_REQUIRE(keep);
    cancel();
    blocker.release();
    BOOST_REQUIRE(waitUntil([&]() { return journal.size() == 1; }, patience));
    drain();
    BOOST_TEST(journal.names() == std::vector<std::string>{"zero delay kept"}, boost::test_tools::per_element());
}

BOOST_AUTO_TEST_CASE(aThrowingJobIsLoggedOnceAndTheNextOneRuns) {
    qs::test::LogCapture logs;
    Journal journal;
    scheduler().scheduleDetached([]() { throw std::runtime_error("job broke"); });
    scheduler().schedule(ShTask([]() { throw std::runtime_error("traced job broke"); })
                             .stacktrace(std::make_shared<std::string>("0# somewhere")));
    scheduler().scheduleDetached([]() { throw 42; });
    scheduler().scheduleDetached(journal.entry("after"));
    drain();
    BOOST_TEST(journal.names() == std::vector<std::string>{"after"}, boost::test_tools::per_element());
    auto errors = logs.find(qs::logs::ERROR, "job broke");
    std::sort(errors.begin(), errors.end());
    const std::vector<std::string> expected{"job broke", "traced job broke. stacktrace: 0# somewhere"};
    BOOST_TEST(errors == expected, boost::test_tools::per_element());
    BOOST_TEST(logs.count(qs::logs::ERROR, "Unknown exception type") == 1u);
}

BOOST_AUTO_TEST_CASE(anEmptyJobIsRefused) {
    BOOST_CHECK_THROW(scheduler().schedule(ShTask(std::function<void()>())), qs::AssertError);
    BOOST_CHECK_THROW(scheduler().scheduleDetached(std::function<void()>()), qs::AssertError);
}

// A scheduler job and pool tasks read settings and a service without pause while main ends: the
// engine's threads stop before any service goes, however main ends.
BOOST_DATA_TEST_CASE(busyThreadsStopBeforeTheServicesGo, boost::unit_test::data::make({"return", "exit"}), via) {
    qs::test::ChildProcess engine(
        {qs::test::helperProgram("qs_runtime_child").string(), "busyexit", std::string("-via=") + via});
    BOOST_TEST(engine.wait(60s) == 0);
    const std::string output = engine.output();
    BOOST_TEST(output.find("leaving main") != std::string::npos);
    BOOST_TEST(output.find("probe destroyed after the scheduler stopped") != std::string::npos, output);
    BOOST_TEST(output.find("workers at probe end 0") != std::string::npos, output);
    BOOST_TEST(engine.errors().empty(), engine.errors());
}

BOOST_AUTO_TEST_SUITE_END()
