// Labels: account
// Fixtures: fakecloud
// The account service against the stand-in cloud service: device lookup, limits and usage with
// the over-quota events, the lazily read documents, the reentrant token, the diagnostics archive
// with its upload and the online log. Every case works on an account service of its own, so that
// first-run state and counters start fresh.
#include "cloud/AccountInfo.h"
#include "cloud/ClientInfo.h"
#include "cloud/RestSession.h"
#include "core/SettingsManager.h"
#include "core/Signals.h"
#include "utils/Base64.h"
#include "utils/CryptoAlgorithms.h"
#include "utils/HashInterface.h"
#include "utils/InjectPtr.h"
#include "utils/TimeUtil.h"
#include "tests/support/FakeCloud.h"
#include "tests/support/LogCapture.h"
#include "tests/support/RestTenant.h"
#include "tests/support/TestSupport.h"

#include <boost/filesystem.hpp>
#include <boost/test/data/test_case.hpp>
#include <boost/test/unit_test.hpp>

#include <algorithm>
#include <atomic>
#include <thread>
#include <tuple>

using nlohmann::json;
using qs::AccountUsage;
namespace fs = boost::filesystem;
namespace logs = qs::logs;

namespace {

// The 64-bit type matters: 100 * GiB, the default capacity below, is 107374182400 and would not
// fit into 32 bits.
constexpr uint64_t GiB = uint64_t{1} << 30;

// The events the account service publishes, in order, as [name, text, key] (key empty for the
// plain event, the JSON dump as text for the JSON event).
struct AccountEvents {
    // One list takes the events of all three signals, so their order across signals is kept. It is
    // declared before the connections, hence destroyed after them: no slot can write into a list
    // that is already gone. No lock guards it, so a case should read it when nothing is
    // publishing.
    std::vector<std::vector<std::string>> seen;
    // Scoped connections end with the case, so a recorder doesn't hear the events of later ones.
    // The slots hold `this`, so the recorder has to stay where it was built.
    boost::signals2::scoped_connection plain = qs::eventSignal.connect(
        [this](std::string name, std::string text) { seen.push_back({name, text, ""}); });
    boost::signals2::scoped_connection error = qs::errorEventSignal.connect(
        [this](std::string name, std::string text, std::string key) { seen.push_back({name, text, key}); });
    // The document is recorded as JSON text, so a string arrives with its quotes: the name my host
    // is seen as "\"my host\"" with the key json, while the error signal above records it bare.
    boost::signals2::scoped_connection withJson = qs::jsonEventSignal.connect(
        [this](std::string name, const json& doc) { seen.push_back({name, doc.dump(), "json"}); });

    // Compares the whole triple, so an event with the right name but another text or key is not
    // counted.
    size_t count(const std::vector<std::string>& event) const {
        return static_cast<size_t>(std::count(seen.begin(), seen.end(), event));
    }
};

// A tenant with one account whose limits and usage the case chooses, the engine's settings
// pointing at it, and a fresh account service whose configuration waits are only recorded.
// Those are the ten-minute pauses; the requests' own retry pauses last seconds.
struct Account : qs::test::SeededTenant {
    qs::test::TempDir dir;
    // Built before the constructor body points the settings at this tenant. A case that needs a
    // setting in place when the service is constructed, as the online log cases do, builds its own
    // service afterwards.
    qs::AccountInfo info;
    std::vector<std::chrono::seconds> waits;

    // The spec is completed before the base class is built from it, which is why withDefaults is
    // static: no member exists yet at that point. The base then has the service address and the
    // user name ready for the settings in the body.
    explicit Account(json spec = json::object(), std::vector<std::string> settings = std::vector<std::string>())
        : SeededTenant(withDefaults(std::move(spec))) {
        // The forced host name is the name withDevice gives its device, so the lookup matches it.
        // Its space shows up in the routes as my%20host.
        settings.insert(settings.end(), {"Auth=hmac", "ServiceBaseUrl=" + cloud.baseUrl(), "UserName=" + user,
                                         "Password=pw", "ForceHostname=my host", "LogDir=" + (dir / "log").string(),
                                         "TmpDir=" + (dir / "tmp").string()});
        qs::test::restartSettings(settings);
        onConfigurationWait([] {});
    }

    // Records each configuration wait, then runs `then`, whose exception leaves the wait.
    void onConfigurationWait(std::function<void()> then) {
        // Shorter pauses, such as those between request retries, pass by unrecorded. The wait is
        // recorded before `then` runs, so a callback that looks at waits.size() already counts the
        // current one: it reads 1 during the first wait.
        pauses.onPause([this, then = std::move(then)](std::chrono::nanoseconds wait) {
            if (wait >= std::chrono::minutes(10)) {
                waits.push_back(std::chrono::duration_cast<std::chrono::seconds>(wait));
                then();
            }
        });
    }

    // Fills in a missing limits or usage document as a whole and leaves a given one exactly as it
    // is, without merging. Cases rely on that to leave out single fields, such as limits without
    // maxFileLength.
    static json withDefaults(json spec) {
        if (!spec.contains("limits")) {
            spec["limits"] = {{"capacityInBytes", 100 * GiB}, {"maxFileLength", 10 * GiB}};
        }
        if (!spec.contains("usage")) {
            spec["usage"] = usageDoc(GiB);
        }
        return spec;
    }

    // Splits the total into a half, a quarter and two eighths: 1 GiB becomes 512, 256, 128 and 128
    // MB. Integer division may lose a few bytes (999 gives 499, 249, 124 and 124, which is 996),
    // but the total is sent as its own field and stays exact.
    static json usageDoc(uint64_t total) {
        return {{"activeSize", total / 2}, {"archivedSize", total / 4}, {"versionSize", total / 8},
                {"trashSize", total / 8},  {"totalAccountSize", total}};
    }

    // Changes the account while the case runs, found by its user name. Only the usage is given;
    // the crossing case counts on its limit of 1000 bytes still being in force afterwards. The
    // account service learns of the change with its next poll.
    void setUsage(const json& usage) const {
        cloud.seed({{"accounts", json::array({{{"userName", user}, {"usage", usage}}})}});
    }

    // The device id the routes name (they read it from the process's own account service).
    void useDevice(uint64_t id) {
        info.setDeviceId(id);
        qs::svc<qs::AccountInfo>()->setDeviceId(id);
    }

    // Counts the requests recorded since the last clearRequests. The pattern's anchors matter:
    // "^/devices$" matches the registration alone, "^/devices/" the lookups and the other routes
    // below it.
    size_t sent(const std::string& pathRegex, const std::string& method = "GET") const {
        return cloud.requests(pathRegex, method).size();
    }
};

// Adds the device that the forced host name looks for, replacing any devices the spec already had.
// The root and the upload speed are values that the first refresh case expects to find again in
// the account service and in ClientInfo.
json withDevice(json spec = json::object()) {
    spec["devices"] = json::array({{{"deviceName", "my host"}, {"fsRoot", "/home"}, {"averageUploadSpeed", 4096}}});
    return spec;
}

// The error output is merged in, so when unzip can't read the archive its complaint appears in the
// failed check's message.
std::string unzipListing(const fs::path& archive) {
    return qs::test::runCommand("unzip -l '" + archive.string() + "' 2>&1");
}

} // namespace

BOOST_AUTO_TEST_SUITE(AccountInfoTest)

// ---- Account, limits and usage -----------------------------------------------------------------

BOOST_AUTO_TEST_CASE(forced_refresh_finds_the_device_and_logs_the_limits) {
    Account a(withDevice());
    AccountEvents events;
    qs::test::LogCapture log;
    // The event and log recorders have to exist before this call, because the device lookup and
    // the limits are published while it runs.
    a.info.refresh(true);

    BOOST_TEST(a.info.getDeviceId() == a.account["devices"]["my host"].get<uint64_t>());
    BOOST_TEST(a.info.getDeviceName() == "my host");
    BOOST_TEST(a.info.getFsRoot() == qs::Path("/home"));
    BOOST_TEST(qs::svc<qs::ClientInfo>()->getAverageUploadSpeed() == 4096u);
    BOOST_TEST(events.count({"deviceFound", "\"my host\"", "json"}) == 1u);
    BOOST_TEST(log.count(logs::TRACE, "Retrieve host state ...") == 1u);
    // Free space is derived, 100 GB less the 1 GB used. The sizes carry three significant digits,
    // hence 10.0GB beside 100GB and 1.00GB.
    BOOST_TEST(log.count(logs::INFO, "Maximum File Size 10.0GB, Full Account Space 100GB, Used Space 1.00GB, "
                                     "Free Space 99.0GB, Active Files 512MB, Archived Files 256MB, "
                                     "Versions 128MB, Trash 128MB") == 1u);
    BOOST_TEST(a.info.getMaxFileLength() == 10 * GiB);
    BOOST_TEST(a.info.getFreeSpace() == 99 * GiB);
    // Within the limits and past the first run, the periodic refresh asks nothing.
    a.cloud.clearRequests();
    a.info.refresh(false);
    BOOST_TEST(a.cloud.requests().size() == 0u);
    BOOST_TEST(events.count({"cloudFreeSpace", "", ""}) == 0u);
}

// The first run ends on one thread and the next refresh runs on another, which learns of it only
// through a relaxed flag: the service alone must order the two (a data race for ThreadSanitizer
// otherwise).
BOOST_AUTO_TEST_CASE(the_first_run_ends_for_every_thread) {
    Account a(withDevice());
    std::atomic<bool> firstDone{false};
    std::thread first([&] {
        // Not forced, yet it has to look up the device, because it is the service's first run. The
        // device id checked at the end can come from nowhere else.
        a.info.refresh(false);
        firstDone.store(true, std::memory_order_relaxed);
    });
    // Starts at a value the final check refuses, so the case can't pass if the second thread never
    // stores its result.
    size_t requestsOfTheSecond = 1;
    std::thread second([&] {
        while (!firstDone.load(std::memory_order_relaxed)) {
            std::this_thread::yield();
        }
        // Taken after the first run has ended, so the difference below holds the second refresh's
        // requests and none of the first's.
        const size_t before = a.cloud.requests().size();
        a.info.refresh(false);
        requestsOfTheSecond = a.cloud.requests().size() - before;
    });
    // Both joins come before the checks: they order the plain counter written by the second thread
    // with the read here, and keep the test assertions on the main thread.
    first.join();
    second.join();
    BOOST_TEST(a.info.getDeviceId() != 0u);
    BOOST_TEST(requestsOfTheSecond == 0u);
}

BOOST_AUTO_TEST_CASE(device_without_upload_speed_is_found_all_the_same) {
    // The device has neither a root nor an upload speed. The missing speed is logged at trace
    // level and does not stop the device from being taken; the root reads as "/".
    Account a(json{{"devices", json::array({{{"deviceName", "my host"}}})}});
    qs::test::LogCapture log;
    a.info.updateHostIfNeeded();
    BOOST_TEST(a.info.getDeviceId() != 0u);
    BOOST_TEST(a.info.getFsRoot() == qs::Path("/"));
    BOOST_TEST(log.count(logs::TRACE, "averageUploadSpeed not found: ") == 1u);
    // Known now: no second lookup.
    a.cloud.clearRequests();
    a.info.updateHostIfNeeded();
    a.info.refresh(true);
    // Covers both calls above: neither the direct update nor a forced refresh asks for a device
    // whose id is already held.
    BOOST_TEST(a.sent("^/devices/") == 0u);
}

BOOST_AUTO_TEST_CASE(forced_refresh_over_quota_publishes_the_over_limit_event) {
    Account a(withDevice({{"limits", {{"capacityInBytes", 1000}, {"maxFileLength", 100}}},
                          {"usage", Account::usageDoc(1500)}}));
    AccountEvents events;
    qs::test::LogCapture log;
    a.info.refresh(true);
    // Usage of 1500 against a capacity of 1000 is over the limit. The event goes out through the
    // error signal, which is why the triple has a key; the event that lifts the block later has
    // neither text nor key.
    BOOST_TEST(events.count({"cloudFreeSpace", "Account storage over limit. Uploads blocked", "ERROR_NO_FREE_SPACE_LEFT"}) == 1u);
    BOOST_TEST(log.count(logs::WARNING, "Account storage over limit. Uploads blocked") == 1u);
    BOOST_TEST(log.count(logs::INFO, "Used Space 1.46kB, Free Space 0B,") == 1u);
    // Free space stops at zero. A plain unsigned 1000 - 1500 would wrap round to
    // 18446744073709551116 and look like plenty of room.
    BOOST_TEST(a.info.getFreeSpace() == 0u);
    // Over quota the periodic refresh polls limits (the plan may have grown) and usage.
    a.cloud.clearRequests();
    a.info.refresh(false);
    BOOST_TEST(a.sent("^/account/usage$") == 1u);
    BOOST_TEST(a.sent("^/account/subscription/limits$") == 1u);
    // Still one event after two refreshes: the second poll finds the account over quota as before,
    // and only a change of state is published.
    BOOST_TEST(events.count({"cloudFreeSpace", "Account storage over limit. Uploads blocked", "ERROR_NO_FREE_SPACE_LEFT"}) == 1u);
}

BOOST_AUTO_TEST_CASE(a_crossing_by_usage_alone_is_reported_both_ways) {
    Account a(withDevice({{"limits", {{"capacityInBytes", 1000}, {"maxFileLength", 100}}},
                          {"usage", Account::usageDoc(500)}}));
    AccountEvents events;
    a.info.refresh(true);
    BOOST_TEST(events.count({"cloudFreeSpace", "", ""}) == 0u);

    // Usage equal to the capacity already counts as over the limit, with 1000 of 1000 bytes used.
    a.setUsage(Account::usageDoc(1000));
    // This refresh has to be forced: while the account is within its limits, a periodic one sends
    // no requests and would not notice the new usage.
    a.info.refresh(true);
    BOOST_TEST(events.count({"cloudFreeSpace", "Account storage over limit. Uploads blocked", "ERROR_NO_FREE_SPACE_LEFT"}) == 1u);

    a.setUsage(Account::usageDoc(999));
    // A periodic refresh is enough in this direction, because it polls as long as the account is
    // over quota. One byte below the capacity lifts the block: 1000 - 999 leaves 1 byte free.
    a.info.refresh(false);
    BOOST_TEST(events.count({"cloudFreeSpace", "", ""}) == 1u);
    BOOST_TEST(a.info.getFreeSpace() == 1u);
    // Unchanged state: nothing more is published.
    a.info.refresh(true);
    BOOST_TEST(events.seen.size() == 3u); // deviceFound, over limit, cleared
}

BOOST_AUTO_TEST_CASE(storage_marked_full_makes_the_refresh_poll) {
    Account a(withDevice({{"limits", {{"capacityInBytes", 0}, {"maxFileLength", 100}}}}));
    a.info.refresh(true);
    // A zero capacity stays unknown: no usage is read and the account is never over quota.
    BOOST_TEST(a.info.usage().capacityInBytes.load() == AccountUsage::unknownSize);
    BOOST_TEST(a.sent("^/account/usage$") == 0u);
    BOOST_TEST(a.info.getFreeSpace() == AccountUsage::unknownSize);

    // With the capacity unknown, both sizes move to the largest value that is not the unknown
    // mark. Used then equals capacity, so the account counts as over quota, free space is 0 and
    // the periodic refresh starts to poll.
    a.info.markStorageFull();
    BOOST_TEST(a.info.usage().capacityInBytes.load() == AccountUsage::unknownSize - 1);
    BOOST_TEST(a.info.usage().totalAccountSize.load() == AccountUsage::unknownSize - 1);
    BOOST_TEST(a.info.getFreeSpace() == 0u);

    AccountEvents events;
    a.info.refresh(false);
    BOOST_TEST(a.sent("^/account/usage$") == 1u);
    // The service says there is room after all: uploads are allowed again.
    BOOST_TEST(events.count({"cloudFreeSpace", "", ""}) == 1u);
    // The service still reports a capacity of 0, which leaves the value set by markStorageFull in
    // place. Only the used size is replaced, by the default usage of 1 GiB, and free space is the
    // difference of the two.
    BOOST_TEST(a.info.getFreeSpace() == AccountUsage::unknownSize - 1 - GiB);

    // With a known capacity only the used size moves up to it.
    a.info.usage().capacityInBytes = 5000;
    a.info.usage().totalAccountSize = 100;
    a.info.markStorageFull();
    BOOST_TEST(a.info.usage().capacityInBytes.load() == 5000u);
    BOOST_TEST(a.info.usage().totalAccountSize.load() == 5000u);
    // A used size already above the capacity is not pulled down to it: 7000 stays 7000, while the
    // 100 before was raised to 5000.
    a.info.usage().totalAccountSize = 7000;
    a.info.markStorageFull();
    BOOST_TEST(a.info.usage().totalAccountSize.load() == 7000u);
}

BOOST_AUTO_TEST_CASE(unreadable_limits_and_usage_keep_what_is_known) {
    // Each document lacks one field: the limits have no maxFileLength, the usage no
    // totalAccountSize. What can be read is still taken, so the capacity becomes 1000 and the
    // trash 4. The missing limit is logged as an error, the missing total just at trace level.
    Account a(withDevice({{"limits", {{"capacityInBytes", 1000}}},
                          {"usage", {{"activeSize", 1}, {"archivedSize", 2}, {"versionSize", 3}, {"trashSize", 4}}}}));
    qs::test::LogCapture log;
    a.info.refresh(true);
    BOOST_TEST(a.info.usage().capacityInBytes.load() == 1000u);
    BOOST_TEST(a.info.getMaxFileLength() == AccountUsage::unknownSize);
    BOOST_TEST(log.count(logs::ERROR, "Retrieve account limits error: ") == 1u);
    BOOST_TEST(a.info.usage().trashSize.load() == 4u);
    BOOST_TEST(log.count(logs::TRACE, "GET /account/usage : totalAccountSize field not found") == 1u);

    // Text where a number is expected makes the usage unreadable. The error is logged and the
    // sizes read before stay, so the trash remains 4.
    a.setUsage({{"activeSize", "many"}});
    a.info.refresh(true);
    BOOST_TEST(log.count(logs::ERROR, "Retrieve account usage error: ") == 1u);
    BOOST_TEST(a.info.usage().trashSize.load() == 4u);
}

// The service registers the device, but its answer comes only after the request timed out: before
// it would register again, the account service finds the device by its name and takes it. One
// registration, one device (a second one of that name is refused by the service).
BOOST_AUTO_TEST_CASE(a_registration_answered_too_late_is_not_sent_again) {
    // A short socket timeout lets the held registration time out within seconds, well inside the
    // 60 seconds the waits below allow.
    Account a(json::object(), {"SocketTimeout=2"});
    // The process's own account service: the device record it sends carries the name it looked for.
    qs::AccountInfo& account = *qs::svc<qs::AccountInfo>();
    // The process's own service outlives the case, so its device is cleared on every way out,
    // including a failed requirement that leaves by exception. Otherwise later cases would start
    // with an id that belongs to this tenant.
    struct Forget {
        qs::AccountInfo& account;
        ~Forget() {
            account.setDeviceId(0);
            account.setDeviceName("");
        }
    } forget{account};
    account.setDeviceId(0);
    // The request reaches the service but is held at the gate "register" until the case opens it,
    // so the client's timeout passes with no answer.
    a.cloud.injectFault({{"method", "POST"}, {"path", "^/devices$"}, {"hold", "register"}});
    std::thread refresh([&] { account.updateHostIfNeeded(); });
    // Reads the service's state anew on each call, since the device appears there while the case
    // is waiting.
    const auto devices = [&] { return a.cloud.state()["accounts"][0]["devices"]; };
    BOOST_TEST_REQUIRE(qs::test::waitUntil([&] { return a.sent("^/devices$", "POST") == 1u; }, std::chrono::seconds(60)));
    // The look for the device is kept back until the registration went through.
    const size_t looks = a.sent("^/devices/my%20host$");
    // If this lookup were answered at once, it would truthfully report no such device and a second
    // registration would follow. Holding it fixes the order: the registration completes first,
    // then the lookup sees its result.
    a.cloud.injectFault({{"method", "GET"}, {"path", "^/devices/my%20host$"}, {"hold", "look"}});
    // Ends on either outcome: a new lookup, as expected, or a second registration. In the second
    // case the count check below fails quickly instead of after a minute of waiting.
    BOOST_TEST_REQUIRE(qs::test::waitUntil(
        [&] { return a.sent("^/devices/my%20host$") > looks || a.sent("^/devices$", "POST") > 1u; }, std::chrono::seconds(60)));
    // The client has given up on this request, but the service still carries it out. The device
    // has to be visible in the service's state before the lookup is let go.
    a.cloud.openGate("register");
    BOOST_TEST(qs::test::waitUntil([&] { return devices().size() == 1u; }, std::chrono::seconds(60)));
    a.cloud.openGate("look");
    refresh.join();
    a.cloud.clearFaults();
    BOOST_TEST(a.sent("^/devices$", "POST") == 1u);
    BOOST_REQUIRE(devices().size() == 1u);
    BOOST_TEST(account.getDeviceId() == devices()[0]["deviceId"].get<uint64_t>());
    BOOST_TEST(devices()[0]["deviceName"] == "my host");
    BOOST_TEST(a.waits.empty());
}

BOOST_AUTO_TEST_CASE(an_unknown_device_is_registered) {
    Account a;
    AccountEvents events;
    a.info.refresh(true);
    // One lookup is enough here: a plain answer that the device doesn't exist leads straight to
    // the registration, unlike the failing lookups further down, which are repeated.
    BOOST_TEST(a.sent("^/devices/my%20host$") == 1u);
    const json posted = a.lastRequest("^/devices$", "POST")["body"];
    // The device record of this computer, still without an id, and without the account's secret.
    BOOST_TEST(posted["deviceGuid"] == "00000000-0000-0000-0000-000000000000");
    BOOST_TEST(posted["deviceType"] == "1000");
    BOOST_TEST(posted["deviceId"] == 0);
    BOOST_TEST(posted["settings"]["UserName"] == a.user);
    BOOST_TEST(!posted["settings"].contains("Password"));
    // Searches the whole record for the password's hash too. The missing settings key alone would
    // not show that the hash isn't carried under some other name.
    BOOST_TEST(posted.dump().find(qs::crypto::md5Hex("pw")) == std::string::npos);
    const auto devices = a.cloud.state()["accounts"][0]["devices"];
    BOOST_REQUIRE(devices.size() == 1u);
    BOOST_TEST(a.info.getDeviceId() == devices[0]["deviceId"].get<uint64_t>());
    BOOST_TEST(a.info.getDeviceName() == "my host");
    // Two events on two signals: the failed lookup is reported as deviceFound with an error key,
    // then the new device as deviceCreate with a JSON document, which is why its name is quoted.
    BOOST_TEST(events.count({"deviceFound", "my host", "DEVICE_NOT_FOUND"}) == 1u);
    BOOST_TEST(events.count({"deviceCreate", "\"my host\"", "json"}) == 1u);
    BOOST_TEST(a.waits.empty());
    // Known now: a later refresh doesn't look it up again.
    a.cloud.clearRequests();
    a.info.refresh(true);
    BOOST_TEST(a.sent("^/devices") == 0u);
}

BOOST_AUTO_TEST_CASE(a_refused_registration_gives_up_after_three_waits) {
    Account a;
    AccountEvents events;
    // The fault is set to repeat 100 times, far more than the tries expected, so it is the account
    // service that ends the attempts and not the fault running out.
    a.cloud.injectFault({{"method", "POST"}, {"path", "^/devices$"}, {"status", 400}, {"json", {{"errorMessage", "no"}}},
                         {"times", 100}});
    a.info.refresh(true);
    // Each refused registration is followed by one ten-minute wait, giving three of each. After
    // the third wait the refresh returns without an id instead of throwing.
    BOOST_TEST(a.sent("^/devices$", "POST") == 3u);
    BOOST_TEST(a.waits == std::vector<std::chrono::seconds>(3, std::chrono::seconds(600)), boost::test_tools::per_element());
    BOOST_TEST(events.count({"deviceCreate", "my host", "DEVICE_NOT_FOUND"}) == 3u);
    BOOST_TEST(events.count({"appStart", "Service error. Unable configure device in cloud. Will try repair in 10 minutes",
                             "ERROR_CONFIGURATION"}) == 3u);
    BOOST_TEST(a.info.getDeviceId() == 0u);
    // The next forced refresh starts over.
    a.cloud.clearFaults();
    a.info.refresh(true);
    BOOST_TEST(a.info.getDeviceId() != 0u);
}

BOOST_AUTO_TEST_CASE(an_unreachable_device_lookup_waits_and_retries_without_end) {
    Account a;
    AccountEvents events;
    qs::test::LogCapture log;
    a.cloud.injectFault({{"path", "^/devices/my"}, {"status", 403}, {"json", {{"errorMessage", "no"}}}, {"times", 100}});
    // A type of its own, so that the check below is met by this exception and not by an error of
    // the service itself.
    struct Stop {};
    a.onConfigurationWait([&a] {
        // The retries have no end of their own, so the third wait throws to get out of the
        // refresh. That wait is already in the list when this runs.
        if (a.waits.size() == 3) {
            throw Stop{};
        }
    });
    BOOST_CHECK_THROW(a.info.refresh(true), Stop);
    // Three lookups before the first wait, then two per wait.
    BOOST_TEST(a.sent("^/devices/my") == 7u);
    BOOST_TEST(a.waits == std::vector<std::chrono::seconds>(3, std::chrono::seconds(600)), boost::test_tools::per_element());
    const std::string message = "Service error. Unable get device configuration from cloud. Will try repair in 10 minutes";
    BOOST_TEST(events.count({"appStart", message, "ERROR_CONFIGURATION"}) == 3u);
    BOOST_TEST(log.count(logs::FATAL, message) == 3u);
    BOOST_TEST(a.info.getDeviceId() == 0u);
}

// ---- Lazily read documents ------------------------------------------------------------------------

BOOST_AUTO_TEST_CASE(user_phrase_is_the_signed_bytes_twice) {
    // Each byte is written as a signed decimal with no separator, and the whole text is then
    // repeated. In the second row 0xC3 is 195 - 256 = -61 and 0xA9 is 169 - 256 = -87. The third
    // row gives its length explicitly because it starts with a zero byte, where a plain C string
    // would end.
    const std::pair<std::string, std::string> rows[] = {
        {"abc", "979899979899"},
        {"\xC3\xA9", "-61-87-61-87"},
        {std::string("\x00\x7F\x80\xFF", 4), "0127-128-10127-128-1"},
        {"", ""},
    };
    for (const auto& [key, phrase] : rows) {
        BOOST_TEST(qs::AccountInfo::makeUserPhrase(key) == phrase);
    }
}

BOOST_AUTO_TEST_CASE(basic_phrase_is_the_first_part_of_the_default_key) {
    // The phrase is the text before the first bar, or the whole key if there is none. The last
    // number is how many keychain requests two calls cause: 1 when the first answer is kept, 2 for
    // "|b", whose empty phrase is asked for again.
    const std::tuple<std::string, std::string, size_t> rows[] = {
        {"a|b", "a", 1}, {"ab", "ab", 1}, {"x|y|z", "x", 1}, {"|b", "", 2}};
    for (const auto& [key, phrase, requests] : rows) {
        BOOST_TEST_CONTEXT("defaultKey " << key) {
            Account a(json{{"keychain", {{"defaultKey", key}}}});
            BOOST_TEST(a.info.getBasicPhrase() == phrase);
            BOOST_TEST(a.info.getBasicPhrase() == phrase);
            // An empty phrase counts as not known yet.
            BOOST_TEST(a.sent("^/account/security/keychain$") == requests);
        }
    }
    // A keychain without the default key gives an empty phrase and a fatal log entry; the caller
    // gets no exception.
    Account broken(json{{"keychain", {{"other", 1}}}});
    qs::test::LogCapture log;
    BOOST_TEST(broken.info.getBasicPhrase() == "");
    BOOST_TEST(log.count(logs::FATAL, "Unable retrieve basic phrase: ") == 1u);
}

BOOST_AUTO_TEST_CASE(compression_list_is_read_once) {
    Account a(json{{"compressionExtensions", {"txt", "log"}}});
    qs::test::LogCapture log;
    BOOST_TEST(a.info.listCompressionExts() == (std::list<std::string>{"txt", "log"}), boost::test_tools::per_element());
    BOOST_TEST(a.info.listCompressionExts().size() == 2u);
    BOOST_TEST(a.info.isCompressionExt("log"));
    BOOST_TEST(!a.info.isCompressionExt("LOG"));
    BOOST_TEST(!a.info.isCompressionExt("lo"));
    // Five calls above, two for the list and three for single extensions, share one request. The
    // lookup compares whole names and respects case, so neither LOG nor lo matches log.
    BOOST_TEST(a.sent("^/files/metadata/default$") == 1u);
    BOOST_TEST(log.count(logs::INFO, "Compressible file types: [\"txt\",\"log\"]") == 1u);

    // A failed request leaves nothing cached: the next call asks again.
    Account b;
    // Building this second account has pointed the settings at its own service, so the first one
    // must not be used from here on. The fault hits one request, which lets the next call succeed
    // with the service's default list of six.
    b.cloud.injectFault({{"path", "^/files/metadata/default$"}, {"status", 403}, {"json", {{"errorMessage", "no"}}}});
    BOOST_CHECK_THROW(b.info.listCompressionExts(), std::exception);
    BOOST_TEST(b.info.listCompressionExts().size() == 6u);
}

BOOST_AUTO_TEST_CASE(service_features_switch_off_what_is_not_offered) {
    // features document, SyncStop, SharedLinksSupport as set for the run (empty: untouched)
    const std::tuple<json, std::string, std::string> rows[] = {
        {{{"features", {{"sync", true}, {"link", true}}}}, "", ""},
        {{{"features", {{"sync", false}, {"link", true}}}}, "1", ""},
        {{{"features", {{"sync", true}}}}, "", "0"},
        {{{"features", {{"sync", "yes"}, {"link", 1}}}}, "1", "0"},
        {{{"features", "none"}}, "1", "0"},
        {json::object(), "", ""},
    };
    // Only a boolean true counts as offered: a missing entry, the text "yes" and the number 1 all
    // switch the feature off. If features isn't an object, both go off, but a configuration
    // without any features entry leaves both settings alone.
    for (const auto& [config, syncStop, links] : rows) {
        BOOST_TEST_CONTEXT("configuration " << config.dump()) {
            // A new account for each row restarts the settings, so a switch set by one row can't
            // be mistaken for the result of the next.
            Account a;
            a.cloud.seed({{"serviceConfiguration", config}});
            a.info.applyServiceFeatures();
            const auto& settings = qs::svc<qs::SettingsManager>();
            BOOST_TEST(settings->get("SyncStop") == syncStop);
            BOOST_TEST(settings->get("SharedLinksSupport") == links);
        }
    }
}

BOOST_AUTO_TEST_CASE(account_statistics_go_to_standard_output) {
    Account a;
    qs::test::LogCapture log;
    // No refresh comes before this call, so it has to fetch the limits and the usage itself. The
    // figures are those of the log line in the first case, one to a line, and they don't go to the
    // log as well.
    const std::string out = qs::test::captureStdout([&] { a.info.printAccountStats(); });
    BOOST_TEST(out == "Maximum File Size 10.0GB\nFull Account Space 100GB\nUsed Space 1.00GB\nFree Space 99.0GB\n"
                      "Active Files 512MB\nArchived Files 256MB\nVersions 128MB\nTrash 128MB\n");
    BOOST_TEST(log.count(logs::INFO, "Maximum File Size") == 0u);
}

// ---- Reentrant token ------------------------------------------------------------------------------

BOOST_AUTO_TEST_CASE(reentrant_token_carries_session_and_phrase) {
    Account a(json{{"keychain", {{"defaultKey", "phrase-of-the-account|second"}}}});
    qs::test::LogCapture log;
    const qs::UUID session = qs::generateUuid();
    qs::rest::setSession(session);
    // Carries the session that is current at this moment, so it has to be set before. Neither the
    // session nor the phrase may be readable in the result.
    const std::string token = a.info.makeReentrantToken();
    BOOST_TEST(token.find("phrase-of-the-account") == std::string::npos);
    BOOST_TEST(token.find(session.str()) == std::string::npos);

    // Clears the session first, so that the value found afterwards can only have come from the
    // token. The reader is a new service for the same reason: it has no phrase cached.
    qs::rest::setSession(qs::UUID());
    qs::AccountInfo reader;
    reader.acceptReentrantToken(token);
    BOOST_TEST(qs::rest::currentSession().str() == session.str());
    a.cloud.clearRequests();
    BOOST_TEST(reader.getBasicPhrase() == "phrase-of-the-account");
    // The phrase came with the token, so reading it takes no keychain request.
    BOOST_TEST(a.cloud.requests().size() == 0u);
    for (auto level : {logs::FATAL, logs::ERROR, logs::WARNING, logs::INFO, logs::TRACE}) {
        BOOST_TEST(log.count(level, "phrase-of-the-account") == 0u);
        BOOST_TEST(log.count(level, token) == 0u);
    }
}

BOOST_AUTO_TEST_CASE(a_bad_reentrant_token_is_refused_clearly) {
    Account a;
    // Encrypts a text under a password of the caller's choice and encodes it like a token. With
    // another password the result is well-formed Base64 that this account can't decipher; with the
    // account's user name it deciphers and gets as far as the length check.
    const auto cipher = [](const std::string& password, const std::string& plaintext) {
        const qs::crypto::EncProps props(true, "AES256", qs::crypto::toVstring(password),
                                         qs::crypto::toVstring(qs::ClientInfo::getPasswordHash()));
        return qs::util::base64Encode(qs::crypto::toString(qs::crypto::cryptBuffer(qs::crypto::toVstring(plaintext), props)));
    };
    // The rows fail at successive steps: decoding, deciphering, then length. An empty token is
    // valid Base64 for no bytes, so it gets past the first step and fails at the second.
    const std::pair<std::string, std::string> rows[] = {
        {"not a token!", "Reentrant token is not Base64 text"},
        {"", "Reentrant token can't be deciphered with this account's key"},
        {qs::util::base64Encode(std::string(32, 'x')), "Reentrant token can't be deciphered with this account's key"},
        {cipher("someone else", std::string(40, 'a')), "Reentrant token can't be deciphered with this account's key"},
        {cipher(qs::ClientInfo::getUserName(), "too short"), "Reentrant token is too short"},
    };
    const qs::UUID session = qs::generateUuid();
    qs::rest::setSession(session);
    for (const auto& [token, message] : rows) {
        BOOST_CHECK_EXCEPTION(a.info.acceptReentrantToken(token), std::runtime_error,
                              [&message](const std::runtime_error& e) { return e.what() == message; });
        // A refused token must leave the current session as it was, so nothing may be applied
        // before all of the checks have passed.
        BOOST_TEST(qs::rest::currentSession().str() == session.str());
    }
}

// ---- Diagnostics archive --------------------------------------------------------------------------

BOOST_AUTO_TEST_CASE(diagnostics_archive_is_shared_until_released) {
    Account a;
    const std::string app = qs::svc<qs::SettingsManager>()->getApplicationName();
    // Without the rich interface, just the application's own logs directly in the log folder are
    // packed, older compressed ones included. The other two files check that a foreign name and a
    // subfolder are left out.
    qs::test::writeFile(a.dir / "log" / (app + ".log"), "line one\n");
    qs::test::writeFile(a.dir / "log" / (app + ".001.log.xz"), "older");
    qs::test::writeFile(a.dir / "log" / "other.txt", "not ours");
    qs::test::writeFile(a.dir / "log" / "sub" / (app + ".log"), "below");

    auto first = a.info.prepareDiagnostics();
    BOOST_TEST(first->parent_path() == a.dir / "tmp");
    BOOST_TEST(first->extension() == ".ucache");
    BOOST_TEST(first->filename().string().size() == std::string("xxxx-xxxx-xxxx-xxxx.ucache").size());
    const std::string listing = unzipListing(*first);
    // The space before the name and the line end after it pin down the whole entry name: files are
    // stored without any folder path.
    BOOST_TEST(listing.find(" " + app + ".log\n") != std::string::npos, listing);
    BOOST_TEST(listing.find(" " + app + ".001.log.xz\n") != std::string::npos, listing);
    BOOST_TEST(listing.find("other.txt") == std::string::npos, listing);
    BOOST_TEST(listing.find("sub") == std::string::npos, listing);
    BOOST_TEST(listing.find("2 files") != std::string::npos, listing);
    // Entries are compressed and read back whole.
    BOOST_TEST(qs::test::runCommand("unzip -p '" + first->string() + "' " + app + ".log") == "line one\n");

    // While someone still holds the archive, a second request gets the same one instead of packing
    // the logs again.
    auto second = a.info.prepareDiagnostics();
    BOOST_TEST(second == first);
    // A copy of the path, since it is needed after both holders have let go. The file has to
    // survive the first release and vanish with the last.
    const qs::Path path = *first;
    first.reset();
    BOOST_TEST(fs::exists(path));
    second.reset();
    BOOST_TEST(!fs::exists(path));
    // Only the archive itself was left in the temporary folder; the copies are gone.
    BOOST_TEST(fs::is_empty(a.dir / "tmp"));

    const auto next = a.info.prepareDiagnostics();
    BOOST_TEST(*next != path);
}

BOOST_AUTO_TEST_CASE(rich_diagnostics_walk_every_folder) {
    // With RichUI set, every file below the log folder is taken, whatever its name. Because
    // entries carry no folder, the second engine.log is stored as "engine (2).log".
    Account a(json::object(), {"RichUI=1"});
    qs::test::LogCapture log;
    qs::test::writeFile(a.dir / "log" / "ui.log", "ui");
    qs::test::writeFile(a.dir / "log" / "a" / "engine.log", "first");
    qs::test::writeFile(a.dir / "log" / "b" / "engine.log", "second");
    const auto archive = a.info.prepareDiagnostics();
    const std::string listing = unzipListing(*archive);
    BOOST_TEST(listing.find(" ui.log\n") != std::string::npos, listing);
    BOOST_TEST(listing.find(" engine.log\n") != std::string::npos, listing);
    BOOST_TEST(listing.find(" engine (2).log\n") != std::string::npos, listing);
    // The walk hands over the folders a and b as well. Each is logged as a file that couldn't be
    // added, and packing goes on with the rest.
    BOOST_TEST(log.count(logs::INFO, "to log archive failed: File not found") == 2u);
    BOOST_TEST(log.count(logs::INFO, "Add file \"" + (a.dir / "log" / "a").string() + "\" to log archive failed") == 1u);
}

BOOST_AUTO_TEST_CASE(a_large_log_folder_goes_into_one_archive) {
    Account a(json::object(), {"RichUI=1"});
    qs::test::LogCapture log;
    constexpr int folders = 150;
    for (int i = 0; i < folders; ++i) {
        qs::test::writeFile(a.dir / "log" / std::to_string(i) / "engine.log", "run " + std::to_string(i) + "\n");
        qs::test::writeFile(a.dir / "log" / std::to_string(i) / ("ui" + std::to_string(i) + ".log"), "ui");
    }
    const auto archive = a.info.prepareDiagnostics();
    int exitCode = -1;
    const std::string test = qs::test::runCommand("unzip -tq '" + archive->string() + "' 2>&1", &exitCode);
    BOOST_TEST(exitCode == 0, test);
    const std::string names = qs::test::runCommand("zipinfo -1 '" + archive->string() + "'");
    BOOST_TEST(std::count(names.begin(), names.end(), '\n') == 2 * folders);
    // The first engine.log keeps its name and numbering starts with the second, so 150 files of
    // that name end at "engine (150).log". With one ui file per folder that makes 300 entries,
    // counted above as lines of zipinfo output.
    BOOST_TEST(names.find("engine (" + std::to_string(folders) + ").log\n") != std::string::npos, names);
    BOOST_TEST(qs::test::runCommand("unzip -p '" + archive->string() + "' ui7.log") == "ui");
    // The only failures are the folders themselves.
    BOOST_TEST(log.count(logs::INFO, "to log archive failed: File not found") == static_cast<size_t>(folders));
    // The shorter text matches any reason for a failed entry. Since its count equals the one
    // above, no file failed for another reason, such as too many of them being open.
    BOOST_TEST(log.count(logs::INFO, "to log archive failed") == static_cast<size_t>(folders));
    // The copies taken for packing are gone; only the archive is left.
    BOOST_TEST(std::distance(fs::directory_iterator(a.dir / "tmp"), fs::directory_iterator()) == 1);
}

BOOST_AUTO_TEST_CASE(diagnostics_need_the_log_folder) {
    Account a;
    // The case never creates the log folder. The error reaches the caller here, while submitLogs
    // further down logs its failures instead.
    BOOST_CHECK_THROW(a.info.prepareDiagnostics(), fs::filesystem_error);
    // Nothing is left behind, and the next call starts over.
    BOOST_TEST(fs::is_empty(a.dir / "tmp"));
}

BOOST_AUTO_TEST_CASE(submitted_logs_reach_the_storage_address) {
    Account a(withDevice());
    a.useDevice(a.account["devices"]["my host"].get<uint64_t>());
    const std::string app = qs::svc<qs::SettingsManager>()->getApplicationName();
    qs::test::writeFile(a.dir / "log" / (app + ".log"), std::string(100000, 'x'));
    qs::test::LogCapture log;
    a.info.submitLogs();

    // Submitting takes two steps: a POST that names the device and returns a storage address, then
    // the upload to that address. The device id has to be set before, as it is part of the route.
    BOOST_TEST(a.sent("^/devices/log/" + std::to_string(a.info.getDeviceId()) + "$", "POST") == 1u);
    const json uploads = a.cloud.uploads();
    BOOST_REQUIRE(uploads.size() == 1u);
    BOOST_TEST(uploads[0]["contentType"] == "application/zip");
    const qs::Path received = a.dir / "received.zip";
    qs::test::writeFile(received, a.cloud.uploadBody(uploads[0]["token"].get<std::string>()));
    const std::string listing = unzipListing(received);
    // The listing shows the size before packing, so 100000 proves that the log arrived complete,
    // while the upload itself has to be smaller.
    BOOST_TEST(listing.find(" 100000 ") != std::string::npos, listing);
    BOOST_TEST(listing.find(" " + app + ".log\n") != std::string::npos, listing);
    BOOST_TEST(uploads[0]["size"].get<size_t>() < 100000u); // level 9 packs the repetition
    BOOST_TEST(log.count(logs::INFO, "Uploading log files ...") == 1u);
    BOOST_TEST(fs::is_empty(a.dir / "tmp"));
}

BOOST_AUTO_TEST_CASE(an_empty_log_folder_still_uploads_an_archive) {
    Account a(withDevice());
    a.useDevice(a.account["devices"]["my host"].get<uint64_t>());
    fs::create_directories(a.dir / "log");
    qs::test::LogCapture log;
    a.info.submitLogs();
    const json uploads = a.cloud.uploads();
    BOOST_REQUIRE(uploads.size() == 1u);
    const std::string body = a.cloud.uploadBody(uploads[0]["token"].get<std::string>());
    // A ZIP file without entries is nothing but its end record: the four signature bytes and 18
    // zero bytes, 22 in all.
    BOOST_TEST(body == std::string("PK\x05\x06", 4) + std::string(18, '\0'));
    qs::test::writeFile(a.dir / "received.zip", body);
    int exitCode = -1;
    const std::string info = qs::test::runCommand("zipinfo -t '" + (a.dir / "received.zip").string() + "' 2>&1", &exitCode);
    BOOST_TEST(info.find("Empty zipfile") != std::string::npos, info);
}

BOOST_AUTO_TEST_CASE(failed_log_uploads_are_tried_three_times) {
    Account a(withDevice());
    a.useDevice(a.account["devices"]["my host"].get<uint64_t>());
    fs::create_directories(a.dir / "log");
    qs::test::LogCapture log;
    // Only the upload to storage fails; the POST that asks for the address still succeeds. That is
    // why an upload record exists below whose size is null: an address was handed out, but nothing
    // was stored.
    a.cloud.injectFault({{"method", "PUT"}, {"path", "/_storage/logs/"}, {"status", 500}, {"times", 100},
                         {"text", "<Error><Code>InternalError</Code><Message>busy</Message></Error>"}});
    a.info.submitLogs();
    // Three attempts have two gaps between them, so the connection is tried twice, and it succeeds
    // both times because the fault concerns the PUT alone.
    BOOST_TEST(log.count(logs::ERROR, ". Timed try S3 connect up to 600sec") == 2u);
    BOOST_TEST(log.count(logs::TRACE, "S3 connected") == 2u);
    BOOST_TEST(log.find(logs::ERROR, "Uploading log files failed due S3 presigned URL upload. HTTP status ").size() == 3u);
    BOOST_TEST(log.count(logs::INFO, "Log files uploaded") == 0u);
    BOOST_TEST(a.cloud.uploads()[0]["size"].is_null());

    // No storage address: no archive is made.
    a.cloud.injectFault({{"method", "POST"}, {"path", "^/devices/log/"}, {"status", 200}, {"json", json::object()}});
    a.info.submitLogs();
    BOOST_TEST(log.count(logs::WARNING, "Log files archive submit URL is empty") == 1u);
    // The request for the address fails: logged, never thrown.
    a.cloud.injectFault({{"method", "POST"}, {"path", "^/devices/log/"}, {"status", 403}, {"json", {{"errorMessage", "denied"}}}});
    BOOST_CHECK_NO_THROW(a.info.submitLogs());
    BOOST_TEST(log.count(logs::ERROR, "Uploading log files failed due denied") == 1u);
    BOOST_TEST(fs::is_empty(a.dir / "tmp"));
}

// ---- Online log ---------------------------------------------------------------------------------

namespace {

// The online log is read once per process; setting it forgets that answer, so that a service
// built afterwards sees the new value.
void switchOnlineLog(const std::string& value) {
    qs::svc<qs::SettingsManager>()->set("OnlineLog", value);
}

// Switches the online log off again on every way out of a case, so that a failed check doesn't
// leave it on for the next. Declare it after the account, whose constructor restarts the settings,
// and before the service that is to collect.
struct OnlineLogOn {
    OnlineLogOn() { switchOnlineLog("on"); }
    ~OnlineLogOn() { switchOnlineLog("off"); }
};

// A function of its own because the online log case looks for this name in the record's
// functionName; renaming it breaks that check.
void logWithJob(const std::string& message) {
    QS_LOG_EXTRA(logs::INFO, [](json& extra) { extra["jobId"] = "job-1"; }, "{}", message);
}

} // namespace

BOOST_AUTO_TEST_CASE(online_log_sends_records_once_the_device_is_known) {
    Account a(withDevice());
    const OnlineLogOn on;
    qs::AccountInfo online;

    // These records are made before the device is known. The first submission sends nothing but
    // has to keep them, since the second one delivers them.
    logWithJob("first record");
    QS_LOG_ERROR("second {}", "record");
    logs::emitLog(logs::NETLOG_CLIENT, "network record", QS_SOURCE_LOCATION());
    online.submitLogEntiries();
    BOOST_TEST(a.sent("^/devices/logentries/", "POST") == 0u);

    const auto device = a.account["devices"]["my host"].get<uint64_t>();
    online.setDeviceId(device);
    qs::svc<qs::AccountInfo>()->setDeviceId(device);
    online.submitLogEntiries();
    json entries = json::array();
    const json state = a.cloud.state();
    for (const auto& entry : state["accounts"][0]["logEntries"][std::to_string(device)]) {
        // The engine's own log lines reach the service too, so the case picks out its own by text.
        // The network record is on the list although it must not be sent: if it were, the count
        // below would be 3 instead of 2.
        if (entry["message"] == "first record" || entry["message"] == "second record" || entry["message"] == "network record") {
            entries.push_back(entry);
        }
    }
    BOOST_REQUIRE(entries.size() == 2u);
    BOOST_TEST(entries[0]["message"] == "first record");
    // The service receives levels as numbers: 400 for this info record and 200 for the error after
    // it, so the more severe one has the smaller number.
    BOOST_TEST(entries[0]["level"] == 400);
    BOOST_TEST(entries[0]["extra"]["jobId"] == "job-1");
    BOOST_TEST(entries[0]["extra"]["fileName"].get<std::string>().ends_with("AccountInfoTest.cpp"));
    BOOST_TEST(entries[0]["extra"]["line"].is_number());
    BOOST_TEST(entries[0]["extra"]["functionName"].get<std::string>().find("logWithJob") != std::string::npos);
    BOOST_TEST(entries[1]["message"] == "second record");
    BOOST_TEST(entries[1]["level"] == 200);
    // The extra field belongs to the one record it was logged with and doesn't carry over to the
    // next.
    BOOST_TEST(!entries[1]["extra"].contains("jobId"));
    const time_t stamp = qs::fromIsoString(entries[1]["timeStamp"].get<std::string>());
    BOOST_TEST(std::abs(stamp - qs::currentTime()) < 60);

    // The submission's own log lines go out with the next one; a failed batch is dropped.
    a.cloud.injectFault({{"path", "^/devices/logentries/"}, {"status", 403}, {"json", {{"errorMessage", "no"}}}});
    QS_LOG_INFO("lost record");
    // This submission meets the fault, which takes the lost record with it, and logs its own
    // failure. The next submission then delivers that message, which is why it is the last entry
    // at the service.
    online.submitLogEntiries();
    online.submitLogEntiries();
    const json later = a.cloud.state()["accounts"][0]["logEntries"][std::to_string(device)];
    for (const auto& entry : later) {
        BOOST_TEST(entry["message"] != "lost record");
    }
    BOOST_TEST(later.back()["message"] == "Submit log entries failed");
}

BOOST_AUTO_TEST_CASE(online_log_off_collects_nothing) {
    Account a(withDevice());
    switchOnlineLog("off");
    qs::AccountInfo offline;
    // The device is known here, so the missing request can only be due to the setting and not to
    // the wait for an id seen in the case above.
    offline.setDeviceId(a.account["devices"]["my host"].get<uint64_t>());
    QS_LOG_INFO("not collected");
    offline.submitLogEntiries();
    BOOST_TEST(a.sent("^/devices/logentries/", "POST") == 0u);
}

BOOST_AUTO_TEST_SUITE_END()
