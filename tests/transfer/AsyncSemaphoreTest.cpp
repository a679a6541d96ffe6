// Labels: uploader
// The completion join of folder uploads: `done` runs once, when the last hold goes, on the thread
// that gives it back; wrapped slots hold the join until they have run.
#include "transfer/AsyncSemaphore.h"

#include <boost/test/unit_test.hpp>

#include <atomic>
#include <functional>
#include <thread>
#include <vector>

BOOST_AUTO_TEST_SUITE(AsyncSemaphoreTest)

BOOST_AUTO_TEST_CASE(doneRunsOnceWhenTheLastHoldGoes) {
    int done = 0;
    auto join = qs::AsyncSemaphore::create([&] { ++done; });
    join->acquire();
    auto slot = join->wrap<int>([](int) {});
    // A child that finishes before the walk lets go does not end the join.
    slot(1);
    BOOST_TEST(done == 0);
    join->release();
    BOOST_TEST(done == 1);
}

BOOST_AUTO_TEST_CASE(withoutDoneReleasingToZeroDoesNothing) {
    auto join = qs::AsyncSemaphore::create({});
    join->acquire();
    join->release();
    BOOST_TEST(join->count() == 0);
}

BOOST_AUTO_TEST_CASE(aWrappedSlotReleasesEvenWhenItThrows) {
    int done = 0;
    auto join = qs::AsyncSemaphore::create([&] { ++done; });
    auto slot = join->wrap<int>([](int) { throw std::runtime_error("child slot failed"); });
    BOOST_CHECK_THROW(slot(1), std::runtime_error);
    BOOST_TEST(done == 1);
}

BOOST_AUTO_TEST_CASE(aWrappedSlotKeepsTheJoinAlive) {
    std::atomic<int> done{0};
    std::function<void(int)> slot;
    {
        auto join = qs::AsyncSemaphore::create([&] { ++done; });
        slot = join->wrap<int>([](int) {});
    }
    slot(7);
    BOOST_TEST(done.load() == 1);
}

// Many children finishing at once on several threads: exactly one completion, after all of them.
BOOST_AUTO_TEST_CASE(concurrentReleasesCompleteOnce) {
    constexpr int children = 64;
    std::atomic<int> done{0};
    std::atomic<int> ran{0};
    int ranAtDone = -1;
    auto join = qs::AsyncSemaphore::create([&] {
        ranAtDone = ran.load();
        ++done;
    });
    join->acquire();
    std::vector<std::function<void(int)>> slots;
    for (int i = 0; i < children; ++i) {
        slots.push_back(join->wrap<int>([&](int) { ++ran; }));
    }
    std::vector<std::thread> threads;
    for (auto& slot : slots) {
        threads.emplace_back([slot] { slot(0); });
    }
    join->release();
    for (auto& thread : threads) {
        thread.join();
    }
    BOOST_TEST(done.load() == 1);
    BOOST_TEST(ranAtDone == children);
}

BOOST_AUTO_TEST_SUITE_END()
