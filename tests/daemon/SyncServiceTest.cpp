// Labels: sync
// Fixtures: fakecloud s3
// The engine's sync service, driven in process as the engine's start-up and main loop drive it,
// against the stand-in service and a real state database: the default sync job made only from an
// absolute existing SyncDir, held events released at start-up, a sync folder found at a new place
// (the folder backed up there before is archived for good), the sync backup job held back while
// the initial run indexes the sync root and freed afterwards, and a sync folder that goes away
// stopping the sync until it is back.
//
// The service keeps the first sync root it finds for the life of the process: only one case
// lets it find one.
#include "daemon/SyncService.h"

#include "cloud/AccountInfo.h"
#include "cloud/RestAccount.h"
#include "core/DAOService.h"
#include "core/JobStatus.h"
#include "core/Signals.h"
#include "daemon/BackupService.h"
#include "daemon/DeviceConfiguration.h"
#include "daemon/RestoreService.h"
#include "daemon/SyncDAO.h"
#include "daemon/SyncRestorer.h"
#include "tests/support/LogCapture.h"
#include "tests/support/LogGate.h"
#include "tests/support/ObjectTenant.h"
#include "utils/Base64.h"
#include "utils/Util.h"

#include <boost/filesystem/operations.hpp>
#include <boost/test/unit_test.hpp>

#include <future>
#include <mutex>
#include <string>
#include <vector>

namespace fs = boost::filesystem;
using nlohmann::json;
using qs::CfsId;
using qs::CFSObject;
using qs::Path;
using qs::Path_cref;

// Named: the test files of a folder are compiled together.
namespace sync_service_test {

constexpr std::chrono::minutes waitLimit{3};

// A tenant whose device has the stored device configuration, with the settings given.
struct DeviceTenant : qs::test::ObjectTenant {
    explicit DeviceTenant(const std::vector<std::string>& settings, const json& drss = json::array())
        : ObjectTenant(withTrace(settings)) {
        qs::svc<qs::AccountInfo>()->setDeviceName("this-pc");
        json acc = json::object();
        acc["userName"] = user;
        acc["deviceConfigurations"] = {{"this-pc", {{"generation", 1}, {"drss", drss}}}};
        cloud.seed({{"accounts", json::array({acc})}});
    }
    static std::vector<std::string> withTrace(std::vector<std::string> settings) {
        settings.push_back("LogLevel=TRACE");
        return settings;
    }

    static qs::DeviceSet::Ptr syncJob() {
        const auto configuration = qs::svc<qs::RestoreService>()->getConfiguration();
        return configuration ? configuration->findSyncJob() : nullptr;
    }
    // The sync jobs of the device configuration stored in the service.
    json storedSyncJobs() const {
        json found = json::array();
        const json doc = qs::rest::getDeviceConfiguration(thisDevice);
        for (const auto& job : doc.at("drss")) {
            if (job.at("iDirection") == 4) {
                found.push_back(job);
            }
        }
        return found;
    }
    static int finished(CfsId id, CfsId objId) {
        auto select = qs::svc<qs::db::DAOService>()->getConnection()->getUncachedStatement(
            "syncServiceFinished", "select finished from SyncEvents where id = " + std::to_string(id) +
                                       " and objId = " + std::to_string(objId));
        return select->step() == qs::db::sqliteRow ? select->column<int>(0) : -1;
    }
};

json syncJobEntry(Path_cref folder) {
    auto configuration = qs::DeviceConfiguration::create({{"generation", 0}, {"drss", json::array()}});
    return configuration->addSyncJob("My Sync", folder.string(), "Everywhere")->json();
}

// Job errors published while the object lives.
struct JobErrors {
    std::mutex mutex;
    std::vector<std::string> texts;
    boost::signals2::scoped_connection connection;
    JobErrors() {
        connection = qs::jobErrorSignal.connect(
            [this](const qs::JobSetPtr&, const CFSObject& object, const std::string& text, qs::logs::LogLevel) {
                std::lock_guard lock(mutex);
                texts.push_back(text + " " + object.getLocalPath().string());
            });
    }
    size_t count(const std::string& text) {
        std::lock_guard lock(mutex);
        return static_cast<size_t>(
            std::count_if(texts.begin(), texts.end(), [&](const std::string& t) { return t.find(text) == 0; }));
    }
};

BOOST_AUTO_TEST_SUITE(SyncServiceTest)

// Start-up: SyncDir makes the default sync job only when it names an existing absolute folder and
// SyncStop is off; an existing sync job keeps its folder. Held events wait again afterwards.
BOOST_AUTO_TEST_CASE(startUpMakesTheDefaultSyncJobOnlyFromAnAbsoluteFolder) {
    qs::test::TempDir place;
    const Path folder = place / "Sync";
    fs::create_directories(folder);
    qs::test::writeFile(place / "file", "not a folder");
    struct Case {
        std::string name;
        std::vector<std::string> settings;
        bool existingJob;
        bool made;
        bool warned;
    };
    const std::vector<Case> cases = {
        {"absolute folder", {"SyncDir=" + folder.string()}, false, true, false},
        {"relative name", {"SyncDir=Sync"}, false, false, true},
        {"a file", {"SyncDir=" + (place / "file").string()}, false, false, true},
        {"missing folder", {"SyncDir=" + (place / "none").string()}, false, false, true},
        {"sync stopped", {"SyncDir=" + folder.string(), "SyncStop=yes"}, false, false, false},
        {"job exists", {"SyncDir=" + (place / "other").string()}, true, false, false},
    };
    for (const Case& c : cases) {
        BOOST_TEST_CONTEXT(c.name) {
            const Path kept = place / "kept";
            DeviceTenant t(c.settings, c.existingJob ? json::array({syncJobEntry(kept)}) : json::array());
            fs::create_directories(place / "other");
            // An event an earlier run left held.
            qs::SyncEvent held;
            held.id = 3;
            held.objId = 33;
            BOOST_REQUIRE(qs::svc<qs::sync::DAO>()->insertEvent(held));
            BOOST_REQUIRE(qs::svc<qs::sync::DAO>()->peekEventAfter(0));
            BOOST_REQUIRE_EQUAL(t.finished(3, 33), 2);

            qs::test::LogCapture log;
            qs::svc<qs::RestoreService>()->initConfiguration();
            qs::svc<qs::sync::Service>()->initConfiguration();

            const qs::DeviceSet::Ptr job = t.syncJob();
            BOOST_TEST(log.count(qs::logs::WARNING, "does not exists") == (c.warned ? 1u : 0u));
            if (c.made) {
                BOOST_REQUIRE(job);
                BOOST_TEST(job->name() == "Sync Job");
                BOOST_TEST(job->json()["iDirection"] == 4);
                BOOST_REQUIRE(!job->includePaths().empty());
                BOOST_TEST(qs::util::pathEquals(job->includePaths().front(), folder));
                BOOST_TEST(t.storedSyncJobs().size() == 1u);
                // The account's sync root learns the folder as its local path.
                const auto root = t.cache().getSyncRoot();
                BOOST_REQUIRE(root);
                BOOST_TEST(root->getId() == t.syncRoot());
                BOOST_TEST(qs::util::pathEquals(root->getLocalPath(), folder));
            } else if (c.existingJob) {
                BOOST_REQUIRE(job);
                BOOST_TEST(job->name() == "My Sync");
                BOOST_TEST(qs::util::pathEquals(job->includePaths().front(), kept));
                BOOST_TEST(t.storedSyncJobs().size() == 1u);
            } else {
                BOOST_TEST(!job);
                BOOST_TEST(t.storedSyncJobs().empty());
            }
            // SyncStop leaves even the held events as they are.
            BOOST_TEST(t.finished(3, 33) == (c.settings.back() == "SyncStop=yes" ? 2 : 0));
        }
    }
}

// The main-loop turns with a sync folder found at a new place: the folder backed up at that path
// before is archived for good in the cloud and the cache, the sync root takes the path; the first
// turn starts the initial run with the service's latest event and blocks the sync backup job
// until the sync root is indexed; a later turn frees it. A sync folder renamed away stops the
// sync (job error, job failed, sync backup blocked, no poll) until it is back.
BOOST_AUTO_TEST_CASE(turnsFollowTheSyncFolder) {
    qs::test::TempDir place;
    const Path folder = place / "Sync";
    fs::create_directories(folder);
    qs::test::writeFile(folder / "local.txt", "made here");
    DeviceTenant t({"SyncDir=" + folder.string()});
    const json made = t.seed(json::array({{{"parent", "sync"},
                                           {"name", "hello.txt"},
                                           {"type", CFSObject::FILE},
                                           {"state", CFSObject::SYNC},
                                           {"size", 5},
                                           {"content", qs::util::base64Encode("hello")},
                                           {"ref", "hello"}},
                                          {{"parent", "root"},
                                           {"name", "old-backup"},
                                           {"type", CFSObject::DIR},
                                           {"state", CFSObject::SUPER_COMPLETE},
                                           {"ref", "old"}}}));
    const CfsId hello = made["refs"]["hello"].get<CfsId>();
    const CfsId old = made["refs"]["old"].get<CfsId>();
    json latest = json::object();
    latest["id"] = 7;
    latest["objectId"] = hello;
    latest["parentId"] = t.syncRoot();
    latest["type"] = 1;
    json events = json::object();
    events["userName"] = t.user;
    events["syncEvents"] = json::array({latest});
    t.cloud.seed({{"accounts", json::array({events})}});
    // The sync root was last used at another place; a folder backed up from the new place is cached.
    t.cacheSyncRoot(place / "elsewhere");
    t.cacheRow(old, t.root(), CFSObject::DIR, CFSObject::SUPER_COMPLETE, "/old-backup", folder);

    auto& service = *qs::svc<qs::sync::Service>();
    qs::svc<qs::RestoreService>()->initConfiguration();
    service.initConfiguration();
    const qs::DeviceSet::Ptr job = t.syncJob();
    BOOST_REQUIRE(job);

    // The first turn's initial run is held where it found the sync root.
    qs::test::LogGate gate("Sync restore path ");
    qs::test::LogCapture log;
    service.startNeededTasks();
    BOOST_REQUIRE(gate.waitReached(waitLimit));

    const CFSObject::Opt& root = service.prepareAndGetSyncRoot();
    BOOST_REQUIRE(root);
    BOOST_TEST(root->getId() == t.syncRoot());
    BOOST_TEST(qs::util::pathEquals(root->getLocalPath(), folder));
    BOOST_TEST(t.cached(t.syncRoot()).getState() == CFSObject::SYNC);
    BOOST_TEST(qs::util::pathEquals(t.cached(t.syncRoot()).getLocalPath(), folder));
    BOOST_TEST(t.object(old)["state"] == CFSObject::LOCAL_DELETED_PURGED);

    const qs::BackupSet::Ptr backupJob = service.getSyncBackupJob();
    BOOST_REQUIRE(backupJob);
    BOOST_TEST(backupJob->isSyncJob());
    BOOST_TEST(qs::util::pathEquals(backupJob->includePaths().front(), folder));
    BOOST_TEST(service.isBusy());
    BOOST_TEST(!backupJob->isStartAllowed());
    BOOST_TEST(log.count(qs::logs::TRACE, "Sync backup job is blocked while sync restore is running") == 1u);
    gate.open();
    BOOST_REQUIRE(qs::test::waitUntil([&] { return !service.isBusy(); }, waitLimit));

    BOOST_TEST(qs::test::readFile(folder / "hello.txt") == "hello");
    BOOST_TEST(qs::test::readFile(folder / "local.txt") == "made here");
    BOOST_TEST(t.finished(7, hello) == 1);
    service.startNeededTasks();
    BOOST_TEST(backupJob->isStartAllowed());
    BOOST_TEST(log.count(qs::logs::TRACE, "Sync backup job is active") == 1u);
    BOOST_TEST(service.getSyncBackupJob() == backupJob);

    // Renamed away: the sync stops, with one job error, and polls nothing.
    JobErrors errors;
    const Path away = place / "moved";
    fs::rename(folder, away);
    const size_t polls = t.cloud.requests("^/devices/events/sync", "GET").size();
    service.startNeededTasks();
    service.startNeededTasks();
    BOOST_TEST(errors.count("Sync stopped: the sync folder is missing or can't be read:") == 1u);
    BOOST_TEST(job->status() == qs::JobStatus::Failed);
    BOOST_TEST(!backupJob->isStartAllowed());
    BOOST_TEST(t.cloud.requests("^/devices/events/sync", "GET").size() == polls);
    BOOST_TEST(!fs::exists(folder));
    BOOST_TEST(t.object(hello)["state"] == CFSObject::SYNC);

    // Back again: the sync resumes.
    fs::rename(away, folder);
    service.startNeededTasks();
    BOOST_TEST(log.count(qs::logs::INFO, "is back, sync resumes") == 1u);
    BOOST_TEST(job->status() == qs::JobStatus::Monitoring);
    BOOST_TEST(backupJob->isStartAllowed());

    // Shutdown drops the restorer's job and the sync backup job.
    service.stop();
    BOOST_TEST(!service.restorer().job());
    for (const auto& j : qs::svc<qs::BackupService>()->getConfiguration()->jobs()) {
        BOOST_TEST(!j->isSyncJob());
    }
}

BOOST_AUTO_TEST_SUITE_END()

} // namespace sync_service_test
