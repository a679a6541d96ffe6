// Labels: backup
// Fixtures: fakecloud
// Job reports against the stand-in cloud service, which records the reporting routes: the status
// a report shows, the activity of active objects, the merged report of the sync job, the pace of
// the activity report (through its clock), job reports kept as the latest, and job errors.
#include "daemon/RealTimeReportSet.h"

#include "core/JobStatus.h"
#include "tests/support/BackupSetDouble.h"
#include "tests/support/ObjectTenant.h"
#include "tests/support/TestClock.h"
#include "utils/TimeUtil.h"

#include <boost/test/data/test_case.hpp>
#include <boost/test/unit_test.hpp>

#include <atomic>
#include <ctime>
#include <string>
#include <vector>

namespace bdata = boost::unit_test::data;
using nlohmann::json;
using qs::JobStatus::JobStatus;

namespace reports_test {

// A job whose report inputs the test sets.
struct ReportJob : qs::test::BackupSetDouble {
    // What the overrides below hand out: a test writes these fields directly, and the report code
    // reads them back through the virtual getters. Nothing is worked out here, so a test may set
    // combinations that a real run would hardly pass through.
    std::vector<qs::ActiveObject> active;
    int remaining = 0;
    int transferred = 0;
    qs::CfsSize transferredBytes = 0;
    int skipped = 0;
    bool inProgress = false;
    // Both flags start true, so the first makeJobReport on a new job builds a report. It clears
    // them through clearChanged and clearJsonChanged, and a test that changes a counter afterwards
    // has to set changed again for the new number to show.
    bool changed = true;
    bool jsonChanged = true;
    // Only growErrors changes this count and forgetErrors leaves it alone, so a test can read it
    // at its end as the number of errors that reached the job.
    std::atomic<int> errors{0};
    std::optional<qs::TimePoint> last;
    qs::TimePoint next{};
    // Drives both the number and the size of what the watch holds, at 10 bytes a file: 3 held
    // files make 30 bytes. The expected remainingSize in reportStatusRule uses the same factor, so
    // change the two together.
    int held = 0;
    int watchUploads = 0;

    // Every ReportJob has this one id. The tests spell it out in the routes they look for, and the
    // latest report is looked up for a job with this id, so a changed id must be changed there
    // too.
    ReportJob() { id = qs::UUID("55555555-5555-5555-5555-555555555555"); }
    std::vector<qs::ActiveObject> activeObjects() const override { return active; }
    int remainingNumber() const override { return remaining; }
    int transferredNumber() const override { return transferred; }
    qs::CfsSize transferredSize() const override { return transferredBytes; }
    // The reason is ignored: each reason asked for gets the same number. A report that added up
    // two reasons would therefore show 2 where reportDocument expects 1.
    int skippedNumber(qs::SkipReason) const override { return skipped; }
    bool isInProgress() const override { return inProgress; }
    bool isChanged() const override { return changed; }
    void clearChanged() override { changed = false; }
    bool isJsonChanged() const override { return jsonChanged; }
    void clearJsonChanged() override { jsonChanged = false; }
    void growErrors(const qs::Path&) override { ++errors; }
    void forgetErrors(const qs::Path&) override {}
    std::optional<qs::TimePoint> lastRun() const override { return last; }
    qs::TimePoint nextStartTime() const override { return next; }
    int watchHeldNumber() const override { return held; }
    qs::CfsSize watchHeldSize() const override { return static_cast<qs::CfsSize>(held) * 10; }
    int watchUploadsNumber() const override { return watchUploads; }
};

// Goes through time_t, so the result has whole seconds. That is enough here, as the reports are
// compared as text without fractions.
qs::TimePoint isoPoint(const std::string& text) {
    return std::chrono::system_clock::from_time_t(qs::fromIsoString(text));
}

struct ReportTenant : qs::test::ObjectTenant {
    explicit ReportTenant(const std::vector<std::string>& settings = {}) : qs::test::ObjectTenant(settings) {}
    std::string device() const { return std::to_string(thisDevice); }
    // Gives the bodies of the PUT requests whose path matches. The route becomes part of a pattern
    // tied to the start of the path only, so callers end it with "$"; without that, a device 1
    // would also match the requests of a device 12. A request that the service answered with an
    // error is found too, which the count of a failed send and its retry relies on.
    std::vector<json> bodies(const std::string& route) const {
        std::vector<json> found;
        for (const json& r : cloud.requests("^/devices/reporting/" + route, "PUT")) {
            found.push_back(r["body"]);
        }
        return found;
    }
};

} // namespace reports_test

using namespace reports_test;

BOOST_AUTO_TEST_SUITE(RealTimeReportSetTest)

struct StatusCase {
    // Shown as the name of the sample when a check fails, so each row needs a text of its own.
    std::string name;
    qs::JobStatus::JobStatus status;
    int activeObjects;
    int remaining;
    int schedule;
    // Handed to makeJobReport as an argument and not set on the job, unlike the other inputs of a
    // row.
    bool paused;
    bool inProgress;
    qs::JobStatus::JobStatus reported;
    // Files the watch holds for upload, and its uploads under way.
    int held = 0;
    int watchUploads = 0;
};
// The data test prints its samples through this operator. It has to stand in the same namespace as
// StatusCase, which the suite macro opens, to be found by argument-dependent lookup.
std::ostream& operator<<(std::ostream& out, const StatusCase& c) {
    return out << c.name;
}
// The rows together show which input wins. A pause beats active objects, remaining work and held
// files, but only while the job is in progress. Scanning stays Scanning with an active object,
// while Finished and Preparing turn into Running. Without active objects, remaining work or the
// watch's work gives Running, and a running job with none of these shows Monitoring on a
// continuous schedule and Preparing on a daily one.
const StatusCase statusCases[] = {
    {"running idle", qs::JobStatus::Running, 0, 0, qs::ScheduleDaily, false, true, qs::JobStatus::Preparing},
    {"running idle continuous", qs::JobStatus::Running, 0, 0, qs::ScheduleContinuous, false, true,
     qs::JobStatus::Monitoring},
    {"running with work left", qs::JobStatus::Running, 0, 3, qs::ScheduleDaily, false, true, qs::JobStatus::Running},
    {"finished with an active object", qs::JobStatus::Finished, 1, 0, qs::ScheduleDaily, false, false,
     qs::JobStatus::Running},
    {"preparing with an active object", qs::JobStatus::Preparing, 1, 0, qs::ScheduleDaily, false, true,
     qs::JobStatus::Running},
    {"scanning with an active object", qs::JobStatus::Scanning, 1, 0, qs::ScheduleDaily, false, true,
     qs::JobStatus::Scanning},
    {"paused in progress", qs::JobStatus::Running, 1, 2, qs::ScheduleDaily, true, true, qs::JobStatus::Paused},
    {"paused, not in progress", qs::JobStatus::Finished, 0, 0, qs::ScheduleDaily, true, false,
     qs::JobStatus::Finished},
    // The watch's work keeps a watching job running: changes settling, and the moments between
    // two of its uploads, when nothing is in transfer and nothing counted as remaining yet.
    {"monitoring while the watch holds files", qs::JobStatus::Monitoring, 0, 0, qs::ScheduleContinuous, false, true,
     qs::JobStatus::Running, 3, 0},
    {"running idle while the watch holds files", qs::JobStatus::Running, 0, 0, qs::ScheduleContinuous, false, true,
     qs::JobStatus::Running, 2, 0},
    {"monitoring between two watch uploads", qs::JobStatus::Monitoring, 0, 1, qs::ScheduleContinuous, false, true,
     qs::JobStatus::Running, 0, 1},
    {"watch work while paused", qs::JobStatus::Monitoring, 0, 0, qs::ScheduleContinuous, true, true,
     qs::JobStatus::Paused, 4, 0},
};

BOOST_DATA_TEST_CASE(reportStatusRule, bdata::make(statusCases), c) {
    ReportJob job;
    job.setStatus(c.status);
    job.remaining = c.remaining;
    job.schedule = c.schedule;
    job.inProgress = c.inProgress;
    job.held = c.held;
    job.watchUploads = c.watchUploads;
    // Only the number of active objects matters to the status, so they are all alike.
    for (int i = 0; i < c.activeObjects; ++i) {
        job.active.push_back({"/data/f", "/dev/f", "Uploading", 10, 100});
    }
    qs::report::JobReportEntry entry;
    BOOST_TEST(qs::report::makeJobReport(job.ptr(), entry, c.paused));
    BOOST_TEST(entry.report["status"].get<std::string>() == qs::JobStatus::toString(c.reported));
    // What the watch holds is still to be sent.
    BOOST_TEST(entry.report["remaining"].get<int>() == c.remaining + c.held);
    // Remaining files add nothing to the size here: the row with 3 remaining and none held expects
    // 0, the one with 3 held expects 30.
    BOOST_TEST(entry.report["remainingSize"].get<int>() == c.held * 10);
}

// The document of one job: counters, the time of the last run, the next start of a scheduled
// job, and its active objects with their progress (capped at 100, 0 for an object without size).
BOOST_AUTO_TEST_CASE(reportDocument) {
    ReportJob job;
    job.setStatus(qs::JobStatus::Scheduled);
    job.transferred = 4;
    job.transferredBytes = 4096;
    job.skipped = 1;
    job.last = isoPoint("2026-12-14T10:00:00Z");
    job.next = isoPoint("2026-12-15T00:30:00Z");
    // The three progress cases: 50 of 200 gives 25, 300 of 200 would give 150 and is cut to 100,
    // and 0 of 0 must give 0 without a division by zero.
    job.active = {{"/data/a", "/dev/a", "Uploading", 50, 200},
                  {"/data/b", "/dev/b", "Uploading", 300, 200},
                  {"/data/c", "/dev/c", "Scan", 0, 0}};
    job.document = {{"name", "Job"}, {"brs", json::array()}};
    qs::report::JobReportEntry entry;
    BOOST_TEST(qs::report::makeJobReport(job.ptr(), entry, false));
    const json& r = entry.report;
    BOOST_TEST(r["jobId"].get<std::string>() == "55555555-5555-5555-5555-555555555555");
    // Not the "Job" in the document set above: the report takes the name from the job, while the
    // document goes into the entry's rule.
    BOOST_TEST(r["jobName"].get<std::string>() == "Documents");
    // The job was set to Scheduled; its active objects make the report say Running.
    BOOST_TEST(r["status"].get<std::string>() == "Running");
    BOOST_TEST(r["transferred"].get<int>() == 4);
    BOOST_TEST(r["transferredSize"].get<uint64_t>() == 4096u);
    BOOST_TEST(r["skipped"].get<int>() == 1);
    BOOST_TEST(r["timeStamp"].get<std::string>() == "2026-12-14T10:00:00Z");
    BOOST_TEST(r["nextScheduled"].get<std::string>() == "2026-12-15T00:30:00Z");
    BOOST_REQUIRE_EQUAL(r["objectReports"].size(), 3u);
    BOOST_TEST(r["objectReports"][0]["progress"].get<int>() == 25);
    BOOST_TEST(r["objectReports"][0]["localPath"].get<std::string>() == "/data/a");
    BOOST_TEST(r["objectReports"][0]["cloudPath"].get<std::string>() == "/dev/a");
    BOOST_TEST(r["objectReports"][1]["progress"].get<int>() == 100);
    BOOST_TEST(r["objectReports"][2]["progress"].get<int>() == 0);
    BOOST_TEST(entry.rule == job.document);
    // Flags cleared: an unchanged job keeps its report.
    BOOST_TEST(!job.changed);
    BOOST_TEST(!job.jsonChanged);
    // A new number without the flag: makeJobReport returns false and the entry keeps the old 4.
    // Setting changed alone, with jsonChanged still false, is then enough for a rebuild that shows
    // 5.
    job.transferred = 5;
    BOOST_TEST(!qs::report::makeJobReport(job.ptr(), entry, false));
    BOOST_TEST(entry.report["transferred"].get<int>() == 4);
    job.changed = true;
    BOOST_TEST(qs::report::makeJobReport(job.ptr(), entry, false));
    BOOST_TEST(entry.report["transferred"].get<int>() == 5);
}

struct MergeCase {
    std::string restoreStatus;
    std::string merged;
};
std::ostream& operator<<(std::ostream& out, const MergeCase& c) {
    return out << c.restoreStatus;
}
// The backup side is "Finished with errors" in both rows. A running restore side hides that
// status, a finished one lets it through.
const MergeCase mergeCases[] = {{"Running", "Running"}, {"Finished", "Finished with errors"}};

// The sync job's two sides make one report: the restore side's identity, its status while it is
// active, summed counters and the later time; nothing else.
BOOST_DATA_TEST_CASE(syncReportsMerge, bdata::make(mergeCases), c) {
    const json backup = {{"jobId", "b"},        {"status", "Finished with errors"}, {"jobName", "Sync (backup)"},
                         {"remaining", 1},      {"remainingSize", 10},              {"skipped", 2},
                         {"skippedSize", 20},   {"transferred", 3},                 {"transferredSize", 30},
                         {"timeStamp", "2026-12-14T12:00:00Z"},
                         {"nextScheduled", "2026-12-15T00:00:00Z"},
                         {"objectReports", json::array()}};
    const json restore = {{"jobId", "r"},       {"status", c.restoreStatus}, {"jobName", "Sync"},
                          {"remaining", 4},     {"remainingSize", 40},       {"skipped", 5},
                          {"skippedSize", 50},  {"transferred", 6},          {"transferredSize", 60},
                          {"timeStamp", "2026-12-14T09:00:00Z"}};
    const json merged = qs::report::mergeSyncReports(backup, restore);
    const json expected = {{"jobId", "r"},       {"status", c.merged},  {"jobName", "Sync"},
                           {"remaining", 5},     {"remainingSize", 50}, {"skipped", 7},
                           {"skippedSize", 70},  {"transferred", 9},    {"transferredSize", 90},
                           {"timeStamp", "2026-12-14T12:00:00Z"}};
    // The whole documents are compared, so a key too many fails as well: the backup side's
    // nextScheduled and objectReports must not come through.
    BOOST_TEST(merged == expected, merged.dump());
}

// Rebuilt every turn, sent at most once in 31 seconds by the clock.
BOOST_AUTO_TEST_CASE(activityIsSentAtMostOncePer31Seconds) {
    ReportTenant t;
    // Starts at the machine's time: the service checks request times against its own clock.
    qs::test::TestClock clock(std::chrono::system_clock::now());
    const std::string route = "current/" + t.device() + "$";
    qs::report::prepareAndSendJobsCurrentActivity();
    BOOST_TEST(t.bodies(route).size() == 1u);
    clock.advance(std::chrono::seconds(30));
    qs::report::prepareAndSendJobsCurrentActivity();
    BOOST_TEST(t.bodies(route).size() == 1u);
    // Now 31 seconds after the first send, which is already enough: the limit itself counts as
    // passed.
    clock.advance(std::chrono::seconds(1));
    qs::report::prepareAndSendJobsCurrentActivity();
    BOOST_TEST(t.bodies(route).size() == 2u);
    BOOST_TEST(t.bodies(route).back().is_array());

    // A failed send is tried again on the next call.
    t.cloud.injectFault({{"method", "PUT"}, {"path", "/devices/reporting/current/"}, {"times", 1}, {"status", 500}});
    // Opens the pace for the send that is to fail. The clock then stands still between the two
    // calls, so the second gets through only because a failed send does not start a new wait. The
    // 2 earlier requests, the failed one and the retry make 4.
    clock.advance(std::chrono::seconds(31));
    qs::report::prepareAndSendJobsCurrentActivity();
    qs::report::prepareAndSendJobsCurrentActivity();
    BOOST_TEST(t.bodies(route).size() == 4u, "the failed send and its retry");
}

// The job report goes to the job's route, to the signal, and into the latest reports, which a
// later load reads back from the service.
BOOST_AUTO_TEST_CASE(jobReportIsSentAndKeptAsLatest) {
    ReportTenant t;
    ReportJob job;
    job.setStatus(qs::JobStatus::Finished);
    job.transferred = 2;
    std::vector<json> signalled;
    // Declared after the vector its handler fills, so it disconnects before that vector is
    // destroyed.
    boost::signals2::scoped_connection listener =
        qs::report::jobReportSignal.connect([&](const json& report) { signalled.push_back(report); });
    // Loads what the service has, which is nothing for this job yet, so the lookup gives a null
    // value and not an error.
    qs::report::loadLatestReports();
    BOOST_TEST(qs::report::findLatestReport(job.ptr()).is_null());

    qs::report::sendJobReport(job.ptr());
    const auto sent = t.bodies(t.device() + "/55555555-5555-5555-5555-555555555555$");
    BOOST_REQUIRE_EQUAL(sent.size(), 1u);
    BOOST_TEST(sent.front()["status"].get<std::string>() == "Finished");
    BOOST_TEST(sent.front()["transferred"].get<int>() == 2);
    BOOST_REQUIRE_EQUAL(signalled.size(), 1u);
    BOOST_TEST(signalled.front() == sent.front());
    BOOST_TEST(qs::report::findLatestReport(job.ptr()) == sent.front());
    // Sending clears the flag as makeJobReport does, so the second report below sets it again
    // along with its new number.
    BOOST_TEST(!job.changed);

    job.transferred = 3;
    job.changed = true;
    qs::report::sendJobReport(job.ptr());
    // Reads the reports back from the service, so the 3 found next has made the whole way there
    // and back.
    qs::report::loadLatestReports();
    BOOST_TEST(qs::report::findLatestReport(job.ptr())["transferred"].get<int>() == 3);
}

struct ErrorCase {
    qs::logs::LogLevel level;
    std::string errorLevel;
};
// Two rows expect "ERROR", so the number of the level is printed too, to tell them apart.
std::ostream& operator<<(std::ostream& out, const ErrorCase& c) {
    return out << c.errorLevel << " " << static_cast<int>(c.level);
}
// INFO keeps its name, while a warning is reported as an error.
const ErrorCase errorCases[] = {
    {qs::logs::INFO, "INFO"}, {qs::logs::WARNING, "ERROR"}, {qs::logs::ERROR, "ERROR"}};

BOOST_DATA_TEST_CASE(jobErrorDocument, bdata::make(errorCases), c) {
    ReportTenant t;
    ReportJob job;
    qs::CFSObject object;
    object.setLocalPath("/data/docs/x.txt");
    object.setTrunkPath("/this-pc/data/docs/x.txt");
    object.setSize(321);
    qs::report::sendJobError(job.ptr(), object, "Something failed", c.level);
    const auto sent = t.bodies("errors/" + t.device() + "/55555555-5555-5555-5555-555555555555$");
    BOOST_REQUIRE_EQUAL(sent.size(), 1u);
    const json& e = sent.front();
    BOOST_TEST(e["errorLevel"].get<std::string>() == c.errorLevel);
    BOOST_TEST(e["description"].get<std::string>() == "Something failed");
    BOOST_TEST(e["localPath"].get<std::string>() == "/data/docs/x.txt");
    BOOST_TEST(e["cloudPath"].get<std::string>() == "/this-pc/data/docs/x.txt");
    BOOST_TEST(e["objectSize"].get<int>() == 321);
    BOOST_TEST(e["status"].get<std::string>() == "Error");
    BOOST_TEST(e["jobName"].get<std::string>() == "Documents");
    // Only the type is checked, as the time is that of the run.
    BOOST_TEST(e["timeStamp"].is_string());
    // Holds for every row: an error sent at INFO counts in the job as well.
    BOOST_TEST(job.errors.load() == 1);
}

BOOST_AUTO_TEST_CASE(readOnlyAccountSendsNothingButCountsTheError) {
    ReportTenant t({"CloudReadOnly=yes"});
    ReportJob job;
    qs::test::TestClock clock(std::chrono::system_clock::now());
    qs::report::sendJobReport(job.ptr());
    qs::report::sendJobError(job.ptr(), qs::CFSObject(), "Something failed", qs::logs::INFO);
    qs::report::prepareAndSendJobsCurrentActivity();
    // The pattern has no end, so it covers the job report, the job error and the activity report
    // at once.
    BOOST_TEST(t.cloud.requests("^/devices/reporting/", "PUT").empty());
    // The job still knows of its error: its run ends with errors all the same.
    BOOST_TEST(job.errors.load() == 1);
}

BOOST_AUTO_TEST_SUITE_END()
