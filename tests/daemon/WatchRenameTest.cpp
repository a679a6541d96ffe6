// Labels: fsmonitor fidelity5
// Fixtures: fakecloud s3
// Folders renamed while the changes below them still settle, on real folders watched through
// inotify, against the stand-in cloud service with moto as the S3 storage: new files written into
// ten backed-up folders that are renamed once the monitor took their changes in, and a new file
// deep below a folder renamed at once, reach the cloud under the new names, for a backup job and
// a sync job alike; what the cloud held already is moved, not sent again.
#include "daemon/FSMonitor.h"

#include "daemon/BackupService.h"
#include "daemon/Throttle.h"
#include "tests/support/MonitorTenant.h"
#include "tests/support/MonitoredJob.h"
#include "utils/TimeUtil.h"

#include <boost/filesystem/operations.hpp>
#include <boost/test/data/test_case.hpp>
#include <boost/test/unit_test.hpp>

#include <chrono>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace fs = boost::filesystem;
namespace bdata = boost::unit_test::data;
using nlohmann::json;
using qs::CFSObject;
using qs::CfsId;
using qs::Path;
using qs::Path_cref;
using qs::logs::TRACE;
using qs::test::writeFile;

// The whole file stays in its namespace: the unity build joins it with other watch tests whose
// helpers have the same names.
namespace watchrename_test {

constexpr auto monitorPatience = std::chrono::seconds(120);

// Holds the monitor's event pass (as a pause of uploads does) for as long as it lives: changes
// are taken in and queued, none is handled.
struct PassHeld {
    PassHeld() { throttle().setPauseUntil(static_cast<int64_t>(qs::currentLocalTime()) + 86400); }
    ~PassHeld() { release(); }
    void release() { throttle().setPauseUntil(std::nullopt); }
    static qs::Throttle& throttle() { return qs::svc<qs::BackupService>()->throttle(); }
};

struct Watching : qs::test::MonitorTenant {
    qs::test::MonitoredJob job;
    qs::FSMonitor monitor;

    explicit Watching(bool syncJob) {
        // The sync job's folder is the account's cloud folder, as in the engine.
        if (syncJob) {
            cacheSyncRoot(watched);
        }
        job.paths = {watched};
        job.syncJob = syncJob;
        monitor.addWatch(job.ptr());
        waitForLog(TRACE, "Added recursive watcher for path " + watched.string());
    }

    // The files the cloud holds (complete, or synced) below the watched folder, by their path
    // below it ("G2/f.txt").
    std::set<std::string> cloudFiles() const {
        std::map<CfsId, json> byId;
        const json state = cloud.state();
        for (const auto& account : state["accounts"]) {
            if (account["userName"] != user) {
                continue;
            }
            for (const auto& object : account["objects"]) {
                byId[object["objectId"].get<CfsId>()] = object;
            }
        }
        std::set<std::string> files;
        for (const auto& [id, object] : byId) {
            const int state = object["state"].get<int>();
            const int type = object["type"].get<int>();
            if ((type != CFSObject::FILE && type != CFSObject::ENC_FILE) ||
                (state != CFSObject::COMPLETE && state != CFSObject::SYNC)) {
                continue;
            }
            // Up the parents to the cloud folder of the watched one.
            std::string below = object["name"].get<std::string>();
            std::set<CfsId> seen{id};
            for (auto parent = byId.find(object["parentId"].get<CfsId>());
                 parent != byId.end() && seen.insert(parent->first).second;
                 parent = byId.find(parent->second["parentId"].get<CfsId>())) {
                const std::string name = parent->second["name"].get<std::string>();
                if (job.syncJob ? parent->first == syncRoot() : name == watched.filename().string()) {
                    files.insert(below);
                    break;
                }
                below = name + "/" + below;
            }
        }
        return files;
    }

    // The files below the watched folder on disk, by their path below it.
    std::set<std::string> localFiles() const {
        std::set<std::string> files;
        for (fs::recursive_directory_iterator it(watched), end; it != end; ++it) {
            if (fs::is_regular_file(it->status())) {
                files.insert(it->path().lexically_relative(watched).generic_string());
            }
        }
        return files;
    }

    // Waits until the cloud holds every local file under its path; then nothing is missing and
    // nothing is left under an old name.
    void waitUntilCloudMatches() {
        const auto local = localFiles();
        qs::test::waitUntil([&] { return cloudFiles() == local; }, monitorPatience);
        const auto inCloud = cloudFiles();
        for (const auto& path : local) {
            BOOST_TEST(inCloud.count(path) == 1u, path << " is in the cloud");
        }
        for (const auto& path : inCloud) {
            BOOST_TEST(local.count(path) == 1u, path << " in the cloud is there locally");
        }
    }

    // The monitor has queued the new file's change.
    void waitUntilTakenIn(Path_cref file) { waitForLog(TRACE, "Adding FS event Add path \"" + file.string() + "\""); }
};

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
