#pragma once
// For the tests of the watch on real folders against the stand-in service with moto: the
// comparison of the cloud's tree with the local one (names, and the stored bytes read back), and
// a folder watched by a monitor of its own for a continuous job double (a backup job or the sync
// job). Header only.

#include "daemon/BackupService.h"
#include "daemon/FSMonitor.h"
#include "daemon/Throttle.h"
#include "tests/support/MonitorTenant.h"
#include "tests/support/MonitoredJob.h"
#include "tests/support/StoredObjects.h"
#include "utils/TimeUtil.h"

#include <boost/filesystem/operations.hpp>
#include <boost/test/unit_test.hpp>

#include <chrono>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace qs::test {

// Holds the monitor's event pass (as a pause of uploads does) for as long as it lives: changes
// are taken in and queued, none is handled.
struct PassHeld {
    PassHeld() { throttle().setPauseUntil(static_cast<int64_t>(currentLocalTime()) + 86400); }
    ~PassHeld() { release(); }
    void release() { throttle().setPauseUntil(std::nullopt); }
    static Throttle& throttle() { return svc<BackupService>()->throttle(); }
};

// The tenant of the watch tests, with the comparison of the cloud's tree below the watched folder
// (a backup job's, or the sync job's when syncTree is set) with the local one.
struct CloudTreeTenant : MonitorTenant {
    static constexpr auto patience = std::chrono::seconds(120);

    bool syncTree = false;

    using MonitorTenant::MonitorTenant;

    // The active objects of the cloud below the watched folder, by their path below it, each
    // with its id: files ("G2/f.txt", complete or synced) and folders ("G2/"). An object below a
    // folder that is not active is not active either.
    std::map<std::string, CfsId> cloudTree() const {
        std::map<CfsId, nlohmann::json> byId;
        const nlohmann::json state = cloud.state();
        for (const auto& account : state["accounts"]) {
            if (account["userName"] != user) {
                continue;
            }
            for (const auto& object : account["objects"]) {
                byId[object["objectId"].get<CfsId>()] = object;
            }
        }
        const auto active = [](const nlohmann::json& object) {
            const int state = object["state"].get<int>();
            return state == CFSObject::COMPLETE || state == CFSObject::SUPER_COMPLETE || state == CFSObject::SYNC;
        };
        std::map<std::string, CfsId> tree;
        for (const auto& [id, object] : byId) {
            const int type = object["type"].get<int>();
            const bool file = type == CFSObject::FILE || type == CFSObject::ENC_FILE;
            if ((!file && type != CFSObject::DIR) || !active(object)) {
                continue;
            }
            // Up the parents to the cloud folder of the watched one.
            std::string below = object["name"].get<std::string>() + (file ? "" : "/");
            std::set<CfsId> seen{id};
            for (auto parent = byId.find(object["parentId"].get<CfsId>());
                 parent != byId.end() && seen.insert(parent->first).second;
                 parent = byId.find(parent->second["parentId"].get<CfsId>())) {
                const std::string name = parent->second["name"].get<std::string>();
                if (syncTree ? parent->first == syncRoot() : name == watched.filename().string()) {
                    tree.emplace(below, id);
                    break;
                }
                if (!active(parent->second)) {
                    break;
                }
                below = name + "/" + below;
            }
        }
        return tree;
    }

    // The files the cloud holds below the watched folder.
    std::set<std::string> cloudFiles() const { return filesOf(cloudTree()); }

    // The files below the watched folder on disk, by their path below it; with folders, those
    // too ("G2/").
    std::set<std::string> localFiles(bool folders = false) const {
        std::set<std::string> files;
        for (boost::filesystem::recursive_directory_iterator it(watched), end; it != end; ++it) {
            const std::string below = it->path().lexically_relative(watched).generic_string();
            if (boost::filesystem::is_regular_file(it->status())) {
                files.insert(below);
            } else if (folders && boost::filesystem::is_directory(it->status())) {
                files.insert(below + "/");
            }
        }
        return files;
    }

    // Waits until the cloud holds every local file under its path; then nothing is missing and
    // nothing is left under an old name.
    void waitUntilCloudMatches() {
        const auto local = localFiles();
        std::set<std::string> inCloud;
        waitUntil(
            [&] {
                inCloud = cloudFiles();
                return inCloud == local;
            },
            patience);
        for (const auto& path : local) {
            BOOST_TEST(inCloud.count(path) == 1u, path << " is in the cloud");
        }
        for (const auto& path : inCloud) {
            BOOST_TEST(local.count(path) == 1u, path << " in the cloud is there locally");
        }
    }

    // waitUntilCloudMatches for folders as well, then each file's stored content is read back
    // and compared with the local file's.
    void waitUntilCloudEqualsLocal() {
        const auto local = localFiles(true);
        const auto names = [](const std::map<std::string, CfsId>& tree) {
            std::set<std::string> all;
            for (const auto& [name, id] : tree) {
                all.insert(name);
            }
            return all;
        };
        // The tree as it was when it matched (or at the last look): an upload of a file again
        // (a folder's look after its rename may send a file whose first upload is under way) has
        // the file's object out of view for a moment.
        std::map<std::string, CfsId> inCloud;
        waitUntil(
            [&] {
                inCloud = cloudTree();
                return names(inCloud) == local;
            },
            patience);
        for (const auto& path : local) {
            BOOST_TEST(inCloud.count(path) == 1u, path << " is in the cloud");
        }
        for (const auto& [path, id] : inCloud) {
            BOOST_TEST(local.count(path) == 1u, path << " in the cloud is there locally");
            if (local.count(path) == 0 || path.back() == '/') {
                continue;
            }
            CFSObject object;
            object.setId(id);
            BOOST_TEST((decodeStoredObject(object) == readFile(watched / path)), path << " holds the local bytes");
        }
    }

    // The monitor has queued the new file's change.
    void waitUntilTakenIn(Path_cref file) {
        waitForLog(logs::TRACE, "Adding FS event Add path \"" + file.string() + "\"");
    }

private:
    static std::set<std::string> filesOf(const std::map<std::string, CfsId>& tree) {
        std::set<std::string> files;
        for (const auto& [name, id] : tree) {
            if (name.back() != '/') {
                files.insert(name);
            }
        }
        return files;
    }
};

// A continuous job double over the watched folder, watched by a monitor of its own.
struct WatchedTree : CloudTreeTenant {
    MonitoredJob job;
    FSMonitor monitor;

    explicit WatchedTree(bool syncJob, const std::vector<std::string>& extra = {}) : CloudTreeTenant(extra) {
        // The sync job's folder is the account's cloud folder, as in the engine.
        if (syncJob) {
            cacheSyncRoot(watched);
        }
        syncTree = syncJob;
        job.paths = {watched};
        job.syncJob = syncJob;
        monitor.addWatch(job.ptr());
        waitForLog(logs::TRACE, "Added recursive watcher for path " + watched.string());
    }
};

} // namespace qs::test
