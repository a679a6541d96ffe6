// Labels: supervisor
// The automatic restart's policies, driven by a clock that moves only when the restarter sleeps.
#include "daemon/Restarter.h"

#include "tests/support/TestClock.h"

#include <boost/test/unit_test.hpp>

#include <functional>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using qs::Restarter;
using Policy = Restarter::Policy;
constexpr int64_t kHourMs = 3600 * 1000;
// Both tests build their Restarter with this step, so its marks fall at hours 24, 48, 72 and so
// on. Expected restart hours are therefore multiples of 24, or -1 for no restart.
constexpr std::chrono::milliseconds kStep = std::chrono::hours(24);
// Hour 0 of the tests' clock: some day in 2026.
constexpr int64_t kStartMs = int64_t{1796000000} * 1000;

// Runs the restarter from hour 0; `during` is called with the hour each sleep ends at, so that
// uploads can happen "during" the step. Returns the hour of the restart, or -1 when none came
// within `marks` steps.
int64_t millisecondsOf(const qs::test::TestClock& clock) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(clock.systemNow().time_since_epoch()).count();
}

// The clock's skip handler is the only place where test code runs while waitForRestartMark is
// blocked, so it both feeds upload events to the restarter and ends a wait that would otherwise go
// on forever. A policy that returns without sleeping never reaches the handler and yields hour 0.
int64_t restartHour(Policy policy, const std::function<void(Restarter&, int64_t hourStart, int64_t hourEnd)>& during, int marks = 5) {
    struct NoRestart {};
    qs::test::TestClock clock{qs::Clock::WallTime(std::chrono::milliseconds(kStartMs))};
    int steps = 0;
    // Declared after the clock and the step counter; the handler below refers to all three, so
    // they have to live until the wait is over.
    Restarter restarter(policy, kStep);
    // The clock stands at the end of each sleep when it is told of it.
    clock.onSkip([&](std::chrono::nanoseconds slept) {
        // With marks at 5 the handler lets five sleeps pass, up to hour 120, and throws on the
        // sixth before calling during. The exception leaves through waitForRestartMark, which has
        // no other way out while the policy keeps refusing.
        if (++steps > marks) {
            throw NoRestart{};
        }
        const int64_t endMs = millisecondsOf(clock);
        // The handler gets only the length of the sleep, so the start is counted back from the
        // end: a first sleep of 24 hours gives the hours 0 and 24, the second 24 and 48.
        const int64_t startMs = endMs - std::chrono::duration_cast<std::chrono::milliseconds>(slept).count();
        during(restarter, (startMs - kStartMs) / kHourMs, (endMs - kStartMs) / kHourMs);
    });
    try {
        restarter.waitForRestartMark();
    } catch (const NoRestart&) {
        return -1;
    }
    return (millisecondsOf(clock) - kStartMs) / kHourMs;
}

} // namespace

BOOST_AUTO_TEST_SUITE(RestarterTest)

BOOST_AUTO_TEST_CASE(policyFromTheSetting) {
    // Case does not matter, but the whole word must match: "hardly" gives None although it begins
    // with "hard", and so does any other unknown or empty value here.
    const std::map<std::string, Policy> cases = {
        {"hard", Policy::Hard},     {"HARD", Policy::Hard}, {"Soft", Policy::Soft}, {"adaptive", Policy::Adaptive},
        {"no", Policy::None},       {"", Policy::None},     {"yes", Policy::None},  {"hardly", Policy::None},
    };
    for (const auto& [value, policy] : cases) {
        // The inner parentheses make this a plain bool for BOOST_TEST, so Policy needs no stream
        // output; the message names the failing setting.
        BOOST_TEST((Restarter::policyFor(value) == policy), value);
    }
    BOOST_TEST(qs::AutoRestart.defaultText() == "no");
}

BOOST_AUTO_TEST_CASE(restartsOnlyAtWholeStepsWhenThePolicyAllows) {
    const auto nothing = [](Restarter&, int64_t, int64_t) {};
    struct Case {
        const char* name;
        Policy policy;
        std::function<void(Restarter&, int64_t, int64_t)> during;
        int64_t hour;
    };
    const std::vector<Case> cases = {
        {"hard restarts at the first mark whatever runs", Policy::Hard,
         [](Restarter& r, int64_t, int64_t) { r.onUploadActivity(true); }, 24},
        {"soft without uploads", Policy::Soft, nothing, 24},
        {"soft with an upload that began and ended before the mark", Policy::Soft,
         [](Restarter& r, int64_t start, int64_t) {
             if (start == 0) {
                 r.onUploadActivity(true);
                 r.onUploadActivity(false);
             }
         },
         24},
        {"soft waits for an upload in progress at the mark", Policy::Soft,
         [](Restarter& r, int64_t start, int64_t) {
             // The upload is still open at hour 24, so that mark passes; it ends within the second
             // step, and the restart comes at 48 rather than at the moment the upload ends.
             if (start == 0) {
                 r.onUploadActivity(true);
             } else if (start == 24) {
                 r.onUploadActivity(false);
             }
         },
         48},
        {"soft never restarts while an upload stays", Policy::Soft,
         [](Restarter& r, int64_t start, int64_t) {
             if (start == 0) {
                 r.onUploadActivity(true);
             }
         },
         -1},
        {"adaptive without uploads", Policy::Adaptive, nothing, 24},
        {"none never starts", Policy::None, nothing, 0},
    };
    for (const auto& c : cases) {
        BOOST_TEST(restartHour(c.policy, c.during) == c.hour, c.name);
    }
}

// Only the age of the last event counts for this policy: no upload is ever reported as ended here,
// and the restart still comes once the last event lies at least a day back.
BOOST_AUTO_TEST_CASE(adaptiveWaitsForADayWithoutUploadEvents) {
    // The clock stands at the end of the step while `during` runs: an event "at hour 23" is
    // modelled by a clock that is read at that moment.
    struct Case {
        const char* name;
        std::vector<int64_t> eventHours;
        int64_t hour;
    };
    // Event at 23: one hour old at 24, 25 hours old at 48. With a further one at 30, the age at 72
    // is 42 hours. In the last case the newest event is 14, 18, 2, 6 and 10 hours old at the five
    // marks.
    const std::vector<Case> cases = {
        {"event at hour 23: no restart at 24, restart at 48", {23}, 48},
        {"events at 23 and 30: the one at 30 is 18 hours old at 48", {23, 30}, 72},
        {"events in every step: never", {10, 30, 50, 70, 90, 110}, -1},
    };
    for (const auto& c : cases) {
        qs::test::TestClock clock{qs::Clock::WallTime(std::chrono::milliseconds(kStartMs))};
        int steps = 0;
        struct NoRestart {};
        Restarter restarter(Policy::Adaptive, kStep);
        clock.onSkip([&](std::chrono::nanoseconds slept) {
            if (++steps > 5) {
                throw NoRestart{};
            }
            const int64_t end = millisecondsOf(clock);
            const int64_t start = end - std::chrono::duration_cast<std::chrono::milliseconds>(slept).count();
            for (const int64_t hour : c.eventHours) {
                const int64_t at = kStartMs + hour * kHourMs;
                // The range is half-open, so an event exactly on a mark would belong to the step
                // that starts there and is reported once, not twice.
                if (at >= start && at < end) {
                    // The clock is turned back to the event's hour before the restarter hears of
                    // it and put forward again after the loop; otherwise each event would seem to
                    // happen at the mark itself.
                    clock.setSystemNow(qs::Clock::WallTime(std::chrono::milliseconds(at)));
                    restarter.onUploadActivity(true);
                }
            }
            clock.setSystemNow(qs::Clock::WallTime(std::chrono::milliseconds(end)));
        });
        // Stays -1 when NoRestart ends the wait, since the assignment after waitForRestartMark is
        // then skipped.
        int64_t hour = -1;
        try {
            restarter.waitForRestartMark();
            hour = (millisecondsOf(clock) - kStartMs) / kHourMs;
        } catch (const NoRestart&) {
        }
        BOOST_TEST(hour == c.hour, c.name);
    }
}

BOOST_AUTO_TEST_SUITE_END()
