// Labels: settings
#include "core/Setting.h"
#include "core/SettingsManager.h"

#include "tests/support/SettingsSupport.h"

#include <boost/lexical_cast.hpp>
#include <boost/test/data/test_case.hpp>
#include <boost/test/unit_test.hpp>

#include <string>
#include <vector>

namespace {

qs::Setting testInterval{"TestSettingInterval", 10, "Interval setting of the tests", 1, 10};
qs::Setting testNoDefault{"TestSettingNoDefault", std::nullopt, "Integer setting without default"};
qs::Setting testFlag{"TestSettingFlag", "yes", "Boolean setting of the tests"};
qs::Setting testList{"TestSettingList", "a;b", "List setting of the tests", qs::Setting::Separator{";"}};
qs::Setting testEmptyList{"TestSettingEmptyList", "", "List setting without default", qs::Setting::Separator{";"}};
qs::Setting testCached{"TestSettingCached", "no", "Cached boolean of the tests"};
qs::Setting testEnum{"TestSettingEnum", "INFO", "Enumerated setting", qs::Setting::Allowed{{"ERROR", "INFO"}}};
qs::Setting testDuplicate{"testsettingflag", "no", "Same key as TestSettingFlag in other case"};

using qs::test::restartSettings;

qs::SettingsManager& settingsManager() {
    return *qs::svc<qs::SettingsManager>();
}

} // namespace

BOOST_AUTO_TEST_SUITE(SettingTest)

struct IntervalCase {
    const char* text;
    int32_t expectedInt;
    const char* expectedValue;
};

std::ostream& operator<<(std::ostream& out, const IntervalCase& c) {
    return out << "'" << c.text << "'";
}

const IntervalCase intervalCases[] = {
    {"0", 10, "10"}, {"11", 10, "10"}, {"ten", 10, "10"}, {"", 10, "10"},
    {"1", 1, "1"},   {"10", 10, "10"}, {"+5", 5, "+5"},   {"-1", 10, "10"},
    {"99999999999", 10, "10"},
};

BOOST_DATA_TEST_CASE(integerOutsideIntervalFallsBackToDefault, boost::unit_test::data::make(intervalCases), c) {
    restartSettings({std::string("TestSettingInterval=") + c.text});
    BOOST_TEST(testInterval.toInt() == c.expectedInt);
    BOOST_TEST(testInterval.value() == c.expectedValue);
}

BOOST_AUTO_TEST_CASE(integerWithoutDefaultThrowsWhenUnset) {
    restartSettings();
    BOOST_CHECK_THROW(testNoDefault.toInt(), boost::bad_lexical_cast);
    restartSettings({"TestSettingNoDefault=42"});
    BOOST_TEST(testNoDefault.toInt() == 42);
}

struct BoolCase {
    const char* argument;
    bool toBool;
    bool isFalse;
};

std::ostream& operator<<(std::ostream& out, const BoolCase& c) {
    return out << "'" << c.argument << "'";
}

// The default of TestSettingFlag is "yes"; a word that is neither yes nor no reads as the default
// (the settings check warns about it).
const BoolCase boolCases[] = {
    {"", true, false},          {"TestSettingFlag=no", false, true}, {"TestSettingFlag=ON", true, false},
    {"TestSettingFlag=0", false, true}, {"TestSettingFlag=maybe", true, false},
    {"TestSettingFlag= yes", true, false}, {"TestSettingFlag=", true, false},
};

BOOST_DATA_TEST_CASE(booleanReading, boost::unit_test::data::make(boolCases), c) {
    restartSettings(std::string(c.argument).empty() ? std::vector<std::string>{} : std::vector<std::string>{c.argument});
    BOOST_TEST(testFlag.toBool() == c.toBool);
    BOOST_TEST(testFlag.isFalse() == c.isFalse);
}

BOOST_AUTO_TEST_CASE(listJoinsConfiguredItemsBeforeDefaults) {
    restartSettings({"TestSettingList=x"});
    BOOST_TEST(testList.toList() == (std::vector<std::string>{"x", "a", "b"}), boost::test_tools::per_element());
    restartSettings();
    BOOST_TEST(testList.toList() == (std::vector<std::string>{"a", "b"}), boost::test_tools::per_element());
    restartSettings({"TestSettingEmptyList=p;;q"});
    BOOST_TEST(testEmptyList.toList() == (std::vector<std::string>{"p", "", "q"}), boost::test_tools::per_element());
    restartSettings();
    BOOST_TEST(testEmptyList.toList().empty());
}

BOOST_AUTO_TEST_CASE(cachedBooleanKeepsFirstAnswerUntilExactKeyChanges) {
    restartSettings({"TestSettingCached=yes"});
    BOOST_TEST(testCached.toBoolCached());
    settingsManager().set("testsettingcached", "no");  // other case: the cache stays
    BOOST_TEST(settingsManager().get("TestSettingCached") == "no");
    BOOST_TEST(testCached.toBoolCached());
    settingsManager().set("TestSettingCached", "no");
    BOOST_TEST(!testCached.toBoolCached());
}

BOOST_AUTO_TEST_CASE(keysDifferingInCaseRegisterOnce) {
    int found = 0;
    for (const qs::Setting* setting : qs::settingsRegistry()) {
        if (setting->key() == "TestSettingFlag") {
            ++found;
        }
        BOOST_TEST(setting != &testDuplicate);
    }
    BOOST_TEST(found == 1);
}

BOOST_AUTO_TEST_CASE(readsBeforeFillRunArgsThrowAndFillRunsOnce) {
    qs::SettingsManager fresh;
    const auto notFilled = [](const std::runtime_error& e) {
        return std::string(e.what()) == "Call fillRunArgs() before first get() call";
    };
    BOOST_CHECK_EXCEPTION(fresh.get("TestSettingFlag"), std::runtime_error, notFilled);
    BOOST_CHECK_EXCEPTION(fresh.reload(), std::runtime_error, notFilled);
    BOOST_TEST(fresh.getBool("TestSettingFlag", true));

    const char* argv[] = {"tests_core", "TestSettingFlag=no"};
    fresh.fillRunArgs(2, argv);
    BOOST_TEST(fresh.get("testsettingflag") == "no");
    BOOST_CHECK_EXCEPTION(fresh.fillRunArgs(2, argv), std::runtime_error, [](const std::runtime_error& e) {
        return std::string(e.what()) == "fillRunArgs() can be called only once or after clear()";
    });
    fresh.clear();
    fresh.fillRunArgs(1, argv);
    BOOST_TEST(fresh.get("TestSettingFlag").empty());
}

BOOST_AUTO_TEST_SUITE_END()
