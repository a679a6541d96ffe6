// Labels: jobs
// The hand-off bound of backup and restore runs: permits run out, a blocked taker wakes on a
// release, and every permit comes back when many threads take and give them.
#include "daemon/CountingSemaphore.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TestSupport.h"

#include <boost/test/unit_test.hpp>

#include <atomic>
#include <thread>
#include <vector>

using namespace qs;

BOOST_AUTO_TEST_SUITE(CountingSemaphoreTest)

BOOST_AUTO_TEST_CASE(blocked_taker_wakes_on_release) {
    counting_semaphore permits(2);
    permits.acquire();
    permits.acquire();
    BOOST_TEST(permits.available() == 0);

    std::atomic<bool> taken{false};
    std::thread taker([&] {
        permits.acquire();
        taken = true;
    });
    BOOST_TEST(!taken.load());
    permits.release();
    BOOST_TEST(test::waitUntil([&] { return taken.load(); }, test::patience));
    taker.join();
    BOOST_TEST(permits.available() == 0);
}

// A taker that found no permit waits for a group of them: it gets through once `wakeAt` are
// free, and takes them one by one without waiting again.
BOOST_AUTO_TEST_CASE(blocked_taker_waits_for_a_group_of_releases) {
    counting_semaphore permits(4, 3);
    for (int i = 0; i < 4; ++i) {
        permits.acquire();
    }
    std::atomic<int> taken{0};
    std::thread taker([&] {
        for (int i = 0; i < 3; ++i) {
            permits.acquire();
            ++taken;
        }
    });
    BOOST_TEST(test::waitUntil([&] { return permits.waiting() == 1; }, test::patience));
    permits.release();
    permits.release();
    // Two free permits are fewer than the group: the blocked taker has taken none of them.
    BOOST_TEST(permits.available() == 2);
    BOOST_TEST(taken.load() == 0);
    permits.release();
    BOOST_TEST(test::waitUntil([&] { return taken.load() == 3; }, test::patience));
    taker.join();
    BOOST_TEST(permits.available() == 0);
}

BOOST_AUTO_TEST_CASE(permits_are_never_lost_under_contention) {
    counting_semaphore permits(3);
    std::atomic<int> inside{0};
    std::atomic<int> most{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 200; ++i) {
                permits.acquire();
                int now = ++inside;
                int seen = most.load();
                while (now > seen && !most.compare_exchange_weak(seen, now)) {
                }
                --inside;
                permits.release();
            }
        });
    }
    for (auto& thread : threads)
        thread.join();
    BOOST_TEST(most.load() <= 3);
    BOOST_TEST(permits.available() == 3);
}

BOOST_AUTO_TEST_SUITE_END()
