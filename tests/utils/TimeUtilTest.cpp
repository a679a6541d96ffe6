// Labels: foundation
// CTest runs this suite twice, under TZ=UTC and under TZ=Asia/Kolkata.
#include "utils/Clock.h"
#include "utils/TimeUtil.h"

#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/test/data/test_case.hpp>
#include <boost/test/unit_test.hpp>

#include <chrono>
#include <cstdlib>
#include <locale>
#include <sstream>
#include <string>

using namespace std::chrono_literals;
using std::chrono::system_clock;

namespace {

// Checks the time helpers in qs against fixed instants: ISO times, HTTP dates, fmt output, the
// adjustable clock, time shifts and the next start of a schedule. The helpers at() and iso() turn
// table text into time points and back, with a Z appended so that the text is read as UTC
// whichever zone the suite runs in. Shortcut formats are compared with a general reader or with
// Boost's formatter. The clock case changes shared settings and has to put them back to zero.
qs::TimePoint at(const std::string& iso) {
    return system_clock::from_time_t(qs::fromIsoString(iso + "Z"));
}

// The result ends in Z and has whole seconds, which is why the schedules case appends a Z to the
// expected text before comparing.
std::string iso(qs::TimePoint tp) {
    return qs::toIsoString(system_clock::to_time_t(tp));
}

struct ScheduleCase {
    const char* name;
    // A plain int, so that the table can also hold 7, a value treated as an unknown kind.
    int kind;
    const char* lastFinished; // empty: absent
    const char* start;
    const char* now;
    const char* expected;
};

// Boost.Test prints the sample of a failing data case through this operator, so the row's name
// appears in the report.
std::ostream& operator<<(std::ostream& out, const ScheduleCase& c) {
    return out << c.name;
}

// The schedules case passes a tolerance of 3 minutes with each row. A daily start at 13:00 seen at
// 13:04 is 4 minutes late and moves to the next day, while at 13:02 it is still due, unless a
// finish at 13:01 shows that today's run is done. Monthly starts on the 31st fall back to the last
// day of a shorter month, such as 30 November. Hourly runs begin at the start's time of day, so at
// 00:30 the answer is 13:00, although the last finish was at 23:10 the evening before.
const ScheduleCase scheduleCases[] = {
    {"daily example", qs::Daily, "2017-11-30T12:00:00", "2014-12-31T13:00:00", "2017-12-01T12:00:00", "2017-12-01T13:00:00"},
    {"daily passed by more than the period", qs::Daily, "", "2014-12-31T13:00:00", "2017-12-01T13:04:00", "2017-12-02T13:00:00"},
    {"daily passed by less than the period", qs::Daily, "", "2014-12-31T13:00:00", "2017-12-01T13:02:00", "2017-12-01T13:00:00"},
    {"daily already finished today", qs::Daily, "2017-12-01T13:01:00", "2014-12-31T13:00:00", "2017-12-01T13:02:00", "2017-12-02T13:00:00"},
    // 2017-12-01 was a Friday; 2014-12-31 a Wednesday.
    {"weekly next weekday", qs::Weekly, "", "2014-12-31T13:00:00", "2017-12-01T12:00:00", "2017-12-06T13:00:00"},
    {"weekly today still due", qs::Weekly, "", "2014-12-31T13:00:00", "2017-12-06T13:01:00", "2017-12-06T13:00:00"},
    {"weekly today finished", qs::Weekly, "2017-12-06T13:01:30", "2014-12-31T13:00:00", "2017-12-06T13:02:00", "2017-12-13T13:00:00"},
    {"monthly 31st in a 30-day month", qs::Monthly, "", "2017-01-31T10:00:00", "2017-11-05T00:00:00", "2017-11-30T10:00:00"},
    {"monthly 31st in February", qs::Monthly, "", "2017-01-31T10:00:00", "2017-02-03T00:00:00", "2017-02-28T10:00:00"},
    {"monthly passed goes to last day of next month", qs::Monthly, "", "2017-01-31T10:00:00", "2017-11-30T11:00:00", "2017-12-31T10:00:00"},
    {"monthly mid-month", qs::Monthly, "", "2017-01-15T10:00:00", "2017-03-01T00:00:00", "2017-03-15T10:00:00"},
    {"hourly before start time of day", qs::Hourly, "", "2017-01-01T13:00:00", "2017-12-01T09:00:00", "2017-12-01T13:00:00"},
    {"hourly after last finish", qs::Hourly, "2017-12-01T15:10:00", "2017-01-01T13:00:00", "2017-12-01T15:20:00", "2017-12-01T16:00:00"},
    {"hourly just after midnight", qs::Hourly, "2017-11-30T23:10:00", "2017-01-01T13:00:00", "2017-12-01T00:30:00", "2017-12-01T13:00:00"},
    {"continuous keeps start", qs::Continuous, "2017-12-01T15:10:00", "2017-01-01T13:00:00", "2017-12-01T15:20:00", "2017-01-01T13:00:00"},
    {"unknown kind keeps start", 7, "", "2017-01-01T13:00:00", "2017-12-01T15:20:00", "2017-01-01T13:00:00"},
};

} // namespace

// What boost's own formatter writes, the reference for the shortcut forms.
static std::string formatGenerally(time_t t, const char* format) {
    std::ostringstream out;
    // The locale takes ownership of the facet and deletes it with its last copy, so the bare new
    // doesn't leak.
    out.imbue(std::locale(std::locale::classic(), new boost::posix_time::time_facet(format)));
    out << boost::posix_time::from_time_t(t);
    return out.str();
}

BOOST_AUTO_TEST_SUITE(TimeUtilTest)

BOOST_AUTO_TEST_CASE(isoRoundTrips) {
    BOOST_TEST(qs::toIsoString(0) == "1970-01-01T00:00:00Z");
    for (time_t t : {time_t{0}, time_t{1}, time_t{86399}, time_t{951782400}, time_t{1512122400}, time_t{2147483647}}) {
        BOOST_TEST(qs::fromIsoString(qs::toIsoString(t)) == t, qs::toIsoString(t));
    }
}

BOOST_AUTO_TEST_CASE(isoReaderRules) {
    const int offset = qs::timezoneOffset();
    BOOST_TEST(qs::fromIsoString("2017-12-01T10:00:00Z") == 1512122400);
    BOOST_TEST(qs::fromIsoString("2017-12-01T10:00:00.250Z") == 1512122400);
    // With a T but no Z the text is local time, so the offset is taken off: under Asia/Kolkata
    // 1512122400 - 19800 = 1512102600. The form with a blank, on the next line, is read as UTC.
    BOOST_TEST(qs::fromIsoString("2017-12-01T10:00:00") == 1512122400 - offset);
    BOOST_TEST(qs::fromIsoString("2017-12-01 10:00:00") == 1512122400);
    BOOST_TEST(qs::fromIsoString("1970-01-02") == 86400);
    // A time without a date counts from midnight of 1970-01-01: 23 * 3600 = 82800.
    BOOST_TEST(qs::fromIsoString("23:00:00") == 82800);
    BOOST_TEST(qs::fromIsoString("23:00") == 82800);
    BOOST_TEST(qs::fromIsoString("12:30") == 45000);
    BOOST_TEST(qs::fromIsoString("12:30:15") == 45015);
    // Unreadable text gives 0, the same value as the epoch itself, so a caller can't tell the two
    // apart by the result.
    BOOST_TEST(qs::fromIsoString("garbage") == 0);
    BOOST_TEST(qs::fromIsoString("") == 0);
    // This is the local form, yet exactly 0 is expected in both zones: the offset must not be
    // applied to a rejected date.
    BOOST_TEST(qs::fromIsoString("0001-01-01T00:00:00") == 0);
    BOOST_TEST(qs::fromIsoString("2017-02-30T00:00:00Z") == 0);
}

BOOST_AUTO_TEST_CASE(plainIsoFormReadsAsTheGeneralReader) {
    // The plain form takes a shortcut; its answers must be the general reader's, also at the
    // edges of months, leap days and where a field is out of range.
    for (const std::string text : {"2024-02-29T23:59:59", "2023-02-29T00:00:00", "2000-02-29T12:00:00",
                                   "1900-02-29T00:00:00", "2026-12-31T23:59:59", "2026-04-31T00:00:00",
                                   "2026-13-01T00:00:00", "2026-00-10T00:00:00", "2026-01-00T00:00:00",
                                   "2026-01-01T24:00:00", "2026-01-01T23:60:00", "2026-01-01T23:59:60",
                                   "1969-12-31T23:59:59", "1400-01-01T00:00:00", "9999-12-31T23:59:59",
                                   "2026-1a-01T00:00:00"}) {
        BOOST_TEST(qs::fromIsoString(text + "Z") == qs::parseTime(text, "%Y-%m-%dT%H:%M:%S"), text);
    }
}

BOOST_AUTO_TEST_CASE(timezoneOffsetMatchesEnvironment) {
    const char* tz = std::getenv("TZ");
    // 5 hours 30 minutes are 19800 seconds. Under another zone, or with TZ unset, nothing is
    // checked.
    if (tz && std::string(tz) == "Asia/Kolkata") {
        BOOST_TEST(qs::timezoneOffset() == 19800);
    } else if (tz && std::string(tz) == "UTC") {
        BOOST_TEST(qs::timezoneOffset() == 0);
    }
}

BOOST_AUTO_TEST_CASE(formattingAndHttpDates) {
    BOOST_TEST(qs::formatTime(1512122400, "%a, %d %b %Y %H:%M:%S GMT") == "Fri, 01 Dec 2017 10:00:00 GMT");
    BOOST_TEST(qs::formatTime(45015, "%H:%M:%S") == "12:30:15");
    BOOST_TEST(qs::parseHttpDate("Fri, 01 Dec 2017 10:00:00 GMT") == 1512122400);
    BOOST_TEST(qs::parseHttpDate("yesterday") == 0);
    // The ISO time, the storage signature's compact time and the HTTP date take a shortcut; on
    // every weekday, at month ends and on leap days they must read as the general formatter
    // writes them.
    for (time_t t : {time_t{0}, time_t{86399}, time_t{951782400}, time_t{951868799}, time_t{1512122400},
                     time_t{1709251199}, time_t{2147483647}, time_t{-86401}, time_t{253402300799}}) {
        // Seven days in a row cover each weekday once; from t = 0 the steps also reach back before
        // 1970.
        for (int day = 0; day < 7; ++day) {
            const time_t at = t - day * 86400;
            BOOST_TEST(qs::toIsoString(at) == formatGenerally(at, "%Y-%m-%dT%H:%M:%SZ"), at);
            BOOST_TEST(qs::formatTime(at, "%Y%m%dT%H%M%SZ") == formatGenerally(at, "%Y%m%dT%H%M%SZ"), at);
            BOOST_TEST(qs::formatTime(at, "%a, %d %b %Y %H:%M:%S GMT") ==
                           formatGenerally(at, "%a, %d %b %Y %H:%M:%S GMT"),
                       at);
        }
    }
}

// The presentations of a TimePoint: UTC by default and with "g", the zone's wall clock with "l"
// (the suite runs under UTC and under a zone 5:30 ahead); seconds are cut, never rounded up.
BOOST_AUTO_TEST_CASE(timePointPresentations) {
    const qs::TimePoint tp = at("2017-12-01T23:59:59") + 999ms;
    BOOST_TEST(fmt::format("{}", tp) == "2017-12-01 23:59:59");
    BOOST_TEST(fmt::format("{:g}", tp) == "2017-12-01 23:59:59");
    BOOST_TEST(fmt::format("[{:l}]", at("1970-01-01T00:00:00")) ==
               (qs::timezoneOffset() == 19800 ? "[1970-01-01 05:30:00]" : "[1970-01-01 00:00:00]"));
    // 5:30 after 23:59:59 is 05:29:59 on the next day, so the date has to move along with the
    // time.
    BOOST_TEST(fmt::format("{:l}", tp) == (qs::timezoneOffset() == 19800 ? "2017-12-02 05:29:59" : "2017-12-01 23:59:59"));
    // fmt::runtime leaves the format string to be checked at run time; a literal could be refused
    // by the compiler, and there would be no exception to catch.
    BOOST_CHECK_THROW(static_cast<void>(fmt::format(fmt::runtime("{:%Y}"), tp)), fmt::format_error);
    BOOST_CHECK_THROW(static_cast<void>(fmt::format(fmt::runtime("{:gl}"), tp)), fmt::format_error);
}

BOOST_AUTO_TEST_CASE(clock) {
    const time_t before = std::time(nullptr);
    qs::clock().setServerOffset(600);
    qs::clock().setFakeShift(60);
    const time_t now = qs::currentTime();
    BOOST_TEST(now >= before + 660);
    // Not std::time: it reads the kernel's coarse clock, which can still show the second before
    // the one the engine's clock read.
    BOOST_TEST(now <= std::chrono::system_clock::to_time_t(std::chrono::system_clock::now()) + 660);
    // The server offset alone counts in these conversions: 100 + 600 = 700, without the fake shift
    // of 60.
    BOOST_TEST(qs::toServerTime(100) == 700);
    BOOST_TEST(qs::fromServerTime(700) == 100);
    BOOST_TEST(qs::currentLocalTime() - qs::currentTime() == qs::timezoneOffset());
    BOOST_TEST(qs::isNowWithin(qs::addSeconds(qs::currentTimePoint(), -10), 60s));
    BOOST_TEST(!qs::isNowWithin(qs::addSeconds(qs::currentTimePoint(), 10), 60s));
    BOOST_TEST(!qs::isNowWithin(qs::addSeconds(qs::currentTimePoint(), -120), 60s));
    // The clock object is shared, so an offset left behind would shift the times seen by later
    // cases.
    qs::clock().setServerOffset(0);
    qs::clock().setFakeShift(0);
}

BOOST_AUTO_TEST_CASE(timeShifts) {
    BOOST_TEST(qs::parseTimeShift("0-0-1") == 86400);
    BOOST_TEST(qs::parseTimeShift("-0-0-1") == -86400);
    BOOST_TEST(qs::parseTimeShift("+0-0-0 1:30") == 5400);
    BOOST_TEST(qs::parseTimeShift("0-0-0 -1") == -3600);
    BOOST_TEST(qs::parseTimeShift("0-0-29 0:0:1") == 29 * 86400 + 1);
    const int aYear = qs::parseTimeShift("1-0-0");
    // A year is a calendar year, so its length depends on the days it spans. The inner parentheses
    // are needed because BOOST_TEST can't take an expression with || apart.
    BOOST_TEST((aYear == 365 * 86400 || aYear == 366 * 86400));
    BOOST_CHECK_THROW(qs::parseTimeShift("x-1-1"), std::exception);
    BOOST_CHECK_THROW(qs::parseTimeShift("0-0-0 a:b"), std::exception);
}

BOOST_DATA_TEST_CASE(schedules, boost::unit_test::data::make(scheduleCases), c) {
    // The first character is the terminator when the text is empty, which makes the finish time
    // absent.
    const std::optional<qs::TimePoint> last = *c.lastFinished ? std::optional(at(c.lastFinished)) : std::nullopt;
    const qs::TimePoint next = qs::nextStartTime(c.kind, last, at(c.start), 3min, at(c.now));
    BOOST_TEST(iso(next) == std::string(c.expected) + "Z");
}

BOOST_AUTO_TEST_CASE(continuousWithoutStartIsZero) {
    // With no start to keep, a continuous schedule gives the zero time point, not the current
    // time.
    const qs::TimePoint next = qs::nextStartTime(qs::Continuous, std::nullopt, std::nullopt, 3min);
    BOOST_TEST(next.time_since_epoch().count() == 0);
}

BOOST_AUTO_TEST_SUITE_END()
