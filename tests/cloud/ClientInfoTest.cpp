// Labels: account
// Fixtures: fakecloud
// The device record and the facts it carries: what reaches the stand-in service with PUT
// /devices/{id} (and never a credential), the operating-system facts with the "deviceinfo" hook,
// the backup folders and upload speed, the local address and MAC, and the settings walk.
#include "cloud/AccountInfo.h"
#include "cloud/ClientInfo.h"
#include "core/Platform.h"
#include "core/Setting.h"
#include "core/SettingsManager.h"
#include "http/Client.h"
#include "utils/HashInterface.h"
#include "utils/PasswordText.h"
#include "tests/support/LogCapture.h"
#include "tests/support/RestTenant.h"
#include "tests/support/TestSupport.h"
#include "utils/InjectPtr.h"
#include "utils/PlatformUtil.h"
#include "utils/Util.h"

#include <boost/algorithm/string/predicate.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/filesystem/operations.hpp>
#include <boost/test/data/test_case.hpp>
#include <boost/test/unit_test.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <regex>
#include <set>

using nlohmann::json;
using qs::svc;
namespace fs = boost::filesystem;

namespace {

const std::string zeroMac = "00:00:00:00:00:00";

// What the record's "macAddresses" must hold, read from the interface list directly.
std::set<std::string> expectedMacs() {
    std::set<std::string> macs;
    for (const auto& item : qs::platform::getNetworkInterfaces()) {
        if (!item.hardwareAddress.empty() && item.hardwareAddress != zeroMac) {
            macs.insert(item.hardwareAddress);
        }
    }
    return macs;
}

std::string guidOf(uint64_t id) {
    return fmt::format("00000000-0000-0000-{:04x}-{:012x}", id >> 48, id & 0xffffffffffffULL);
}

void writeHook(const qs::Path& varDir, const std::string& script, bool executable = true) {
    const qs::Path hook = varDir / "hooks" / "deviceinfo";
    qs::test::writeFile(hook, script);
    fs::permissions(hook, executable ? fs::perms::owner_all : fs::perms::owner_read | fs::perms::owner_write);
}

// One account with a device record of this computer; the engine points at it, with a variable
// folder of its own, no device name yet and a fresh backup folder list.
struct Device : qs::test::SeededTenant {
    qs::test::TempDir dir;
    uint64_t id = 0;

    Device() : SeededTenant(json{{"devices", json::array({{{"deviceName", "my host"}}})}}) {
        id = account["devices"]["my host"].get<uint64_t>();
        settings()->setRunArg("VarDir", (dir / "var").string());
        qs::util::prepareDir(dir / "var");
        accountInfo()->setDeviceId(id);
        accountInfo()->setDeviceName("");
        client()->reset();
        client()->setAverageUploadSpeed(0);
    }
    ~Device() {
        accountInfo()->setDeviceId(0);
        qs::http::Client::resetProxyConfiguration();
    }

    static const qs::InjectPtr<qs::SettingsManager>& settings() { return svc<qs::SettingsManager>(); }
    static const qs::InjectPtr<qs::AccountInfo>& accountInfo() { return svc<qs::AccountInfo>(); }
    static const qs::InjectPtr<qs::ClientInfo>& client() { return svc<qs::ClientInfo>(); }
    qs::Path varDir() const { return dir / "var"; }
};

struct ZoneCase {
    int offsetSeconds;
    const char* text;
};

std::ostream& operator<<(std::ostream& out, const ZoneCase& c) {
    return out << c.offsetSeconds;
}

const ZoneCase zoneCases[] = {
    {19800, "+5"}, {-12600, "-3"}, {0, "+0"}, {3600, "+1"}, {-18000, "-5"}, {-1800, "+0"}, {50400, "+14"},
};

struct FallbackCase {
    std::vector<std::string> addresses;
    std::string chosen;
};

std::ostream& operator<<(std::ostream& out, const FallbackCase& c) {
    for (const auto& address : c.addresses) {
        out << address << " ";
    }
    return out << "-> '" << c.chosen << "'";
}

const FallbackCase fallbackCases[] = {
    {{"127.0.0.1", "192.168.1.5"}, "192.168.1.5"},
    {{"127.0.0.1"}, ""},
    {{"127.0.0.1", "fe80::1"}, "fe80::1"},
    {{"fe80::1", "10.0.0.2", "10.0.0.3"}, "10.0.0.2"},
    {{"fe80::1", "127.0.0.1"}, ""},
    {{}, ""},
};

} // namespace

BOOST_AUTO_TEST_SUITE(ClientInfoTest)

BOOST_FIXTURE_TEST_CASE(device_record_reaches_the_service_without_credentials, Device) {
    // The proxy is read once per process: read it while none is set, so that the credential-
    // bearing proxy address below only shows in the settings and requests still go direct.
    qs::http::Client::resetProxyConfiguration();
    BOOST_REQUIRE(!qs::http::Client::getProxyConiguratoin().enabled);
    settings()->setRunArg("HashedPassword", "hashed-secret-1");
    settings()->setRunArg("HttpProxy", "http://u:proxy-secret-2@127.0.0.1:1");
    qs::test::LogCapture log;

    accountInfo()->populateDeviceInfo();

    BOOST_TEST(log.count(qs::logs::ERROR, "Put device information failed") == 0u);
    const json request = lastRequest(fmt::format("/devices/{}$", id), "PUT");
    const json& record = request["body"];
    BOOST_TEST(record["deviceId"] == id);
    BOOST_TEST(record["deviceGuid"] == guidOf(id));
    BOOST_TEST(record["deviceType"] == "1000");
    BOOST_TEST(record["productName"] == settings()->getApplicationName());
    BOOST_TEST(record["fsRoot"] == "/");
    BOOST_TEST(record["ipAddress"] == "127.0.0.1");
    BOOST_TEST(record["coreVersion"] == "2.0");
    BOOST_TEST(record["buildTag"] == qs::platform::getBuildInfo().buildTag);
    BOOST_TEST(record["buildSha1"].get<std::string>().size() == 40u);
    BOOST_TEST(record["clientApplicationEnabled"] == true);
    BOOST_TEST(record["timeZone"].is_string());
    const auto macs = expectedMacs();
    if (macs.empty()) {
        BOOST_TEST(!record.contains("macAddresses"));
    } else {
        BOOST_TEST(record["macAddresses"] == json(macs));
    }

    const json& values = record["settings"];
    for (const qs::Setting* setting : qs::settingsRegistry()) {
        BOOST_TEST(values.contains(setting->key()), setting->key());
    }
    for (const char* key : {"UserName", "CreateHashedPassword", "AppRoot", "TmpDir", "VarDir", "LogDir", "ConfigDir"}) {
        BOOST_TEST(values.contains(key), key);
    }
    for (const char* key : {"Password", "HashedPassword", "HashedPersonalKey"}) {
        BOOST_TEST(!values.contains(key), key);
    }
    BOOST_TEST(values["VarDir"] == varDir().string());
    BOOST_TEST(values["HttpProxy"] == "http://u:***@127.0.0.1:1");
    BOOST_TEST(values["ApiKeyQuillstone"] == "***");
    BOOST_TEST(request["text"].get<std::string>().find("hashed-secret-1") == std::string::npos);
    BOOST_TEST(request["text"].get<std::string>().find("proxy-secret-2") == std::string::npos);

    // The service kept what was sent.
    const json devices = cloud.state()["accounts"][0]["devices"];
    BOOST_REQUIRE(devices.is_array());
    bool stored = false;
    for (const auto& device : devices) {
        stored = stored || (device["deviceId"] == id && device["deviceType"] == "1000" && device["ipAddress"] == "127.0.0.1");
    }
    BOOST_TEST(stored);
}

BOOST_FIXTURE_TEST_CASE(a_refused_put_is_logged_and_a_disabled_client_says_so, Device) {
    accountInfo()->setDeviceId(7);
    qs::test::writeFile(varDir() / "disabled", "");
    cloud.injectFault({{"method", "PUT"}, {"path", "^/devices/7$"}, {"status", 403}, {"json", {{"errorMessage", "Not yours"}}}});
    qs::test::LogCapture log;

    BOOST_CHECK_NO_THROW(accountInfo()->populateDeviceInfo());

    const json record = lastRequest("/devices/7$", "PUT")["body"];
    BOOST_TEST(record["deviceGuid"] == "00000000-0000-0000-0000-000000000007");
    BOOST_TEST(record["deviceId"] == 7);
    BOOST_TEST(record["clientApplicationEnabled"] == false);
    BOOST_TEST(log.count(qs::logs::ERROR, "Put device information failed: Not yours") == 1u);
}

BOOST_FIXTURE_TEST_CASE(unknown_device_is_named_by_its_mac, Device) {
    accountInfo()->setDeviceId(0);
    const json record = client()->getDeviceInfo();
    BOOST_TEST(record["deviceId"] == 0);
    BOOST_TEST(record["deviceGuid"] == qs::UUID::nilText);
    // The local address towards the stand-in is the loopback, whose hardware address is zero.
    BOOST_TEST(record["deviceName"] == client()->getMAC());
    BOOST_TEST(record["deviceName"] == zeroMac);

    accountInfo()->setDeviceId(1);
    accountInfo()->setDeviceName("Kitchen PC");
    const json named = client()->getDeviceInfo();
    BOOST_TEST(named["deviceGuid"] == "00000000-0000-0000-0000-000000000001");
    BOOST_TEST(named["deviceName"] == "Kitchen PC");
}

BOOST_FIXTURE_TEST_CASE(backup_folders_carry_their_volume_space, Device) {
    json record = client()->getDeviceInfo();
    BOOST_TEST(!record.contains("shares"));
    BOOST_TEST(!record.contains("defaultBackups"));

    qs::util::prepareDir(dir / "docs");
    settings()->setRunArg("DefaultJobDirs", (dir / "docs").string() + ";" + (dir / "missing").string());
    settings()->setRunArg("DefaultJobNames", "Documents;Gone");
    client()->reset();
    record = client()->getDeviceInfo();

    BOOST_TEST(record["shares"] == json({{"Documents", (dir / "docs").string()}, {"Gone", (dir / "missing").string()}}));
    const json& backups = record["defaultBackups"];
    BOOST_REQUIRE(backups.size() == 2u);
    BOOST_TEST(backups[0]["name"] == "Documents");
    BOOST_TEST(backups[0]["capacity"].get<uint64_t>() > 0u);
    BOOST_TEST(backups[0]["available"].get<uint64_t>() <= backups[0]["capacity"].get<uint64_t>());
    BOOST_TEST(backups[1]["name"] == "Gone");
    BOOST_TEST(backups[1]["path"] == (dir / "missing").string());
    BOOST_TEST(backups[1]["capacity"] == 0);
    BOOST_TEST(backups[1]["available"] == 0);
    BOOST_TEST(!backups[0].contains("enabled"));
}

BOOST_FIXTURE_TEST_CASE(upload_speed_is_sent_as_a_signed_32_bit_number, Device) {
    const std::pair<uint64_t, json> cases[] = {
        {0, nullptr}, {1234, 1234}, {0x100000005ULL, 5}, {0xffffffffULL, -1},
    };
    for (const auto& [speed, sent] : cases) {
        client()->setAverageUploadSpeed(speed);
        const json record = client()->getDeviceInfo();
        BOOST_TEST(record.value("averageUploadSpeed", json()) == sent, speed);
    }
}

BOOST_FIXTURE_TEST_CASE(deviceinfo_hook_adds_and_replaces_facts, Device) {
    qs::test::ScopedEnv marker("QS_DEVICEINFO_PROBE", "from-engine");
    writeHook(varDir(), "#!/bin/sh\n"
                        "echo 'serial = 123'\n"
                        "echo 'garbage'\n"
                        "echo 'operatingSystem=Hooked OS'\n"
                        "echo 'deviceType=9'\n"
                        "echo 'model='\n"
                        "printf 'inherited=%s\\r\\n' \"$QS_DEVICEINFO_PROBE\"\n"
                        "printf 'last=no line end'\n");
    std::vector<std::string> pairs;
    qs::platform::fillDeviceInfo([&pairs](std::string key, std::string value) { pairs.push_back(key + "=" + value); });
    BOOST_REQUIRE(pairs.size() >= 7u);
    const std::vector<std::string> fromHook(pairs.end() - 7, pairs.end());
    const std::vector<std::string> expected = {"serial=123", "=", "operatingSystem=Hooked OS", "deviceType=9",
                                               "model=", "inherited=from-engine", "last=no line end"};
    BOOST_TEST(fromHook == expected, boost::test_tools::per_element());

    const json record = client()->getDeviceInfo();
    BOOST_TEST(record["serial"] == "123");
    BOOST_TEST(record["operatingSystem"] == "Hooked OS");
    BOOST_TEST(record["deviceType"] == "1000");
    BOOST_TEST(record["inherited"] == "from-engine");
    BOOST_TEST(!record.contains(""));
}

BOOST_FIXTURE_TEST_CASE(deviceinfo_hook_supplies_setting_defaults, Device) {
    writeHook(varDir(), "#!/bin/sh\necho 'deviceName = Hooked Name'\necho 'environmentTag=desktop-hooked-linux'\n"
                        "echo 'versionFinal='\n");
    // The defaults read the device information once per process; installing the source again
    // makes them read it anew, now with the hook in place.
    qs::platform::setDeviceInfoSource(qs::platform::fillDeviceInfo);
    qs::test::restartSettings({"VarDir=" + varDir().string()});

    BOOST_TEST(qs::ClientInfo::getHostName() == "Hooked Name");
    BOOST_TEST(qs::findSettingExact("ForceHostname")->value() == "Hooked Name");
    BOOST_TEST(svc<qs::SettingsManager>()->get("EnvTag") == "desktop-hooked-linux");
    BOOST_TEST(svc<qs::SettingsManager>()->get("versionFinal").empty());

    fs::remove(varDir() / "hooks" / "deviceinfo");
    qs::platform::setDeviceInfoSource(qs::platform::fillDeviceInfo);
}

BOOST_FIXTURE_TEST_CASE(a_hook_that_cannot_start_leaves_the_built_in_facts, Device) {
    writeHook(varDir(), "#!/bin/sh\necho serial=never\n", false);
    qs::test::LogCapture log;
    const json record = client()->getDeviceInfo();
    BOOST_TEST(log.count(qs::logs::TRACE, "Unable to call deviceinfo: ") == 1u);
    BOOST_TEST(record["operatingSystem"] == "Linux");
    BOOST_TEST(record["timeZone"].is_string());
    BOOST_TEST(record.value("serial", "") != "never");
}

BOOST_AUTO_TEST_CASE(built_in_facts_come_in_a_fixed_order) {
    qs::test::fillSettingsOnce();
    std::vector<std::string> keys;
    qs::platform::fillDeviceInfo([&keys](std::string key, std::string) { keys.push_back(key); });
    const std::vector<std::string> expected = {
        "operatingSystem", "operatingSystem", "operatingRelease", "operatingSystemVersion", "architecture",
        "vendor",          "vendorOperatingSystemName", "vendorCodeName", "locale", "timeZone",
        "serial",          "model",          "vendor"};
    BOOST_REQUIRE(keys.size() >= expected.size());
    BOOST_TEST(std::vector<std::string>(keys.begin(), keys.begin() + expected.size()) == expected,
               boost::test_tools::per_element());
}

BOOST_DATA_TEST_CASE(time_zone_is_whole_hours_with_sign, boost::unit_test::data::make(zoneCases), zone) {
    BOOST_TEST(qs::platform::timeZoneText(zone.offsetSeconds) == zone.text);
}

BOOST_DATA_TEST_CASE(host_name_fallback_skips_loopback, boost::unit_test::data::make(fallbackCases), c) {
    BOOST_TEST(qs::ClientInfo::hostAddressText(c.addresses) == c.chosen);
}

BOOST_AUTO_TEST_CASE(unreachable_service_falls_back_to_the_host_name) {
    // A port nobody listens on: take one from the system and close it again.
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor probe(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
    const auto port = probe.local_endpoint().port();
    probe.close();
    qs::test::restartSettings({"Auth=hmac", fmt::format("ServiceBaseUrl=http://127.0.0.1:{}/t/x", port), "UserName=a@b"});
    qs::ClientInfo::setAddressProbeTimeLimit(std::chrono::seconds(2));

    std::string address;
    BOOST_CHECK_NO_THROW(address = svc<qs::ClientInfo>()->getIP());
    BOOST_TEST(address != "0.0.0.0");
    BOOST_TEST(address.find("127.0.0.1") == std::string::npos);
    qs::ClientInfo::setAddressProbeTimeLimit(std::chrono::seconds(5));
}

BOOST_AUTO_TEST_CASE(interfaces_report_mac_text) {
    const std::regex macText("([0-9a-f]{2}:){5}[0-9a-f]{2}");
    bool loopbackSeen = false;
    for (const auto& item : qs::platform::getNetworkInterfaces()) {
        BOOST_TEST((item.hardwareAddress.empty() || std::regex_match(item.hardwareAddress, macText)), item.name);
        if (item.loopback) {
            loopbackSeen = true;
            BOOST_TEST(item.hardwareAddress == zeroMac);
        }
    }
    BOOST_TEST(loopbackSeen);
}

BOOST_AUTO_TEST_CASE(settings_walk_lists_run_arguments_then_the_registry) {
    qs::test::restartSettings({"UserName=ada@example.com", "Password=top", "HashedPassword=hp", "HashedPersonalKey=hk"});
    std::vector<std::pair<std::string, std::string>> walked;
    qs::forEachSettingValue(*svc<qs::SettingsManager>(),
                            [&walked](const std::string& key, const std::string& value) { walked.emplace_back(key, value); });

    const std::vector<std::string> runArgKeys = {"UserName", "CreateHashedPassword", "AppRoot", "TmpDir",
                                                 "VarDir",   "LogDir",               "ConfigDir"};
    BOOST_REQUIRE(walked.size() == runArgKeys.size() + qs::settingsRegistry().size());
    for (size_t i = 0; i < runArgKeys.size(); ++i) {
        BOOST_TEST(walked[i].first == runArgKeys[i]);
    }
    BOOST_TEST(walked[0].second == "ada@example.com");
    BOOST_TEST(walked[1].second == "yes");
    auto registered = qs::settingsRegistry().begin();
    for (size_t i = runArgKeys.size(); i < walked.size(); ++i, ++registered) {
        BOOST_TEST(walked[i].first == (*registered)->key());
        BOOST_TEST(walked[i].second == (*registered)->value());
        if (i > runArgKeys.size()) {
            BOOST_TEST(!boost::algorithm::ilexicographical_compare(walked[i].first, walked[i - 1].first));
        }
    }
    for (const auto& [key, value] : walked) {
        BOOST_TEST((key != "Password" && key != "HashedPassword" && key != "HashedPersonalKey"), key);
    }
}

BOOST_AUTO_TEST_CASE(client_version_text_follows_the_version_settings) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", "2.0"}, {"uiVersion=2.1.0", "2.1.0 (2.0)"}, {"versionFinal=2.0.7", "2.0.7"}};
    for (const auto& [argument, expected] : cases) {
        qs::test::restartSettings(argument.empty() ? std::vector<std::string>{} : std::vector<std::string>{argument});
        BOOST_TEST(qs::clientVersionString() == expected, argument);
    }
}

// The account's values are derived once and kept; a log-out and a log-in as another account
// (credentials removed and set, as the log-in and log-out do) are seen at the next call.
BOOST_AUTO_TEST_CASE(a_new_account_is_seen_by_the_kept_values) {
    qs::test::restartSettings({"UserName=ada@example.com", "Password=top"});
    BOOST_TEST(qs::ClientInfo::getUserName() == "ada@example.com");
    BOOST_TEST(qs::ClientInfo::getPasswordHash() == qs::crypto::md5Hex("top"));
    BOOST_TEST(qs::ClientInfo::getPersonalKey() == "top");
    const std::string liveUrl = qs::ClientInfo::getRestUrl();

    const auto& settings = svc<qs::SettingsManager>();
    for (const char* key : {"UserName", "Password"}) {
        settings->remove(key);
    }
    BOOST_TEST(qs::ClientInfo::getUserName().empty());
    BOOST_TEST(qs::ClientInfo::getPersonalKey().empty());

    settings->set("UserName", "QA/bob@example.com");
    settings->set("HashedPassword", "b0b5hash");
    settings->set("HashedPersonalKey", qs::crypto::encryptPassword("bobs key", "b0b5hash"));
    BOOST_TEST(qs::ClientInfo::getUserName() == "bob@example.com");
    BOOST_TEST(qs::ClientInfo::getPasswordHash() == "b0b5hash");
    BOOST_TEST(qs::ClientInfo::getPersonalKey() == "bobs key");
    BOOST_TEST(qs::ClientInfo::getRestUrl() != liveUrl);
    BOOST_TEST(qs::ClientInfo::getRestUrl() == "https://api.qa.quillstone.example");
}

BOOST_AUTO_TEST_SUITE_END()
