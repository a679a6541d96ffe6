// Labels: fsmonitor fidelity2
// Fixtures: fakecloud s3
// The file-system monitor on a real folder watched through inotify, against the stand-in cloud
// service with moto as the S3 storage: a new file settles and is uploaded, a rename becomes a
// cloud rename, a deleted file is archived, a new folder too large to count here asks for one
// rescan of the job, a missing include path that appears makes the job run again, a folder
// renamed away and back is watched again, and names the engine never backs up and files it may
// not read are left out.
#include "daemon/FSMonitor.h"

#include "cloud/RestFiles.h"
#include "core/Signals.h"
#include "daemon/BackupConfiguration.h"
#include "tests/support/MonitorTenant.h"
#include "tests/support/MonitoredJob.h"
#include "tests/support/S3TestStorage.h"
#include "transfer/EntryRules.h"
#include "transfer/S3Client.h"

#include <boost/filesystem/operations.hpp>
#include <boost/test/unit_test.hpp>

#include <chrono>
#include <regex>
#include <string>
#include <vector>

namespace fs = boost::filesystem;
using nlohmann::json;
using qs::CFSObject;
using qs::Path;
using qs::Path_cref;
using qs::logs::INFO;
using qs::logs::TRACE;
using qs::test::writeFile;

namespace {

// Generous bounds on waits that normally end in a few seconds; reaching one fails the test.
constexpr auto monitorPatience = std::chrono::seconds(90);

struct Monitored : qs::test::MonitorTenant {
    qs::test::MonitoredJob job;

    explicit Monitored(const std::vector<std::string>& extra = {}) : qs::test::MonitorTenant(extra) {
        job.paths = {watched};
    }

    // The watch of the job's folder is armed once this line is written.
    void waitUntilWatched(size_t times = 1) {
        waitForLog(TRACE, "Added recursive watcher for path " + watched.string(), times);
    }
    std::string stored(const CFSObject& object) const {
        const auto fields = qs::test::splitContentLocation(qs::rest::getMultipartToken(object));
        const qs::amazons3client::S3Client client(fields.bucket, fields.key,
                                                  {fields.accessKeyId, fields.secretKey, fields.sessionToken});
        return client.getObject(0, std::nullopt).body;
    }
};

// A monitor already watching the job's folder (it ends before the tenant does).
struct Watching : Monitored {
    qs::FSMonitor monitor;
    Watching() {
        monitor.addWatch(job.ptr());
        waitUntilWatched();
    }
};

} // namespace

BOOST_AUTO_TEST_SUITE(FSMonitorTest)

BOOST_AUTO_TEST_CASE(new_file_is_uploaded_renamed_in_the_cloud_and_archived_when_deleted) {
    Monitored env;
    qs::FSMonitor monitor;
    env.waitForLog(TRACE, "FSMonitor started");
    monitor.addWatch(env.job.ptr());
    env.waitUntilWatched();

    const Path first = env.watched / "report.txt";
    writeFile(first, "quarterly numbers\n");
    env.waitForLog(INFO, "Filesystem events queue parsed and processed");

    // Created in the service, content in moto, recorded in the cache; the job is back to
    // Monitoring once the upload ended.
    BOOST_TEST(env.creations("report.txt") == 1u);
    const auto cached = env.cache().getByLocalPath(first, qs::FileOnly, true);
    BOOST_REQUIRE(cached.has_value());
    const json object = env.object(cached->getId());
    BOOST_TEST(object["state"].get<int>() == CFSObject::COMPLETE);
    BOOST_TEST(static_cast<uint64_t>(cached->getSize()) == fs::file_size(first));
    BOOST_TEST(!env.stored(*cached).empty());
    BOOST_TEST(env.job.status() == qs::JobStatus::Monitoring);
    BOOST_TEST(env.log.count(TRACE, "Added to upload queue") == 1u);

    // A rename inside the folder is one cloud rename of the same object, no new upload.
    const Path renamed = env.watched / "summary.txt";
    fs::rename(first, renamed);
    env.waitForLog(INFO, "Object moved \"" + first.string() + "\" -> \"" + renamed.string() + "\"");
    const auto renames = env.cloud.requests("/files/metadata/name/" + std::to_string(cached->getId()), "PUT");
    BOOST_REQUIRE_EQUAL(renames.size(), 1u);
    BOOST_TEST(renames[0]["body"]["name"] == "summary.txt");
    BOOST_TEST(env.object(cached->getId())["name"] == "summary.txt");
    BOOST_TEST(env.creations("summary.txt") == 0u);
    // The rename ended the job's activity although nothing was uploaded.
    env.waitForLog(INFO, "Filesystem events queue parsed and processed", 2);
    BOOST_TEST(env.job.status() == qs::JobStatus::Monitoring);

    // A deleted file is archived in the cloud (the job keeps archived copies).
    fs::remove(renamed);
    env.waitForLog(INFO, "File \"" + renamed.string() + "\" archived in the cloud");
    BOOST_TEST(env.object(cached->getId())["state"].get<int>() == CFSObject::LOCAL_DELETED);
}

BOOST_AUTO_TEST_CASE(a_file_deleted_and_written_again_at_once_is_uploaded_again) {
    Watching env;
    const Path notes = env.watched / "notes.txt";
    writeFile(notes, "first");
    env.waitForLog(INFO, "Filesystem events queue parsed and processed");

    // The two notifications arrive together; the later one, the new file, decides.
    fs::remove(notes);
    writeFile(notes, "second, longer content");
    env.waitForLog(INFO, "Filesystem events queue parsed and processed", 2);
    BOOST_TEST(env.log.count(TRACE, "Added to upload queue") == 2u);
    const auto cached = env.cache().getByLocalPath(notes, qs::FileOnly, true);
    BOOST_REQUIRE(cached.has_value());
    BOOST_TEST(static_cast<uint64_t>(cached->getSize()) == fs::file_size(notes));
}

BOOST_AUTO_TEST_CASE(new_folder_too_large_to_count_asks_for_one_rescan) {
    Watching env;

    // Filled beside the watched folder and moved in at once, so the whole content appears together.
    const Path outside = env.folders / "staging" / "photos";
    fs::create_directories(outside);
    for (int n = 0; n < 1500; ++n) {
        writeFile(outside / fmt::format("img{:04}.jpg", n), "x");
    }
    fs::rename(outside, env.watched / "photos");

    BOOST_REQUIRE(qs::test::waitUntil([&] { return env.job.inProgressCleared.load() > 0; }, monitorPatience));
    // The job left the monitor for its full scan; its next run registers it again.
    env.monitor.addWatch(env.job.ptr());
    env.waitUntilWatched(2);
    BOOST_TEST(env.job.inProgressCleared.load() == 1);
    // The files are left to the full scan: none went to the cloud one by one.
    for (const auto& request : env.cloud.requests("^/files$", "POST")) {
        BOOST_TEST(request["body"].dump().find("img0") == std::string::npos);
    }
}

BOOST_AUTO_TEST_CASE(missing_include_path_that_appears_makes_the_job_run_again) {
    Monitored env;
    const Path later = env.folders / "later";
    env.job.paths = {env.watched, later};
    qs::FSMonitor monitor;
    // The registration is over before the folder appears: the watch line is written before the
    // registration reaches the missing path, and a folder there by then is simply watched.
    monitor.addWatchAndWait(env.job.ptr());
    env.waitUntilWatched();
    BOOST_TEST(env.job.inProgressCleared.load() == 0);

    fs::create_directories(later);
    BOOST_REQUIRE(qs::test::waitUntil([&] { return env.job.inProgressCleared.load() > 0; }, monitorPatience));
    BOOST_TEST(env.job.inProgressCleared.load() == 1);
}

BOOST_AUTO_TEST_CASE(a_folder_renamed_away_and_back_is_watched_again) {
    Watching env;

    const Path away = env.folders / "away";
    fs::rename(env.watched, away);
    fs::rename(away, env.watched);
    // The dead watch is noticed: the job says it is not watched and runs again; its next run
    // registers it again, and a change made afterwards is sent.
    BOOST_REQUIRE(qs::test::waitUntil([&] { return env.job.inProgressCleared.load() > 0; }, monitorPatience));
    BOOST_TEST(env.log.count(qs::logs::WARNING, "no longer watches " + env.watched.string()) == 1u);
    env.monitor.addWatch(env.job.ptr());
    env.waitUntilWatched(2);
    writeFile(env.watched / "after.txt", "changed after the rename\n");
    env.waitForLog(INFO, "Filesystem events queue parsed and processed");
    BOOST_TEST(env.creations("after.txt") == 1u);
}

BOOST_AUTO_TEST_CASE(names_the_engine_never_backs_up_are_left_out) {
    Watching env;

    fs::create_directories(env.watched / "Temp");
    writeFile(env.watched / "kept.txt", "kept");
    env.waitForLog(INFO, "Backup job skipped path \"" + (env.watched / "Temp").string() + "\" because");
    env.waitForLog(INFO, "Filesystem events queue parsed and processed");
    BOOST_TEST(env.creations("kept.txt") == 1u);
    BOOST_TEST(env.creations("Temp") == 0u);
}

// A new name the cloud can't hold apart from an earlier one beside it, itself or a folder on its
// way, is left out and reported with the name that keeps its place.
BOOST_AUTO_TEST_CASE(names_the_cloud_cant_hold_apart_are_left_out) {
    Watching env;

    writeFile(env.watched / "Same.txt", "first");
    writeFile(env.watched / "Docs" / "a.txt", "in Docs");
    env.waitForLog(INFO, "Filesystem events queue parsed and processed");
    BOOST_TEST_REQUIRE(env.creations("Same.txt") == 1u);
    BOOST_TEST_REQUIRE(env.creations("a.txt") == 1u);

    writeFile(env.watched / "same.txt", "second");
    writeFile(env.watched / "docs" / "b.txt", "in docs");
    writeFile(env.watched / "other.txt", "other");
    const std::string reason = "Not uploaded, as the cloud can't hold it apart from ";
    env.waitForLog(qs::logs::WARNING, reason + (env.watched / "Same.txt").string() + ":");
    env.waitForLog(qs::logs::WARNING, reason + (env.watched / "Docs").string() + ":");
    env.waitForLog(INFO, "Filesystem events queue parsed and processed", 2);
    BOOST_TEST(env.creations("other.txt") == 1u);
    for (const char* leftOut : {"same.txt", "docs", "b.txt"}) {
        BOOST_TEST(env.creations(leftOut) == 0u, leftOut);
    }
    BOOST_TEST(env.creations("Same.txt") == 1u);
}

// A new file the engine may not read is left out and reported once, as a warning that says why,
// not tried again and again as a file someone holds open. The test runs as root, who reads every
// file: the probe refuses the file as the system refuses a file of mode 000 to its owner.
BOOST_AUTO_TEST_CASE(a_file_that_cant_be_read_is_reported_once) {
    Watching env;
    const Path locked = env.watched / "locked.txt";
    qs::setReadProbe([locked](Path_cref file) { return file == locked ? EACCES : 0; });
    struct ProbeBack {
        ~ProbeBack() { qs::setReadProbe({}); }
    } probeBack;

    writeFile(locked, "nobody reads this");
    writeFile(env.watched / "open.txt", "readable");
    env.waitForLog(qs::logs::WARNING, "Not backed up: the file can't be read (Permission denied) \"" + locked.string() + "\"");
    env.waitForLog(INFO, "Filesystem events queue parsed and processed");
    BOOST_TEST(env.creations("open.txt") == 1u);
    BOOST_TEST(env.creations("locked.txt") == 0u);
    BOOST_TEST(env.log.count(qs::logs::WARNING, locked.string()) == 1u);
}

BOOST_AUTO_TEST_CASE(a_job_taken_off_the_monitor_is_no_longer_watched) {
    Watching env;
    env.monitor.delWatch(env.job.ptr());
    env.waitForLog(TRACE, "Removed watcher for path \"" + env.watched.string() + "\"");

    // Its changes are no longer queued: a job that is watched again sees the next file only.
    writeFile(env.watched / "unseen.txt", "unseen");
    env.monitor.addWatch(env.job.ptr());
    env.waitUntilWatched(2);
    writeFile(env.watched / "seen.txt", "seen");
    env.waitForLog(INFO, "Filesystem events queue parsed and processed");
    BOOST_TEST(env.creations("seen.txt") == 1u);
    BOOST_TEST(env.creations("unseen.txt") == 0u);
}

BOOST_AUTO_TEST_CASE(refresh_takes_out_a_job_that_is_no_longer_in_progress) {
    Watching env;
    env.job.inProgress = false;
    env.monitor.refresh();
    env.waitForLog(TRACE, "Removed watcher for path \"" + env.watched.string() + "\"");
}

BOOST_AUTO_TEST_CASE(reset_drops_the_watcher_and_the_jobs) {
    Watching env;
    env.monitor.reset();
    // Only a new watcher accepts the folder again: the old one answers that it watches it already,
    // which no line logs. The job registers again until that happens, since a registration that
    // comes before the reset is undone by it.
    const std::string watchedLine = "Added recursive watcher for path " + env.watched.string();
    BOOST_REQUIRE(qs::test::waitUntil(
        [&] {
            env.monitor.addWatch(env.job.ptr());
            return env.log.count(TRACE, watchedLine) >= 2;
        },
        monitorPatience));
    writeFile(env.watched / "after.txt", "after");
    env.waitForLog(INFO, "Filesystem events queue parsed and processed");
    BOOST_TEST(env.creations("after.txt") == 1u);
}

// Last: it creates the process's own monitor, which lives until the test program ends.
BOOST_AUTO_TEST_CASE(a_job_removed_from_the_configuration_leaves_the_process_monitor) {
    Monitored env;
    const json ruleSet = {{"jobId", "55555555-5555-5555-5555-555555555555"},
                          {"name", "Watched"},
                          {"enabled", true},
                          {"scheduleType", qs::ScheduleContinuous},
                          {"brs", json::array({{{"verb", 1}, {"predicate", 5}, {"path", env.watched.string()}}})}};
    const auto configuration = qs::BackupConfiguration::create({{"generation", 1}, {"backupRuleSets", {ruleSet}}});
    qs::svc<qs::FSMonitor>()->addWatch(configuration->jobs().front());
    env.waitUntilWatched();

    configuration->mergeConfiguration(
        qs::BackupConfiguration::create({{"generation", 2}, {"backupRuleSets", json::array()}}));
    env.waitForLog(TRACE, "Removed watcher for path \"" + env.watched.string() + "\"");
    BOOST_TEST(configuration->jobs().empty());
}

BOOST_AUTO_TEST_SUITE_END()
