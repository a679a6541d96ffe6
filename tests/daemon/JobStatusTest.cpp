// Labels: jobs
// Status words, schedule words and the due rule of jobs, driven by the test clock.
#include "core/JobStatus.h"
#include "core/Signals.h"
#include "daemon/BackupConfiguration.h"
#include "tests/daemon/JobTestSupport.h"
#include "tests/support/SettingsSupport.h"

#include <boost/test/data/test_case.hpp>
#include <boost/test/unit_test.hpp>

#include <optional>
#include <ostream>

using namespace qs;
using namespace qs::test;
namespace bdata = boost::unit_test::data;

// Checks how job states and schedules are read from words, then when a job counts as due and which
// status it shows. The due cases share one path: fix the clock, build a configuration with a
// single job, seed its history or flags, ask isStartNeeded, then read the status. The order
// matters, because the expected status is the one that holds after the question. One large table
// covers the calendar rules, and the separate cases after it cover state changes a single question
// can't show.
BOOST_FIXTURE_TEST_SUITE(JobStatusTest, SettingsFilled)

BOOST_AUTO_TEST_CASE(status_words_parse_and_format) {
    BOOST_TEST(JobStatus::parse("FINISHED WITH ERRORS") == JobStatus::FinishedWithErrors);
    BOOST_TEST(JobStatus::parse("running") == JobStatus::Running);
    // Empty and unknown words both give Disabled, so a misspelt status doesn't turn into an active
    // one.
    BOOST_TEST(JobStatus::parse("") == JobStatus::Disabled);
    BOOST_TEST(JobStatus::parse("Sleeping") == JobStatus::Disabled);
    BOOST_TEST(JobStatus::toString(JobStatus::Preparing) == "Preparing");
    // 14 is one past the last status that has a word; such values format as empty text instead of
    // failing.
    BOOST_TEST(JobStatus::toString(static_cast<JobStatus::JobStatus>(14)).empty());
    BOOST_TEST(JobStatus::toString(JobStatus::Unset).empty());
    for (int s = 0; s <= 13; ++s) {
        const auto status = static_cast<JobStatus::JobStatus>(s);
        BOOST_TEST_CONTEXT(s) {
            // Since unknown words parse as Disabled, a status whose word is missing or misspelt on
            // one side fails here, unless it is Disabled itself.
            BOOST_TEST(JobStatus::parse(JobStatus::toString(status)) == status);
            const bool active = s <= 4 || s == 13;
            BOOST_TEST(JobStatus::isActive(status) == active);
        }
    }
}

// Case doesn't matter in these words. "Once" and the empty word both give 0, the number of the
// continuous row in the due table, not the 7 of its one-time rows.
BOOST_AUTO_TEST_CASE(schedule_words_parse) {
    BOOST_TEST(parseScheduleType("hourly") == 10);
    BOOST_TEST(parseScheduleType("MONTHLY") == 3);
    BOOST_TEST(parseScheduleType("Daily") == 1);
    BOOST_TEST(parseScheduleType("weekly") == 2);
    BOOST_TEST(parseScheduleType("Once") == 0);
    BOOST_TEST(parseScheduleType("") == 0);
}

// One row of the due table. An empty optional means the value is not set on the job at all; an
// empty next means the computed start is not compared, not that there is none.
struct DueCase {
    const char* what;
    int schedule;
    std::optional<const char*> dtStart;
    // A run after the latest start uses that start up: with a daily start at 02:00 and a last run
    // at 02:00:30, the job is no longer due at 02:01.
    std::optional<const char*> lastRun;
    // Running here stands for a run that was cut off, which makes the weekly row due on a Friday
    // noon, far from its start on Thursday at 02:00.
    std::optional<JobStatus::JobStatus> lastStatus;
    const char* now;
    bool due;
    JobStatus::JobStatus status;
    // The next start the job computes, when the case checks it.
    std::optional<const char*> next;
};

// Boost.Test prints each sample of a data test, so the type needs this operator; the text names
// the failing row.
std::ostream& operator<<(std::ostream& out, const DueCase& c) {
    return out << c.what;
}

// Repeating schedules are due only shortly after their start: for 02:00, 02:01 is due and 02:04 is
// not. While a start is still open, next is that start, not the following one. A monthly start on
// the 31st moves to the last day of shorter months, so April gives the 30th and February the 28th
// or 29th. Weekly takes its weekday from dtStart: 2026-01-01 is a Thursday, so on Friday 13 March
// the next start is Thursday the 19th. Hourly keeps the minute, but doesn't begin before the time
// of day in dtStart.
const DueCase dueCases[] = {
    {"daily inside the window", 1, "2026-01-01T02:00:00Z", "2026-03-10T01:00:00Z", JobStatus::Finished,
     "2026-03-10T02:01:00Z", true, JobStatus::Scheduled, std::nullopt},
    {"daily after the window", 1, "2026-01-01T02:00:00Z", "2026-03-10T01:00:00Z", JobStatus::Finished,
     "2026-03-10T02:04:00Z", false, JobStatus::Scheduled, "2026-03-11T02:00:00Z"},
    {"daily already run", 1, "2026-01-01T02:00:00Z", "2026-03-10T02:00:30Z", JobStatus::Finished,
     "2026-03-10T02:01:00Z", false, JobStatus::Scheduled, "2026-03-11T02:00:00Z"},
    {"monthly on the 31st in a 30-day month", 3, "2026-01-31T02:00:00Z", "2026-03-31T02:00:10Z",
     JobStatus::Finished, "2026-04-30T02:01:00Z", true, JobStatus::Scheduled, "2026-04-30T02:00:00Z"},
    {"monthly on the 31st in February", 3, "2026-01-31T02:00:00Z", "2026-01-31T02:00:10Z", JobStatus::Finished,
     "2026-02-28T02:01:00Z", true, JobStatus::Scheduled, "2026-02-28T02:00:00Z"},
    {"monthly on the 31st in a leap February", 3, "2026-01-31T02:00:00Z", "2028-01-31T02:00:10Z",
     JobStatus::Finished, "2028-02-29T02:02:00Z", true, JobStatus::Scheduled, "2028-02-29T02:00:00Z"},
    {"monthly the day before", 3, "2026-01-31T02:00:00Z", "2026-03-31T02:00:10Z", JobStatus::Finished,
     "2026-04-29T02:01:00Z", false, JobStatus::Scheduled, "2026-04-30T02:00:00Z"},
    {"weekly on its weekday", 2, "2026-01-01T02:00:00Z", std::nullopt, std::nullopt, "2026-03-12T02:01:00Z", true,
     JobStatus::Scheduled, "2026-03-12T02:00:00Z"},
    {"weekly on another weekday", 2, "2026-01-01T02:00:00Z", std::nullopt, std::nullopt, "2026-03-13T02:01:00Z",
     false, JobStatus::Scheduled, "2026-03-19T02:00:00Z"},
    {"hourly in a later hour", 10, "2026-01-01T02:30:00Z", "2026-03-10T04:31:00Z", JobStatus::Finished,
     "2026-03-10T05:31:00Z", true, JobStatus::Scheduled, "2026-03-10T05:30:00Z"},
    {"hourly before its time of day", 10, "2026-01-01T02:30:00Z", "2026-03-09T23:30:10Z", JobStatus::Finished,
     "2026-03-10T01:30:30Z", false, JobStatus::Scheduled, "2026-03-10T02:30:00Z"},
    {"one-time job without window", 7, "2026-03-01T00:00:00Z", std::nullopt, std::nullopt, "2026-03-10T00:00:00Z",
     true, JobStatus::Scheduled, "2026-03-01T00:00:00Z"},
    {"one-time job in the future", 7, "2026-03-11T00:00:00Z", std::nullopt, std::nullopt, "2026-03-10T00:00:00Z",
     false, JobStatus::Scheduled, std::nullopt},
    {"one-time job done", 7, "2026-03-01T00:00:00Z", "2026-03-02T00:00:00Z", JobStatus::Finished,
     "2026-03-10T00:00:00Z", false, JobStatus::Finished, std::nullopt},
    {"one-time job without start", 7, std::nullopt, std::nullopt, std::nullopt, "2026-03-10T00:00:00Z", false,
     JobStatus::Scheduled, std::nullopt},
    {"resumed after restart", 2, "2026-01-01T02:00:00Z", "2026-03-10T01:00:00Z", JobStatus::Running,
     "2026-03-13T12:00:00Z", true, JobStatus::Scheduled, std::nullopt},
    {"continuous", 0, std::nullopt, std::nullopt, std::nullopt, "2026-03-10T00:00:00Z", true, JobStatus::Monitoring,
     std::nullopt},
    {"other schedule number at its start", 42, "2026-03-10T00:00:00Z", std::nullopt, std::nullopt,
     "2026-03-10T00:01:00Z", true, JobStatus::Scheduled, "2026-03-10T00:00:00Z"},
    {"daily without start time", 1, std::nullopt, "2026-03-09T00:00:10Z", JobStatus::Finished,
     "2026-03-10T00:02:00Z", true, JobStatus::Scheduled, "2026-03-10T00:00:00Z"},
};

BOOST_DATA_TEST_CASE(due_rule_by_schedule, bdata::make(dueCases), c) {
    TestClock clock(c.now);
    nlohmann::json ruleSet = backupRuleSet(c.schedule);
    if (c.dtStart) {
        ruleSet["dtStart"] = *c.dtStart;
    }
    // The start time has to be in the rule set by now, as the job is built from it here.
    SingleBackupJob single(ruleSet);
    if (c.lastRun) {
        single.job->setLastRun(isoTime(*c.lastRun));
    }
    if (c.lastStatus) {
        single.job->setLastStatus(*c.lastStatus);
    }
    BOOST_TEST(single.job->isStartNeeded() == c.due);
    BOOST_TEST(single.job->status() == c.status);
    if (c.next) {
        BOOST_TEST(toIsoString(std::chrono::system_clock::to_time_t(single.job->nextStartTime())) == *c.next);
    }
}

BOOST_AUTO_TEST_CASE(a_cut_off_run_resumes_as_restarted) {
    TestClock clock("2026-03-13T12:00:00Z");
    SingleBackupJob single(backupRuleSet(1));
    // With no start time, the daily start is midnight, so at noon only the cut-off run can make
    // the job due.
    single.job->setLastStatus(JobStatus::Running);
    BOOST_TEST(single.job->isStartNeeded());
    single.job->markStarted();
    BOOST_TEST(single.job->status() == JobStatus::Restarted);
    BOOST_TEST(!single.job->isStartNeeded()); // in progress now
    single.job->markFinished();
    BOOST_TEST(single.job->status() == JobStatus::Finished);
    BOOST_TEST(single.job->isCompleted());
}

BOOST_AUTO_TEST_CASE(a_finished_one_time_job_stays_finished) {
    TestClock clock("2026-03-10T00:00:00Z");
    nlohmann::json ruleSet = backupRuleSet(7);
    ruleSet["dtStart"] = "2026-03-01T00:00:00Z";
    SingleBackupJob single(ruleSet);
    BOOST_TEST(single.job->isStartNeeded());
    single.job->markStarted();
    single.job->markFinished();
    // One-time jobs have no window, so a later clock alone would leave this one due; having
    // finished is what holds it back.
    for (const char* later : {"2026-03-10T00:05:00Z", "2027-01-01T00:00:00Z"}) {
        clock.setSystemNow(later);
        BOOST_TEST(!single.job->isStartNeeded());
        BOOST_TEST(single.job->status() == JobStatus::Finished);
    }
}

BOOST_AUTO_TEST_CASE(disabled_jobs_start_only_on_request) {
    TestClock clock("2026-03-10T00:00:00Z");
    // Schedule 0 is due at any time when enabled, so only the disabled flag can cause the refusal
    // below.
    nlohmann::json ruleSet = backupRuleSet(0);
    ruleSet["enabled"] = false;
    SingleBackupJob single(ruleSet);
    BOOST_TEST(!single.job->isStartNeeded());
    BOOST_TEST(single.job->status() == JobStatus::Disabled);
    single.job->setManualStart(true);
    BOOST_TEST(single.job->isStartNeeded());
    // Being disabled must not count as a request to stop, or the run started by hand would be told
    // to end.
    BOOST_TEST(!single.job->isStopRequested());
}

BOOST_AUTO_TEST_CASE(blocked_jobs_are_not_due_and_get_a_status) {
    TestClock clock("2026-03-10T00:00:00Z");
    SingleBackupJob single(backupRuleSet(0));
    single.job->setStartAllowed(false);
    // Unlike the disabled flag, a start that is not allowed wins even over a manual start.
    single.job->setManualStart(true);
    BOOST_TEST(!single.job->isStartNeeded());

    // A job never asked before it was blocked still ends with a status, and without a signal.
    nlohmann::json ruleSet = backupRuleSet(0);
    int signals = 0;
    // Connected before the job is added, so a signal sent while adding it would be counted. The
    // scoped connection ends with the case, since the lambda refers to a local counter.
    boost::signals2::scoped_connection counting =
        jobStatusSignal.connect([&signals](JobStatus::JobStatus, JobStatus::JobStatus, JobSet&) { ++signals; });
    BackupConfiguration::Ptr configuration = BackupConfiguration::create(nullptr);
    BackupSet::Ptr job = configuration->addJob({{"includePath", "/home/ada"}, {"name", "Blocked"}});
    BOOST_TEST(job->status() == JobStatus::Monitoring);
    BOOST_TEST(signals == 0);
}

BOOST_AUTO_TEST_CASE(preparing_jobs_fall_back_to_their_waiting_status) {
    TestClock clock("2026-03-10T12:00:00Z");
    nlohmann::json daily = backupRuleSet(1);
    daily["dtStart"] = "2026-01-01T02:00:00Z";
    SingleBackupJob scheduled(daily);
    scheduled.job->setLastRun(isoTime("2026-03-10T02:00:10Z"));
    scheduled.job->setStatus(JobStatus::Preparing);
    // The continuous job below would otherwise be due, so its refusal shows that being in progress
    // blocks a second start.
    scheduled.job->setInProgress(true);
    BOOST_TEST(!scheduled.job->isStartNeeded());
    BOOST_TEST(scheduled.job->status() == JobStatus::Scheduled);

    SingleBackupJob continuous(backupRuleSet(0));
    continuous.job->setStatus(JobStatus::Preparing);
    continuous.job->setInProgress(true);
    BOOST_TEST(!continuous.job->isStartNeeded());
    BOOST_TEST(continuous.job->status() == JobStatus::Monitoring);
}

BOOST_AUTO_TEST_CASE(jobs_never_run_start_at_once_when_asked_to) {
    restartSettings({"DefaultJobStartIfNotFinished=yes"});
    TestClock clock("2026-03-13T12:00:00Z");
    nlohmann::json weekly = backupRuleSet(2);
    weekly["dtStart"] = "2026-01-01T02:00:00Z";
    SingleBackupJob single(weekly);
    BOOST_TEST(single.job->isStartNeeded());
    // With a run on record the option no longer applies, and the weekly rule refuses Friday noon.
    single.job->setLastRun(isoTime("2026-03-12T02:00:10Z"));
    BOOST_TEST(!single.job->isStartNeeded());
    // Drops the option again so that it doesn't outlast this case.
    restartSettings();
}

BOOST_AUTO_TEST_SUITE_END()
