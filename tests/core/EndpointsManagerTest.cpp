// Labels: https
#include "core/EndpointsManager.h"
#include "core/SettingsManager.h"

#include "tests/support/LogCapture.h"
#include "tests/support/TestSupport.h"
#include "tests/support/SettingsSupport.h"

#include <boost/algorithm/string/case_conv.hpp>
#include <boost/test/data/test_case.hpp>
#include <boost/test/unit_test.hpp>

#include <ostream>
#include <string>
#include <vector>

namespace {

// Keys expected for each alias as long as no setting replaces them; the last case below does so
// with ApiKeyZorvane.
const std::string quillstoneKey = "7C0E5A19-B3D6-4E82-A1F7-0D9C3B6E2A48";
const std::string zorvaneKey = "9E4B1C70-D2A8-4F36-B5E1-6A3D0C8F7B29";
const std::string pexmoorKey = "2B8F6E03-A9C1-4D59-8E2B-F4A06D1C9E37";

// One row of input and expected record. The settings are "Name=value" items, userName may carry
// prefixes such as "DEV/Zorvane/", and strippedName is what must remain of it. zorvaneWeb picks
// the expected web host.
struct Case {
    std::vector<std::string> settings;
    std::string userName;
    std::string environment;
    std::string apiKey;
    bool zorvaneWeb;
    std::string strippedName;
};

// Boost prints a failing sample through this operator. Different rows can give the same text (the
// first two both read "user 'someone' with 1 settings"), so look at the compared values too.
std::ostream& operator<<(std::ostream& out, const Case& c) {
    return out << "user '" << c.userName << "' with " << c.settings.size() << " settings";
}

// The test program's own name gives an alias that names no backend, so EnvTag is set throughout
// to what an engine named Quillstone-Core or Zorvane-Core would have.
const std::string quillstoneTag = "EnvTag=desktop-quillstone-linux-x86_64";
const std::string zorvaneTag = "EnvTag=desktop-zorvane-linux-x86_64";

// The rows fix the precedence. A backend prefix beats ServiceBackend ("DEV/someone" with QA gives
// DEV), and of two such prefixes the last wins ("qa/dev/someone" gives DEV). ApiKeyAlias beats
// both the tag and a prefix. An unknown prefix is cut off but changes nothing else. Tags without a
// second part ("x") or with an empty one ("a--b") give the Quillstone key. Keep this table below
// the key and tag strings: it copies them during static initialization, which runs in order of
// definition.
const std::vector<Case> cases{
    {{quillstoneTag}, "someone", "LIVE", quillstoneKey, false, "someone"},
    {{zorvaneTag}, "someone", "LIVE", zorvaneKey, true, "someone"},
    {{"EnvTag=x"}, "someone", "LIVE", quillstoneKey, false, "someone"},
    {{"EnvTag=a--b"}, "someone", "LIVE", quillstoneKey, false, "someone"},
    {{zorvaneTag, "ApiKeyAlias=Pexmoor"}, "someone", "LIVE", pexmoorKey, false, "someone"},
    {{quillstoneTag, "ServiceBackend=stg"}, "someone", "STG", quillstoneKey, false, "someone"},
    {{quillstoneTag, "ServiceBackend=QA"}, "DEV/someone", "DEV", quillstoneKey, false, "someone"},
    {{quillstoneTag}, "qa/dev/someone", "DEV", quillstoneKey, false, "someone"},
    {{quillstoneTag}, "Zorvane/someone", "LIVE", zorvaneKey, true, "someone"},
    {{quillstoneTag}, "zorvane/someone", "LIVE", zorvaneKey, true, "someone"},
    {{quillstoneTag}, "DEV/Zorvane/someone", "DEV", zorvaneKey, true, "someone"},
    {{zorvaneTag}, "Somewhere/someone", "LIVE", zorvaneKey, true, "someone"},
    {{quillstoneTag, "ApiKeyAlias=Pexmoor"}, "Quillstone/someone", "LIVE", pexmoorKey, false, "someone"},
    {{quillstoneTag, "ServiceBackend=dev"}, "", "DEV", quillstoneKey, false, ""},
    {{quillstoneTag}, "QA/", "QA", quillstoneKey, false, ""},
    {{quillstoneTag}, "/someone", "LIVE", quillstoneKey, false, "someone"},
    {{quillstoneTag, "ApiKeyZorvane=11111111-2222-3333-4444-555555555555"}, "Zorvane/someone", "LIVE",
     "11111111-2222-3333-4444-555555555555", true, "someone"},
};

} // namespace

BOOST_AUTO_TEST_SUITE(EndpointsManagerTest)

BOOST_DATA_TEST_CASE(recordFollowsSettingsAndUserName, boost::unit_test::data::make(cases), c) {
    // Each row restarts the settings, so nothing set for one row decides the result of the next.
    qs::test::restartSettings(c.settings);
    const qs::EndpointsInfo info = qs::buildEndpointsInfo(c.userName);
    BOOST_TEST(info.environment == c.environment);
    BOOST_TEST(info.apiKey == c.apiKey);
    BOOST_TEST(info.userName == c.strippedName);
    BOOST_TEST(info.verifyServer == (c.environment == "LIVE"));

    const std::string host = c.environment == "LIVE" ? "" : "." + boost::to_lower_copy(c.environment);
    BOOST_TEST(info.restUrl == "https://api" + host + ".quillstone.example");
    BOOST_TEST(info.webUrl == (c.zorvaneWeb ? "https://zorvane" : "https://www") + host + ".quillstone.example");
}

BOOST_AUTO_TEST_CASE(apiKeyLookupIgnoresCaseAndFallsBack) {
    qs::test::restartSettings();
    BOOST_TEST(qs::apiKeyForBackend("ZORVANE") == zorvaneKey);
    // An empty or unknown alias is no error: both get the Quillstone key.
    BOOST_TEST(qs::apiKeyForBackend("") == quillstoneKey);
    BOOST_TEST(qs::apiKeyForBackend("nobody") == quillstoneKey);
    BOOST_TEST(qs::defaultEnvTag("Quillstone-Core") == "desktop-quillstone-linux-x86_64");
    BOOST_TEST(qs::defaultEnvTag("Zorvane-Core") == "desktop-zorvane-linux-x86_64");
    // The dash inside the program name becomes an underscore, so the tag still has four parts
    // separated by dashes.
    BOOST_TEST(qs::defaultEnvTag("Plinth-Archive") == "server-plinth_archive-linux-x86_64");
}

BOOST_AUTO_TEST_CASE(serverAuthenticationSwitchesVerificationInLive) {
    const qs::Setting* flag = qs::findSettingExact("SslServerAuthentication");
    BOOST_REQUIRE(flag);
    qs::test::restartSettings({"SslServerAuthentication=no"});
    // The setting caches its value, so the cache is reset after each restart; otherwise the build
    // could still use the value from before.
    flag->resetCache();
    BOOST_TEST(!qs::buildEndpointsInfo("someone").verifyServer);
    qs::test::restartSettings();
    flag->resetCache();
    BOOST_TEST(qs::buildEndpointsInfo("someone").verifyServer);
}

BOOST_AUTO_TEST_CASE(baseUrlSettingReplacesBothHosts) {
    qs::test::restartSettings({"ServiceBaseUrl=http://127.0.0.1:8080/t/abc/", "ServiceBackend=QA"});
    const auto info = qs::buildEndpointsInfo("someone");
    // The trailing slash of the setting is dropped, and the web host loses its own name as well.
    // The environment still comes from ServiceBackend.
    BOOST_TEST(info.restUrl == "http://127.0.0.1:8080/t/abc");
    BOOST_TEST(info.webUrl == "http://127.0.0.1:8080/t/abc");
    BOOST_TEST(info.environment == "QA");
}

BOOST_AUTO_TEST_CASE(currentRecordReadsUserNameAndLogsEndpointOnlyOnce) {
    qs::test::restartSettings({"UserName=STG/someone"});
    const auto info = qs::currentEndpointsInfo();
    BOOST_TEST(info.environment == "STG");
    BOOST_TEST(info.userName == "someone");
    // The capture starts after the first record was built, so it sees only the second build, which
    // must not log the endpoint again.
    qs::test::LogCapture log;
    qs::buildEndpointsInfo("other");
    BOOST_TEST(log.count(qs::logs::TRACE, "REST service endpoint: ") == 0u);
}

// The current record is kept between calls; a reload of the configuration file that changes the
// settings it comes from is seen at the next call.
BOOST_AUTO_TEST_CASE(currentRecordFollowsAReloadedConfigurationFile) {
    qs::test::TempDir dir;
    qs::test::restartSettings({quillstoneTag, "ConfigDir=" + dir.path().string()});
    auto& settings = *qs::svc<qs::SettingsManager>();
    const qs::Path file = settings.getConfigFile();
    // The file supplies the user name and base URL, while EnvTag and ConfigDir were given at the
    // restart.
    qs::test::writeFile(file, "UserName someone\nServiceBaseUrl http://127.0.0.1:1/first/\n");
    BOOST_REQUIRE_EQUAL(settings.reload(), "");
    const auto first = qs::currentEndpoints();
    BOOST_TEST(first->restUrl == "http://127.0.0.1:1/first");
    BOOST_TEST(first->apiKey == quillstoneKey);
    // This compares the returned pointers, not the fields: a rebuilt record with equal contents
    // would fail. The inner parentheses reduce the comparison to a bool, so Boost need not print
    // the operands.
    BOOST_TEST((qs::currentEndpoints() == first), "an unchanged record is not built again");

    // Every field checked below changes with this file: the STG prefix sets the environment, and
    // ApiKeyAlias overrides the Quillstone tag that is still in force.
    qs::test::writeFile(file, "UserName STG/other\nServiceBaseUrl http://127.0.0.1:2/second\nApiKeyAlias Zorvane\n");
    settings.notifyReload();
    BOOST_REQUIRE_EQUAL(settings.reload(), "");
    const auto second = qs::currentEndpoints();
    BOOST_TEST(second->restUrl == "http://127.0.0.1:2/second");
    BOOST_TEST(second->apiKey == zorvaneKey);
    BOOST_TEST(second->userName == "other");
    BOOST_TEST(second->environment == "STG");
}

BOOST_AUTO_TEST_SUITE_END()
