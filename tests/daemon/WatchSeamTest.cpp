// Labels: fsmonitor fidelity4
// Fixtures: fakecloud s3
// What falls between the scan and the watch of a continuous job, on real folders watched through
// inotify, against the stand-in cloud service with moto as the S3 storage: a file made while the
// watch is being armed, a folder renamed right after a change beside it, change reports lost to an
// overflowing queue, and entries the scan leaves out (a link to a folder, an ignored folder).
#include "daemon/BackupTask.h"
#include "daemon/FSMonitor.h"

#include "core/Signals.h"
#include "daemon/BackupConfiguration.h"
#include "fswatch/InotifyBackend.h"
#include "tests/daemon/JobTestSupport.h"
#include "tests/support/MonitorTenant.h"
#include "tests/support/MonitoredJob.h"

#include <boost/filesystem/operations.hpp>
#include <boost/test/data/test_case.hpp>
#include <boost/test/unit_test.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

namespace fs = boost::filesystem;
namespace bdata = boost::unit_test::data;
using nlohmann::json;
using qs::CFSObject;
using qs::Path;
using qs::Path_cref;
using qs::logs::INFO;
using qs::logs::TRACE;
using qs::logs::WARNING;
using qs::test::writeFile;

namespace watchseam_test {

using qs::test::MonitoredJob;

constexpr auto monitorPatience = std::chrono::seconds(120);

// Holds a thread at a seam until the test lets it go; each hold is waited for by the test.
class Gate {
public:
    void hold() {
        std::unique_lock lock(mutex_);
        ++reached_;
        changed_.notify_all();
        changed_.wait(lock, [this] { return open_; });
    }
    bool waitReached() {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, monitorPatience, [this] { return reached_ > 0; });
    }
    void open() {
        std::lock_guard lock(mutex_);
        open_ = true;
        changed_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    int reached_ = 0;
    bool open_ = false;
};

struct Site : qs::test::MonitorTenant {
    using MonitorTenant::MonitorTenant;

    // The file's content is in the cloud as a complete object.
    bool inCloud(Path_cref local) const {
        const auto cached = cache().getByLocalPath(local, qs::FileOnly, true);
        if (!cached) {
            return false;
        }
        const json doc = object(cached->getId());
        return !doc.is_null() && doc["state"].get<int>() == CFSObject::COMPLETE &&
               static_cast<uint64_t>(cached->getSize()) == fs::file_size(local);
    }
};

// A monitor of its own already watching the job's folder (it ends before the tenant does).
struct Watching : Site {
    MonitoredJob job;
    qs::FSMonitor monitor;
    explicit Watching(bool syncJob = false) {
        job.paths = {watched};
        job.syncJob = syncJob;
        monitor.addWatch(job.ptr());
        waitForLog(TRACE, "Added recursive watcher for path " + watched.string());
    }
    void waitUntilInCloud(Path_cref local) {
        BOOST_REQUIRE_MESSAGE(qs::test::waitUntil([&] { return inCloud(local); }, monitorPatience),
                              local << " reaches the cloud");
    }
};

} // namespace watchseam_test

using namespace watchseam_test;

BOOST_AUTO_TEST_SUITE(WatchSeamTest)

// The arming of the watch is held until a file was made beside one the run's scan finds: the
// file reaches the cloud in that run, whether the scan waited for the watch or not.
BOOST_AUTO_TEST_CASE(aFileMadeWhileTheWatchIsArmedIsBackedUp) {
    Site site;
    const Path early = site.watched / "early.txt";
    writeFile(early, "there before the run");
    const json ruleSet = qs::test::backupRuleSet(qs::ScheduleContinuous, json::array({qs::test::includeRule(site.watched.string())}));
    const auto configuration = qs::BackupConfiguration::create({{"generation", 1}, {"backupRuleSets", json::array({ruleSet})}});
    const qs::BackupSet::Ptr job = configuration->jobs().front();

    Gate arming;
    qs::FSMonitor::setBeforeWatchHook([&](Path_cref folder) {
        if (folder == site.watched) {
            arming.hold();
        }
    });
    struct HookBack {
        ~HookBack() { qs::FSMonitor::setBeforeWatchHook({}); }
    } hookBack;

    qs::BackupTask::start(job);
    BOOST_REQUIRE(arming.waitReached());
    // Either the scan waits for the watch, or it has listed the folder already.
    BOOST_REQUIRE(qs::test::waitUntil(
        [&] {
            return site.log.count(TRACE, "waits for its watches before its scan") > 0 ||
                   site.log.count(TRACE, "Scan found file " + early.string()) > 0;
        },
        monitorPatience));
    const Path late = site.watched / "late.txt";
    writeFile(late, "made while the watch was armed");
    arming.open();

    BOOST_REQUIRE(qs::test::waitUntil([] { return qs::BackupTask::liveCount() == 0; }, monitorPatience));
    BOOST_TEST(site.inCloud(early));
    BOOST_TEST(site.inCloud(late));

    qs::svc<qs::FSMonitor>()->delWatch(job);
    site.waitForLog(TRACE, "Removed watcher for path \"" + site.watched.string() + "\"");
}

// A change beside folder G is handled first, while G is already gone from its place; the rename of
// G that follows still finds the cloud folder to move (or, were it gone, takes G2 as a new folder):
// G2 reaches the cloud whole.
BOOST_DATA_TEST_CASE(aFolderRenamedRightAfterAChangeBesideItKeepsItsContent, bdata::make({false, true}), syncJob) {
    Watching env(syncJob);
    const Path folder = env.watched / "G";
    std::vector<std::string> names;
    for (int n = 0; n < 12; ++n) {
        names.push_back(fmt::format("f{:02}.txt", n));
        writeFile(folder / names.back(), fmt::format("content of file {}", n));
    }
    env.waitUntilInCloud(folder / names.back());
    env.waitForLog(INFO, "Filesystem events queue parsed and processed");

    // "0-beside.txt" sorts before "G2": of two events of one second, it is handled first.
    writeFile(env.watched / "0-beside.txt", "a change beside the folder");
    const Path renamed = env.watched / "G2";
    fs::rename(folder, renamed);
    for (const std::string& name : names) {
        env.waitUntilInCloud(renamed / name);
    }
    // Handled first, but its upload may end after the folder's.
    env.waitUntilInCloud(env.watched / "0-beside.txt");
}

// The reading of change reports is held while far more changes than the kernel queues are made:
// the reports are lost, which is logged, and the job is scanned again.
BOOST_AUTO_TEST_CASE(lostChangeReportsMakeTheJobScanAgain) {
    Watching env;
    const Path a = env.watched / "a.txt";
    const Path b = env.watched / "b.txt";
    writeFile(a, "a");
    writeFile(b, "b");
    env.waitForLog(INFO, "Filesystem events queue parsed and processed");

    Gate reading;
    std::atomic<bool> holding{true};
    efsw::InotifyBackend::setBeforeReadHook([&] {
        if (holding.exchange(false)) {
            reading.hold();
        }
    });
    struct HookBack {
        ~HookBack() { efsw::InotifyBackend::setBeforeReadHook({}); }
    } hookBack;
    fs::last_write_time(a, std::time(nullptr) - 100);
    BOOST_REQUIRE(reading.waitReached());
    // Alternate changes of two files are never merged into one report: more of them than the
    // kernel keeps (its default is 16384).
    int queueLimit = 16384;
    std::ifstream("/proc/sys/fs/inotify/max_queued_events") >> queueLimit;
    for (int n = 0; n <= queueLimit; ++n) {
        fs::last_write_time(n % 2 ? a : b, std::time(nullptr) - 200 - n);
    }
    reading.open();

    BOOST_REQUIRE(qs::test::waitUntil([&] { return env.job.inProgressCleared.load() > 0; }, monitorPatience));
    BOOST_TEST(env.log.count(WARNING, "Change notifications were lost") == 1u);
    BOOST_TEST(env.job.inProgressCleared.load() == 1);
}

// While the job is watched: a link to a folder and a file in a new ignored folder reach neither
// the cloud nor the job's counters more than once; each is warned once. A file made after them
// shows they were handled.
BOOST_AUTO_TEST_CASE(entriesTheScanLeavesOutAreLeftOutByTheWatch) {
    Watching env;
    const Path target = env.folders / "target";
    writeFile(target / "linked.txt", "reached through the link");
    const Path link = env.watched / "ldir";
    fs::create_directory_symlink(target, link);
    const Path ignored = env.watched / "temp" / "inside.txt";
    fs::create_directories(ignored.parent_path());
    writeFile(ignored, "in an ignored folder");
    writeFile(ignored, "in an ignored folder, written again");
    writeFile(env.watched / "kept.txt", "kept");

    env.waitForLog(WARNING, "Not backed up: a link to a folder");
    env.waitForLog(WARNING, "Not backed up: left out by the built-in ignore list");
    env.waitUntilInCloud(env.watched / "kept.txt");
    env.waitForLog(INFO, "Filesystem events queue parsed and processed");
    for (const char* name : {"ldir", "linked.txt", "temp", "inside.txt"}) {
        BOOST_TEST(env.creations(name) == 0u, name);
    }
    BOOST_TEST(env.log.count(WARNING, "\"" + link.string() + "\"") == 1u);
    BOOST_TEST(env.log.count(WARNING, "\"" + ignored.string() + "\"") == 1u);
    BOOST_TEST(env.job.skippedOf(link) == 1);
    BOOST_TEST(env.job.skippedOf(ignored) == 1);
}

// A backup job's events settle for ten minutes here, the sync job's for a second: a change of the
// sync job made after one of the backup job's is sent while the backup job's still waits.
BOOST_AUTO_TEST_CASE(syncJobEventsDoNotWaitBehindBackupJobEvents) {
    Site site({"FSCutoffInterval=600"});
    MonitoredJob backup;
    backup.paths = {site.watched / "backup"};
    MonitoredJob sync;
    sync.id = qs::UUID("job-8");
    sync.syncJob = true;
    sync.paths = {site.watched / "sync"};
    for (const auto* job : {&backup, &sync}) {
        fs::create_directories(job->paths.front());
    }
    qs::FSMonitor monitor;
    monitor.addWatch(backup.ptr());
    monitor.addWatch(sync.ptr());
    site.waitForLog(TRACE, "Added recursive watcher for path " + (site.watched / "sync").string());
    site.waitForLog(TRACE, "Added recursive watcher for path " + (site.watched / "backup").string());

    writeFile(site.watched / "backup" / "waits.txt", "settles for ten minutes");
    site.waitForLog(TRACE, "Adding FS event Add path \"" + (site.watched / "backup" / "waits.txt").string());
    const Path synced = site.watched / "sync" / "goes.txt";
    writeFile(synced, "settles in a second");
    BOOST_REQUIRE_MESSAGE(qs::test::waitUntil([&] { return site.inCloud(synced); }, monitorPatience),
                          "the sync job's file reaches the cloud");
    BOOST_TEST(site.creations("waits.txt") == 0u);
}

BOOST_AUTO_TEST_SUITE_END()
