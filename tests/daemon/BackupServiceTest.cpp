// Labels: jobs backup
// Fixtures: fakecloud
// The backup service against the stand-in cloud service: the configuration a new host submits, a
// start-up fetch that fails and is tried again instead of writing over the device's jobs, a
// refused submission that lets the service's copy win, the encryption key type chosen from the
// settings and the document, and device action 10.
#include "daemon/BackupService.h"

#include "cloud/AccountInfo.h"
#include "cloud/ClientInfo.h"
#include "cloud/RestAccount.h"
#include "core/MiscDAO.h"
#include "tests/support/LogCapture.h"
#include "tests/support/ObjectTenant.h"
#include "utils/TimeUtil.h"

#include <boost/filesystem/operations.hpp>
#include <boost/test/data/test_case.hpp>
#include <boost/test/unit_test.hpp>

#include <algorithm>

namespace fs = boost::filesystem;
namespace bdata = boost::unit_test::data;
using nlohmann::json;
using qs::test::LogCapture;

namespace {

// The proposed default folders live in a folder of their own, made before the tenant's settings.
struct JobFolders {
    qs::test::TempDir jobs;
};

// An account whose device record is this computer's, with two proposed default folders: one
// that exists and one that does not.
struct Site : JobFolders, qs::test::ObjectTenant {
    qs::Path present = jobs / "Documents";
    qs::Path missing = jobs / "Pictures";

    explicit Site(const std::vector<std::string>& settings = {}) : qs::test::ObjectTenant(withFolders(settings, jobs)) {
        fs::create_directories(present);
        qs::svc<qs::AccountInfo>()->setDeviceName("this-pc");
        qs::svc<qs::ClientInfo>()->reset();
    }
    static std::vector<std::string> withFolders(std::vector<std::string> settings, const qs::test::TempDir& dir) {
        settings.insert(settings.begin(), {"DefaultJobDirs=" + (dir / "Documents").string() + ";" + (dir / "Pictures").string(),
                                           "DefaultJobDirsEnabled=yes"});
        return settings;
    }

    std::string configRoute() const { return "^/devices/backupconfiguration/" + std::to_string(thisDevice) + "$"; }
    json stored() const { return qs::rest::getBackupConfiguration(static_cast<qs::CfsId>(thisDevice)); }
    void storeDocument(const json& doc) const {
        cloud.seed({{"accounts", {{{"userName", user}, {"backupConfigurations", {{"this-pc", doc}}}}}}});
    }
};

std::vector<std::string> jobNames(const json& doc) {
    std::vector<std::string> names;
    for (const auto& ruleSet : doc["backupRuleSets"]) {
        names.push_back(ruleSet["name"].get<std::string>());
    }
    return names;
}

json documentWithJob(int generation, const std::string& name, const std::string& path) {
    return {{"generation", generation},
            {"backupRuleSets",
             {{{"jobId", qs::generateUuid().str()}, {"name", name}, {"enabled", true}, {"scheduleType", 0},
               {"brs", {{{"verb", 1}, {"predicate", 5}, {"path", path}}}}}}}};
}

} // namespace

BOOST_AUTO_TEST_SUITE(BackupServiceTest)

BOOST_AUTO_TEST_CASE(newHostSubmitsOneJobPerDefaultFolder) {
    Site site({"DefaultJobSchedule=Daily", "DefaultJobScheduleTime=22:00/02:00", "DefaultArchivedMaxAge=30"});
    LogCapture log;
    qs::BackupService service;
    service.initialize();

    const auto puts = site.cloud.requests(site.configRoute(), "PUT");
    BOOST_REQUIRE_EQUAL(puts.size(), 1u);
    const json body = puts[0]["body"];
    // A folder that does not exist yet still gets its job on a new host.
    BOOST_TEST(jobNames(body) == (std::vector<std::string>{"Documents", "Pictures"}), boost::test_tools::per_element());
    BOOST_TEST(body["generation"] == 0);
    BOOST_TEST(!body.contains("defaultImplementation"));
    BOOST_TEST(body["settingsMap"]["Host"] == "this-pc");
    BOOST_TEST(body["settingsMap"]["HostType"] == "1000");
    BOOST_TEST(body["settingsMap"]["gHostID"] == qs::UUID(static_cast<uint64_t>(site.thisDevice)).str());
    for (const auto& ruleSet : body["backupRuleSets"]) {
        BOOST_TEST(ruleSet["scheduleType"] == 1);
        BOOST_TEST(ruleSet["enabled"] == true);
        // Drawn within 22:00 to 02:00 local time.
        const time_t start = qs::fromIsoString(ruleSet["dtStart"].get<std::string>()) + qs::timezoneOffset();
        const time_t timeOfDay = ((start % 86400) + 86400) % 86400;
        BOOST_TEST((timeOfDay >= 22 * 3600 || timeOfDay <= 2 * 3600), ruleSet["dtStart"]);
        const auto& rules = ruleSet["brs"];
        BOOST_TEST(std::any_of(rules.begin(), rules.end(), [](const json& r) { return r["verb"] == 4 && r["length"] == 30; }));
    }
    BOOST_TEST(log.count(qs::logs::INFO, "Added new host this-pc") == 1u);
    BOOST_TEST(log.count(qs::logs::INFO, "Added default  backup job 'Documents' with path") == 1u);

    BOOST_TEST(service.getConfiguration()->generation() == 1);
    BOOST_TEST(!service.getConfiguration()->isConfigChanged());
    BOOST_TEST(site.stored()["generation"] == 1);
    const json recorded = qs::db::getMiscDAO()->getValue("BackupIncludePaths");
    BOOST_TEST(recorded == json({site.present.string(), site.missing.string()}));

    // Nothing changed: the next check submits nothing.
    BOOST_TEST(!service.checkConfigChanges());
    BOOST_TEST(site.cloud.requests(site.configRoute(), "PUT").size() == 1u);
}

// A fetch that fails must not be taken for a missing document: the default document would be
// submitted over the device's real jobs.
BOOST_AUTO_TEST_CASE(failedFetchAtStartUpIsTriedAgain) {
    Site site;
    site.storeDocument(documentWithJob(4, "Photos", "/srv/photos"));
    site.cloud.injectFault({{"method", "GET"}, {"path", "/devices/backupconfiguration/"}, {"times", 2}, {"status", 403},
                            {"json", {{"errorMessage", "ACCESS_DENIED"}}}});
    LogCapture log;
    qs::BackupService service;
    service.initialize();

    BOOST_TEST(site.cloud.requests(site.configRoute(), "GET").size() == 3u);
    BOOST_TEST(log.count(qs::logs::ERROR, "Get backup configuration failed") == 2u);
    BOOST_TEST(log.count(qs::logs::INFO, "Added new host") == 0u);
    // The existing folder without a job is added to the device's jobs, which all stay.
    for (const auto& put : site.cloud.requests(site.configRoute(), "PUT")) {
        BOOST_TEST(put["body"]["generation"] == 4);
        BOOST_TEST(jobNames(put["body"]) == (std::vector<std::string>{"Photos", "Documents"}), boost::test_tools::per_element());
    }
    BOOST_TEST(jobNames(site.stored()) == (std::vector<std::string>{"Photos", "Documents"}), boost::test_tools::per_element());
    BOOST_TEST(site.stored()["generation"] == 5);
}

BOOST_AUTO_TEST_CASE(refusedSubmissionLetsTheServiceCopyWin) {
    Site site;
    site.cloud.injectFault({{"method", "PUT"}, {"path", "/devices/backupconfiguration/"}, {"times", 1}, {"status", 409},
                            {"json", {{"errorMessage", "GENERATION_MISMATCH"}}}});
    LogCapture log;
    qs::BackupService service;
    service.initialize();
    BOOST_TEST(log.count(qs::logs::ERROR, "Put backup configuration conflict or error. Using service side configuration.") == 1u);
    BOOST_TEST(site.stored().is_null());

    // Meanwhile another client stored the device's document.
    site.storeDocument(documentWithJob(7, "Server", "/srv/data"));
    BOOST_TEST(service.checkConfigChanges());
    BOOST_TEST(log.count(qs::logs::INFO, "Backup configuration changes detected") == 1u);
    BOOST_TEST(log.count(qs::logs::INFO, "Backup configuration reloaded") == 1u);
    const auto local = service.getConfiguration();
    BOOST_TEST(local->generation() == 8);
    BOOST_REQUIRE_EQUAL(local->jobs().size(), 1u);
    BOOST_TEST(local->jobs().front()->name() == "Server");
    BOOST_TEST(jobNames(site.stored()) == (std::vector<std::string>{"Server"}), boost::test_tools::per_element());
    BOOST_TEST(qs::db::getMiscDAO()->getValue("BackupIncludePaths") == json({"/srv/data"}));

    // A requested check that finds the same generation merges nothing and counts as done.
    service.requestConfigCheck();
    BOOST_TEST(!service.checkConfigChanges());
    BOOST_TEST(log.count(qs::logs::INFO, "Backup configuration changes detected") == 1u);
    const size_t gets = site.cloud.requests(site.configRoute(), "GET").size();
    BOOST_TEST(!service.checkConfigChanges());
    BOOST_TEST(site.cloud.requests(site.configRoute(), "GET").size() == gets);
}

BOOST_AUTO_TEST_CASE(readOnlyAccountSubmitsNothing) {
    Site site({"CloudReadOnly=yes"});
    qs::BackupService service;
    service.getConfiguration()->setSetting("Host", "x");
    BOOST_TEST(!service.checkConfigChanges());
    BOOST_TEST(site.cloud.requests(site.configRoute(), "PUT").empty());
    const auto config = service.getConfiguration();
    std::lock_guard lock(config->mutex());
    BOOST_TEST(!config->document()["settingsMap"].contains("LastUpdated"));
}

struct KeyTypeCase {
    std::vector<std::string> settings;
    std::string documentMethod;  // empty: the engine's default document
    qs::EncryptionKeyType expected;
};

std::ostream& operator<<(std::ostream& out, const KeyTypeCase& c) {
    for (const auto& s : c.settings) {
        out << s << ' ';
    }
    return out << "method '" << c.documentMethod << "' -> " << c.expected;
}

const KeyTypeCase keyTypeCases[] = {
    {{"CryptoAlgo=no", "EncryptionKeyType=PERSONAL"}, "", qs::NoKey},
    {{"EncryptionKeyType=personal"}, "None", qs::Personal},
    {{"EncryptionKeyType=Service"}, "Personal", qs::ServiceProvided},
    {{"EncryptionKeyType=no"}, "", qs::NoKey},
    {{}, "Personal", qs::Personal},
    {{}, "None", qs::NoKey},
    // The document's method is compared with its letter case.
    {{}, "personal", qs::ServiceProvided},
    {{"EncryptionKeyType=sometimes"}, "Personal", qs::Personal},
    {{"DefaultEncryptionKeyType=personal"}, "", qs::Personal},
};

BOOST_DATA_TEST_CASE(keyTypeFollowsSettingsThenDocument, bdata::make(keyTypeCases), c) {
    Site site(c.settings);
    LogCapture log;
    qs::BackupService service;
    if (!c.documentMethod.empty()) {
        json doc = documentWithJob(2, "Photos", "/srv/photos");
        doc["encryptionMethod"] = c.documentMethod;
        site.storeDocument(doc);
        BOOST_TEST(service.retrieveConfiguration());
    }
    BOOST_TEST(service.encryptionKeyType() == c.expected);
    BOOST_TEST(log.count(qs::logs::INFO, "Using encryption key type: " + qs::encryptionKeyTypeName(c.expected)) >= 1u);
    const bool unknown = std::find(c.settings.begin(), c.settings.end(), "EncryptionKeyType=sometimes") != c.settings.end();
    BOOST_TEST((log.count(qs::logs::WARNING, "Unknown enforced key type 'sometimes'. Skipped") >= 1u) == unknown);
}

BOOST_AUTO_TEST_CASE(objectDeletedInTheCloudRestartsTheContinuousJobAboveIt) {
    Site site;
    qs::BackupService service;
    const qs::Path folder = site.folders / "data";
    fs::create_directories(folder / "inner");
    qs::test::writeFile(folder / "inner" / "a.txt", "a");
    const auto above = service.addJob({{"name", "Inner"}, {"includePath", (folder / "inner").string()}});
    const auto beside = service.addJob({{"name", "Other"}, {"includePath", site.present.string()}});
    const auto scheduled = service.addJob({{"name", "Daily"}, {"includePath", (folder / "inner").string()}, {"schedule", 1}});
    for (const auto& job : {above, beside, scheduled}) {
        job->setInProgress(true);
    }
    const auto folderRow = site.cacheRow(9001, site.root(), qs::CFSObject::DIR, qs::CFSObject::COMPLETE, "/this-pc/data", folder);
    const auto fileRow = site.cacheRow(9002, 9001, qs::CFSObject::FILE, qs::CFSObject::COMPLETE, "/this-pc/data/inner/a.txt",
                                       folder / "inner" / "a.txt");

    // Malformed, nil or unknown ids change nothing.
    for (const std::string& message : std::vector<std::string>{"no separators", "x|" + qs::UUID(9001ULL).str() + ":y",
                                      "x:00000000-0000-0000-0000-000000000000|y", "x:" + qs::UUID(4242ULL).str() + "|y"}) {
        service.handleActionMessage(message);
    }
    BOOST_TEST(site.cached(9001).getState() == qs::CFSObject::COMPLETE);
    BOOST_TEST(above->isInProgress());

    // A file inside the include path: only its row changes (a row deleted in the cloud leaves the
    // cache).
    service.handleActionMessage("deleted:" + qs::UUID(9002ULL).str() + "|a.txt");
    BOOST_TEST(!site.cache().getCFSDataByObjID(9002));
    BOOST_TEST(site.cached(9001).getState() == qs::CFSObject::COMPLETE);
    BOOST_TEST(above->isInProgress());

    // A folder above the include path of a continuous job starts that job again.
    service.handleActionMessage("deleted:" + qs::UUID(9001ULL).str() + "|data");
    BOOST_TEST(!site.cache().getCFSDataByObjID(9001));
    BOOST_TEST(!above->isInProgress());
    BOOST_TEST(beside->isInProgress());
    BOOST_TEST(scheduled->isInProgress());
    (void)folderRow;
    (void)fileRow;
}

BOOST_AUTO_TEST_CASE(syncJobIsRemovedFromTheDocument) {
    Site site;
    qs::BackupService service;
    service.addJob({{"name", "Docs"}, {"includePath", site.present.string()}});
    const auto sync = service.addJob({{"name", "Sync"}, {"includePath", (site.folders / "Sync").string()}, {"detached", true}});
    sync->setSyncJob(true);
    service.removeSyncJob();
    const auto jobs = service.getConfiguration()->jobs();
    BOOST_REQUIRE_EQUAL(jobs.size(), 1u);
    BOOST_TEST(jobs.front()->name() == "Docs");
    const auto config = service.getConfiguration();
    std::lock_guard lock(config->mutex());
    BOOST_TEST(config->document()["detachedRuleSets"].empty());
}

BOOST_AUTO_TEST_SUITE_END()
