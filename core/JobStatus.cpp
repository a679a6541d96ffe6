/*
 * Translates job status and schedule words to their numbers by a case-insensitive scan of small
 * tables, and status numbers back to words; unknown input gets a fixed fallback instead of an
 * error.
 */
#include "core/JobStatus.h"

#include <boost/algorithm/string/predicate.hpp>

#include <array>
#include <locale>

namespace qs {

namespace {

// The position is the enum value, so the order must match JobStatus: "Monitoring" at index 5 is
// Monitoring = 5.
constexpr std::array<const char*, 14> statusWords = {
    "Started",  "Restarted", "Paused",   "Scanning",  "Running", "Monitoring", "Finished",
    "Finished with errors", "Stopped", "Disabled", "Scheduled", "Failed", "Empty", "Preparing"};

bool sameWord(string_cref a, const char* b) {
    return boost::algorithm::iequals(a, b, std::locale());
}

} // namespace

namespace JobStatus {

JobStatus parse(string_cref text) {
    for (size_t i = 0; i < statusWords.size(); ++i) {
        if (sameWord(text, statusWords[i])) {
            return static_cast<JobStatus>(i);
        }
    }
    return Disabled;
}

std::string toString(JobStatus status) {
    // Unset is -1 and must be caught before it is used as an index.
    if (status < 0 || static_cast<size_t>(status) >= statusWords.size()) {
        return {};
    }
    return statusWords[static_cast<size_t>(status)];
}

bool isActive(JobStatus status) {
    switch (status) {
    case Started:
    case Restarted:
    case Paused:
    case Scanning:
    case Running:
    case Preparing: return true;
    // Monitoring lands here, as do Scheduled and the ended states.
    default: return false;
    }
}

} // namespace JobStatus

int32_t parseScheduleType(string_cref text) {
    // Pairs, because the schedule numbers have gaps: Monthly is 3, Hourly 10.
    static constexpr std::pair<const char*, int32_t> words[] = {{"Continuous", ScheduleContinuous},
                                                                {"Hourly", ScheduleHourly},
                                                                {"Daily", ScheduleDaily},
                                                                {"Weekly", ScheduleWeekly},
                                                                {"Monthly", ScheduleMonthly}};
    for (const auto& [word, type] : words) {
        if (sameWord(text, word)) {
            return type;
        }
    }
    return ScheduleContinuous;
}

} // namespace qs
