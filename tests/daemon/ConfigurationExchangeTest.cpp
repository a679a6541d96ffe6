// Labels: jobs
// Fixtures: fakecloud
// Backup and device configurations travel to the stand-in service and back: the submitted body,
// the generation the service hands out, a copy changed by the service merged in, and a stored
// document that cannot be read leaving the current configuration in force.
#include "cloud/AccountInfo.h"
#include "cloud/RestAccount.h"
#include "daemon/BackupConfiguration.h"
#include "daemon/DeviceConfiguration.h"
#include "tests/daemon/JobTestSupport.h"
#include "tests/support/RestTenant.h"
#include "utils/InjectPtr.h"

#include <boost/test/unit_test.hpp>

using namespace qs;
using namespace qs::test;

namespace {

// An account with a device record of this computer.
struct DeviceTenant : SeededTenant {
    // Id the service gave the seeded device; each get and put in the tests passes it, so they all
    // address the same record.
    CfsId device = 0;
    DeviceTenant() : SeededTenant(nlohmann::json{{"devices", nlohmann::json::array({{{"deviceName", "this-pc"}}})}}) {
        device = account["devices"]["this-pc"].get<CfsId>();
        // The device test expects a configuration created from nullptr to carry this id as
        // gHostID, so the tenant has to be constructed before the configuration.
        svc<AccountInfo>()->setDeviceId(static_cast<uint64_t>(device));
        svc<AccountInfo>()->setDeviceName("this-pc");
    }
};

} // namespace

BOOST_AUTO_TEST_SUITE(ConfigurationExchangeTest)

BOOST_AUTO_TEST_CASE(backup_configuration_round_trip) {
    DeviceTenant tenant;
    // A device with nothing stored yields JSON null, not an empty object.
    BOOST_TEST(rest::getBackupConfiguration(tenant.device).is_null());

    auto current = BackupConfiguration::create(nullptr);
    current->setSetting("Host", "this-pc");
    current->addJob({{"includePath", "/home/ada/Documents"}, {"name", "Documents"}});
    // This job is the local one: the submitted document must carry no detachedRuleSets, and the
    // merge below must not drop the job for being absent from the service's copy.
    current->addJob({{"includePath", "/home/ada/Sync"}, {"name", "Sync"}, {"detached", true}})->setSyncJob(true);
    BOOST_TEST(current->isConfigChanged());
    const nlohmann::json stored = rest::putBackupConfiguration(tenant.device, current->toSubmitJson());
    BOOST_TEST(!stored.contains("detachedRuleSets"));
    // The put returns the stored document with the generation the service assigned, here 1. Taking
    // it over and then taking the snapshot leaves the configuration with no pending change.
    current->updateGeneration(stored);
    current->takeSnapshot();
    BOOST_TEST(current->generation() == 1);
    BOOST_TEST(!current->isConfigChanged());

    // Another client renames the job and adds a throttle.
    nlohmann::json edited = rest::getBackupConfiguration(tenant.device);
    edited["backupRuleSets"][0]["name"] = "Papers";
    edited["throttleCPUPercentage"] = 30;
    // The result of this put is not handed to current, which stays at generation 1 while the
    // service moves on to 2.
    rest::putBackupConfiguration(tenant.device, edited);

    const auto fetched = BackupConfiguration::create(rest::getBackupConfiguration(tenant.device));
    BOOST_TEST(fetched->generation() == 2);
    // The result tells which parts differed: the rename sets jobsChanged, and the new CPU
    // percentage sets throttleChanged.
    const auto result = current->mergeConfiguration(fetched);
    BOOST_TEST(result.jobsChanged);
    BOOST_TEST(result.throttleChanged);
    BOOST_TEST(current->jobs().front()->name() == "Papers");
    BOOST_TEST(current->jobs().size() == 2u); // the sync folder's job stays local
    BOOST_TEST(current->throttleSettings().cpuPercentage == 30);
    BOOST_TEST(current->generation() == 2);
    // Merged values came from the service, so they must not count as local edits waiting to be
    // submitted.
    BOOST_TEST(!current->isConfigChanged());

    // A document the engine cannot read is refused; the configuration in force stays.
    nlohmann::json broken = rest::getBackupConfiguration(tenant.device);
    // A string stands where a boolean belongs. The put still stores it, so the refusal has to come
    // when the document is read.
    broken["backupRuleSets"][0]["enabled"] = "sometimes";
    rest::putBackupConfiguration(tenant.device, broken);
    BOOST_CHECK_THROW(BackupConfiguration::create(rest::getBackupConfiguration(tenant.device)), std::runtime_error);
    // Loading into a live object must fail without leaving it half changed: the job name and
    // generation checked next are those from the merge.
    BOOST_CHECK_THROW(current->loadJsonConfiguration(rest::getBackupConfiguration(tenant.device)), std::runtime_error);
    BOOST_TEST(current->jobs().front()->name() == "Papers");
    BOOST_TEST(current->generation() == 2);
}

BOOST_AUTO_TEST_CASE(device_configuration_round_trip) {
    DeviceTenant tenant;
    auto current = DeviceConfiguration::create(nullptr);
    BOOST_TEST(current->document()["gHostID"] == UUID(static_cast<uint64_t>(tenant.device)).str());
    current->addSyncJob("Sync", "/Sync", "/home/ada/Sync");
    const nlohmann::json stored = rest::putDeviceConfiguration(tenant.device, current->toSubmitJson());
    current->updateGeneration(stored);
    current->takeSnapshot();
    BOOST_TEST(!current->isConfigChanged());

    nlohmann::json edited = rest::getDeviceConfiguration(tenant.device);
    // The new job is appended to the list, which is why back() finds it after the merge.
    edited["drss"].push_back({{"id", "abababab-0000-0000-0000-000000000001"},
                              {"name", "From the web"},
                              {"enabled", true},
                              {"schedule", 7},
                              {"dtStart", "2026-03-01T00:00:00Z"},
                              {"iDirection", 2},
                              {"overwriteDirective", 0},
                              {"strTargetPath", "/tmp/restored"},
                              {"drs", nlohmann::json::array({includeRule("/Devices/this-pc/Docs")})}});
    rest::putDeviceConfiguration(tenant.device, edited);

    // Unlike the backup side, this merge reports a single yes or no.
    BOOST_TEST(current->mergeConfiguration(DeviceConfiguration::create(rest::getDeviceConfiguration(tenant.device))));
    BOOST_TEST(current->jobs().size() == 2u);
    BOOST_TEST(current->jobs().back()->name() == "From the web");
    BOOST_TEST(current->findSyncJob()->name() == "Sync");
    // Two puts were made, the own submission and the web edit, so the merged copy stands at 2.
    BOOST_TEST(current->generation() == 2);
}

BOOST_AUTO_TEST_SUITE_END()
