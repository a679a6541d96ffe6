// Labels: objects
// Fixtures: fakecloud
// The account's special cloud objects and this computer's own folder, found against the stand-in
// service. Every case builds its own account service, so each starts with nothing found yet.
#include "cloud/AccountInfo.h"

#include "core/CFSDAO.h"
#include "core/Signals.h"
#include "tests/support/ObjectTenant.h"
#include "utils/TimeUtil.h"

#include <boost/test/unit_test.hpp>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

using nlohmann::json;
using qs::AccountInfo;
using qs::CFSObject;
using qs::test::ObjectTenant;

namespace {

struct Account : ObjectTenant {
    AccountInfo info;

    Account() { info.setDeviceId(static_cast<uint64_t>(thisDevice)); }

    // Metadata lookups by id, in the order sent.
    std::vector<std::string> metadataLookups() const { return paths("^/files/metadata/[0-9]+$", "GET"); }
};

} // namespace

BOOST_FIXTURE_TEST_SUITE(SpecialObjectsTest, Account)

BOOST_AUTO_TEST_CASE(special_objects_come_from_the_trunk_root_and_the_cloud_root_is_cached) {
    const CFSObject& devices = info.getDevicesNode();
    BOOST_TEST(devices.getId() == devicesNode());
    BOOST_TEST(devices.getType() == CFSObject::SCHED_ROOT);
    BOOST_TEST(devices.getTrunkPath().string() == "/Devices");
    BOOST_TEST(devices.getParentId() == root());

    const CFSObject cloudRoot = cached(root());
    BOOST_TEST(cloudRoot.getType() == CFSObject::TRUNK_ROOT);
    BOOST_TEST(cloudRoot.getTrunkPath().string() == "/");
    BOOST_TEST(cached(syncRoot()).getTrunkPath().string() == "/Everywhere");

    // Found once: later users ask nothing.
    cloud.clearRequests();
    BOOST_TEST(info.getDevicesNode().getId() == devicesNode());
    BOOST_TEST(info.getSyncRoot()->getId() == syncRoot());
    BOOST_TEST(cloud.requests().empty());
}

BOOST_AUTO_TEST_CASE(of_two_devices_nodes_the_last_listed_counts) {
    const auto seeded = seed(json::array({{{"name", "ZZ-Devices"}, {"type", CFSObject::SCHED_ROOT}, {"ref", "z"}}}));
    BOOST_TEST(info.getDevicesNode().getId() == seeded["refs"]["z"].get<qs::CfsId>());
}

BOOST_AUTO_TEST_CASE(device_root_is_fetched_given_the_local_root_and_stored) {
    const CFSObject& device = info.getDeviceRoot();
    BOOST_TEST(device.getId() == thisDevice);
    BOOST_TEST(device.getType() == CFSObject::HOST);
    BOOST_TEST(device.getTrunkPath().string() == "/Devices/this-pc");
    BOOST_TEST(device.getLocalPath().string() == "/");
    BOOST_TEST(metadataLookups() == std::vector<std::string>({"/files/metadata/" + std::to_string(root()),
                                                              "/files/metadata/" + std::to_string(thisDevice)}));
    const CFSObject stored = cached(thisDevice);
    BOOST_TEST(stored.getLocalPath().string() == "/");
    BOOST_TEST(stored.getTrunkPath().string() == "/Devices/this-pc");
    BOOST_TEST(&info.getDeviceRoot() == &device);
}

BOOST_AUTO_TEST_CASE(another_computers_newer_host_row_is_not_taken) {
    // As a walk of the devices node leaves it: both computers' folders cached, the other newer.
    const auto now = qs::currentTimePoint();
    cacheRow(otherDevice, devicesNode(), CFSObject::HOST, CFSObject::COMPLETE, "/Devices/other-pc", "/",
             now + std::chrono::hours(1));
    cacheRow(thisDevice, devicesNode(), CFSObject::HOST, CFSObject::COMPLETE, "/Devices/this-pc", "/",
             now - std::chrono::hours(1));
    BOOST_REQUIRE(cache().getFirstByObjType(CFSObject::HOST)->getId() == otherDevice);

    BOOST_TEST(info.getDeviceRoot().getId() == thisDevice);
    BOOST_TEST(info.getDeviceRoot().getTrunkPath().string() == "/Devices/this-pc");
}

BOOST_AUTO_TEST_CASE(cached_host_row_of_this_device_needs_no_lookup) {
    cacheRow(thisDevice, devicesNode(), CFSObject::HOST, CFSObject::COMPLETE, "/Devices/this-pc", "/home");
    info.getDevicesNode();
    cloud.clearRequests();

    BOOST_TEST(info.getDeviceRoot().getLocalPath().string() == "/home");
    BOOST_TEST(cloud.requests().empty());
}

BOOST_AUTO_TEST_CASE(uncached_parents_are_fetched_upward_and_stored_first) {
    // This computer's folder lies one folder deeper than usual.
    const auto seeded = seed(json::array({{{"parent", "devices"}, {"name", "office"}, {"ref", "office"}},
                                          {{"parent", "office"}, {"name", "desk-pc"}, {"type", CFSObject::HOST},
                                           {"ref", "desk"}}}));
    const qs::CfsId office = seeded["refs"]["office"].get<qs::CfsId>();
    const qs::CfsId desk = seeded["refs"]["desk"].get<qs::CfsId>();
    info.setDeviceId(static_cast<uint64_t>(desk));

    const CFSObject& device = info.getDeviceRoot();
    BOOST_TEST(device.getId() == desk);
    BOOST_TEST(device.getTrunkPath().string() == "/Devices/office/desk-pc");
    BOOST_TEST(device.getLocalPath().string() == "/");
    // The device first, then its parent; the devices node is the hint and not asked for.
    const auto lookups = metadataLookups();
    BOOST_TEST(std::vector<std::string>(lookups.end() - 2, lookups.end()) ==
               std::vector<std::string>({"/files/metadata/" + std::to_string(desk),
                                         "/files/metadata/" + std::to_string(office)}));
    const CFSObject parent = cached(office);
    BOOST_TEST(parent.getTrunkPath().string() == "/Devices/office");
    BOOST_TEST(parent.getLocalPath().empty());
    BOOST_TEST(cached(desk).getTrunkPath().string() == "/Devices/office/desk-pc");
}

BOOST_AUTO_TEST_CASE(sync_root_comes_from_the_cache_and_is_not_looked_for_again) {
    // An empty cache before the objects are found: finding them stores the sync root.
    const auto found = info.getSyncRoot();
    BOOST_REQUIRE(found);
    BOOST_TEST(found->getId() == syncRoot());

    // Once found, an emptied cache stays without one until the next start.
    qs::svc<qs::db::DAOService>()->getConnection()->exec("delete from CFSDATA");
    cloud.clearRequests();
    BOOST_TEST(!info.getSyncRoot());
    BOOST_TEST(cloud.requests().empty());
}

// Another thread's first look at the device root, after it was found: the waiting thread learns
// of the lookup only through a relaxed flag, which orders nothing, so the service alone must make
// the found object visible to it (a data race for ThreadSanitizer otherwise).
BOOST_AUTO_TEST_CASE(a_device_root_found_on_one_thread_is_read_whole_on_another) {
    std::atomic<bool> found{false};
    const CFSObject* first = nullptr;
    const CFSObject* second = nullptr;
    qs::CfsId secondId = 0;
    std::thread finder([&] {
        first = &info.getDeviceRoot();
        found.store(true, std::memory_order_relaxed);
    });
    std::thread reader([&] {
        while (!found.load(std::memory_order_relaxed)) {
            std::this_thread::yield();
        }
        second = &info.getDeviceRoot();
        secondId = second->getId();
    });
    finder.join();
    reader.join();
    BOOST_TEST(first == second);
    BOOST_TEST(secondId == thisDevice);
    BOOST_TEST(metadataLookups().size() == 2u); // the cloud root and the device, once
}

BOOST_AUTO_TEST_CASE(a_device_folder_missing_in_the_cloud_is_reported_and_looked_for_again) {
    std::vector<std::vector<std::string>> reported;
    const boost::signals2::scoped_connection connection = qs::errorEventSignal.connect(
        [&](std::string source, std::string message, std::string key) { reported.push_back({source, message, key}); });
    std::vector<std::chrono::seconds> waits;
    // The device id names no folder until the first wait is over.
    info.setDeviceId(987654321);
    // The ten-minute configuration wait; the requests' own retry pauses last seconds.
    pauses.onPause([&](std::chrono::nanoseconds wait) {
        if (wait >= std::chrono::minutes(10)) {
            waits.push_back(std::chrono::duration_cast<std::chrono::seconds>(wait));
            info.setDeviceId(static_cast<uint64_t>(thisDevice));
        }
    });

    BOOST_TEST(info.getDeviceRoot().getId() == thisDevice);
    BOOST_TEST(waits == std::vector<std::chrono::seconds>({std::chrono::seconds(600)}));
    BOOST_TEST(reported == std::vector<std::vector<std::string>>(
                               {{"appStart",
                                 "Service error. Device node object not found in cloud filesystem. Will try repair in 10 minutes",
                                 "ERROR_CONFIGURATION"}}));
}

BOOST_AUTO_TEST_SUITE_END()
