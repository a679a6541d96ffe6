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
