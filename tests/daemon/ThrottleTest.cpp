// Labels: jobs fidelity3
// The upload throttle: windows over midnight, the pause, how many upload steps run at once, the
// re-posting of steps on the worker pool, the speed cap and its measurement. Time, the worker
// pool and the process priority are the test's own (TestClock, Throttle::Environment).
#include "daemon/Throttle.h"
#include "http/Client.h"
#include "tests/support/LogCapture.h"
#include "tests/support/SettingsSupport.h"
#include "tests/support/TestClock.h"
#include "utils/TimeUtil.h"

#include <boost/filesystem/directory.hpp>
#include <boost/test/unit_test.hpp>

#include <atomic>
#include <deque>
#include <limits>
#include <mutex>
#include <optional>
#include <thread>

using namespace qs;
using namespace qs::test;
using std::chrono::microseconds;

namespace {

// A worker pool that only records: the test runs the posted tasks when it wants, and reads the
// delay each was posted with.
struct RecordingPool {
    struct Posted {
        std::function<void()> task;
        std::optional<microseconds> delay;
    };

    std::mutex mutex;
    std::deque<Posted> posted;

    std::function<void(std::function<void()>, std::optional<microseconds>)> poster() {
        return [this](std::function<void()> task, std::optional<microseconds> delay) {
            std::lock_guard lock(mutex);
            posted.push_back({std::move(task), delay});
        };
    }
    Posted take() {
        std::lock_guard lock(mutex);
        BOOST_REQUIRE(!posted.empty());
        Posted next = std::move(posted.front());
        posted.pop_front();
        return next;
    }
    size_t size() {
        std::lock_guard lock(mutex);
        return posted.size();
    }
};

struct ThrottleRig {
    RecordingPool pool;
    // Local noon of the first day.
    TestClock clock{Clock::WallTime(std::chrono::seconds(12 * 3600 - timezoneOffset()))};
    std::vector<size_t> priorities;
    Throttle throttle{environment()};

    // A speed cap shrinks the process-wide body write size; later tests start from the default.
    ~ThrottleRig() { http::setIoChunkSize(65536); }

    Throttle::Environment environment() {
        Throttle::Environment env;
        env.runTimer = false;
        env.post = pool.poster();
        env.setProcessPriority = [this](size_t percent) { priorities.push_back(percent); };
        return env;
    }

    // Local time is the engine's time plus the machine's offset from UTC.
    void setLocalNow(int64_t localSeconds) { clock.setSystemSeconds(localSeconds - timezoneOffset()); }
    int64_t localNow() const { return currentLocalTime(); }

    void at(int64_t secondOfDay) {
        setLocalNow(20000 * 86400LL + secondOfDay);
        throttle.checkThrottling();
    }
};

// Microseconds of the delay a task was posted with; -1 for "at once".
int64_t delayOf(const RecordingPool::Posted& posted) {
    return posted.delay ? posted.delay->count() : -1;
}

ThrottleSettings pauseWindow(int32_t start, int32_t end) {
    ThrottleSettings s;
    s.pauseSet = true;
    s.pauseStart = start;
    s.pauseEnd = end;
    return s;
}

} // namespace

BOOST_FIXTURE_TEST_SUITE(ThrottleTest, SettingsFilled)

// Threads of this process now. Counted before any case of the suite starts a thread of its own,
// so that nothing else comes or goes meanwhile.
size_t processThreads() {
    size_t count = 0;
    for (boost::filesystem::directory_iterator it("/proc/self/task"), end; it != end; ++it) {
        ++count;
    }
    return count;
}

BOOST_AUTO_TEST_CASE(the_ticking_thread_starts_with_the_first_upload) {
    RecordingPool pool;
    Throttle::Environment env;
    env.interval = std::chrono::hours(1);
    env.post = pool.poster();
    env.setProcessPriority = [](size_t) {};
    // A runtime that starts a helper thread of its own with the program's first thread (the thread
    // sanitizer's) has it before the count.
    std::thread([] {}).join();
    const size_t before = processThreads();
    {
        Throttle idle(env);
        idle.setSettings(ThrottleSettings{});
        idle.checkThrottling();
        BOOST_TEST(processThreads() == before, "a throttle that saw no upload runs no thread");
        idle.stop();
        idle.postUpload([] {});
        BOOST_TEST(processThreads() == before, "a stopped throttle starts no thread");
    }
    Throttle throttle(env);
    throttle.postUpload([] {});
    BOOST_TEST(processThreads() == before + 1);
    throttle.addSentBytes(1);
    BOOST_TEST(processThreads() == before + 1, "one thread only");
    throttle.stop();
    BOOST_TEST(processThreads() <= before + 1);
    Throttle sender(env);
    sender.addSentBytes(1);
    BOOST_TEST(processThreads() >= before + 1, "bytes sent start it too");
}

BOOST_AUTO_TEST_CASE(pause_windows_over_midnight_and_by_day) {
    struct Row {
        int32_t start;
        int32_t end;
        int64_t t;
        bool paused;
    };
    const Row rows[] = {
        {82800, 3600, 84600, true},  {82800, 3600, 1800, true},  {82800, 3600, 43200, false},
        {82800, 3600, 82800, true},  {82800, 3600, 3600, true},  {82800, 3600, 3601, false},
        {3600, 7200, 3600, false},   {3600, 7200, 7200, false},  {3600, 7200, 5000, true},
        {0, 0, 43200, true},         {0, 0, 0, true},            {43200, 43200, 100, true},
        // Full date-times are large second counts: with start before end they never match.
        {1767225600, 1767229200, 43200, false},
    };
    for (const Row& r : rows) {
        BOOST_TEST_CONTEXT(r.start << "-" << r.end << " at " << r.t) {
            ThrottleRig rig;
            rig.throttle.setSettings(pauseWindow(r.start, r.end));
            rig.at(r.t);
            BOOST_TEST(rig.throttle.isPaused() == r.paused);
        }
    }
}

BOOST_AUTO_TEST_CASE(parallel_steps_by_cap) {
    struct Row {
        const char* what;
        ThrottleSettings settings;
        int64_t t;
        uint64_t maxActive;
    };
    ThrottleSettings cpu50;
    cpu50.cpuPercentage = 50;
    ThrottleSettings cpu25;
    cpu25.cpuPercentage = 25;
    ThrottleSettings cpu5;
    cpu5.cpuPercentage = 5;
    ThrottleSettings cpu0;
    cpu0.cpuPercentage = 0;
    ThrottleSettings network;
    network.bandwidth = 1000;
    network.networkStart = 3600;
    network.networkEnd = 7200;
    ThrottleSettings both = network;
    both.cpuPercentage = 50;
    const Row rows[] = {
        {"no cap", ThrottleSettings{}, 43200, 10},
        {"CPU 50 %", cpu50, 43200, 5},
        {"CPU 25 %", cpu25, 43200, 2},
        {"CPU 5 %: one at a time", cpu5, 43200, 1},
        {"CPU 0 %: no cap", cpu0, 43200, 10},
        {"network cap inside its window", network, 5000, 1},
        {"network cap outside its window", network, 43200, 10},
        {"network and CPU outside the network window", both, 43200, 5},
    };
    for (const Row& r : rows) {
        BOOST_TEST_CONTEXT(r.what) {
            ThrottleRig rig;
            rig.setLocalNow(20000 * 86400LL + r.t);
            rig.throttle.setSettings(r.settings);
            BOOST_TEST(rig.throttle.maxActive() == r.maxActive);
        }
    }
}

BOOST_AUTO_TEST_CASE(bandwidth_sets_the_byte_budget_and_body_writes) {
    LogCapture log;
    ThrottleRig rig;
    ThrottleSettings s;
    s.bandwidth = 2560;
    rig.throttle.setSettings(s);
    BOOST_TEST(rig.throttle.rateLimit() == 327680u);
    s.bandwidth = 1000;
    rig.throttle.setSettings(s);
    BOOST_TEST(rig.throttle.rateLimit() == 128000u);
    BOOST_TEST(http::ioChunkSize.load() == 65536u);
    s.bandwidth = 100;
    rig.throttle.setSettings(s);
    BOOST_TEST(http::ioChunkSize.load() == 12800u);
    BOOST_TEST(log.count(logs::INFO, "Throttling enabled. Network speed cap 12.5kB/s") == 1u);
    rig.throttle.setSettings(ThrottleSettings{});
    BOOST_TEST(http::ioChunkSize.load() == 65536u);
    BOOST_TEST(log.count(logs::INFO, "Throttling disabled") == 1u);
}

BOOST_AUTO_TEST_CASE(a_percentage_cap_waits_for_a_measured_speed) {
    LogCapture log;
    ThrottleRig rig;
    ThrottleSettings s;
    s.networkPercentage = 50;
    rig.throttle.setSettings(s);
    BOOST_TEST(log.count(logs::INFO, "Throttling enabled. Measuring network speed...") == 1u);
    BOOST_TEST(rig.throttle.measuredSpeed() == 0u);
    rig.throttle.addSentBytes(2 * 1048576); // not capped while measuring
    rig.throttle.tick();
    BOOST_TEST(rig.throttle.measuredSpeed() == 16384u); // 2 MiB/s in units of 1024 bit/s
    BOOST_TEST(rig.throttle.averageSpeed() == 16777216u);
    rig.throttle.checkThrottling();
    BOOST_TEST(rig.throttle.rateLimit() == 1048576u); // half the peak, in bytes per second
    BOOST_TEST(log.count(logs::INFO, "Throttling enabled. Network speed cap 1.00MB/s") == 1u);

    ThrottleRig zero;
    s.networkPercentage = 0;
    zero.throttle.setSettings(s);
    zero.throttle.addSentBytes(4 * 1048576);
    zero.throttle.tick();
    zero.throttle.checkThrottling();
    BOOST_TEST(zero.throttle.maxActive() == 1u);
    zero.throttle.addSentBytes(4 * 1048576); // a derived cap of 0 limits nothing
    BOOST_TEST(log.count(logs::INFO, "Measuring network speed...") == 2u);
}

BOOST_AUTO_TEST_CASE(paused_steps_are_posted_again_every_30_seconds) {
    ThrottleRig rig;
    rig.throttle.setSettings(pauseWindow(0, 0));
    rig.at(43200);
    int ran = 0;
    rig.throttle.postUpload([&ran]() { ++ran; }, microseconds(7000));
    for (int round = 0; round < 2; ++round) {
        auto repost = rig.pool.take();
        BOOST_TEST(delayOf(repost) == 30000000);
        repost.task();
        BOOST_TEST(ran == 0);
    }
    rig.throttle.setSettings(ThrottleSettings{});
    rig.pool.take().task(); // the 30 s re-post, now unpaused
    auto step = rig.pool.take();
    BOOST_TEST(!step.delay.has_value()); // the first post's delay is dropped
    step.task();
    BOOST_TEST(ran == 1);
    BOOST_TEST(rig.pool.size() == 0u);
}

// Tasks the throttle left on the worker pool (a paused step's re-post, a step waiting for a slot,
// a running step's slot) run after the throttle is gone, as at the end of the backup service:
// they find nothing of it, post nothing more, and a step already handed over still runs.
BOOST_AUTO_TEST_CASE(tasks_left_on_the_pool_do_nothing_once_the_throttle_is_gone) {
    RecordingPool pool;
    int ran = 0;
    uint64_t slots = 0;
    {
        Throttle::Environment env;
        env.runTimer = false;
        env.post = pool.poster();
        env.setProcessPriority = [](size_t) {};
        Throttle throttle(std::move(env));
        slots = throttle.maxActive();
        // One step runs in each slot; one more waits for a slot.
        for (uint64_t i = 0; i <= slots; ++i) {
            throttle.postUpload([&ran]() { ++ran; });
        }
        throttle.setPauseUntil(std::numeric_limits<int64_t>::max());
        throttle.postUpload([&ran]() { ++ran; });
    }
    // The steps in the slots, the waiting step's re-post and the paused step's re-post.
    const size_t left = pool.size();
    BOOST_TEST_REQUIRE(left == slots + 2);
    size_t executed = 0;
    while (pool.size() != 0) {
        pool.take().task();
        ++executed;
    }
    // The steps handed over ran; nothing let the waiting or the paused step in, or posted more.
    BOOST_TEST(ran == static_cast<int>(slots));
    BOOST_TEST(executed == left);
}

BOOST_AUTO_TEST_CASE(busy_slots_post_again_after_half_a_second) {
    ThrottleRig rig;
    ThrottleSettings network;
    network.bandwidth = 1000;
    rig.throttle.setSettings(network); // one step at a time
    BOOST_TEST(rig.throttle.maxActive() == 1u);
    std::vector<std::string> ran;
    rig.throttle.postUpload([&ran]() { ran.push_back("first"); });
    auto first = rig.pool.take();
    BOOST_TEST(!first.delay.has_value());

    rig.throttle.postUpload([&ran]() { ran.push_back("second"); }, microseconds(7000));
    for (int round = 0; round < 2; ++round) {
        auto retry = rig.pool.take();
        BOOST_TEST(delayOf(retry) == 500000);
        retry.task();
    }
    // The first step ends by failing: its slot comes back all the same.
    rig.pool.posted.clear();
    rig.throttle.postUpload([]() { throw std::runtime_error("step failed"); });
    BOOST_TEST(delayOf(rig.pool.take()) == 500000);
    first.task();
    rig.throttle.postUpload([&ran]() { ran.push_back("second"); }, microseconds(7000));
    auto delayed = rig.pool.take();
    BOOST_TEST(delayOf(delayed) == 7000); // the step itself, after its delay
    rig.throttle.postUpload([]() { throw std::runtime_error("step failed"); });
    auto failing = rig.pool.take();
    BOOST_TEST(!failing.delay.has_value());
    BOOST_CHECK_THROW(failing.task(), std::runtime_error);
    rig.throttle.postUpload([&ran]() { ran.push_back("third"); });
    auto third = rig.pool.take();
    BOOST_TEST(!third.delay.has_value());
    delayed.task();
    third.task();
    BOOST_TEST(ran == (std::vector<std::string>{"first", "second", "third"}), boost::test_tools::per_element());
}

BOOST_AUTO_TEST_CASE(a_slot_given_back_starts_the_oldest_waiting_step_at_once) {
    ThrottleRig rig;
    ThrottleSettings network;
    network.bandwidth = 1000;
    rig.throttle.setSettings(network); // one step at a time
    std::vector<std::string> ran;
    auto step = [&ran](std::string name) { return [&ran, name]() { ran.push_back(name); }; };
    rig.throttle.postUpload(step("first"));
    auto first = rig.pool.take();
    rig.throttle.postUpload(step("second"), microseconds(7000));
    rig.throttle.postUpload(step("third"));
    auto secondRepost = rig.pool.take();
    auto thirdRepost = rig.pool.take();
    BOOST_TEST(delayOf(secondRepost) == 500000);
    BOOST_TEST(delayOf(thirdRepost) == 500000);
    BOOST_TEST(rig.pool.size() == 0u);

    // The end of the first step starts the second (after its own delay, giving the slot back at
    // once) and so the third, without waiting for the re-posts.
    first.task();
    auto second = rig.pool.take();
    BOOST_TEST(delayOf(second) == 7000);
    auto third = rig.pool.take();
    BOOST_TEST(!third.delay.has_value());
    BOOST_TEST(rig.pool.size() == 0u);
    secondRepost.task(); // already started: nothing is posted again
    thirdRepost.task();
    BOOST_TEST(rig.pool.size() == 0u);

    // A step still waiting when its re-post comes is posted again (and waits again).
    rig.throttle.postUpload(step("fourth"));
    auto fourthRepost = rig.pool.take();
    fourthRepost.task();
    auto fourthAgain = rig.pool.take();
    BOOST_TEST(delayOf(fourthAgain) == 500000);
    BOOST_TEST(rig.pool.size() == 0u);

    // A raised slot count lets it go without a step ending.
    rig.throttle.setSettings(ThrottleSettings{});
    auto fourth = rig.pool.take();
    BOOST_TEST(!fourth.delay.has_value());
    fourthAgain.task();
    BOOST_TEST(rig.pool.size() == 0u);
    second.task();
    third.task();
    fourth.task();
    BOOST_TEST(ran == (std::vector<std::string>{"first", "second", "third", "fourth"}), boost::test_tools::per_element());
}

BOOST_AUTO_TEST_CASE(a_waiting_step_whose_turn_comes_in_a_pause_waits_for_the_pause) {
    ThrottleRig rig;
    ThrottleSettings network;
    network.bandwidth = 1000;
    rig.throttle.setSettings(network);
    int ran = 0;
    rig.throttle.postUpload([]() {});
    auto first = rig.pool.take();
    rig.throttle.postUpload([&ran]() { ++ran; });
    auto repost = rig.pool.take();
    rig.throttle.setPauseUntil(rig.localNow() + 60);
    first.task();
    auto paused = rig.pool.take();
    BOOST_TEST(delayOf(paused) == 30000000);
    repost.task(); // taken by the pause: not posted twice
    BOOST_TEST(rig.pool.size() == 0u);
    rig.throttle.setPauseUntil(std::nullopt);
    paused.task();
    rig.pool.take().task();
    BOOST_TEST(ran == 1);
}

BOOST_AUTO_TEST_CASE(pause_until_holds_uploads_until_it_passed) {
    ThrottleRig rig;
    rig.at(43200);
    rig.throttle.setPauseUntil(rig.localNow() - 10);
    BOOST_TEST(rig.throttle.isPaused());
    rig.throttle.checkThrottling();
    BOOST_TEST(!rig.throttle.isPaused());
    rig.throttle.setPauseUntil(rig.localNow() + 60);
    rig.throttle.checkThrottling();
    BOOST_TEST(rig.throttle.isPaused());
    rig.throttle.setPauseUntil(std::nullopt);
    BOOST_TEST(!rig.throttle.isPaused());
}

BOOST_AUTO_TEST_CASE(pause_messages_and_priority) {
    LogCapture log;
    ThrottleRig rig;
    ThrottleSettings s = pauseWindow(82800, 3600);
    s.cpuPercentage = 40;
    rig.throttle.setSettings(s);
    rig.at(84600);
    rig.at(84700);
    rig.at(43200);
    BOOST_TEST(log.count(logs::INFO, "Uploading paused") == 1u);
    BOOST_TEST(log.count(logs::INFO, "Uploading unpaused") == 2u); // at setSettings (changed), then at noon
    BOOST_TEST(log.count(logs::INFO, "Throttling enabled. CPU utilization cap 40%") == 1u);
    BOOST_TEST(rig.priorities == std::vector<size_t>{40}, boost::test_tools::per_element());

    Throttle::Environment failing = rig.environment();
    failing.setProcessPriority = [](size_t) { throw std::runtime_error("not permitted"); };
    Throttle refused(failing);
    refused.setSettings(s);
    BOOST_TEST(log.count(logs::TRACE, "Set process priority failed: not permitted") == 1u);
}

BOOST_AUTO_TEST_CASE(senders_over_budget_wait_for_the_next_tick) {
    ThrottleRig rig;
    ThrottleSettings s;
    s.bandwidth = 1; // 128 bytes per second
    rig.throttle.setSettings(s);
    std::atomic<bool> done{false};
    // Counted before each tick, so a sender that waited for one sees at least 1.
    std::atomic<int> ticks{0};
    int ticksSeenBySender = -1;
    std::thread sender([&]() {
        rig.throttle.addSentBytes(100);
        rig.throttle.addSentBytes(100); // over budget: waits for a tick
        ticksSeenBySender = ticks.load();
        done = true;
    });
    while (!waitUntil([&]() { return done.load(); }, std::chrono::milliseconds(20))) {
        ++ticks;
        rig.throttle.tick();
    }
    sender.join();
    BOOST_TEST(ticksSeenBySender >= 1, "the send over budget returned before any tick");
}

BOOST_AUTO_TEST_CASE(the_timer_thread_ticks_and_stops) {
    Throttle::Environment env;
    env.interval = std::chrono::milliseconds(5);
    env.post = [](std::function<void()> task, std::optional<microseconds>) { task(); };
    env.setProcessPriority = [](size_t) {};
    Throttle throttle(env);
    ThrottleSettings s;
    s.bandwidth = 1;
    throttle.setSettings(s);
    for (int i = 0; i < 3; ++i) {
        throttle.addSentBytes(200); // each call past the budget returns after a tick of the thread
    }
    // Past the measuring threshold, returning after the thread's next tick has sampled it.
    throttle.addSentBytes(1048576);
    BOOST_TEST(throttle.averageSpeed() > 0u, "the thread's ticks sampled the bytes sent");
    throttle.stop();
    throttle.stop();
    // Stopped, nothing ticks any more: a send over budget must not wait for a tick.
    throttle.addSentBytes(1000);
    http::setIoChunkSize(65536);
}

BOOST_AUTO_TEST_SUITE_END()
