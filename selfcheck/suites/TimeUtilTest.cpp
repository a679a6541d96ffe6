// The next start of daily, weekly and monthly jobs around the start window, ISO time texts, a
// random start inside a window that runs past midnight, and time points as JSON values. All
// calendar work is in UTC; no case depends on the machine's zone.
#include "selfcheck/suites/SuiteSupport.h"
#include "utils/JsonUtil.h"
#include "utils/TimeUtil.h"

#include <boost/test/unit_test.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <ctime>
#include <random>
#include <string>

using namespace qs;
using namespace std::chrono;

namespace {

// Schedule checks call nextStartTime() with a fixed "now", noon of 1 December 2017, so their
// results don't depend on the day they run. Small helpers split a time point into its UTC midnight
// and time of day and join the two again, which is how both the rows and the expected slots are
// built. Each schedule case supplies a start date and a function that moves a date on by one
// period. The other cases convert texts to times and back, and draw a random start.
constexpr minutes startWindow{3};

// The sum counts in seconds, so it is cast to the resolution of system_clock.
TimePoint toTimePoint(sys_days date, seconds timeOfDay) {
    return time_point_cast<system_clock::duration>(date + timeOfDay);
}

// floor rounds towards the past, also before 1970: one hour before the epoch belongs to
// 1969-12-31, which keeps timeOfDay() at 23 hours instead of a negative value.
sys_days dateOf(TimePoint tp) {
    return floor<days>(tp);
}

seconds timeOfDay(TimePoint tp) {
    return duration_cast<seconds>(tp - dateOf(tp));
}

// The four situations of every schedule kind: a slot not come yet, a slot already served by a
// finished run, a slot missed by less than the window, a slot missed by more.
template <typename Advance>
void checkNextStarts(ScheduleKind kind, sys_days startDate, hours firstLastFinishedAgo, Advance advance) {
    selfcheck::defaultSettings();
    const sys_days today = sys_days(year{2017} / December / 1);
    const TimePoint now = toTimePoint(today, hours{12});
    struct Row {
        TimePoint lastFinished;
        TimePoint start;
        bool nextPeriod;
    };
    // With now at 12:00 and a window of 3 minutes the starts are 13:00, 11:58, 11:58 and 11:27.
    // The second was served at 11:59, so it moves on a period; the third is 2 minutes late and
    // still due today; the fourth is 33 minutes late and moves on.
    const Row rows[] = {
        {now - firstLastFinishedAgo, toTimePoint(startDate, timeOfDay(now + hours{1})), false},
        {now - minutes{1}, toTimePoint(startDate, timeOfDay(now - (startWindow - minutes{1}))), true},
        {now - hours{24}, toTimePoint(startDate, timeOfDay(now - (startWindow - minutes{1}))), false},
        {now - hours{24}, toTimePoint(startDate, timeOfDay(now - (startWindow + minutes{30}))), true},
    };
    for (const Row& row : rows) {
        const sys_days slotDate = row.nextPeriod ? advance(dateOf(now)) : dateOf(now);
        // Only the time of day is taken from the start; its date lies years back and the slot's
        // date comes from now.
        const TimePoint shouldBe = toTimePoint(slotDate, timeOfDay(row.start));
        const TimePoint nextStartTime = qs::nextStartTime(kind, row.lastFinished, row.start, startWindow, now);
        BOOST_CHECK_MESSAGE((shouldBe == nextStartTime),
                            fmt::format("shouldBe({})!=nextStartTime({}), now={}, start={}, lastFinished={}",
                                        shouldBe, nextStartTime, now, row.start, row.lastFinished));
    }
}

} // namespace

BOOST_AUTO_TEST_CASE(nextDailyStartTest) {
    checkNextStarts(Daily, sys_days(year{2014} / December / 31), hours{24}, [](sys_days d) { return d + days{1}; });
}

BOOST_AUTO_TEST_CASE(nextWeeklyStartTest) {
    const weekday nowWeekday{sys_days(year{2017} / December / 1)};
    sys_days startDate = sys_days(year{2014} / December / 31);
    // Moves the start to the weekday of "now", so that a weekly slot falls on that day: from
    // Wednesday 31 December 2014 to Friday 2 January 2015.
    while (weekday{startDate} != nowWeekday) {
        startDate += days{1};
    }
    checkNextStarts(Weekly, startDate, hours{7 * 24}, [](sys_days d) { return d + weeks{1}; });
}

BOOST_AUTO_TEST_CASE(nextMonthlyStartTest) {
    const year_month_day today{sys_days(year{2017} / December / 1)};
    // Adding months to a year_month_day keeps the day number, 2017-12-01 to 2018-01-01. Day 1
    // exists in every month, so the result is a valid date.
    checkNextStarts(Monthly, sys_days(year{2014} / December / today.day()), hours{7 * 24},
                    [](sys_days d) { return sys_days(year_month_day(d) + months{1}); });
}

BOOST_AUTO_TEST_CASE(fromIsoStringTest) {
    // time_t holds whole seconds here, so the text without fractions loses nothing on the way
    // back.
    const time_t now = system_clock::to_time_t(system_clock::now());
    const std::string s = toIsoString(now);
    BOOST_CHECK_EQUAL(fromIsoString(s), now);
    // The year 1 text reads as 0, not as a time before the epoch.
    BOOST_CHECK_EQUAL(fromIsoString("0001-01-01T00:00:00"), 0);
    BOOST_CHECK_EQUAL(toIsoString(0), "1970-01-01T00:00:00Z");
    BOOST_CHECK_EQUAL(fromIsoString("1970-01-02"), 24*60*60);
    // A time without a date counts from the epoch's midnight: 23:00 is 82800.
    BOOST_CHECK_EQUAL(fromIsoString("23:00:00"), 23*60*60);
    BOOST_CHECK_EQUAL(fromIsoString("23:00"), 23*60*60);
}

BOOST_AUTO_TEST_CASE(random_time_t) {
    std::minstd_rand generator{std::random_device{}()};
    const time_t t0 = fromIsoString("23:00");
    time_t t1 = fromIsoString("03:00");
    // 03:00 is 10800, less than 82800 for 23:00, so it is moved to the next day, 97200. The
    // distribution requires its lower bound not to exceed the upper one.
    if (t1 < t0) {
        t1 += 86400;
    }
    const time_t startTime = std::uniform_int_distribution<time_t>(t0, t1)(generator);
    BOOST_CHECK(t0 <= startTime);
    BOOST_CHECK(startTime <= t1);
}

BOOST_AUTO_TEST_CASE(chronoFromJsonStringTest) {
    BOOST_CHECK(nlohmann::json("0001-01-01T00:00:00").get<TimePoint>() == TimePoint());
    // The epoch is written with its own date, so the year 1 text accepted above does not come
    // back.
    BOOST_CHECK(nlohmann::json(TimePoint()) == nlohmann::json("1970-01-01T00:00:00Z"));
    BOOST_CHECK(nlohmann::json("1970-01-02").get<TimePoint>() == TimePoint() + hours(24));
    BOOST_CHECK(nlohmann::json("23:00:00").get<TimePoint>() == TimePoint() + hours(23));
    BOOST_CHECK(nlohmann::json("23:00").get<TimePoint>() == TimePoint() + hours(23));
}
