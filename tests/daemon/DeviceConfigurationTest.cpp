// Labels: jobs
// The device configuration document: restore and sync jobs, local additions and deletions,
// merges with the service's copy and rejected documents.
#include "cloud/AccountInfo.h"
#include "daemon/DeviceConfiguration.h"
#include "tests/daemon/JobTestSupport.h"
#include "tests/support/LogCapture.h"
#include "tests/support/SettingsSupport.h"
#include "utils/AssertError.h"
#include "utils/InjectPtr.h"

#include <boost/test/unit_test.hpp>

using namespace qs;
using namespace qs::test;

namespace {

// Drives DeviceConfiguration with JSON documents and checks what it makes of them. Two views of
// the same state have to stay in step: the jobs handed out by jobs() and the rule sets under
// "drss" in document(). Loading, adding, deleting and merging are therefore often checked on both
// sides, down to whether a job pointer taken earlier is still the one in the list. The helpers
// supply the input: a fixture returned by value, which a case may edit freely, and small rule sets
// built on the spot. Settings, account data and the clock live outside the configuration, so the
// cases set them before they create it.
nlohmann::json deviceFixture() {
    return jobFixture("device-configuration.json");
}

// Keeps the order of jobs(), so a per-element comparison with the result checks order and number
// as well as the names.
std::vector<std::string> deviceJobNames(const DeviceConfiguration::Ptr& configuration) {
    std::vector<std::string> names;
    for (const DeviceSet::Ptr& job : configuration->jobs()) {
        names.push_back(job->name());
    }
    return names;
}

// Builds a restore job's rule set with a single include rule. The direction 2 is the one
// addRestoreJob writes too. "schedule" and "strTargetPath" have to be there: the loader rejects a
// rule set without them.
nlohmann::json restoreRuleSet(const std::string& id, const std::string& name, const std::string& path) {
    return {{"id", id},
            {"name", name},
            {"enabled", true},
            {"schedule", 0},
            {"iDirection", 2},
            {"overwriteDirective", 0},
            {"strTargetPath", "/tmp/restore"},
            {"drs", nlohmann::json::array({includeRule(path)})}};
}

} // namespace

// Boost constructs the SettingsFilled fixture anew for each case. Cases that restart the settings
// with their own values restart them once more at the end.
BOOST_FIXTURE_TEST_SUITE(DeviceConfigurationTest, SettingsFilled)

BOOST_AUTO_TEST_CASE(load_builds_restore_and_sync_jobs) {
    restartSettings({"StandardPathsDownloads=/data/Downloads"});
    // Has to exist before the document is loaded, because the dropped rule is logged during the
    // load.
    LogCapture log;
    auto configuration = DeviceConfiguration::create(deviceFixture());
    BOOST_TEST(deviceJobNames(configuration) == (std::vector<std::string>{"Restore photos", "Sync"}),
               boost::test_tools::per_element());
    const DeviceSet::Ptr restore = configuration->jobs().front();
    BOOST_TEST(restore->targetPath().string() == "/data/Downloads/Restored");
    BOOST_TEST(restore->hasVerb5Rule());
    BOOST_TEST(restore->overwriteDirective() == 3);
    BOOST_TEST(restore->jobType() == "restore");
    BOOST_TEST(restore->cutoff().has_value());
    BOOST_TEST(std::chrono::system_clock::to_time_t(*restore->cutoff()) == 0); // "no date" stays, as 1970
    // The point-in-time rule without a cutoff is dropped from the document.
    BOOST_TEST(configuration->document()["drss"][0]["drs"].size() == 3u);
    BOOST_TEST(log.count(logs::TRACE, "Unable to parse point-in-time cutoff with predicate 2") == 1u);
    BOOST_TEST(restore->includePaths().front().string() == "/Devices/this-pc/Photos");

    const DeviceSet::Ptr sync = configuration->findSyncJob();
    // Compares pointers: findSyncJob hands out the job from the list, not a second object for the
    // same rule set.
    BOOST_TEST(sync == configuration->jobs().back());
    BOOST_TEST(sync->isSyncJob());
    sync->setSyncJob(false);
    BOOST_TEST(sync->isSyncJob()); // the document decides
    BOOST_TEST(sync->jobType() == "syncRestore");
    BOOST_TEST(sync->overwriteDirective() == 1);
    BOOST_TEST(sync->includes("/home/ada/Sync"));
    BOOST_TEST(configuration->generation() == 3);
    restartSettings();
}

BOOST_AUTO_TEST_CASE(downloads_placeholder) {
    // With the setting "/d", "$Downloads/$Downloads" becomes "/d/$Downloads": one placeholder is
    // replaced and the second stays as text. An empty setting leaves the target untouched, and a
    // Windows path keeps its backslashes in front of the target's own slash.
    for (const auto& [setting, target, expected] :
         {std::tuple{"D:\\Downloads", "$Downloads/Restored", "D:\\Downloads/Restored"},
          std::tuple{"", "$Downloads/Restored", "$Downloads/Restored"},
          std::tuple{"/d", "$Downloads/$Downloads", "/d/$Downloads"}}) {
        BOOST_TEST_CONTEXT(setting << " " << target) {
            restartSettings({std::string("StandardPathsDownloads=") + setting});
            nlohmann::json ruleSet = restoreRuleSet("77777777-0000-0000-0000-000000000001", "R", "/p");
            ruleSet["strTargetPath"] = target;
            auto configuration = DeviceConfiguration::create({{"generation", 1}, {"drss", {ruleSet}}});
            BOOST_TEST(configuration->jobs().front()->targetPath().string() == expected);
        }
    }
    restartSettings();
}

BOOST_AUTO_TEST_CASE(default_document_names_the_device) {
    svc<AccountInfo>()->setDeviceId(0x21119d967ull);
    svc<AccountInfo>()->setDeviceName("this-pc");
    auto configuration = DeviceConfiguration::create(nullptr);
    const nlohmann::json& document = configuration->document();
    // The number is written in hexadecimal and padded with zeros into the last group of the id:
    // 0x21119d967 has nine digits and becomes 00021119d967.
    BOOST_TEST(document["gHostID"] == "00000000-0000-0000-0000-00021119d967");
    BOOST_TEST(document["strHostName"] == "this-pc");
    BOOST_TEST(document["drss"] == nlohmann::json::array());
    // A configuration made from null counts as changed from the start, unlike one loaded from the
    // fixture.
    BOOST_TEST(configuration->isConfigChanged());
    BOOST_TEST(!configuration->toSubmitJson().contains("defaultImplementation"));

    svc<AccountInfo>()->setDeviceName("renamed-pc");
    configuration->updateHostInfo();
    BOOST_TEST(configuration->document()["strHostName"] == "renamed-pc");
}

BOOST_AUTO_TEST_CASE(added_restore_jobs_run_once) {
    // The clock is set before the job is added, since the job takes its start time from it. At
    // 12:00:00 that time equals now and no start is due; five seconds later it has passed.
    TestClock clock("2026-03-10T12:00:00Z");
    auto configuration = DeviceConfiguration::create(deviceFixture());
    const DeviceSet::Ptr job = configuration->addRestoreJob("Quick restore", "/tmp/quick", "/Devices/this-pc/Docs");
    BOOST_TEST(configuration->document()["drss"].size() == 3u);
    BOOST_TEST(job->json()["iDirection"] == 2);
    BOOST_TEST(job->overwriteDirective() == 1);
    BOOST_TEST(!job->isStartNeeded()); // its start time is now, not yet passed
    clock.setSystemNow("2026-03-10T12:00:05Z");
    BOOST_TEST(job->isStartNeeded());
    job->markStarted();
    job->markFinished();
    clock.setSystemNow("2026-03-11T12:00:00Z");
    BOOST_TEST(!job->isStartNeeded());
    BOOST_TEST(job->status() == JobStatus::Finished);
    BOOST_TEST(configuration->isConfigChanged());

    // The name alone decides: target and path differ from the first job's, and the job is still
    // refused. BOOST_ERROR records a failure if no exception comes, and the case goes on.
    try {
        configuration->addRestoreJob("Quick restore", "/tmp/other", "/Devices/this-pc/Other");
        BOOST_ERROR("accepted");
    } catch (const std::runtime_error& e) {
        BOOST_TEST(std::string(e.what()) == "Device with same name already exist");
    }
    // Two rule sets from the fixture and the one added before make three; the refused job must
    // leave nothing behind.
    BOOST_TEST(configuration->document()["drss"].size() == 3u);
}

BOOST_AUTO_TEST_CASE(added_sync_job_is_found) {
    auto configuration = DeviceConfiguration::create({{"generation", 0}, {"drss", nlohmann::json::array()}});
    BOOST_TEST(!configuration->findSyncJob());
    const DeviceSet::Ptr sync = configuration->addSyncJob("Sync", "/Sync", "/home/ada/Sync");
    BOOST_TEST(sync->json()["schedule"] == 0);
    BOOST_TEST(sync->json()["iDirection"] == 4);
    BOOST_TEST(configuration->findSyncJob() == sync);
    // The sync job is monitoring as soon as it is added, without a call to markStarted.
    BOOST_TEST(sync->status() == JobStatus::Monitoring);
}

BOOST_AUTO_TEST_CASE(delete_removes_exactly_one_job) {
    // Two rule sets share this id, so a deletion that took every match would remove "Second" as
    // well.
    const std::string twin = "88888888-0000-0000-0000-000000000001";
    nlohmann::json document = {{"generation", 1},
                               {"drss",
                                {restoreRuleSet(twin, "First", "/a"), restoreRuleSet(twin, "Second", "/b"),
                                 restoreRuleSet("88888888-0000-0000-0000-000000000002", "Third", "/c")}}};
    auto configuration = DeviceConfiguration::create(document);
    // Held here so that the job can still be asked whether it is detached after the list has
    // dropped it.
    const DeviceSet::Ptr first = configuration->jobs().front();
    BOOST_TEST(configuration->deleteRestoreJob(twin));
    BOOST_TEST(first->isDetached());
    BOOST_TEST(deviceJobNames(configuration) == (std::vector<std::string>{"Second", "Third"}),
               boost::test_tools::per_element());
    BOOST_TEST(configuration->document()["drss"].size() == 2u);
    // Deleting the first rule set moves "Second" from index 1 to 0 and "Third" from 2 to 1. A job
    // that kept its old index would now read its neighbour's rules: "Second" would give "/c".
    BOOST_TEST(configuration->jobs().front()->includePaths().front().string() == "/b");
    BOOST_TEST(configuration->jobs().back()->includePaths().front().string() == "/c");
    BOOST_TEST(!configuration->deleteRestoreJob("88888888-0000-0000-0000-000000000009"));
    BOOST_TEST(configuration->document()["drss"].size() == 2u);
}

BOOST_AUTO_TEST_CASE(merge_by_id_keeps_the_sync_job_and_the_host) {
    LogCapture log;
    nlohmann::json local = deviceFixture();
    local["drss"].push_back(restoreRuleSet("99999999-0000-0000-0000-000000000001", "Old", "/old"));
    local["drss"].push_back(restoreRuleSet("99999999-0000-0000-0000-000000000002", "Named", "/named"));
    auto current = DeviceConfiguration::create(local);
    const DeviceSet::Ptr sync = current->findSyncJob();
    // "Named" was pushed last, so it is the last job, at index 3.
    const DeviceSet::Ptr named = current->jobs().back();

    nlohmann::json fetched = deviceFixture();
    fetched["generation"] = 9;
    fetched["strHostName"] = "elsewhere";
    fetched["drss"].erase(1); // no sync job in the service's copy
    fetched["drss"][0]["drs"][0]["path"] = "/Devices/this-pc/Pictures";
    fetched["drss"].push_back(restoreRuleSet("99999999-0000-0000-0000-000000000002", "Renamed", "/named"));
    fetched["drss"].push_back(restoreRuleSet("99999999-0000-0000-0000-000000000003", "New", "/new"));

    BOOST_TEST(current->mergeConfiguration(DeviceConfiguration::create(fetched)));
    // Jobs present on both sides keep their local order, "Old" goes because the fetched copy lacks
    // it, and "New" joins at the end.
    BOOST_TEST(deviceJobNames(current) == (std::vector<std::string>{"Restore photos", "Sync", "Renamed", "New"}),
               boost::test_tools::per_element());
    BOOST_TEST(current->findSyncJob() == sync);
    // The id matches, so the job object survives its renaming and pointers to it stay good. It
    // moved from index 3 to 2 because "Old" is gone.
    BOOST_TEST(current->jobs().at(2) == named);
    BOOST_TEST(current->jobs().front()->includePaths().front().string() == "/Devices/this-pc/Pictures");
    BOOST_TEST(log.count(logs::INFO, "Removed restore job Old") == 1u);
    BOOST_TEST(log.count(logs::INFO, "Updated restore job name Named -> Renamed") == 1u);
    BOOST_TEST(log.count(logs::INFO, "Updated restore job Restore photos") == 1u);
    BOOST_TEST(log.count(logs::INFO, "Added restore job New") == 1u);
    // The fetched host name is ignored while the fetched generation, 9, is taken over.
    BOOST_TEST(current->document()["strHostName"] == "this-pc");
    BOOST_TEST(current->generation() == 9);
    BOOST_TEST(current->document()["drss"].size() == 4u);

    // The return value tells whether the merge changed something: merging its own submitted form
    // gives false.
    BOOST_TEST(!current->mergeConfiguration(DeviceConfiguration::create(current->toSubmitJson())));
}

BOOST_AUTO_TEST_CASE(change_detection_ignores_names) {
    auto configuration = DeviceConfiguration::create(deviceFixture());
    BOOST_TEST(!configuration->isConfigChanged());
    // The name comes first, since after the path change below the configuration would count as
    // changed anyway.
    configuration->jobs().front()->setName("Other name");
    BOOST_TEST(!configuration->isConfigChanged());
    // json() gives access to the rule set inside the configuration's document, so an edit through
    // the job is seen by isConfigChanged.
    configuration->jobs().front()->json()["drs"][0]["path"] = "/elsewhere";
    BOOST_TEST(configuration->isConfigChanged());
}

BOOST_AUTO_TEST_CASE(malformed_documents_leave_the_configuration_in_force) {
    auto current = DeviceConfiguration::create(deviceFixture());
    // A copy, not a reference, so that it can't follow a change to the document.
    const nlohmann::json before = current->document();
    // Each entry breaks one thing and names a part of the message it must cause. Rule sets are
    // counted from 0, so the 42 pushed behind the fixture's two is rule set 2.
    const std::vector<std::pair<std::function<void(nlohmann::json&)>, const char*>> changes = {
        {[](nlohmann::json& d) { d.erase("generation"); }, "\"generation\""},
        {[](nlohmann::json& d) { d["drss"][0].erase("strTargetPath"); }, "rule set 0 (\"Restore photos\")"},
        {[](nlohmann::json& d) { d["drss"][1]["overwriteDirective"] = "yes"; }, "rule set 1 (\"Sync\")"},
        {[](nlohmann::json& d) { d["drss"][0].erase("schedule"); }, "rule set 0"},
        {[](nlohmann::json& d) { d["drss"].push_back(42); }, "rule set 2: a rule set must be an object"},
        {[](nlohmann::json& d) { d["drss"][0]["dtStart"] = "2026-13-01T00:00:00Z"; }, "is no date"},
    };
    for (const auto& [change, reason] : changes) {
        BOOST_TEST_CONTEXT(reason) {
            // A fresh fixture for each entry, so that the damage of one doesn't hide the reason of
            // the next.
            nlohmann::json bad = deviceFixture();
            change(bad);
            try {
                current->loadJsonConfiguration(bad);
                BOOST_ERROR("accepted");
            } catch (const std::runtime_error& e) {
                BOOST_TEST(std::string(e.what()).find("Device configuration rejected") != std::string::npos, e.what());
                BOOST_TEST(std::string(e.what()).find(reason) != std::string::npos, e.what());
            }
            // A rejected document must not be applied in part: the entry that breaks rule set 1
            // has a good rule set 0 before it.
            BOOST_TEST(current->document() == before);
            BOOST_TEST(current->jobs().size() == 2u);
        }
    }
    // Text in place of an object is expected to raise AssertError; only the type is checked here,
    // not the message.
    BOOST_CHECK_THROW(current->loadJsonConfiguration("text"), AssertError);
}

BOOST_AUTO_TEST_SUITE_END()
