#pragma once
// What the restore task tests share: a tenant whose content lies in moto or is served by the
// stand-in service, a restore job of a device configuration and its runs, and the job errors a run
// publishes.
#include "core/DAOService.h"
#include "core/Signals.h"
#include "daemon/DeviceConfiguration.h"
#include "daemon/RestoreTask.h"
#include "tests/daemon/JobTestSupport.h"
#include "tests/support/ObjectTenant.h"
#include "tests/support/S3TestStorage.h"
#include "transfer/Uploader.h"

#include <boost/filesystem/operations.hpp>
#include <boost/test/unit_test.hpp>

#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <tuple>
#include <vector>

namespace restore_test {

namespace fs = boost::filesystem;
using nlohmann::json;
using qs::CFSObject;
using qs::Path;
using qs::Path_cref;

// A tenant whose file content lies in moto, with this computer's folder cached and a target.
struct RestoreTenant : qs::test::ObjectTenant {
    qs::test::S3Storage storage;
    CFSObject device;
    Path base = folders / "files";
    Path target = folders / "restored";

    static std::vector<std::string> s3Settings() {
        return {"S3Endpoint=" + qs::test::s3ServerUrl(), "UploadConnectionTestUrl=" + qs::test::s3ServerUrl(),
                "MultipartPartSize=5", "QuickSearchDuplicates=no"};
    }

    RestoreTenant() : qs::test::ObjectTenant(s3Settings()), storage(qs::test::attachS3Storage(cloud)) {
        // The process keeps the first account phrase it reads: every tenant of this suite has the
        // same one, so content uploaded here can be read by a child program of a later test.
        const json keychain = {{"defaultKey", "5eed5eed5eed5eed5eed5eed5eed5eed"}};
        json account = json::object();
        account["userName"] = user;
        account["keychain"] = keychain;
        cloud.seed({{"accounts", json::array({account})}});
        device = qs::svc<qs::AccountInfo>()->getDeviceRoot();
        cache().store(device);
        fs::create_directories(base);
        fs::create_directories(target);
    }

    // The engine's settings of this tenant, as a child program gets them.
    std::vector<std::string> engineSettings() const {
        std::vector<std::string> settings = tenantSettings();
        const auto extra = s3Settings();
        settings.insert(settings.end(), extra.begin(), extra.end());
        return settings;
    }

    void upload(Path_cref local) {
        std::promise<bool> done;
        auto uploader = qs::Uploader::create(qs::test::seedingUploadJob().ptr());
        uploader->finished.connect([&](const qs::Uploader::Ptr& u) { done.set_value(!u->error()); });
        uploader->upload(local, device);
        BOOST_REQUIRE(done.get_future().get());
    }
    CFSObject cachedAt(Path_cref local, qs::ObjectKind kind) {
        const auto found = cache().getByLocalPath(local, kind, false);
        BOOST_REQUIRE(found);
        return *found;
    }
    Path cloudPathOf(const std::string& name) const { return device.getTrunkPath() / name; }

    // Objects with content the service serves itself, below this computer's folder.
    json seedHere(json objects) const {
        for (auto& o : objects) {
            if (!o.contains("parent")) {
                o["parent"] = device.getId();
            }
        }
        return seed(objects);
    }

    // S3 GETs of this tenant's objects that moto has answered so far (its request log).
    int s3Gets() const {
        const char* area = std::getenv("QS_TEST_TMP");
        std::ifstream log(Path(area ? area : ".") / "s3.log");
        const std::string needle = "\"GET /" + storage.bucket + "/" + storage.keyPrefix;
        int count = 0;
        for (std::string line; std::getline(log, line);) {
            count += line.find(needle) != std::string::npos ? 1 : 0;
        }
        return count;
    }
};

inline json restoreRuleSet(const std::string& id, const std::vector<std::string>& includes, const Path& target) {
    json rules = json::array();
    for (const auto& include : includes) {
        rules.push_back({{"verb", 1}, {"predicate", 5}, {"path", include}});
    }
    return {{"id", id},          {"name", "Restore " + id.substr(0, 4)}, {"enabled", true},
            {"schedule", 7}, {"iDirection", 2},                    {"overwriteDirective", 1},
            {"drs", rules},      {"strTargetPath", target.string()}};
}

// One restore job of a device configuration, and its runs.
struct RestoreJob {
    qs::DeviceConfiguration::Ptr configuration;
    qs::DeviceSet::Ptr job;

    explicit RestoreJob(const json& ruleSet)
        : configuration(qs::DeviceConfiguration::create({{"generation", 1}, {"drss", {ruleSet}}})),
          job(configuration->jobs().front()) {}

    // Runs the job to its end; true when it ended stopped.
    // `onIndexed` (may be empty) is called once the run's listing is over.
    bool run(const std::function<void()>& whileRunning = {}, qs::OnFinishCallback onIndexed = {}) {
        std::promise<bool> finished;
        {
            qs::RestoreTask task(job);
            task.start([&](bool stopped) { finished.set_value(stopped); }, std::move(onIndexed));
            if (whileRunning) {
                whileRunning();
            }
        }
        return finished.get_future().get();
    }
    int rows() const {
        auto select = qs::svc<qs::db::DAOService>()->getConnection()->getUncachedStatement(
            "rows", "select count(*) from RestoredObjects2 where jobId = '" + job->jobId().str() + "'");
        return select->step() == qs::db::sqliteRow ? select->column<int>(0) : -1;
    }
    // download, attempt, downloadTime of the job's row of the object.
    std::tuple<int, int, int64_t> row(qs::CfsId id) const {
        auto select = qs::svc<qs::db::DAOService>()->getConnection()->getUncachedStatement(
            "row", "select download, attempt, downloadTime from RestoredObjects2 where jobId = '" +
                       job->jobId().str() + "' and id = " + std::to_string(id));
        if (select->step() != qs::db::sqliteRow) {
            return {-1, -1, -1};
        }
        return {select->column<int>(0), select->column<int>(1), select->column<int64_t>(2)};
    }
    int pendingFileRows() const {
        auto select = qs::svc<qs::db::DAOService>()->getConnection()->getUncachedStatement(
            "pending", "select count(*) from RestoredObjects2 where jobId = '" + job->jobId().str() +
                           "' and download != 0 and type >= 200 and type < 400");
        return select->step() == qs::db::sqliteRow ? select->column<int>(0) : -1;
    }
};

// Job errors published while the object lives.
struct JobErrors {
    std::mutex mutex;
    std::vector<std::string> texts;
    boost::signals2::scoped_connection connection;
    JobErrors() {
        connection = qs::jobErrorSignal.connect([this](const qs::JobSetPtr&, const CFSObject& object,
                                                       const std::string& text, qs::logs::LogLevel) {
            std::lock_guard lock(mutex);
            texts.push_back(text + " " + object.getTrunkPath().string() + " " + object.getLocalPath().string());
        });
    }
    std::vector<std::string> all() {
        std::lock_guard lock(mutex);
        return texts;
    }
};

} // namespace restore_test
