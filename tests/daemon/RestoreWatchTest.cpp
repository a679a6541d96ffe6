// Labels: restore
// The restore's watchdog registration nests: work that registers itself on a thread whose own
// body is registered (a download hand-off on the scan queue) leaves the thread watched when it
// ends, and a later registration after the outer one ended counts again.
#include "daemon/RestoreTask.h"

#include "core/WatchDog.h"
#include "tests/support/LogCapture.h"

#include <boost/test/unit_test.hpp>

#include <thread>

using namespace std::chrono_literals;
using qs::logs::WARNING;

namespace {

// Idle warnings after 250 ms; the fatal deadline out of reach, since it would end the program.
qs::WatchDog::Timing quickTiming() {
    qs::WatchDog::Timing timing;
    timing.idleWarning = 250ms;
    timing.fatalAfterWarning = std::chrono::hours(1);
    timing.mainLoopDeadline = std::chrono::hours(1);
    timing.suspensionGuard = std::chrono::hours(1);
    timing.tick = 10ms;
    return timing;
}

} // namespace

BOOST_AUTO_TEST_SUITE(RestoreWatchTest)

BOOST_AUTO_TEST_CASE(nestedWorkLeavesTheOuterRegistrationStanding) {
    qs::test::LogCapture logs;
    qs::WatchDog watchDog(quickTiming());
    std::thread([&] {
        {
            qs::RestoreWatch queue(&watchDog, "queue body");
            {
                qs::RestoreWatch handOff(&watchDog, "hand-off");
            }
            // Silent from here on: only a thread still registered is warned about.
            BOOST_TEST(logs.waitFor(WARNING, "Thread started in 'queue body'", 1, qs::test::patience));
            // The nested work shows as the thread's last call.
            BOOST_TEST(logs.count(WARNING, "Thread started in 'queue body'. Last call message: 'hand-off'") >= 1);
        }
        // The outer registration ended with its scope: the next one registers anew.
        qs::RestoreWatch again(&watchDog, "next body");
        BOOST_TEST(logs.waitFor(WARNING, "Thread started in 'next body'", 1, qs::test::patience));
    }).join();
    watchDog.stop();
}

BOOST_AUTO_TEST_SUITE_END()
