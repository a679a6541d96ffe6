// Labels: jobs
// Rules of a job (include folders, wildcard roots, extension and exclude patterns, Windows and
// POSIX paths), its counters, status changes, settings comparison and end of run.
#include "core/ProcessState.h"
#include "core/Signals.h"
#include "daemon/BackupConfiguration.h"
#include "daemon/DeviceConfiguration.h"
#include "tests/daemon/JobTestSupport.h"
#include "tests/support/LogCapture.h"
#include "tests/support/SettingsSupport.h"

#include <boost/test/data/test_case.hpp>
#include <boost/test/unit_test.hpp>

#include <ostream>
#include <thread>
#include <vector>

using namespace qs;
using namespace qs::test;
namespace bdata = boost::unit_test::data;

namespace {

// Feeds JSON rule sets to a job and reads the result back through the job's own calls. Rules turn
// into scan roots plus a filter that accepts or refuses a path, while run calls move counters, the
// activity list and the status. A rule set made with 0 gives a job that returns to Monitoring
// after a run, and one made with 1 gives a job that ends its run and leaves progress. Starting a
// run clears the run's counters, so the order of start, count and finish matters in the cases
// below.
std::vector<std::string> includeTexts(const JobSet& job) {
    std::vector<std::string> texts;
    for (const Path& p : job.includePaths()) {
        texts.push_back(p.string());
    }
    return texts;
}

// Keeps the order of the paths, which the cases about wider and narrower folders depend on. An
// empty list gives an empty JSON array, not null.
nlohmann::json includeRules(const std::vector<std::string>& paths) {
    nlohmann::json rules = nlohmann::json::array();
    for (const auto& p : paths) {
        rules.push_back(includeRule(p));
    }
    return rules;
}

// Sets the size alone, which is what the counters add and subtract. Cases that tie errors to a
// file set the local path themselves.
CFSObject objectOfSize(CfsSize size) {
    CFSObject object;
    object.setSize(size);
    return object;
}

} // namespace

// One row of the table below: the rules in the order they are given, the scan roots expected in
// exact order and spelling, and whether the job should report wildcard includes.
struct IncludeCase {
    const char* what;
    std::vector<std::string> rules;
    std::vector<std::string> includePaths;
    bool patterns;
};

// Boost.Test needs a way to print each sample of a data-driven case. Printing only the description
// keeps a failure readable.
std::ostream& operator<<(std::ostream& out, const IncludeCase& c) {
    return out << c.what;
}

// The order of the rules counts. With C:\A\B, C:\A\C and then C:\A, the wider folder takes the
// place of the first entry it covers, and C:\A\C stays although it is covered too. A wildcard path
// is cut before its first component with a wildcard, so C:\Users\*\Documents\** is scanned from
// C:\Users. A shared prefix is not enough to be a parent: C:\testdata leaves C:\testdata1 alone.
const IncludeCase includeCases[] = {
    {"a folder then its subfolder", {"C:\\Data", "C:\\Data\\Sub"}, {"C:\\Data"}, false},
    {"a subfolder then its folder", {"C:\\Data\\Sub", "C:\\Data"}, {"C:\\Data"}, false},
    {"only the first wider entry is replaced", {"C:\\A\\B", "C:\\A\\C", "C:\\A"}, {"C:\\A", "C:\\A\\C"}, false},
    {"duplicates in other letter case", {"c:\\data\\", "C:\\Data"}, {"C:\\Data"}, false},
    {"similar names are no parents", {"C:\\testdata", "C:\\testdata1"}, {"C:\\testdata", "C:\\testdata1"}, false},
    {"POSIX folder then subfolder", {"/home/u/Data", "/home/u/Data/Sub"}, {"/home/u/Data"}, false},
    {"POSIX subfolder then folder", {"/home/u/Data/Sub/", "/home/u/Data"}, {"/home/u/Data"}, false},
    {"a bare drive gets its root", {"D:"}, {"D:\\"}, false},
    {"relative paths are ignored", {"relative\\path", "Data/Sub", "C:"}, {"C:\\"}, false},
    {"a Windows wildcard root", {"C:\\Users\\*\\Documents\\**"}, {"C:\\Users"}, true},
    {"a POSIX wildcard root", {"/home/*/Documents/**"}, {"/home"}, true},
    {"a wildcard in the drive root", {"C:\\*"}, {"C:\\"}, true},
    {"a wildcard in the POSIX root", {"/*.txt"}, {"/"}, true},
};

// The fixture is built anew before each case of the suite and destroyed after it, so settings
// changed by one case don't reach the next through it.
BOOST_FIXTURE_TEST_SUITE(JobSetImplTest, SettingsFilled)

BOOST_DATA_TEST_CASE(include_rules_compile_to_scan_roots, bdata::make(includeCases), c) {
    SingleBackupJob single(backupRuleSet(0, includeRules(c.rules)));
    BOOST_TEST(includeTexts(*single.job) == c.includePaths, boost::test_tools::per_element());
    BOOST_TEST(single.job->hasIncludePatterns() == c.patterns);
}

// A wildcard root is wider than its pattern: a scan from C:\Users also meets C:\Users\Bob\a.txt,
// which the pattern does not cover. The job has to refuse such files in accepts.
BOOST_AUTO_TEST_CASE(wildcard_roots_filter_what_the_scan_finds) {
    for (const auto& [pattern, inside, outside, folder] :
         {std::tuple{"C:\\Users\\*\\Documents\\**", "C:\\Users\\Bob\\Documents\\a.txt", "C:\\Users\\Bob\\a.txt",
                     "C:\\Users\\Bob\\Documents\\Sub"},
          std::tuple{"/home/*/Documents/**", "/home/bob/Documents/a.txt", "/home/bob/a.txt",
                     "/home/bob/Documents/Sub"}}) {
        BOOST_TEST_CONTEXT(pattern) {
            SingleBackupJob single(backupRuleSet(0, includeRules({pattern})));
            BOOST_TEST(single.job->accepts(inside, true));
            BOOST_TEST(!single.job->accepts(outside, true));
            BOOST_TEST(single.job->accepts(folder, false));
            // Wildcard includes don't count as a filter here: the answer is true although accepts
            // has just refused a file. A caller that wants to skip accepts must look at
            // hasIncludePatterns as well.
            BOOST_TEST(single.job->isUnfiltered());
        }
    }
}

BOOST_AUTO_TEST_CASE(includes_names_rule_folders_and_drive_trees) {
    SingleBackupJob single(backupRuleSet(0, includeRules({"D:", "C:\\Data", "/home/u/Data"})));
    // The rule "D:" stands for the whole drive, so a path at any depth below it is included.
    BOOST_TEST(single.job->includes("D:\\any\\where\\file.txt"));
    BOOST_TEST(single.job->includes("c:\\data"));
    BOOST_TEST(single.job->includes("/home/u/Data"));
    // The house's glob matcher lets a folder pattern cover what lies below the folder.
    BOOST_TEST(single.job->includes("C:\\Data\\file.txt"));
    BOOST_TEST(single.job->includes("/home/u/Data/file.txt"));
    // C:\Data2 merely begins with the same letters as a rule folder, and /home/u is the parent of
    // one. Neither is included.
    BOOST_TEST(!single.job->includes("C:\\Data2"));
    BOOST_TEST(!single.job->includes("/home/u"));

    // With no include folder, includes finds nothing, yet accepts still answers from the extension
    // rule alone. The two questions are independent.
    SingleBackupJob none(backupRuleSet(0, nlohmann::json::array({{{"verb", 0}, {"predicate", 0}, {"exts", {"tmp"}}}})));
    BOOST_TEST(!none.job->includes("C:\\Data"));
    BOOST_TEST(!none.job->accepts("C:\\Data\\x.tmp", true));
    BOOST_TEST(none.job->accepts("C:\\Data\\x.txt", true));
}

// An extension include narrows the job to the listed extensions, so a.txt is refused though no
// rule excludes it. The filter doesn't look at the scan roots: /home/u/photo.jpg is accepted
// although the only include folder is C:\Data.
BOOST_AUTO_TEST_CASE(extension_and_exclude_rules) {
    const nlohmann::json rules = {
        includeRule("C:\\Data"),
        {{"verb", 1}, {"predicate", 0}, {"exts", {"jpg", ".raw", "png"}}},
        {{"verb", 0}, {"predicate", 0}, {"exts", {"png", "tmp"}}},
        {{"verb", 0}, {"predicate", 5}, {"path", "C:\\Data\\Cache\\"}},
        {{"verb", 0}, {"predicate", 5}, {"path", "/home/u/cache"}},
    };
    SingleBackupJob single(backupRuleSet(0, rules));
    const auto& job = single.job;
    BOOST_TEST(!job->isUnfiltered());
    struct Row {
        const char* path;
        // Passed on to accepts, since extension rules bear on files only. The folder
        // C:\Data\Cache2 has no listed extension and is still accepted.
        bool isFile;
        bool accepted;
    };
    for (const Row& r : {Row{"C:\\Data\\a.JPG", true, true},
                         Row{"C:\\Data\\a.png", true, true}, // included and excluded: included wins
                         Row{"C:\\Data\\a.txt", true, false},
                         Row{"C:\\Data\\x.raw", true, false}, // ".raw" names only a file called .raw
                         Row{"C:\\Data\\.raw", true, true},
                         Row{"C:\\Data\\Cache", false, false},
                         Row{"c:\\data\\cache", false, false},
                         Row{"C:\\Data\\Cache2", false, true},
                         Row{"C:\\Data\\Cache\\a.jpg", true, false},
                         Row{"/home/u/cache", false, false},
                         Row{"/home/u/cached", false, true},
                         Row{"/home/u/photo.jpg", true, true}}) {
        BOOST_TEST_CONTEXT(r.path) { BOOST_TEST(job->accepts(r.path, r.isFile) == r.accepted); }
    }
}

BOOST_AUTO_TEST_CASE(service_side_rule_paths_are_not_local_paths) {
    nlohmann::json ruleSet = {{"id", "55555555-5555-5555-5555-555555555555"},
                              {"name", "Restore"},
                              {"enabled", true},
                              {"schedule", 0},
                              {"iDirection", 2},
                              {"overwriteDirective", 0},
                              {"strTargetPath", "/tmp/target"},
                              {"drs", includeRules({"/Devices/pc/Data/", "C:\\Data", "relative"})}};
    // Of the three rule paths only the one that starts with a slash is kept. C:\Data would be a
    // valid root in a backup job, but here the paths name places in the service.
    auto device = DeviceConfiguration::create({{"generation", 1}, {"drss", {ruleSet}}});
    const DeviceSet::Ptr job = device->jobs().front();
    // Service paths keep their spelling, trailing separator included.
    BOOST_TEST(includeTexts(*job) == std::vector<std::string>{"/Devices/pc/Data/"}, boost::test_tools::per_element());
}

BOOST_AUTO_TEST_CASE(counters_refuse_to_underflow_and_say_so_once) {
    SingleBackupJob single(backupRuleSet(0));
    auto& job = *single.job;
    // Has to exist before the counter calls, as the test later counts the lines they write.
    LogCapture log;
    job.growRemaining(objectOfSize(100), false);
    job.growRemaining(objectOfSize(100), false);
    // The flag true takes an object out. Two objects of 100 bytes less one of 150 leave 1 object
    // and 50 bytes.
    job.growRemaining(objectOfSize(150), true);
    BOOST_TEST(job.remainingNumber() == 1);
    BOOST_TEST(job.remainingSize() == 50u);
    // The last object grew after it was counted: it leaves all the same, the bytes stop at zero.
    job.growRemaining(objectOfSize(60), true);
    BOOST_TEST(job.remainingNumber() == 0);
    BOOST_TEST(job.remainingSize() == 0u);
    BOOST_TEST(log.count(logs::ERROR, "Remaining report counter error") == 0u);
    // One more than was counted is an error, said once.
    job.growRemaining(objectOfSize(60), true);
    job.growRemaining(objectOfSize(60), true);
    BOOST_TEST(job.remainingNumber() == 0);
    BOOST_TEST(job.remainingSize() == 0u);
    // The text holds the counters and the size, and both failing calls would produce the same
    // line. A count of 1 shows that the second was kept quiet.
    BOOST_TEST(log.count(logs::ERROR, "Remaining report counter error in Job. Current number: 0, Current total size: 0, "
                                      "Subtract size: 60") == 1u);

    job.growSkipped(objectOfSize(10), SkipOverLimit, false);
    job.growSkipped(objectOfSize(20), SkipExcluded, false);
    BOOST_TEST(job.skippedNumber(SkipOverLimit) == 1);
    // One object was skipped with this reason, yet the answer is 2, since the object skipped with
    // SkipOverLimit is counted here too. Asking for SkipOverLimit gives that reason alone.
    BOOST_TEST(job.skippedNumber(SkipExcluded) == 2);
    BOOST_TEST(job.skippedSize() == 30u);
    job.growSkipped(objectOfSize(10), SkipOverLimit, true);
    BOOST_TEST(job.skippedNumber(SkipOverLimit) == 0);
    job.growTransferred(objectOfSize(7), false);
    BOOST_TEST(job.transferredNumber() == 1);
    BOOST_TEST(job.transferredSize() == 7u);

    // A new run starts from zero, whatever the previous calls left in the transferred and skipped
    // counters.
    job.markStarted();
    BOOST_TEST(job.transferredNumber() == 0);
    BOOST_TEST(job.skippedNumber(SkipExcluded) == 0);
    BOOST_TEST(job.remainingNumber() == 0);
}

BOOST_AUTO_TEST_CASE(status_changes_and_their_signal) {
    std::vector<std::pair<JobStatus::JobStatus, JobStatus::JobStatus>> seen;
    // Declared after the list its slot writes to, so it is destroyed first and the slot is
    // disconnected while the list still exists.
    boost::signals2::scoped_connection watching = jobStatusSignal.connect(
        [&seen](JobStatus::JobStatus now, JobStatus::JobStatus before, JobSet&) { seen.emplace_back(now, before); });
    nlohmann::json ruleSet = backupRuleSet(0);
    ruleSet["enabled"] = true;
    BackupConfiguration::Ptr configuration = BackupConfiguration::create(nullptr);
    BackupSet::Ptr job = configuration->addJob({{"includePath", "/home/ada"}, {"name", "Status"}});
    BOOST_TEST(seen.empty()); // the first status is set silently
    BOOST_TEST(!job->isChanged());

    job->setActiveObject({"/home/ada/a", "/Devices/pc/home/ada/a", "uploading", 0, 10});
    // For this job Finished turns into Monitoring, which it already was, so no signal is sent.
    // That is why the change to Running below is the first entry in the list.
    job->setStatus(JobStatus::Finished);
    BOOST_TEST(job->status() == JobStatus::Monitoring);
    job->setStatus(JobStatus::Running);
    BOOST_TEST(job->status() == JobStatus::Running);
    BOOST_TEST(seen.size() == 1u);
    BOOST_TEST(job->isChanged());
    // Setting the status the job already has sends no signal, and the count stays at 1.
    job->setStatus(JobStatus::Running);
    BOOST_TEST(seen.size() == 1u);

    job->requestStop(false);
    BOOST_TEST(job->status() == JobStatus::Running); // refused while an object is in transfer
    // The entry is found by its cloud path alone; the local path and the status are left empty.
    // With no object in transfer, the same stop request is now granted.
    job->removeActiveObject({"", "/Devices/pc/home/ada/a", "", 0, 0});
    job->requestStop(false);
    BOOST_TEST(job->status() == JobStatus::Stopped);
}

BOOST_AUTO_TEST_CASE(active_objects_are_capped) {
    SingleBackupJob single(backupRuleSet(0));
    LogCapture log;
    // Each path is different, so each call asks for a new entry. The one that finds 11 entries
    // still passes and makes 12, and the remaining eight are refused.
    for (int i = 0; i < 20; ++i) {
        single.job->setActiveObject({"", "/c/" + std::to_string(i), "uploading", 0, 1});
    }
    // ParallelTasks 10: the test runs before the insertion, so the map reaches 12 entries.
    BOOST_TEST(single.job->activeObjects().size() == 12u);
    // Eight calls were refused, but the error is written only once.
    BOOST_TEST(log.count(logs::ERROR, "Attempt to add more than 11 objects to job activity report") == 1u);
}

// One entry per cloud path, the latest one, read in path order whatever the order of the calls.
BOOST_AUTO_TEST_CASE(activity_list_keeps_the_latest_entry_of_each_path_in_path_order) {
    SingleBackupJob single(backupRuleSet(0));
    for (const char* path : {"/c/b", "/c/a/x", "/c/c", "/c/a"}) {
        single.job->setActiveObject({"", path, "uploading", 0, 1});
    }
    // A second call for the same cloud path replaces the entry instead of adding one, so the later
    // status and sizes are the ones read back.
    single.job->setActiveObject({"", "/c/a/x", "PostProcessing", 5, 9});
    single.job->removeActiveObject({"", "/c/b", "", 0, 0});
    // Removing a path that isn't listed leaves the list as it is.
    single.job->removeActiveObject({"", "/c/missing", "", 0, 0});

    const auto listed = single.job->activeObjects();
    std::vector<std::string> paths;
    for (const auto& object : listed) {
        paths.push_back(object.cloudPath.string());
    }
    BOOST_TEST(paths == (std::vector<std::string>{"/c/a", "/c/a/x", "/c/c"}), boost::test_tools::per_element());
    // Stops the case here if the count is wrong, because the lines below read the entry at index
    // 1.
    BOOST_REQUIRE(listed.size() == 3u);
    BOOST_TEST(listed[1].status == "PostProcessing");
    BOOST_TEST(listed[1].transferredSize == 5);
}

BOOST_AUTO_TEST_CASE(settings_comparison_ignores_run_times) {
    SingleBackupJob single(backupRuleSet(0, includeRules({"/home/ada"})));
    nlohmann::json copy = single.job->json();
    BOOST_TEST(!copy.contains("dtLastStarted"));
    copy["dtLastStarted"] = "2026-01-01T00:00:00Z";
    // The result is a grade, not a yes or no: 2 when no setting differs, 1 when only the name
    // does, 0 once enabled differs as well. The edits to the copy add up from step to step.
    BOOST_TEST(single.job->compareJson(copy) == 2);
    copy["name"] = "Renamed";
    BOOST_TEST(single.job->compareJson(copy) == 1);
    copy["enabled"] = false;
    BOOST_TEST(single.job->compareJson(copy) == 0);
}

// An error about a file stands until that file is sent; errors about no one file, and about
// other files, stay. A file found in the cloud as it is counts as transferred, not as sent.
BOOST_AUTO_TEST_CASE(errors_leave_with_their_file_and_found_files_are_not_sent) {
    SingleBackupJob single(backupRuleSet(0));
    auto& job = *single.job;
    job.markStarted();
    CFSObject locked = objectOfSize(5);
    locked.setLocalPath("/data/locked.txt");
    CFSObject other = objectOfSize(6);
    other.setLocalPath("/data/other.txt");
    job.growErrors(locked.getLocalPath());
    job.growErrors(locked.getLocalPath());
    job.growErrors(other.getLocalPath());
    // An empty path marks an error that belongs to no one file, so no transfer can take it away.
    job.growErrors({});
    BOOST_TEST(job.errorsNumber() == 4);
    job.growTransferred(locked, false);
    // Of the four errors, the two for locked.txt leave together with its transfer. The one for
    // other.txt and the one without a file remain.
    BOOST_TEST(job.errorsNumber() == 2);
    // A second transfer of the same file changes nothing more.
    job.growTransferred(locked, false);
    BOOST_TEST(job.errorsNumber() == 2);
    job.markFinished();
    BOOST_TEST(job.errorsNumber() == 2);

    job.markStarted();
    BOOST_TEST(job.errorsNumber() == 0);
    // The new run does not remember the old run's paths.
    job.growErrors({});
    // The previous run had an error for this file. If its path were still remembered, the count
    // would drop from 1 to 0 here.
    job.growTransferred(other, false);
    BOOST_TEST(job.errorsNumber() == 1);

    job.markStarted();
    job.growFound(objectOfSize(100));
    job.growFound(objectOfSize(50));
    BOOST_TEST(job.transferredNumber() == 2);
    BOOST_TEST(job.sentNumber() == 0);
    BOOST_TEST(job.sentSize() == 0u);
    job.growTransferred(objectOfSize(7), false);
    // Two found files and one sent file make 3 transferred, while the sent counters hold only the
    // last one with its 7 bytes.
    BOOST_TEST(job.transferredNumber() == 3);
    BOOST_TEST(job.sentNumber() == 1);
    BOOST_TEST(job.sentSize() == 7u);
}

// The watch's held files follow what it queues and takes; its uploads count down to zero and no
// further, and neither goes with the run's counters.
BOOST_AUTO_TEST_CASE(watch_work_counts_apart_from_the_run) {
    SingleBackupJob single(backupRuleSet(0));
    auto& job = *single.job;
    job.growWatchHeld(10, false);
    job.growWatchHeld(20, false);
    job.growWatchUploads(false);
    // Clears the mark left by the calls above, so that the check below shows that taking a held
    // file out marks the job as changed by itself.
    job.clearChanged();
    job.growWatchHeld(10, true);
    BOOST_TEST(job.isChanged());
    BOOST_TEST(job.watchHeldNumber() == 1);
    BOOST_TEST(job.watchHeldSize() == 20u);
    job.resetCounters();
    job.markStarted();
    BOOST_TEST(job.watchHeldNumber() == 1);
    BOOST_TEST(job.watchUploadsNumber() == 1);
    job.growWatchUploads(true);
    // The count is already zero after the first of these two calls, and the second leaves it
    // there.
    job.growWatchUploads(true);
    BOOST_TEST(job.watchUploadsNumber() == 0);
}

BOOST_AUTO_TEST_CASE(end_of_run_statuses) {
    // Sets the time before the run, so the time of the last run can be compared with an exact
    // text.
    TestClock clock("2026-03-10T00:00:00Z");
    SingleBackupJob daily(backupRuleSet(1));
    daily.job->markStarted();
    daily.job->growErrors({});
    daily.job->markFinished();
    BOOST_TEST(daily.job->status() == JobStatus::FinishedWithErrors);
    BOOST_TEST(!daily.job->isInProgress());
    BOOST_TEST(toIsoString(std::chrono::system_clock::to_time_t(*daily.job->lastRun())) == "2026-03-10T00:00:00Z");

    daily.job->markStarted();
    // A status of Failed set during the run outlives markFinished, which would otherwise choose
    // the final status. Finishing also empties the activity list, even when an object was never
    // removed from it.
    daily.job->setStatus(JobStatus::Failed);
    daily.job->setActiveObject({"", "/c/x", "uploading", 0, 1});
    daily.job->markFinished();
    BOOST_TEST(daily.job->status() == JobStatus::Failed);
    BOOST_TEST(!daily.job->isRunning());
    BOOST_TEST(daily.job->activeObjects().empty());
    BOOST_TEST(!daily.job->isInProgress());

    SingleBackupJob continuous(backupRuleSet(0));
    continuous.job->markStarted();
    continuous.job->markFinished();
    BOOST_TEST(continuous.job->status() == JobStatus::Monitoring);
    BOOST_TEST(continuous.job->isInProgress());

    // A stop asked for before the end of the run wins over the return to Monitoring seen above.
    // The request stays set after markFinished, so checkStopRequested still throws.
    continuous.job->requestStop(true);
    continuous.job->markFinished();
    BOOST_TEST(continuous.job->status() == JobStatus::Stopped);
    BOOST_TEST(continuous.job->isStopRequested());
    BOOST_CHECK_THROW(continuous.job->checkStopRequested(), thread_interrupted);
}

// A status slot may reach the job from another thread: the signal comes after the job's lock is
// released, so the slot's thread is not held up by the thread that finished the run.
BOOST_AUTO_TEST_CASE(status_slots_run_outside_the_job_lock) {
    SingleBackupJob single(backupRuleSet(1));
    // The run starts before the slot is connected, so the slot sees only the change made at the
    // end of the run.
    single.job->markStarted();
    bool slotRan = false;
    boost::signals2::scoped_connection watching =
        jobStatusSignal.connect([&slotRan](JobStatus::JobStatus, JobStatus::JobStatus, JobSet& job) {
            // The calls come from a second thread, and the slot waits for it. If the signal were
            // sent with the job's lock held, that thread would wait for the lock and the join
            // would never return, so the test would hang instead of failing a check.
            std::thread other([&job]() {
                job.activeObjects();
                job.name();
            });
            other.join();
            slotRan = true;
        });
    single.job->markFinished();
    // Without this check the case would also pass if the end of the run sent no signal at all.
    BOOST_TEST(slotRan);
}

BOOST_AUTO_TEST_SUITE_END()
