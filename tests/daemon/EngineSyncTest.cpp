// Labels: sync engine
// Fixtures: fakecloud s3
// The engine keeps a sync folder in step with the account's cloud folder "Everywhere", run as a
// child process against the stand-in service (whose event stream the test feeds while the engine
// runs) with moto as its S3 storage. The first run brings the cloud folder down byte for byte and
// records the device's sync job and the stream's baseline; events then add, rename and delete
// files, keep a file changed locally, hold an event of an unknown type (taken again after a
// restart), bring down a tree another account shares (subfolders too) and take it away once
// revoked; names that lead out of the folder change nothing outside it; a local file goes up; a
// folder renamed away deletes nothing in the cloud and is reported; a folder emptied while the
// engine was off is filled again; and SyncStop leaves the sync side alone.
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

// Helpers live inside the suite's namespace: the test files of this folder share unity batches.
BOOST_AUTO_TEST_SUITE(EngineSyncTest)

using namespace std::chrono_literals;
// Only a limit for a run that hangs; nothing waits for it to pass.
constexpr auto kHangLimit = 600s;
const std::string kAda = "ada@example.com";
const std::string kBob = "bob@example.com";
const std::string kSyncHost = "synchost";
// While closed, the engine's object creations (its uploads) wait behind this gate.
const std::string kUploadGate = "uploads";

using Files = std::map<std::string, std::string>;

// The job of the uploads that put another computer's files into the cloud folder. Their threads
// let go of it after they reported, so it lives as long as the process.
struct SeedingJob : qs::test::BackupSetDouble {
    SeedingJob() { id = qs::UUID("seed-job"); }
    void postUpload(std::function<void()> step, std::optional<std::chrono::microseconds>) override {
        qs::svc<qs::MultiThreadExecutor>()->post(std::move(step));
    }
};
SeedingJob& seedingJob() {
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
    // output (-v).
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

bool hasContent(const Path& path, const std::string& content) {
    boost::system::error_code error;
    return fs::is_regular_file(path, error) && qs::test::readFile(path) == content;
}

bool allHaveContent(const Path& folder, const Files& files) {
    for (const auto& [name, content] : files) {
        if (!hasContent(folder / name, content)) {
            return false;
        }
    }
    return true;
}

std::set<std::string> entriesOf(const Path& folder) {
    std::set<std::string> names;
    for (fs::directory_iterator it(folder), end; it != end; ++it) {
        names.insert(it->path().filename().string());
    }
    return names;
}

// Waits until the condition holds while the engine runs; a run that ends or hangs fails the test
// with the end of its output.
template <typename Condition>
void waitWhileRunning(qs::test::ChildProcess& engine, const std::string& what, Condition condition) {
    BOOST_TEST_MESSAGE("waiting until " << what);
    const auto ended = [&] { return engine.wait(0ms) != -1; };
    if (!qs::test::waitUntil([&] { return condition() || ended(); }, kHangLimit) || !condition()) {
        const std::string out = engine.output();
        BOOST_TEST_MESSAGE(out.substr(out.size() > 30000 ? out.size() - 30000 : 0));
        BOOST_FAIL("the engine " << (ended() ? "ended" : "hung") << " before " << what);
    }
}

void stopEngine(qs::test::ChildProcess& engine) {
    engine.signal(SIGTERM);
    BOOST_TEST(engine.wait(kHangLimit) != -1);
}

// The state of every object below the cloud folder, by path.
std::map<std::string, int> statesOf(const std::map<std::string, json>& tree) {
    std::map<std::string, int> states;
    for (const auto& [path, object] : tree) {
        states[path] = object["state"].get<int>();
    }
    return states;
}

BOOST_AUTO_TEST_CASE(syncFolderFollowsTheCloudAndSendsLocalFiles) {
    // The baseline of the stream: the newest event before the engine first starts.
    SyncSite site;
    const Files encrypted = {{"a.txt", qs::test::looseText(20000, 1)}, {"sub/b.bin", qs::test::randomBytes(300000, 2)}};
    site.upload(encrypted);
    const Files plain = {{"ren.txt", "to be renamed"},
                         {"del.txt", "to be deleted"},
                         {"keep.txt", "deleted in the cloud"},
                         {"dots.txt", "renamed out of the folder"}};
    auto ids = site.seedFiles(kAda, site.syncRootId(), plain);
    const CfsId aId = site.cloudTree().at("a.txt")["objectId"].get<CfsId>();
    site.cloud.appendSyncEvents(kAda, json::array({site.event(10, aId, 1)}));
    // A tree of another account's sync folder, shared with this one later.
    const CfsId team = site.seedFolder(kBob, "sync", "Team");
    const Files teamFiles = {{"t1.txt", "team one"}, {"t2.txt", "team two"}};
    site.seedFiles(kBob, team, teamFiles);
    const std::set<std::string> besideTheFolder = entriesOf(site.dir.path());

    auto engine = std::make_unique<qs::test::ChildProcess>(site.arguments());
    Files local = encrypted;
    local.insert(plain.begin(), plain.end());
    waitWhileRunning(*engine, "the cloud folder is in the sync folder", [&] { return allHaveContent(site.folder, local); });
    waitWhileRunning(*engine, "the baseline event is recorded as done", [&] { return site.finished(10, aId) == 1; });

    // Changes another computer made in the cloud, and their events; the engine's uploads wait
    // meanwhile, so that the file changed here stays newer than its archived cloud copy.
    site.cloud.injectFault({{"method", "POST"}, {"path", "^/files$"}, {"hold", kUploadGate}, {"times", nullptr}});
    const auto added = site.seedFiles(kAda, site.syncRootId(), {{"new.txt", "new in the cloud"}});
    const auto escaping = site.seedFiles(kAda, site.syncRootId(), {{"../escape.txt", "must stay in the folder"}});
    site.cloud.changeObject(ids["ren.txt"], {{"name", "renamed.txt"}});
    site.cloud.changeObject(ids["dots.txt"], {{"name", "../renamed-out.txt"}});
    site.cloud.changeObject(ids["del.txt"], {{"state", CFSObject::LOCAL_DELETED}});
    const CfsId sub = site.cloudTree().at("sub")["objectId"].get<CfsId>();
    site.cloud.changeObject(sub, {{"state", CFSObject::LOCAL_DELETED}});
    qs::test::writeFile(site.folder / "keep.txt", "changed here since");
    site.cloud.changeObject(ids["keep.txt"], {{"state", CFSObject::LOCAL_DELETED}});
    const std::string token = site.cloud.share(kBob, kAda, team)["xShareToken"].get<std::string>();
    site.cloud.appendSyncEvents(kAda, json::array({site.event(11, added.at("new.txt"), 1),
                                                   site.event(12, ids["ren.txt"], 3),
                                                   site.event(13, ids["del.txt"], 0),
                                                   site.event(14, ids["keep.txt"], 0),
                                                   site.event(15, aId, 2),
                                                   site.event(16, escaping.at("../escape.txt"), 1),
                                                   site.event(17, ids["dots.txt"], 3),
                                                   site.event(17, sub, 0),
                                                   site.event(17, site.syncRootId(), 0),
                                                   site.event(18, team, 101, token)}));
    waitWhileRunning(*engine, "the shared tree is in the sync folder", [&] { return allHaveContent(site.folder / "Team", teamFiles); });
    waitWhileRunning(*engine, "every event is taken", [&] {
        const auto rows = site.eventRows();
        return !rows.empty() && std::none_of(rows.begin(), rows.end(), [](const EventRow& r) { return r.finished == 0; });
    });
    BOOST_TEST(hasContent(site.folder / "new.txt", "new in the cloud"));
    BOOST_TEST(hasContent(site.folder / "renamed.txt", "to be renamed"));
    BOOST_TEST(!fs::exists(site.folder / "ren.txt"));
    BOOST_TEST(!fs::exists(site.folder / "del.txt"));
    // A folder goes with what it holds; an event on the sync root itself touches nothing.
    BOOST_TEST(!fs::exists(site.folder / "sub"));
    BOOST_TEST(fs::is_directory(site.folder));
    BOOST_TEST(hasContent(site.folder / "keep.txt", "changed here since"));
    // The event of a type without a handler stays held.
    BOOST_TEST(site.finished(15, aId) == 2);
    // Nothing of the names leading out of the folder reached beside it.
    BOOST_TEST(entriesOf(site.dir.path()) == besideTheFolder, boost::test_tools::per_element());
    BOOST_TEST(!fs::exists(site.dir / "escape.txt"));
    BOOST_TEST(!fs::exists(site.dir / "renamed-out.txt"));
    site.cloud.clearFaults();

    waitWhileRunning(*engine, "the device configuration holds the sync job", [&] {
        for (const auto& set : site.deviceRuleSets()) {
            if (set.value("name", "") == "Sync Job") {
                return true;
            }
        }
        return false;
    });
    for (const auto& set : site.deviceRuleSets()) {
        if (set.value("name", "") == "Sync Job") {
            BOOST_TEST(set["iDirection"] == 4);
            BOOST_TEST(set["strTargetPath"] == "Everywhere");
            BOOST_TEST(set["drs"][0]["path"] == site.folder.string());
        }
    }

    // The share revoked: its tree goes.
    site.cloud.revokeShare(token);
    site.cloud.appendSyncEvents(kAda, json::array({site.event(19, team, 102, token)}));
    waitWhileRunning(*engine, "the revoked tree is gone", [&] { return !fs::exists(site.folder / "Team"); });

    // A file made here goes up through the sync backup job.
    const std::string made = qs::test::randomBytes(200000, 9);
    qs::test::writeFile(site.folder / "local.bin", made);
    waitWhileRunning(*engine, "the local file is in the cloud", [&] {
        const auto tree = site.cloudTree();
        const auto it = tree.find("local.bin");
        if (it == tree.end()) {
            return false;
        }
        const int state = it->second["state"].get<int>();
        return state == CFSObject::COMPLETE || state == CFSObject::SUPER_COMPLETE || state == CFSObject::SYNC;
    });
    CFSObject stored;
    stored.setId(site.cloudTree().at("local.bin")["objectId"].get<CfsId>());
    BOOST_TEST((qs::test::decodeStoredObject(stored) == made), "the uploaded file decodes to the original");

    // The folder renamed away: the job reports it, and nothing in the cloud is deleted or archived.
    const auto before = statesOf(site.cloudTree());
    site.cloud.clearRequests();
    const Path away = site.dir / "SyncFolder-away";
    fs::rename(site.folder, away);
    waitWhileRunning(*engine, "the sync job reports the missing folder", [&] { return !site.jobErrors("Sync Job").empty(); });
    stopEngine(*engine);
    BOOST_TEST(site.cloud.requests("^/files/metadata/state/", "PUT").empty());
    const auto after = statesOf(site.cloudTree());
    for (const auto& [path, state] : before) {
        BOOST_TEST(after.count(path) == 1u, path);
        BOOST_TEST(after.at(path) == state, path);
    }

    // A restart releases the held event (the folder is still away, so nothing takes it); once the
    // folder is back, it is taken and held again, before the event that follows it.
    engine = std::make_unique<qs::test::ChildProcess>(site.arguments());
    waitWhileRunning(*engine, "the held event waits again", [&] { return site.finished(15, aId) == 0; });
    fs::rename(away, site.folder);
    const auto later = site.seedFiles(kAda, site.syncRootId(), {{"later.txt", "after the restart"}});
    site.cloud.appendSyncEvents(kAda, json::array({site.event(20, later.at("later.txt"), 1)}));
    waitWhileRunning(*engine, "the next event is applied", [&] { return hasContent(site.folder / "later.txt", "after the restart"); });
    BOOST_TEST(site.finished(15, aId) == 2);
    stopEngine(*engine);
    const auto afterRestart = statesOf(site.cloudTree());
    for (const auto& [path, state] : before) {
        BOOST_TEST(afterRestart.at(path) == state, path);
    }
}

// A shared tree comes down with its subfolders: the accepted share is done only once they are in.
// A shared folder named ".." writes nothing beside the sync folder (its cloud-safe local name, if
// any, lies inside it).
BOOST_AUTO_TEST_CASE(sharedTreeComesDownWithItsSubfolders) {
    SyncSite site;
    const CfsId team = site.seedFolder(kBob, "sync", "Team");
    const CfsId deep = site.seedFolder(kBob, team, "deep");
    site.seedFiles(kBob, team, {{"t1.txt", "team one"}});
    site.seedFiles(kBob, deep, {{"t2.txt", "team two"}});
    const std::string token = site.cloud.share(kBob, kAda, team)["xShareToken"].get<std::string>();
    const CfsId dots = site.seedFolder(kBob, "sync", "..");
    site.seedFiles(kBob, dots, {{"escaped.txt", "must stay out"}});
    const std::string dotsToken = site.cloud.share(kBob, kAda, dots)["xShareToken"].get<std::string>();
    const std::set<std::string> besideTheFolder = entriesOf(site.dir.path());

    qs::test::ChildProcess engine(site.arguments());
    waitWhileRunning(engine, "the baseline event is recorded as done", [&] { return site.finished(1, 0) == 1; });
    site.cloud.appendSyncEvents(kAda, json::array({site.event(2, team, 101, token), site.event(3, dots, 101, dotsToken)}));
    // An accepted share's event is done once every download of its tree has ended.
    waitWhileRunning(engine, "the accepted share is done", [&] { return site.finished(2, team) == 1; });
    BOOST_TEST(hasContent(site.folder / "Team" / "t1.txt", "team one"));
    BOOST_TEST(hasContent(site.folder / "Team" / "deep" / "t2.txt", "team two"));
    waitWhileRunning(engine, "the share named \"..\" is done", [&] { return site.finished(3, dots) == 1; });
    BOOST_TEST(entriesOf(site.dir.path()) == besideTheFolder, boost::test_tools::per_element());
    BOOST_TEST(!fs::exists(site.dir / "escaped.txt"));
    stopEngine(engine);
}

// A sync folder emptied while the engine was off is filled again from the cloud at the next start;
// nothing in the cloud is deleted or archived for it.
BOOST_AUTO_TEST_CASE(emptiedFolderIsFilledAgainAtTheNextStart) {
    SyncSite site;
    const CfsId docs = site.seedFolder(kAda, "sync", "docs");
    site.seedFiles(kAda, site.syncRootId(), {{"a.txt", "alpha"}});
    site.seedFiles(kAda, docs, {{"b.txt", "beta"}});
    const Files files = {{"a.txt", "alpha"}, {"docs/b.txt", "beta"}};
    const auto runToIdle = [&site] {
        qs::test::ChildProcess engine(site.arguments({}, "-e"));
        BOOST_TEST(engine.wait(kHangLimit) == 0);
        return engine.output();
    };
    runToIdle();
    BOOST_TEST_REQUIRE(allHaveContent(site.folder, files));
    const auto before = statesOf(site.cloudTree());

    for (const auto& name : entriesOf(site.folder)) {
        fs::remove_all(site.folder / name);
    }
    site.cloud.clearRequests();
    const std::string output = runToIdle();
    BOOST_TEST(allHaveContent(site.folder, files), output.substr(output.size() > 20000 ? output.size() - 20000 : 0));
    BOOST_TEST(site.cloud.requests("^/files/metadata/state/", "PUT").empty());
    const auto after = statesOf(site.cloudTree());
    for (const auto& [path, state] : before) {
        BOOST_TEST(after.count(path) == 1u, path);
        BOOST_TEST(after.at(path) == state, path);
    }
}

// With SyncStop the engine neither makes a sync job nor reads events nor downloads; without it,
// the same installation brings the cloud folder down before it ends on idle.
BOOST_AUTO_TEST_CASE(syncStopLeavesTheSyncSideAlone) {
    SyncSite site;
    const auto ids = site.seedFiles(kAda, site.syncRootId(), {{"a.txt", "alpha"}});
    site.cloud.appendSyncEvents(kAda, json::array({site.event(5, ids.at("a.txt"), 1)}));

    {
        qs::test::ChildProcess engine(site.arguments({"SyncStop=yes"}, "-e"));
        BOOST_TEST(engine.wait(kHangLimit) == 0);
        BOOST_TEST_MESSAGE(engine.output().substr(engine.output().size() > 20000 ? engine.output().size() - 20000 : 0));
    }
    BOOST_TEST(entriesOf(site.folder).empty());
    BOOST_TEST(site.cloud.requests("^/devices/events/sync").empty());
    for (const auto& set : site.deviceRuleSets()) {
        BOOST_TEST(set.value("name", "") != "Sync Job");
    }
    for (const auto& r : site.cloud.requests("^/devices/backupconfiguration/", "PUT")) {
        BOOST_TEST(r["text"].get<std::string>().find("Sync Job") == std::string::npos);
    }
    BOOST_TEST(site.eventRows().empty());

    qs::test::ChildProcess engine(site.arguments({}, "-e"));
    BOOST_TEST(engine.wait(kHangLimit) == 0);
    BOOST_TEST(hasContent(site.folder / "a.txt", "alpha"), engine.output().substr(engine.output().size() > 20000 ? engine.output().size() - 20000 : 0));
}

BOOST_AUTO_TEST_SUITE_END()
