#pragma once
// The engine's time in seconds (read from qs::clock(), utils/Clock.h), ISO 8601 and HTTP time texts,
// time formatting and parsing, and the schedule computation of backup and restore jobs.
// All calendar work is in UTC. Every function may be called from any thread.

#include "utils/Types.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <optional>
#include <string>

namespace qs {

// The machine's wall clock as the engine's clock reads it, without the service's offset or the
// test shift.
time_t currentSystemTime();
time_t currentServerTime();
// The current time of every schedule, report and expiry decision.
time_t currentTime();
TimePoint currentTimePoint();
// Local wall-clock time expressed as if it were UTC.
time_t currentLocalTime();
time_t toServerTime(time_t t);
time_t fromServerTime(time_t t);
TimePoint addSeconds(TimePoint tp, int seconds);
// tp < now < tp + d, both strict.
bool isNowWithin(TimePoint tp, std::chrono::seconds d);
// "[-]YYYY-MM-DD h[h][:mm][:ss]" as seconds from now; throws on malformed text.
int parseTimeShift(string_cref text);

// "%Y-%m-%dT%H:%M:%SZ" in UTC; 0 gives "1970-01-01T00:00:00Z".
std::string toIsoString(time_t t);
// Tolerant reader of ISO-like texts; 0 when nothing can be read.
time_t fromIsoString(string_cref text);
// Parses with a Boost.Date_Time format in the classic locale; 0 on any failure.
time_t parseTime(string_cref text, string_cref format);
// Local wall-clock time minus UTC in seconds, computed once per process.
int timezoneOffset();
// t as UTC with a Boost.Date_Time format in the classic locale (English names).
std::string formatTime(time_t t, string_cref format);
// RFC 1123 date of an HTTP header; 0 when unreadable.
time_t parseHttpDate(string_cref text);
// tp as "YYYY-MM-DD hh:mm:ss" (whole seconds, rounded down), in UTC or in the machine's local time
// at that moment.
std::string formatTimePoint(TimePoint tp, bool localTime);

// Schedule kinds.
enum ScheduleKind : int { Continuous = 0, Daily = 1, Weekly = 2, Monthly = 3, Hourly = 10 };

// The moment at which a job of the given schedule kind is due next. An absent (or zero) now
// means currentTime().
TimePoint nextStartTime(int kind, std::optional<TimePoint> lastFinished, std::optional<TimePoint> start,
                        std::chrono::seconds period, std::optional<TimePoint> now = std::nullopt);

} // namespace qs

// The engine's presentations of a TimePoint in fmt: "{}" and "{:g}" write UTC, "{:l}" the local
// time, both as formatTimePoint does. It replaces fmt's own formatter of system-clock time points
// (local time only, from <fmt/chrono.h>), so a file that formats a TimePoint includes this header
// before it does.
template <>
struct fmt::formatter<qs::TimePoint> {
    bool localTime = false;

    constexpr auto parse(format_parse_context& ctx) -> decltype(ctx.begin()) {
        auto it = ctx.begin();
        if (it != ctx.end() && (*it == 'g' || *it == 'l')) {
            localTime = *it++ == 'l';
        }
        if (it != ctx.end() && *it != '}') {
            throw format_error("a TimePoint takes the presentation g (UTC) or l (local time)");
        }
        return it;
    }

    template <typename FormatContext>
    auto format(const qs::TimePoint& tp, FormatContext& ctx) const -> decltype(ctx.out()) {
        const std::string text = qs::formatTimePoint(tp, localTime);
        return std::copy(text.begin(), text.end(), ctx.out());
    }
};
