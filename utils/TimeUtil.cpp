/*
 * Supplies the engine's current time, converts between seconds since 1970 and text, and works out
 * when a scheduled job is due. Readings of now start from clock(): the server offset is added for
 * server time, and the fake shift on top of it gives currentTime, which nextStartTime falls back
 * on. ISO parsing and formatTime try a hand-written path for common forms first and leave the rest
 * to Boost.Date_Time facets. The readers of dates return 0 on failure, so the epoch itself can't
 * be told from unreadable text, while parseTimeShift throws.
 */
#include "utils/TimeUtil.h"

#include "utils/Clock.h"

#include <boost/date_time/gregorian/gregorian.hpp>
#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/algorithm/string/case_conv.hpp>

#include <cstdio>
#include <locale>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace qs {

namespace pt = boost::posix_time;
namespace gr = boost::gregorian;

namespace {

const pt::ptime epoch(gr::date(1970, 1, 1));

time_t toTimeT(const pt::ptime& value) {
    return static_cast<time_t>((value - epoch).total_seconds());
}

pt::ptime fromTimeT(time_t t) {
    return epoch + pt::seconds(static_cast<long>(t));
}

std::string formatPtime(const pt::ptime& value, const std::string& format) {
    std::ostringstream out;
    // The locale takes ownership of the facet and deletes it with its last copy, so the bare new
    // does not leak.
    out.imbue(std::locale(std::locale::classic(), new pt::time_facet(format.c_str())));
    out << value;
    return out.str();
}

// An English month name, short or long, in any case.
int monthNumber(const std::string& name) {
    static const char* const names[] = {"january", "february", "march", "april", "may", "june", "july",
                                        "august", "september", "october", "november", "december"};
    const std::string lower = boost::algorithm::to_lower_copy(name);
    for (int i = 0; i < 12; ++i) {
        const std::string full = names[i];
        // Just the full name or its first three letters match: "Sep" gives 9, "Sept" throws.
        if (lower == full || lower == full.substr(0, 3)) {
            return i + 1;
        }
    }
    throw std::invalid_argument("Unknown month '" + name + "' in time shift");
}

} // namespace

time_t currentSystemTime() {
    return std::chrono::system_clock::to_time_t(clock().systemNow());
}

time_t currentServerTime() {
    const Clock& engine = clock();
    return std::chrono::system_clock::to_time_t(engine.systemNow()) + engine.serverOffset();
}

time_t currentTime() {
    const Clock& engine = clock();
    // A machine reading of 1000 with an offset of 5 and a shift of 60 gives 1065 here, but 1005
    // from currentServerTime.
    return std::chrono::system_clock::to_time_t(engine.systemNow()) + engine.serverOffset() + engine.fakeShift();
}

TimePoint currentTimePoint() {
    return std::chrono::system_clock::from_time_t(currentTime());
}

time_t currentLocalTime() {
    return currentTime() + timezoneOffset();
}

time_t toServerTime(time_t t) {
    return t + clock().serverOffset();
}

time_t fromServerTime(time_t t) {
    return t - clock().serverOffset();
}

TimePoint addSeconds(TimePoint tp, int seconds) {
    return tp + std::chrono::seconds(seconds);
}

bool isNowWithin(TimePoint tp, std::chrono::seconds d) {
    const TimePoint now = currentTimePoint();
    // The current time has whole seconds, so tp = 100 with d = 2 matches only a now of 101, and a
    // d of zero matches nothing.
    return tp < now && now < tp + d;
}

int parseTimeShift(string_cref text) {
    const auto blank = text.find(' ');
    std::string datePart = text.substr(0, blank);
    const std::string timePart = blank == std::string::npos ? std::string() : text.substr(blank + 1);

    int sign = 1;
    // The sign must go before the split, where a minus would count as a separator and leave an
    // empty first field.
    if (!datePart.empty() && datePart.front() == '-') {
        sign = -1;
        datePart.erase(0, 1);
    } else if (!datePart.empty() && datePart.front() == '+') {
        datePart.erase(0, 1);
    }

    // Year, month and day counts: separated by any of ",-. /"; missing ones count as 0 and no
    // calendar check applies (0 months or days are fine).
    long counts[3] = {0, 0, 0};
    {
        std::vector<std::string> tokens;
        std::string token;
        for (char c : datePart) {
            if (c == ',' || c == '-' || c == '.' || c == ' ' || c == '/') {
                tokens.push_back(token);
                token.clear();
            } else {
                token += c;
            }
        }
        // Once a separator was seen the last token is pushed even when empty, so "1-2-" fails
        // instead of passing as "1-2". An empty date part has no tokens and leaves the counts at
        // 0.
        if (!token.empty() || !tokens.empty()) {
            tokens.push_back(token);
        }
        if (tokens.size() > 3) {
            throw std::invalid_argument("Too many date fields in time shift '" + text + "'");
        }
        for (size_t i = 0; i < tokens.size(); ++i) {
            if (tokens[i].empty()) {
                throw std::invalid_argument("Empty date field in time shift '" + text + "'");
            }
            // A month name is accepted in the second field only and stands for its number, so
            // "0-mar-0" shifts by 3 months.
            if (i == 1 && !std::isdigit(static_cast<unsigned char>(tokens[i][0]))) {
                counts[i] = monthNumber(tokens[i]);
                continue;
            }
            size_t used = 0;
            counts[i] = std::stol(tokens[i], &used);
            // stol stops quietly at the first character that is no digit, so "12x" would otherwise
            // pass as 12.
            if (used != tokens[i].size()) {
                throw std::invalid_argument("Malformed number '" + tokens[i] + "' in time shift");
            }
        }
    }

    const pt::time_duration timeShift = timePart.empty() ? pt::time_duration(0, 0, 0) : pt::duration_from_string(timePart);

    // The shift is applied on the calendar from the machine's present time, so its length depends
    // on the day: one month from 31 January of a common year ends on 28 February and yields
    // 2419200. The sign covers the three date counts; the time part is added as parsed.
    const pt::ptime base = fromTimeT(std::chrono::system_clock::to_time_t(clock().systemNow()));
    pt::ptime shifted = base;
    shifted += gr::years(static_cast<int>(sign * counts[0]));
    shifted += gr::months(static_cast<int>(sign * counts[1]));
    shifted += gr::days(sign * counts[2]);
    shifted += timeShift;
    return static_cast<int>((shifted - base).total_seconds());
}

std::string toIsoString(time_t t) {
    return formatTime(t, "%Y-%m-%dT%H:%M:%SZ");
}

time_t parseTime(string_cref text, string_cref format) {
    // Starts out special, so a read that fails without an exception and one that throws meet in
    // the same check below.
    pt::ptime value(boost::date_time::not_a_date_time);
    try {
        std::istringstream in(text);
        in.imbue(std::locale(std::locale::classic(), new pt::time_input_facet(format)));
        in >> value;
    } catch (const std::exception&) {
        value = pt::ptime(boost::date_time::not_a_date_time);
    }
    if (value.is_special()) {
        return 0;
    }
    return toTimeT(value);
}

namespace {

// "YYYY-MM-DDTHH:MM:SS" with an optional "Z", every field in its range: the form the service and
// the database write, read per listed object. Anything else takes the general parser.
std::optional<time_t> plainIsoTime(string_cref text) {
    // The length is tested first because positions up to 18 are indexed unchecked below. Texts
    // with a fraction or a numeric zone are longer and go to the general parser.
    if (text.size() != 19 && !(text.size() == 20 && text.back() == 'Z')) {
        return std::nullopt;
    }
    const auto number = [&text](size_t at, size_t digits, int& value) {
        value = 0;
        for (size_t i = at; i < at + digits; ++i) {
            if (text[i] < '0' || text[i] > '9') {
                return false;
            }
            value = value * 10 + (text[i] - '0');
        }
        return true;
    };
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    if (text[4] != '-' || text[7] != '-' || text[10] != 'T' || text[13] != ':' || text[16] != ':' ||
        !number(0, 4, year) || !number(5, 2, month) || !number(8, 2, day) || !number(11, 2, hour) ||
        !number(14, 2, minute) || !number(17, 2, second)) {
        return std::nullopt;
    }
    // Boost dates start at 1400 and their constructor throws on an impossible day, so both are
    // ruled out before one is built. The month must be in range before end_of_month_day is asked
    // about it.
    if (year < 1400 || month < 1 || month > 12 || day < 1 || hour > 23 || minute > 59 || second > 59 ||
        day > boost::gregorian::gregorian_calendar::end_of_month_day(static_cast<unsigned short>(year),
                                                                     static_cast<unsigned short>(month))) {
        return std::nullopt;
    }
    const pt::ptime value(boost::gregorian::date(static_cast<unsigned short>(year), static_cast<unsigned short>(month),
                                                 static_cast<unsigned short>(day)),
                          pt::hours(hour) + pt::minutes(minute) + pt::seconds(second));
    return toTimeT(value);
}

} // namespace

time_t fromIsoString(string_cref text) {
    if (const auto plain = plainIsoTime(text)) {
        const time_t r = *plain;
        // Without a Z the text is local time and the offset is taken off: with 7200,
        // "1970-01-02T00:00:00" reads as 86400 and returns 79200. The last condition keeps the
        // result above 0, the value that stands for failure.
        if (r > 0 && text.back() != 'Z' && r > timezoneOffset()) {
            return r - timezoneOffset();
        }
        return r;
    }
    // The order of the tests matters: a full date and time also holds "-" and ":", so the most
    // specific marker is looked for first. The forms without a "T" are read as UTC.
    if (text.find('T') != std::string::npos) {
        const time_t r = parseTime(text, "%Y-%m-%dT%H:%M:%S");
        if (r > 0 && text.back() != 'Z' && r > timezoneOffset()) {
            return r - timezoneOffset();
        }
        return r;
    }
    if (text.find(' ') != std::string::npos) {
        return parseTime(text, "%Y-%m-%d %H:%M:%S");
    }
    if (text.find('-') != std::string::npos) {
        return parseTime(text, "%Y-%m-%d");
    }
    if (text.find(':') != std::string::npos) {
        // A bare time is placed on the epoch day and so becomes seconds since midnight: "01:30"
        // gives 5400 and "01:30:15" gives 5415.
        if (text.size() > 5) {
            return parseTime("1970-01-01T" + text, "%Y-%m-%dT%H:%M:%S");
        }
        return parseTime("1970-01-01T" + text, "%Y-%m-%dT%H:%M");
    }
    return 0;
}

int timezoneOffset() {
    // timegm reads the local clock fields as if they were UTC, so the difference is the offset:
    // 14:00 local at 12:00 UTC gives 7200. The value of the first call stays, even across a change
    // of daylight saving time.
    static const int offset = [] {
        const time_t now = std::chrono::system_clock::to_time_t(clock().systemNow());
        std::tm local{};
        localtime_r(&now, &local);
        return static_cast<int>(timegm(&local) - now);
    }();
    return offset;
}

namespace {

// The forms written per request (the ISO time, the HTTP date and the storage signature's compact
// time), made without a stream and a facet per call; nothing for a time outside years 1000 to
// 9999, which the general path writes.
std::optional<std::string> requestTimeText(time_t t, string_cref format) {
    static const std::string iso = "%Y-%m-%dT%H:%M:%SZ";
    static const std::string compact = "%Y%m%dT%H%M%SZ";
    static const std::string http = "%a, %d %b %Y %H:%M:%S GMT";
    const bool isIso = format == iso;
    const bool isCompact = !isIso && format == compact;
    if (!isIso && !isCompact && format != http) {
        return std::nullopt;
    }
    const pt::ptime value = fromTimeT(t);
    if (value.is_special()) {
        return std::nullopt;
    }
    const auto date = value.date();
    const auto ymd = date.year_month_day();
    const int year = ymd.year;
    // Past this check the year has four digits, the widest field that the buffer in digits can
    // hold.
    if (year < 1000 || year > 9999) {
        return std::nullopt;
    }
    const auto time = value.time_of_day();
    const int hours = static_cast<int>(time.hours());
    const int minutes = static_cast<int>(time.minutes());
    const int seconds = static_cast<int>(time.seconds());
    // Written digit by digit: snprintf's format parsing cost more than the rest of a request's
    // signature.
    std::string text;
    text.reserve(32);
    const auto digits = [&text](int value, int width) {
        char buffer[4];
        // Fills from the right and pads with zeros: 7 at width 2 writes '7', then '0' before it.
        for (int i = width - 1; i >= 0; --i) {
            buffer[i] = static_cast<char>('0' + value % 10);
            value /= 10;
        }
        text.append(buffer, static_cast<size_t>(width));
    };
    // A field of the given width, then what follows it.
    const auto field = [&](int value, int width, std::string_view after) {
        digits(value, width);
        text += after;
    };
    const int month = static_cast<int>(ymd.month);
    const int day = static_cast<int>(ymd.day);
    if (isIso || isCompact) {
        const std::string_view dash = isIso ? "-" : "";
        const std::string_view colon = isIso ? ":" : "";
        field(year, 4, dash);
        field(month, 2, dash);
        field(day, 2, "T");
        field(hours, 2, colon);
        field(minutes, 2, colon);
        field(seconds, 2, "Z");
    } else {
        static const char* const days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
        static const char* const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                             "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
        // Boost counts weekdays from 0 for Sunday but months from 1, hence the different indexing
        // of the two tables.
        text += days[date.day_of_week().as_number()];
        text += ", ";
        field(day, 2, " ");
        text += months[month - 1];
        text += ' ';
        field(year, 4, " ");
        field(hours, 2, ":");
        field(minutes, 2, ":");
        field(seconds, 2, " GMT");
    }
    return text;
}

} // namespace

std::string formatTime(time_t t, string_cref format) {
    if (auto text = requestTimeText(t, format)) {
        return std::move(*text);
    }
    return formatPtime(fromTimeT(t), format);
}

std::string formatTimePoint(TimePoint tp, bool localTime) {
    // floor rounds down before 1970 too: half a second before the epoch becomes -1, which is
    // 23:59:59 of the previous day in UTC.
    const time_t t = std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(tp));
    std::tm parts{};
    if (!(localTime ? localtime_r(&t, &parts) : gmtime_r(&t, &parts))) {
        return std::to_string(t);
    }
    char text[64];
    return std::string(text, std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &parts));
}

time_t parseHttpDate(string_cref text) {
    return parseTime(text, "%a, %d %b %Y %H:%M:%S GMT");
}

TimePoint nextStartTime(int kind, std::optional<TimePoint> lastFinished, std::optional<TimePoint> start,
                        std::chrono::seconds period, std::optional<TimePoint> now) {
    using std::chrono::system_clock;
    const time_t last = lastFinished ? system_clock::to_time_t(*lastFinished) : 0;
    const time_t startSeconds = start ? system_clock::to_time_t(*start) : 0;
    time_t nowSeconds = now ? system_clock::to_time_t(*now) : 0;
    if (nowSeconds == 0) {
        nowSeconds = currentTime();
    }

    const pt::ptime L = fromTimeT(last);
    const pt::ptime S = fromTimeT(startSeconds);
    const pt::ptime N = fromTimeT(nowSeconds);
    const pt::time_duration P = pt::seconds(static_cast<long>(period.count()));
    const pt::time_duration timeOfDay = S.time_of_day();
    // A slot is spent when a run finished after it or when its window of length P has closed. For
    // a daily start at 02:00 and a period of one hour, a now of 02:30 still gives today's slot,
    // already past and so due at once; a now of 03:30, or a run finished at 02:20, gives
    // tomorrow's.
    const auto overdue = [&](const pt::ptime& r) { return L > r || N > r + P; };

    pt::ptime r;
    switch (kind) {
    case Daily:
        r = pt::ptime(N.date(), timeOfDay);
        if (overdue(r)) {
            r += gr::days(1);
        }
        break;
    case Weekly:
        r = pt::ptime(N.date(), timeOfDay);
        // Takes at most six steps, so the slot found is today or later.
        while (r.date().day_of_week() != S.date().day_of_week()) {
            r += gr::days(1);
        }
        if (overdue(r)) {
            r += gr::days(7);
        }
        break;
    case Monthly: {
        const gr::date first(N.date().year(), N.date().month(), 1);
        r = pt::ptime(first, timeOfDay);
        // The month-end bound stops a start on the 31st at 30 April; without it the walk would go
        // on to 31 May.
        while (r.date().day() < S.date().day() && r.date().day() < r.date().end_of_month().day()) {
            r += gr::days(1);
        }
        if (overdue(r)) {
            r += gr::months(1);
        }
        break;
    }
    case Hourly:
        r = pt::ptime(N.date(), timeOfDay);
        // Ends because r grows while L, N and P stay fixed. With a start at 00:15, a period of ten
        // minutes and a last finish at 05:20, a now of 05:40 gives 06:15.
        while (overdue(r)) {
            r += pt::hours(1);
        }
        break;
    default:
        // Continuous and unlisted kinds are due at the start itself, or at the epoch when none is
        // given.
        r = S;
        break;
    }
    return system_clock::from_time_t(toTimeT(r));
}

} // namespace qs
