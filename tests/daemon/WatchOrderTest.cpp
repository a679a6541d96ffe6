// Labels: fsmonitor fidelity6
// Fixtures: fakecloud s3
// Timeout: 900
// Renames, moves and deletions made one after the other within one second of the engine's clock
// (the test stops its wall clock while they are taken in), on real folders watched through
// inotify, against the stand-in cloud service with moto as the S3 storage: each sequence, with
// new files written into its folders just before, leaves the cloud equal to the local tree, for a
// backup job and a sync job alike: no file lost, no file whose stored bytes differ from the local
// ones, no name left active that is gone locally. Two folders that swap names through a third
// also when the monitor asks for a full scan of the job, or the job's full scan runs, while the
// renames still settle.
#include "daemon/FSMonitor.h"

#include "daemon/BackupConfiguration.h"
#include "daemon/BackupTask.h"
#include "tests/daemon/JobTestSupport.h"
#include "tests/support/TestClock.h"
#include "tests/support/WatchedTree.h"

#include <boost/filesystem/operations.hpp>
#include <boost/test/data/monomorphic.hpp>
#include <boost/test/data/test_case.hpp>
#include <boost/test/unit_test.hpp>

#include <ctime>
#include <functional>
#include <string>
#include <vector>

namespace fs = boost::filesystem;
namespace bdata = boost::unit_test::data;
using nlohmann::json;
using qs::Path;
using qs::Path_cref;
using qs::logs::TRACE;
using qs::test::writeFile;

// The whole file stays in its namespace: the unity build joins it with other watch tests whose
// helpers have the same names.
namespace watchorder_test {

// A sequence of changes made at once: the folders backed up before it (four files each), what it
// does once five new files were written into each of them, and the folders it takes out of the
// watched one (their deletion is reported only once the watcher gave up waiting for their
// arrival elsewhere).
struct Sequence {
    std::string name;
    std::vector<std::string> folders;
    std::function<void(Path_cref root, Path_cref outside)> act;
    std::vector<std::string> movedOut;
};

void mv(Path_cref root, const std::string& from, const std::string& to) {
    fs::rename(root / from, root / to);
}

const std::vector<Sequence>& sequences() {
    static const std::vector<Sequence> all = {
        {"A to B and back", {"A"}, [](Path_cref root, Path_cref) {
             mv(root, "A", "B");
             mv(root, "B", "A");
         }},
        {"A and B swapped through T", {"A", "B"}, [](Path_cref root, Path_cref) {
             mv(root, "A", "T");
             mv(root, "B", "A");
             mv(root, "T", "B");
         }},
        {"G to GR, then GS to G", {"G", "GS"}, [](Path_cref root, Path_cref) {
             mv(root, "G", "GR");
             mv(root, "GS", "G");
         }},
        {"G to GX to GR", {"G"}, [](Path_cref root, Path_cref) {
             mv(root, "G", "GX");
             mv(root, "GX", "GR");
         }},
        {"A to Z to M", {"A"}, [](Path_cref root, Path_cref) {
             mv(root, "A", "Z");
             mv(root, "Z", "M");
         }},
        {"R moved out of the watched folder", {"R", "S"}, [](Path_cref root, Path_cref outside) {
             fs::rename(root / "R", outside / "R");
         }, {"R"}},
        {"R renamed to R2, then R2 removed", {"R", "S"}, [](Path_cref root, Path_cref) {
             mv(root, "R", "R2");
             fs::remove_all(root / "R2");
         }},
    };
    return all;
}

// Content of one length for every file of the same number, so that two folders that swap names
// hold files of the same names and sizes.
std::string content(const std::string& folder, const std::string& kind, int n) {
    return fmt::format("{:>3} {} file {} of the folder first named {:<3}", folder, kind, n, folder);
}

void writeFolder(Path_cref root, const std::string& folder, const std::string& kind, int count) {
    for (int n = 0; n < count; ++n) {
        writeFile(root / folder / fmt::format("{}{}.txt", kind, n), content(folder, kind, n));
    }
}

// The changes are taken in once a file written after them is: the watcher reports in order.
// A folder moved away is reported gone only after that.
template <typename Tenant>
void waitUntilAllTakenIn(Tenant& site, const std::vector<std::string>& movedOut) {
    const Path marker = site.watched / "zz-after.txt";
    writeFile(marker, "written after the changes");
    site.waitUntilTakenIn(marker);
    for (const std::string& folder : movedOut) {
        site.waitForLog(TRACE, "Adding FS event Delete path \"" + (site.watched / folder).string() + "\"");
    }
}

BOOST_AUTO_TEST_SUITE(WatchOrderTest)

BOOST_DATA_TEST_CASE(aSequenceMadeWithinOneSecondLeavesTheCloudEqualToTheFolder,
                     bdata::xrange(7) * bdata::make({false, true}), index, syncJob) {
    const Sequence& sequence = sequences().at(static_cast<size_t>(index));
    BOOST_TEST_MESSAGE(sequence.name << (syncJob ? ", sync job" : ", backup job"));
    qs::test::WatchedTree env(syncJob);
    const Path outside = env.folders / "outside";
    fs::create_directories(outside);
    for (const std::string& folder : sequence.folders) {
        writeFolder(env.watched, folder, "old", 4);
    }
    env.waitUntilCloudMatches();

    qs::test::PassHeld held;
    qs::test::WallClockHold wall;
    wall.hold();
    for (const std::string& folder : sequence.folders) {
        writeFolder(env.watched, folder, "new", 5);
    }
    sequence.act(env.watched, outside);
    waitUntilAllTakenIn(env, sequence.movedOut);
    wall.release();
    held.release();

    BOOST_TEST_CONTEXT(sequence.name) {
        env.waitUntilCloudEqualsLocal();
    }
}

// The same swap, while a folder too large to count on the monitor's thread, moved in just before,
// makes the monitor leave the job to a full scan (it is handled first: it was taken in first and
// sorts first by name). The renames still settling go to the cloud before the job leaves: each
// cloud folder holds the bytes of the local folder of its name, and the temporary name is gone.
BOOST_DATA_TEST_CASE(aSwapSettlingWhenTheMonitorAsksForAFullScanGoesFirst, bdata::make({false, true}), syncJob) {
    qs::test::WatchedTree env(syncJob);
    for (const std::string folder : {"A", "B"}) {
        writeFolder(env.watched, folder, "old", 4);
    }
    env.waitUntilCloudMatches();
    const Path large = env.folders / "staging" / "0large";
    fs::create_directories(large);
    for (int n = 0; n < 1500; ++n) {
        writeFile(large / fmt::format("f{:04}.txt", n), "x");
    }

    qs::test::PassHeld held;
    qs::test::WallClockHold wall;
    wall.hold();
    fs::rename(large, env.watched / "0large");
    for (const std::string folder : {"A", "B"}) {
        writeFolder(env.watched, folder, "new", 5);
    }
    mv(env.watched, "A", "T");
    mv(env.watched, "B", "A");
    mv(env.watched, "T", "B");
    waitUntilAllTakenIn(env, {});
    wall.release();
    held.release();

    BOOST_REQUIRE(qs::test::waitUntil([&] { return env.job.inProgressCleared.load() > 0; }, env.patience));
    const auto inCloud = env.cloudTree();
    BOOST_TEST(inCloud.count("T/") == 0u);
    for (const std::string folder : {"A", "B"}) {
        for (int n = 0; n < 4; ++n) {
            const std::string name = fmt::format("{}/old{}.txt", folder, n);
            const auto found = inCloud.find(name);
            BOOST_REQUIRE_MESSAGE(found != inCloud.end(), name << " is in the cloud");
            qs::CFSObject object;
            object.setId(found->second);
            BOOST_TEST((qs::test::decodeStoredObject(object) == qs::test::readFile(env.watched / name)),
                       name << " holds the local bytes");
        }
    }
    // The large folder is the scan's to send.
    BOOST_TEST(env.creations("f0000.txt") == 0u);
}

// Two folders of the same names, sizes and times but other bytes swap names through a third;
// before the monitor handles the renames, the job runs its full scan, which compares folders by
// those names, sizes and times. The renames go first: each cloud folder holds its local folder's
// bytes, and the new files are there too.
BOOST_AUTO_TEST_CASE(aSwapSettlingWhenTheFullScanRunsLeavesEachFolderItsBytes) {
    qs::test::CloudTreeTenant site({"FSCutoffInterval=600"});
    const std::time_t stamp = std::time(nullptr) - 3600;
    for (const std::string folder : {"A", "B"}) {
        writeFolder(site.watched, folder, "old", 4);
        for (int n = 0; n < 4; ++n) {
            fs::last_write_time(site.watched / folder / fmt::format("old{}.txt", n), stamp);
        }
    }
    const json ruleSet = qs::test::backupRuleSet(qs::ScheduleContinuous, json::array({qs::test::includeRule(site.watched.string())}));
    const auto configuration = qs::BackupConfiguration::create({{"generation", 1}, {"backupRuleSets", json::array({ruleSet})}});
    const qs::BackupSet::Ptr job = configuration->jobs().front();
    const auto runToEnd = [&] {
        qs::BackupTask::start(job);
        BOOST_REQUIRE(qs::test::waitUntil([] { return qs::BackupTask::liveCount() == 0; }, site.patience));
    };
    runToEnd();
    site.waitUntilCloudEqualsLocal();

    {
        qs::test::WallClockHold wall;
        wall.hold();
        for (const std::string folder : {"A", "B"}) {
            writeFolder(site.watched, folder, "new", 5);
        }
        mv(site.watched, "A", "T");
        mv(site.watched, "B", "A");
        mv(site.watched, "T", "B");
        waitUntilAllTakenIn(site, {});
    }
    runToEnd();
    site.waitUntilCloudEqualsLocal();

    qs::svc<qs::FSMonitor>()->delWatch(job);
    site.waitForLog(TRACE, "Removed watcher for path \"" + site.watched.string() + "\"");
}

BOOST_AUTO_TEST_SUITE_END()

} // namespace watchorder_test
