// Labels: routes
// Fixtures: fakecloud
// Account, device, reporting, configuration, sync, share and link routes against the stand-in
// service: the paths they name, what the tolerant readers return on failures, and link creation.
#include "cloud/AccountInfo.h"
#include "cloud/ClientInfo.h"
#include "cloud/RestAccount.h"
#include "tests/support/FakeCloud.h"
#include "tests/support/LogCapture.h"
#include "tests/support/RestTenant.h"
#include "utils/InjectPtr.h"

#include <boost/test/unit_test.hpp>


using qs::test::FakeCloud;
using nlohmann::json;
namespace rest = qs::rest;

namespace {

// Builds a share with all the fields the reader wants, with values derived from the id: share(2,
// "two") has sharedObjectId 102 and token "t2". Tests spoil it by removing a field.
json share(int id, const std::string& name) {
    return {{"id", id},         {"sharedObjectId", 100 + id}, {"permissions", 1}, {"state", 0},
            {"shareeEmail", "b@x"}, {"message", ""},         {"xShareToken", "t" + std::to_string(id)},
            {"objectName", name}, {"updated", "2024-01-01"},  {"isOwner", false}};
}

// One account with a device record of this computer and some sync data.
struct AccountCloud : qs::test::SeededTenant {
    qs::CfsId device = 0;

    // The base class is built from spec() before this class's own members exist, which is why
    // spec() is static. The device id can be read only afterwards, from the reply to the seeding.
    AccountCloud() : SeededTenant(spec()) {
        device = account["devices"]["my host"].get<qs::CfsId>();
        // Routes called without a device id, such as the one for current activity, take it from
        // here.
        qs::svc<qs::AccountInfo>()->setDeviceId(static_cast<uint64_t>(device));
    }

    static json spec() {
        json shares = json::array({share(1, "one"), share(2, "two"), share(3, "three")});
        // Without its name the second share cannot be read, which the share walk test relies on.
        shares[1].erase("objectName");
        // The two events have ids 5 and 6, and only the later one carries a share token. The tests
        // below count on both facts.
        return {{"devices", json::array({{{"deviceName", "my host"}}})},
                {"shares", shares},
                {"syncEvents", json::array({{{"id", 5}, {"objectId", 50}, {"parentId", 1}, {"type", 1}},
                                            {{"id", 6}, {"objectId", 60}, {"parentId", 1}, {"type", 2},
                                             {"xShareToken", "x"}}})},
                {"objects", json::array({{{"name", "a"}, {"ref", "a"}}, {{"name", "b"}, {"ref", "b"}}})}};
    }
};

} // namespace

BOOST_AUTO_TEST_SUITE(RestAccountTest)

BOOST_AUTO_TEST_CASE(action_names) {
    // The known codes are not contiguous: 2 lies right after two known ones and is still
    // "Unknown", as is a negative code.
    const std::pair<int, const char*> names[] = {{0, "StopBackup"},      {1, "StartBackup"},      {2, "Unknown"},
                                                 {11, "BreakClientDatabase"}, {80, "DeviceConfigModified"},
                                                 {1000, "SubmitLog"},  {1100, "Invoke"},         {-1, "Unknown"}};
    for (const auto& [code, name] : names) {
        BOOST_TEST(rest::actionTypeToString(code) == name);
    }
}

BOOST_AUTO_TEST_CASE(device_and_report_routes_name_the_device) {
    AccountCloud c;
    BOOST_TEST(rest::getAccountInformation().is_object());
    BOOST_TEST(rest::getAccountUsage().is_object());
    BOOST_TEST(rest::getAccountSubscriptionLimits().is_object());
    BOOST_TEST(rest::getDevice(c.device)["deviceName"] == "my host");
    BOOST_TEST(rest::getDeviceByName("my host")["deviceId"] == c.device);
    const auto byName = c.cloud.requests("/devices/my", "GET");
    BOOST_REQUIRE(!byName.empty());
    // The space in the name must travel as %20, so the request is looked up by its encoded text.
    BOOST_TEST(byName.back()["path"].get<std::string>().find("my%20host") != std::string::npos);
    BOOST_TEST(rest::getDeviceByName("no-such/host").is_null());
    // An unescaped slash would split the name into two path segments. The hyphen is escaped too,
    // and an unknown device gives null rather than an exception.
    BOOST_TEST(!c.cloud.requests("no%2Dsuch%2Fhost", "GET").empty());

    const qs::UUID job;
    rest::putDevicesReportingCurrent({{"phase", "Scan"}});
    rest::putDevicesReporting(job, {{"done", 1}});
    rest::putDevicesReportingErrors(job, {{"errors", 2}});
    // The reports are read from the service's own state, which proves both the route and the body.
    // Current activity is one object per device, while the others are lists kept per device and
    // job.
    const auto reports = c.cloud.state()["accounts"][0]["reports"];
    BOOST_TEST(reports["current"][std::to_string(c.device)] == json({{"phase", "Scan"}}));
    BOOST_TEST(reports["jobs"][std::to_string(c.device)][job.str()][0] == json({{"done", 1}}));
    BOOST_TEST(reports["errors"][std::to_string(c.device)][job.str()][0] == json({{"errors", 2}}));
    // The latest report is the one with "done"; the errors sent after it do not show up here.
    BOOST_TEST(rest::getDevicesReportingLatest() == json::array({{{"done", 1}}}));

    // The service answers with a raised generation, 1 for the 0 that was sent, and the next read
    // returns the same number.
    BOOST_TEST(rest::putBackupConfiguration(c.device, {{"generation", 0}})["generation"] == 1);
    BOOST_TEST(rest::getBackupConfiguration(c.device)["generation"] == 1);
    // Null until a device configuration has been put, which the next line does.
    BOOST_TEST(rest::getDeviceConfiguration(c.device).is_null());
    BOOST_TEST(rest::putDeviceConfiguration(c.device, {{"generation", 0}})["generation"] == 1);
}

BOOST_AUTO_TEST_CASE(tolerant_readers_return_empty_results_on_failures) {
    AccountCloud c;
    qs::test::LogCapture log;
    BOOST_TEST(rest::getDeviceActionEvents(c.device).is_array());
    c.cloud.injectFault({{"path", "^/devices/events/actions/"}, {"status", 403}, {"json", {{"errorMessage", "no"}}}});
    // A refusal gives null, which a caller can tell from the array of a successful reply. The
    // service's own message ends up in the log.
    BOOST_TEST(rest::getDeviceActionEvents(c.device).is_null());
    BOOST_TEST(log.count(qs::logs::ERROR, "Get actions for device failed: no") == 1u);

    c.cloud.injectFault({{"path", "^/devices/reporting/"}, {"status", 403}, {"json", {{"errorMessage", "no"}}}});
    // A failure gives an empty object here, although a successful reply is an array.
    BOOST_TEST(rest::getDevicesReportingLatest() == json::object());

    const auto latest = rest::getDevicesEventsSyncLatest();
    BOOST_REQUIRE(latest.has_value());
    BOOST_TEST(latest->id == 6);
    BOOST_TEST(latest->xShareToken == "x");
    // An empty array means that there are no events yet, so nothing is returned and nothing is
    // logged.
    c.cloud.injectFault({{"path", "^/devices/events/sync/latest$"}, {"status", 200}, {"json", json::array()}});
    BOOST_TEST(!rest::getDevicesEventsSyncLatest().has_value());
    BOOST_TEST(log.count(qs::logs::ERROR, "Get DevicesEventsSyncLatest failed") == 0u);
    // An object without the other fields is a malformed event. It gives no result either, but this
    // time with one logged error.
    c.cloud.injectFault({{"path", "^/devices/events/sync/latest$"}, {"status", 200}, {"json", {{"id", 1}}}});
    BOOST_TEST(!rest::getDevicesEventsSyncLatest().has_value());
    BOOST_TEST(log.count(qs::logs::ERROR, "Get DevicesEventsSyncLatest failed") == 1u);

    // The argument is the last id already known: after 4 come the events 5 and 6.
    const auto after = rest::getDevicesEventsSync(4);
    BOOST_TEST(after.size() == 2u);
    BOOST_TEST(after.back().objId == 60);
    // A malformed second event: the first is kept.
    c.cloud.injectFault({{"path", "^/devices/events/sync/latest/"}, {"status", 200},
                         {"json", json::array({{{"id", 7}, {"objectId", 70}, {"parentId", 1}, {"type", 1}}, {{"id", 8}}})}});
    const auto partial = rest::getDevicesEventsSync(4);
    BOOST_TEST(partial.size() == 1u);
    // The earlier failure of the "Latest" reader is not counted, because its text does not contain
    // this one.
    BOOST_TEST(log.count(qs::logs::ERROR, "Get DevicesEventsSync failed") == 1u);

    // Reachable no more: the latest reports still give an object.
    c.cloud.injectFault({{"path", "^/devices/reporting/"}, {"drop", true}, {"times", 100}});
    // A hundred drops outlast the retries of the request, so this is the result after the last
    // attempt has failed.
    BOOST_TEST(rest::getDevicesReportingLatest() == json::object());
}

BOOST_AUTO_TEST_CASE(appended_sync_events_follow_the_earlier_ones) {
    AccountCloud c;
    // The first event has no id and gets the next free one, 7 after the seeded 6. The second
    // brings its own id 9, so the events after 5 are 6, 7 and 9.
    c.cloud.appendSyncEvents(c.user, json::array({{{"objectId", 70}, {"parentId", 1}, {"type", 3}},
                                                  {{"id", 9}, {"objectId", 90}, {"parentId", 1}, {"type", 101},
                                                   {"xShareToken", "s"}}}));
    const auto after = rest::getDevicesEventsSync(5);
    BOOST_REQUIRE_EQUAL(after.size(), 3u);
    BOOST_TEST(std::next(after.begin())->id == 7);
    BOOST_TEST(std::next(after.begin())->type == 3);
    BOOST_TEST(after.back().xShareToken == "s");
    BOOST_TEST(rest::getDevicesEventsSyncLatest()->id == 9);
}

BOOST_AUTO_TEST_CASE(share_walk_skips_what_it_cannot_read) {
    AccountCloud c;
    qs::test::LogCapture log;
    std::vector<std::string> names;
    // The callback gets the parsed share together with the JSON it was read from, and both must
    // describe the same share.
    rest::forEachSyncShares([&](const rest::SyncShare& s, const json& doc) {
        names.push_back(s.objectName);
        BOOST_TEST(doc["id"] == s.id);
    });
    // The unreadable second share is logged and skipped, and the walk goes on to the third.
    BOOST_TEST(names == (std::vector<std::string>{"one", "three"}), boost::test_tools::per_element());
    BOOST_TEST(log.count(qs::logs::ERROR, "Sync share info is corrupted: ") == 1u);

    // A throwing callback is logged per share; a refused request reaches the caller.
    rest::forEachSyncShares([](const rest::SyncShare&, const json&) { throw std::runtime_error("boom"); });
    // Two errors with "boom", for the shares one and three. The second share fails before its
    // callback could run, so its message is a different one.
    BOOST_TEST(log.count(qs::logs::ERROR, "Sync share info is corrupted: boom") == 2u);
    c.cloud.injectFault({{"path", "^/shares$"}, {"status", 403}, {"json", {{"errorMessage", "no"}}}});
    BOOST_CHECK_THROW(rest::forEachSyncShares([](const rest::SyncShare&, const json&) {}), std::exception);
}

BOOST_AUTO_TEST_CASE(links_send_the_password_only_when_given) {
    AccountCloud c;
    const auto open = rest::postLinks({c.ref("a"), c.ref("b")}, "");
    BOOST_TEST(!open.empty());
    auto sent = c.cloud.requests("^/links$", "POST").back()["body"];
    // The whole body is compared, so a password key would be noticed even if it were empty.
    BOOST_TEST(sent == json({{"objectIds", {c.ref("a"), c.ref("b")}}, {"passwordProtected", false}}));
    const auto closed = rest::postLinks({c.ref("a")}, "secret");
    BOOST_TEST(closed != open);
    sent = c.cloud.requests("^/links$", "POST").back()["body"];
    BOOST_TEST(sent == json({{"objectIds", {c.ref("a")}}, {"passwordProtected", true}, {"password", "secret"}}));

    c.cloud.injectFault({{"path", "^/links$"}, {"status", 201}, {"headers", json::array({json::array({"Location", "L1"}), json::array({"Location", "L2"})})}});
    // With two Location headers in the reply, the first one is the link.
    BOOST_TEST(rest::postLinks({c.ref("a")}, "") == "L1");
    c.cloud.injectFault({{"path", "^/links$"}, {"status", 201}, {"json", json::object()}});
    // A 201 without a Location header has no link to return, so it is an error despite the
    // successful status.
    BOOST_CHECK_EXCEPTION(rest::postLinks({c.ref("a")}, ""), std::runtime_error,
                          [](const std::exception& e) { return std::string(e.what()) == "Unknown location"; });
}

BOOST_AUTO_TEST_CASE(current_activity_is_sent_once_and_upgrades_name_the_product) {
    AccountCloud c;
    // Five drops would be enough to fail several attempts, so a retry would show up as a second
    // request in the count below.
    c.cloud.injectFault({{"path", "^/devices/reporting/current/"}, {"drop", true}, {"times", 5}});
    BOOST_CHECK_EXCEPTION(rest::putDevicesReportingCurrent({{"phase", "Scan"}}), std::runtime_error,
                          [](const std::exception& e) { return std::string(e.what()) == "Request error"; });
    BOOST_TEST(c.cloud.requests("^/devices/reporting/current/", "PUT").size() <= 1u);

    rest::getClientUpgrades("beta");
    const auto seen = c.cloud.requests("^/client/upgrades/", "GET");
    BOOST_REQUIRE(seen.size() == 1u);
    // The path ends with the API key of the product followed by the requested channel name, here
    // "beta".
    BOOST_TEST(seen[0]["path"].get<std::string>().ends_with("/" + qs::ClientInfo::getApiKey() + "/beta"));
}

BOOST_AUTO_TEST_SUITE_END()
