#pragma once
// The status words of backup, restore and sync jobs and the schedule kinds they run on. The
// numbers travel in job reports and the job-status signal, so they never change.

#include "utils/Types.h"

#include <cstdint>
#include <string>

namespace qs {

namespace JobStatus {

enum JobStatus : int {
    Unset = -1, // a job whose status was never set; it has no word
    Started = 0,
    Restarted = 1,
    Paused = 2,
    Scanning = 3,
    Running = 4,
    Monitoring = 5,
    Finished = 6,
    FinishedWithErrors = 7,
    Stopped = 8,
    Disabled = 9,
    Scheduled = 10,
    Failed = 11,
    Empty = 12,
    Preparing = 13,
};

// The word of the status, compared without regard to case; text that names no status gives
// Disabled, which is how the service's reports of unknown states are read.
JobStatus parse(string_cref text);
// The empty text for Unset and for any number outside the table.
std::string toString(JobStatus status);
// Work of the job is under way: Started, Restarted, Paused, Scanning, Running or Preparing.
bool isActive(JobStatus status);

} // namespace JobStatus

// Schedule kinds as the job documents carry them. Other numbers are accepted and start the job at
// its start time.
enum ScheduleType : int32_t {
    ScheduleContinuous = 0,
    ScheduleDaily = 1,
    ScheduleWeekly = 2,
    ScheduleMonthly = 3,
    ScheduleOnce = 7,
    ScheduleHourly = 10,
};

// "Continuous", "Hourly", "Daily", "Weekly" or "Monthly" without regard to case; anything else
// gives Continuous.
int32_t parseScheduleType(string_cref text);

} // namespace qs
