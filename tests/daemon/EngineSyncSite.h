#pragma once
// What the engine sync tests share: one installation of the engine with a sync folder, an account
// on the stand-in service whose other computer ("seeder", the test process) fills the cloud
// folder through the real uploader, and waits on the running engine.
#include "cloud/AccountInfo.h"
#include "cloud/RestFiles.h"
#include "cloud/RestSession.h"
#include "core/CFSDAO.h"
#include "core/DAOService.h"
#include "core/MultiThreadExecutor.h"
#include "tests/support/BackupSetDouble.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/EngineCli.h"
#include "tests/support/LogCapture.h"
#include "tests/support/FakeCloud.h"
#include "tests/support/S3TestStorage.h"
#include "tests/support/SettingsSupport.h"
#include "tests/support/StoredObjects.h"
#include "tests/support/TestData.h"
#include "tests/support/TestSupport.h"
#include "transfer/Uploader.h"
#include "utils/Base64.h"
#include "utils/TimeUtil.h"

#include <boost/filesystem/directory.hpp>
#include <boost/filesystem/operations.hpp>
#include <boost/test/unit_test.hpp>

#include <csignal>
#include <ctime>
#include <future>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace fs = boost::filesystem;
using nlohmann::json;
using qs::CfsId;
using qs::CFSObject;
using qs::Path;

namespace engine_sync_test {

using namespace std::chrono_literals;
// Only a limit for a run that hangs; nothing waits for it to pass.
inline constexpr auto kHangLimit = 600s;
// The engine's first line once its database is open and set up.
inline const std::string kServicesStarting = "| Hostname: ";
inline const std::string kAda = "ada@example.com";
inline const std::string kBob = "bob@example.com";
inline const std::string kSyncHost = "synchost";
// While closed, the engine's object creations (its uploads) wait behind this gate.
inline const std::string kUploadGate = "uploads";

using Files = std::map<std::string, std::string>;

// The job of the uploads that put another computer's files into the cloud folder. Their threads
// let go of it after they reported, so it lives as long as the process.
struct SeedingJob : qs::test::BackupSetDouble {
    SeedingJob() { id = qs::UUID("seed-job"); }
    void postUpload(std::function<void()> step, std::optional<std::chrono::microseconds>) override {
        qs::svc<qs::MultiThreadExecutor>()->post(std::move(step));
    }
};
inline SeedingJob& seedingJob() {
    static SeedingJob* const job = new SeedingJob;
    return *job;
}

struct EventRow {
    int64_t id = 0;
    int64_t objId = 0;
    int type = 0;
    int finished = 0;
};

// One installation of the engine with a sync folder, and an account on the stand-in service whose
// other computer ("seeder", this test process) fills the cloud folder. A second account shares
// its trees.
struct SyncSite {
    qs::test::TempDir dir;
    qs::test::FakeCloud cloud;
    qs::test::S3Storage storage;
    Path folder = dir / "SyncFolder";
    Path database = dir / "var" / (kAda + ".db");
    json seeded;
    CFSObject syncRoot;

    explicit SyncSite(const json& events = json::array()) {
        const json accounts = json::array(
            {{{"userName", kAda},
              {"password", "pw"},
              // One content key for every site: this process keeps the first basic phrase it reads.
              {"keychain", {{"defaultKey", "5f1d3c0a9b8e7d6c5f1d3c0a9b8e7d6c"}}},
              {"syncEvents", events},
              {"devices", json::array({{{"deviceName", "seeder"}}})}},
             {{"userName", kBob}, {"password", "pw"}}});
        seeded = cloud.seed({{"accounts", accounts}})["accounts"][kAda];
        storage = qs::test::attachS3Storage(cloud);
        for (const char* name : {"config", "var", "log", "tmp", "seeder-var", "seed"}) {
            fs::create_directories(dir / name);
        }
        qs::test::writeFile(dir / "config" / "Quillstone-Core.config", "");
        fs::create_directories(folder);
        qs::test::restartSettings({"Auth=hmac", "ServiceBaseUrl=" + cloud.baseUrl(), "UserName=" + kAda, "Password=pw",
                                   "PersistentCache=yes", "VarDir=" + (dir / "seeder-var").string(),
                                   "TmpDir=" + (dir / "tmp").string(), "S3Endpoint=" + qs::test::s3ServerUrl(),
                                   "UploadConnectionTestUrl=" + qs::test::s3ServerUrl(), "MultipartPartSize=5",
                                   "QuickSearchDuplicates=no"});
        qs::rest::setSession(qs::UUID());
        qs::svc<qs::AccountInfo>()->setDeviceId(seeded["devices"]["seeder"].get<uint64_t>());
        qs::svc<qs::db::CFSDAO>().operator->();
        qs::svc<qs::db::DAOService>()->initialize();
        CFSObject trunk;
        trunk.setId(rootId());
        trunk.setType(CFSObject::TRUNK_ROOT);
        trunk.setTrunkPath("/");
        const auto root = qs::rest::getFileMetadata(syncRootId(), "", trunk);
        BOOST_TEST_REQUIRE(root.has_value());
        syncRoot = *root;
        syncRoot.setLocalPath(dir / "seed");
        qs::svc<qs::db::CFSDAO>()->store(syncRoot);
    }

    CfsId rootId() const { return seeded["rootId"].get<CfsId>(); }
    CfsId syncRootId() const { return seeded["syncRootId"].get<CfsId>(); }

    // The engine as a backup process (-b), or one that ends once idle (-e), logging on standard
    // error (-v).
    std::vector<std::string> arguments(const std::vector<std::string>& extra = {}, const std::string& mode = "-b") const {
        std::vector<std::string> args = qs::test::engineRunArguments(mode, dir.path(), cloud.baseUrl(), kSyncHost);
        args.insert(args.end(), {"UserName=" + kAda, "Password=pw", "S3Endpoint=" + qs::test::s3ServerUrl(),
                                 "UploadConnectionTestUrl=" + qs::test::s3ServerUrl(), "MultipartPartSize=5",
                                 "PersistentCache=yes", "LogLevel=TRACE", "SyncDir=" + folder.string()});
        args.insert(args.end(), extra.begin(), extra.end());
        return args;
    }

    // Files of another computer of the account: compressed, enciphered and stored in moto by the
    // real uploader, below the cloud folder at their relative paths.
    void upload(const Files& files) const {
        std::set<std::string> tops;
        for (const auto& [name, content] : files) {
            qs::test::writeFile(dir / "seed" / name, content);
            tops.insert(Path(name).begin()->string());
        }
        for (const auto& top : tops) {
            std::promise<bool> done;
            auto uploader = qs::Uploader::create(seedingJob().ptr());
            uploader->finished.connect([&done](const qs::Uploader::Ptr& u) { done.set_value(!u->error()); });
            uploader->upload(dir / "seed" / top, syncRoot);
            BOOST_TEST_REQUIRE(done.get_future().get(), top << " uploaded");
        }
    }

    // Files whose content the service serves itself, last modified an hour ago, directly below the
    // parent; returns their ids by name.
    std::map<std::string, CfsId> seedFiles(const std::string& user, const json& parent, const Files& files) const {
        json objects = json::array();
        const time_t hourAgo = std::time(nullptr) - 3600;
        for (const auto& [name, content] : files) {
            objects.push_back({{"parent", parent},
                               {"name", name},
                               {"type", CFSObject::FILE},
                               {"size", content.size()},
                               {"content", qs::util::base64Encode(content)},
                               {"lastModified", qs::toIsoString(hourAgo)},
                               {"ref", name}});
        }
        const json refs = cloud.seed({{"accounts", {{{"userName", user}, {"objects", objects}}}}})["accounts"][user]["refs"];
        std::map<std::string, CfsId> ids;
        for (const auto& [name, content] : files) {
            ids[name] = refs[name].get<CfsId>();
        }
        return ids;
    }
    CfsId seedFolder(const std::string& user, const json& parent, const std::string& name) const {
        const json spec = {{"parent", parent}, {"name", name}, {"type", CFSObject::DIR}, {"ref", "folder"}};
        return cloud.seed({{"accounts", {{{"userName", user}, {"objects", {spec}}}}}})["accounts"][user]["refs"]["folder"]
            .get<CfsId>();
    }

    json event(int64_t id, CfsId objectId, int type, const std::string& token = {}) const {
        json e = {{"id", id}, {"objectId", objectId}, {"parentId", syncRootId()}, {"type", type}};
        if (!token.empty()) {
            e["xShareToken"] = token;
        }
        return e;
    }

    json account(const std::string& user = kAda) const {
        const json state = cloud.state();
        for (const auto& acc : state["accounts"]) {
            if (acc["userName"] == user) {
                return acc;
            }
        }
        throw std::runtime_error("no account " + user + " in the service state");
    }
    std::string deviceId() const {
        const json acc = account();
        for (const auto& device : acc["devices"]) {
            if (device["deviceName"] == kSyncHost) {
                return std::to_string(device["deviceId"].get<int64_t>());
            }
        }
        return {};
    }

    // The account's objects below the cloud folder, by their path below it ("sub/b.bin").
    std::map<std::string, json> cloudTree() const {
        std::map<CfsId, json> byId;
        const json acc = account();
        for (const auto& object : acc["objects"]) {
            byId[object["objectId"].get<CfsId>()] = object;
        }
        std::map<std::string, json> found;
        for (const auto& [id, object] : byId) {
            std::string path;
            std::set<CfsId> seen;
            for (json at = object; seen.insert(at["objectId"].get<CfsId>()).second;) {
                path = at["name"].get<std::string>() + (path.empty() ? "" : "/" + path);
                const CfsId parent = at["parentId"].get<CfsId>();
                if (parent == syncRootId()) {
                    found[path] = object;
                    break;
                }
                const auto it = byId.find(parent);
                if (it == byId.end()) {
                    break;
                }
                at = it->second;
            }
        }
        return found;
    }

    // The rows of the engine's SyncEvents table; none while the table does not exist.
    std::vector<EventRow> eventRows() const {
        int code = -1;
        const std::string out = qs::test::runCommand("sqlite3 -cmd '.timeout 5000' " + qs::test::shellQuote(database) +
                                                         " 'select id, objId, type, finished from SyncEvents order by id, objId'"
                                                         " 2>/dev/null",
                                                     &code);
        std::vector<EventRow> rows;
        if (code != 0) {
            return rows;
        }
        std::istringstream lines(out);
        for (std::string line; std::getline(lines, line);) {
            EventRow row;
            char bar = 0;
            std::istringstream fields(line);
            if (fields >> row.id >> bar >> row.objId >> bar >> row.type >> bar >> row.finished) {
                rows.push_back(row);
            }
        }
        return rows;
    }
    // The row's finished column; -1 without such a row.
    int finished(int64_t id, CfsId objId) const {
        for (const auto& row : eventRows()) {
            if (row.id == id && row.objId == objId) {
                return row.finished;
            }
        }
        return -1;
    }

    // The rule sets of the device configuration the service holds for the engine's device.
    json deviceRuleSets() const {
        const std::string device = deviceId();
        if (device.empty()) {
            return json::array();
        }
        const json document = account()["deviceConfigurations"][device];
        return document.is_object() && document.contains("drss") ? document["drss"] : json::array();
    }
    // Job errors the engine sent (since the requests were last cleared) for jobs of that name.
    std::vector<json> jobErrors(const std::string& jobName) const {
        std::vector<json> errors;
        for (const auto& r : cloud.requests("^/devices/reporting/errors/", "PUT")) {
            if (r["body"].is_object() && r["body"].value("jobName", "") == jobName) {
                errors.push_back(r["body"]);
            }
        }
        return errors;
    }
};

inline bool hasContent(const Path& path, const std::string& content) {
    boost::system::error_code error;
    return fs::is_regular_file(path, error) && qs::test::readFile(path) == content;
}

inline bool allHaveContent(const Path& folder, const Files& files) {
    for (const auto& [name, content] : files) {
        if (!hasContent(folder / name, content)) {
            return false;
        }
    }
    return true;
}

inline std::set<std::string> entriesOf(const Path& folder) {
    std::set<std::string> names;
    for (fs::directory_iterator it(folder), end; it != end; ++it) {
        names.insert(it->path().filename().string());
    }
    return names;
}

// Waits until the condition holds while the engine runs; a run that ends or hangs fails the test
// with the end of its log lines.
template <typename Condition>
void waitWhileRunning(qs::test::ChildProcess& engine, const std::string& what, Condition condition) {
    BOOST_TEST_MESSAGE("waiting until " << what);
    const auto ended = [&] { return engine.wait(0ms) != -1; };
    // Conditions read the engine's database with the sqlite3 program, each read a shared lock.
    // Reads back to back while the engine opens it (on a busy machine they overlap) keep it from
    // switching the file to write-ahead logging, which needs the file alone: the engine then
    // takes the database for broken and ends. Its services start once that is done.
    if (!qs::test::waitUntil([&] { return engine.waitForErrors(kServicesStarting, 0ms) || ended(); }, kHangLimit)) {
        BOOST_FAIL("the engine hung before it opened its database");
    }
    if (!qs::test::waitUntil([&] { return condition() || ended(); }, kHangLimit) || !condition()) {
        const std::string out = engine.errors();
        BOOST_TEST_MESSAGE(out.substr(out.size() > 30000 ? out.size() - 30000 : 0));
        BOOST_FAIL("the engine " << (ended() ? "ended" : "hung") << " before " << what);
    }
}

inline void stopEngine(qs::test::ChildProcess& engine) {
    engine.signal(SIGTERM);
    BOOST_TEST(engine.wait(kHangLimit) != -1);
}

// The state of every object below the cloud folder, by path.
inline std::map<std::string, int> statesOf(const std::map<std::string, json>& tree) {
    std::map<std::string, int> states;
    for (const auto& [path, object] : tree) {
        states[path] = object["state"].get<int>();
    }
    return states;
}

} // namespace engine_sync_test
