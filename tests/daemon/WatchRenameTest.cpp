// Labels: fsmonitor fidelity5
// Fixtures: fakecloud s3
// Folders renamed while the changes below them still settle, on real folders watched through
// inotify, against the stand-in cloud service with moto as the S3 storage: new files written into
// ten backed-up folders that are renamed once the monitor took their changes in, and a new file
// deep below a folder renamed at once, reach the cloud under the new names, for a backup job and
// a sync job alike; what the cloud held already is moved, not sent again.
#include "daemon/FSMonitor.h"

#include "tests/support/WatchedTree.h"

#include <boost/filesystem/operations.hpp>
#include <boost/test/data/test_case.hpp>
#include <boost/test/unit_test.hpp>

#include <string>
#include <vector>

namespace fs = boost::filesystem;
namespace bdata = boost::unit_test::data;
using qs::Path;
using qs::logs::TRACE;
using qs::test::writeFile;

// The whole file stays in its namespace: the unity build joins it with other watch tests whose
// helpers have the same names.
namespace watchrename_test {

using qs::test::PassHeld;
using Watching = qs::test::WatchedTree;

BOOST_AUTO_TEST_SUITE(WatchRenameTest)

// Ten backed-up folders each get five new files; once the monitor took their changes in, and
// before it handled any, every folder is renamed. Each renamed folder is whole in the cloud, and
// its earlier files were moved there, not sent again.
BOOST_DATA_TEST_CASE(newFilesOfAFolderRenamedWhileTheySettleReachTheCloud, bdata::make({false, true}), syncJob) {
    Watching env(syncJob);
    constexpr int folderCount = 10;
    for (int folder = 0; folder < folderCount; ++folder) {
        for (int n = 0; n < 4; ++n) {
            writeFile(env.watched / fmt::format("G{}", folder) / fmt::format("G{}-old{}.txt", folder, n),
                      fmt::format("backed up before, file {} of folder {}", n, folder));
        }
    }
    env.waitUntilCloudMatches();

    PassHeld held;
    std::vector<Path> added;
    for (int folder = 0; folder < folderCount; ++folder) {
        for (int n = 0; n < 5; ++n) {
            added.push_back(env.watched / fmt::format("G{}", folder) / fmt::format("G{}-new{}.txt", folder, n));
            writeFile(added.back(), fmt::format("written just before the rename, file {} of folder {}", n, folder));
        }
    }
    for (const Path& file : added) {
        env.waitUntilTakenIn(file);
    }
    for (int folder = 0; folder < folderCount; ++folder) {
        fs::rename(env.watched / fmt::format("G{}", folder), env.watched / fmt::format("G{}-renamed", folder));
    }
    for (int folder = 0; folder < folderCount; ++folder) {
        env.waitForLog(TRACE, "Adding FS event Moved path \"" + (env.watched / fmt::format("G{}-renamed", folder)).string());
    }
    held.release();

    env.waitUntilCloudMatches();
    for (int folder = 0; folder < folderCount; ++folder) {
        for (int n = 0; n < 4; ++n) {
            const std::string name = fmt::format("G{}-old{}.txt", folder, n);
            BOOST_TEST(env.creations(name) == 1u, name << " was moved, not sent again");
        }
    }
}

// A new file deep below a backed-up folder that is renamed at once, and one written into its new
// name right after, both reach the cloud under the new name.
BOOST_DATA_TEST_CASE(aNewFileDeepBelowAFolderRenamedAtOnceReachesTheCloud, bdata::make({false, true}), syncJob) {
    Watching env(syncJob);
    const Path top = env.watched / "R";
    for (const char* name : {"top.txt", "subR/mid.txt", "subR/deeper/low1.txt", "subR/deeper/low2.txt"}) {
        writeFile(top / name, std::string("backed up before: ") + name);
    }
    env.waitUntilCloudMatches();

    PassHeld held;
    const Path fresh = top / "subR" / "deeper" / "fresh.txt";
    writeFile(fresh, "written just before the rename");
    env.waitUntilTakenIn(fresh);
    const Path renamed = env.watched / "R2";
    fs::rename(top, renamed);
    const Path after = renamed / "subR" / "deeper" / "after.txt";
    writeFile(after, "written just after the rename");
    env.waitUntilTakenIn(after);
    held.release();

    env.waitUntilCloudMatches();
    BOOST_TEST(env.creations("low1.txt") == 1u);
}

BOOST_AUTO_TEST_SUITE_END()

} // namespace watchrename_test
