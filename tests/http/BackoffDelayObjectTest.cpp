// Labels: http
#include "http/BackoffDelayObject.h"

#include "tests/support/TestClock.h"

#include <boost/test/unit_test.hpp>

#include <vector>

namespace {

// A clock that only the skipped sleeps move; records every sleep.
struct FakePause {
    // Starts at a fixed instant, so the quiet-period arithmetic does not depend on the machine's
    // time.
    qs::test::TestClock clock{std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'000))};
    std::vector<int64_t> slept;

    // The callback holds this object's address, so a FakePause must stay where it was built.
    // Sleeps are cut to whole seconds before they are stored.
    FakePause() {
        clock.onSkip([this](std::chrono::nanoseconds s) {
            slept.push_back(std::chrono::duration_cast<std::chrono::seconds>(s).count());
        });
    }
};

} // namespace

BOOST_AUTO_TEST_SUITE(BackoffDelayObjectTest)

BOOST_AUTO_TEST_CASE(waitsGrowFromImmediateToTheCap) {
    FakePause pause;
    qs::http::BackoffDelayObject backoff;
    backoff.wait();
    BOOST_TEST(pause.slept.empty());

    // Each sleep is drawn between half its bound, rounded down, and the bound: 2 to 5 s, then 5 to
    // 10 s, doubling until 320 s, where it stays.
    const int64_t bounds[] = {5, 10, 20, 40, 80, 160, 320, 320, 320};
    for (const int64_t bound : bounds) {
        backoff.wait();
        const int64_t secs = pause.slept.back();
        BOOST_TEST(secs >= bound / 2);
        BOOST_TEST(secs <= bound);
    }
    BOOST_TEST(backoff.delay() == 320);
}

BOOST_AUTO_TEST_CASE(quietPeriodRestartsTheSequence) {
    FakePause pause;
    qs::http::BackoffDelayObject backoff;
    for (int i = 0; i < 5; ++i) {
        backoff.wait();
    }
    // The five waits were the immediate one and those bounded by 5, 10, 20 and 40 s; delay()
    // reports the bound of the next one, 80.
    BOOST_TEST(backoff.delay() == 80);

    pause.clock.advance(std::chrono::seconds(600));  // exactly 600 s is not yet quiet enough
    backoff.wait();
    BOOST_TEST(pause.slept.back() >= 40);
    BOOST_TEST(backoff.delay() == 160);

    // One second more restarts the sequence, but at the 5 s bound and not at the immediate wait: a
    // new sleep of 2 to 5 s is recorded, and 10 comes next.
    pause.clock.advance(std::chrono::seconds(601));
    backoff.wait();
    BOOST_TEST(pause.slept.back() >= 2);
    BOOST_TEST(pause.slept.back() <= 5);
    BOOST_TEST(backoff.delay() == 10);
}

BOOST_AUTO_TEST_CASE(randomDelayCoversTheWholeRange) {
    qs::http::BackoffDelayObject backoff;
    std::vector<int> seen(6, 0);
    for (int i = 0; i < 2000; ++i) {
        const int secs = backoff.randomDelay();
        // Must stop the case on failure, since the value indexes a vector of six entries in the
        // loop below.
        BOOST_REQUIRE(secs >= 2);
        BOOST_REQUIRE(secs <= 5);
        ++seen[secs];
    }
    for (int secs = 2; secs <= 5; ++secs) {
        BOOST_TEST(seen[secs] > 0, "never drew " << secs);
    }
    // Drawing a delay does not move the sequence on: after 2000 draws the bound is still the first
    // one.
    BOOST_TEST(backoff.delay() == 5);
}

BOOST_AUTO_TEST_SUITE_END()
