#pragma once
// Helpers of the tests that run the cloud object services against the stand-in cloud service: a
// tenant holding the special objects and two computers ("this-pc", whose id is the engine's
// device id, and "other-pc"), a fresh state database file per tenant, and a backup job double
// (header only, like RestTenant.h).

#include "cloud/AccountInfo.h"
#include "core/BackupSet.h"
#include "tests/support/BackupSetDouble.h"
#include "core/CFSDAO.h"
#include "core/DAOService.h"
#include "core/MultiThreadExecutor.h"
#include "core/ProcessState.h"
#include "tests/support/RestTenant.h"
#include "tests/support/TestData.h"
#include "tests/support/TestSupport.h"
#include "utils/InjectPtr.h"
#include "utils/SQLiteHelper.h"

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace qs::test {

// A backup job whose rules the test sets; it records what it is told about transfers.
struct JobDouble : BackupSetDouble {
    JobDouble() { id = UUID("job-7"); }
    bool accepts(Path_cref path, bool isFile) const override { return !rule || rule(path, isFile); }
    // Uploads report from their own threads.
    void growTransferred(const CFSObject& object, bool subtract) override {
        std::lock_guard lock(transferredMutex);
        transferred.emplace_back(object.getId(), subtract);
    }

    std::function<bool(Path_cref, bool)> rule;
    // (object id, subtract) per call; read it once the transfers are over.
    std::vector<std::pair<CfsId, bool>> transferred;
    std::mutex transferredMutex;
};

// A job double whose upload steps run on the worker pool, as the real jobs' do.
struct PoolUploadJob : JobDouble {
    void postUpload(std::function<void()> step, std::optional<std::chrono::microseconds>) override {
        svc<MultiThreadExecutor>()->post(std::move(step));
    }
};

// The job that seeding uploads run for. Their threads let go of it after they reported, possibly
// after the test ended, so it lives as long as the process.
inline JobDouble& seedingUploadJob() {
    static JobDouble* const job = new PoolUploadJob;
    return *job;
}

struct ObjectTenant {
    FakeCloud cloud;
    const std::string user = "ada@example.com";
    InstantPauses pauses;
    TempDir folders;
    nlohmann::json account;
    CfsId thisDevice = 0;
    CfsId otherDevice = 0;

    explicit ObjectTenant(const std::vector<std::string>& extraSettings = {}) {
        const nlohmann::json devices = {{{"deviceName", "this-pc"}}, {{"deviceName", "other-pc"}}};
        account = cloud.seed({{"accounts", {{{"userName", user}, {"password", "pw"}, {"devices", devices}}}}})
                      ["accounts"][user];
        thisDevice = account["devices"]["this-pc"].get<CfsId>();
        otherDevice = account["devices"]["other-pc"].get<CfsId>();
        std::vector<std::string> settings = tenantSettings();
        settings.insert(settings.end(), extraSettings.begin(), extraSettings.end());
        restartSettings(settings);
        rest::setSession(UUID());
        svc<AccountInfo>()->setDeviceId(static_cast<uint64_t>(thisDevice));
        svc<db::CFSDAO>().operator->();
        svc<db::DAOService>()->initialize();
    }

    // The account, the stand-in service and the state folders of this tenant, as the engine
    // reads them (before the test's extra settings).
    std::vector<std::string> tenantSettings() const {
        return {"Auth=hmac",
                "ServiceBaseUrl=" + cloud.baseUrl(),
                "UserName=" + user,
                "Password=pw",
                "PersistentCache=yes",
                "VarDir=" + (folders / "var").string(),
                "TmpDir=" + (folders / "tmp").string()};
    }

    CfsId root() const { return account["rootId"].get<CfsId>(); }
    CfsId syncRoot() const { return account["syncRootId"].get<CfsId>(); }
    CfsId devicesNode() const { return account["devicesNodeId"].get<CfsId>(); }

    // Adds objects (specs of tests/fakecloud/control.py; a parent may be an id) and returns the
    // service's answer for the account ("refs", "objectIds").
    nlohmann::json seed(const nlohmann::json& objects) const {
        return cloud.seed({{"accounts", {{{"userName", user}, {"objects", objects}}}}})["accounts"][user];
    }
    // The object's document in the service's state (with "versions"); null when there is none.
    nlohmann::json object(CfsId id) const {
        const nlohmann::json state = cloud.state();
        for (const auto& acc : state["accounts"]) {
            for (const auto& o : acc["objects"]) {
                if (o["objectId"].get<CfsId>() == id) {
                    return o;
                }
            }
        }
        return nullptr;
    }

    db::CFSDAO& cache() const { return *svc<db::CFSDAO>(); }
    // Stores a row as the engine would have cached it (the object need not exist in the cloud).
    CFSObject cacheRow(CfsId id, CfsId parent, int type, int state, const std::string& trunk, Path_cref local,
                       TimePoint uploaded = {}) const {
        CFSObject o = objectRecord(id, parent, type, state, trunk, local, uploaded);
        o.setSize(7);
        cache().store(o);
        return o;
    }
    // The account's sync root, cached with that local path.
    CFSObject cacheSyncRoot(Path_cref local) const {
        return cacheRow(syncRoot(), root(), CFSObject::SYNC_ROOT, CFSObject::SYNC, "/Everywhere", local);
    }
    CFSObject cached(CfsId id) const {
        const auto found = cache().getCFSDataByObjID(id);
        if (!found) {
            throw std::runtime_error("no cached row for " + std::to_string(id));
        }
        return *found;
    }
    int countRows(const std::string& where) const {
        auto select = svc<db::DAOService>()->getConnection()->getUncachedStatement(
            "countRows", "select count(*) from CFSDATA where " + where);
        return select->step() == db::sqliteRow ? select->column<int>(0) : -1;
    }
    // Paths (with their query) of the recorded requests of that method whose path matches.
    std::vector<std::string> paths(const std::string& pathRegex, const std::string& method) const {
        std::vector<std::string> seen;
        for (const auto& r : cloud.requests(pathRegex, method)) {
            seen.push_back(r["path"].get<std::string>());
        }
        return seen;
    }
};

} // namespace qs::test
