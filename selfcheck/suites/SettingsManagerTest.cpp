// How the settings service resolves and stores values: run arguments, the application name,
// case-insensitive keys, the "<quote>" wrapping of configuration values, booleans, reading and
// saving the configuration file. Private settings objects, the file in the working folder.
#include "core/SettingsManager.h"
#include "utils/PlatformUtil.h"
#include "utils/Util.h"

#include <boost/filesystem/operations.hpp>
#include <boost/test/unit_test.hpp>

#include <stdexcept>
#include <string>

using std::string;
namespace util = qs::util;

// Settings are looked up in private SettingsManager objects, first with bare run arguments, then
// through a fixture whose ConfigDir is the working folder. The fixture only prepares the path and
// text of the configuration file; a case that needs the file writes it, and the destructor deletes
// it. Whether that file exists changes how quoted values come back, so the quoting rows run once
// with it and once without.
BOOST_AUTO_TEST_CASE(SettingsManagerTestRunArgsString) {
    const char* argv[] = {"/al/ma/binname", "key=value"};
    qs::svc<qs::SettingsManager>()->clear();
    qs::svc<qs::SettingsManager>()->fillRunArgs(1, argv);
    qs::SettingsManager settings;
    // An object that has not been given run arguments throws on get(), although the shared service
    // has received its own.
    BOOST_CHECK_THROW(settings.get("key"), std::runtime_error);
    // The count of 2 takes in argv[1], which becomes key "key" with value "value"; the count of 1
    // above stops at the program name.
    settings.fillRunArgs(2, argv);
    BOOST_CHECK_EQUAL(settings.get("key"), "value");
    // The expected name is that of the running executable without its extension; argv[0] does not
    // supply it.
    BOOST_CHECK_EQUAL(settings.getApplicationName(),
                      qs::platform::getCurrentProcessExecutableName().filename().replace_extension().string());
}

namespace qs::selfcheck {

// The fixture of the named suite (in a namespace of its own: the suite's namespace bears the
// same name).
class SettingsManagerTest {
public:
    static const string KEY_SMB_IGNORED_DIRS;
    static const string KEY_DEFAULT_JOB_DIRS;

    // The path members are already initialised when this body runs, so ConfigDir can be taken from
    // configFN.
    SettingsManagerTest() {
        const char* argv[] = {"/SettingsManagerTest"};
        svc<SettingsManager>()->clear();
        svc<SettingsManager>()->fillRunArgs(1, argv);
        settings.clear();
        settings.fillRunArgs(1, argv);
        settings.set("ConfigDir", configFN.parent_path().string());
        // Mixes both comment signs, one or two blanks after a key and blanks at the line ends. The
        // reload case expects them gone: "DefaultJobDirs  /home/work  " gives "/home/work".
        configContent = "\n    ; comment\n    # comment\n" + KEY_SMB_IGNORED_DIRS + " /pub \n" + "TmpDir" + " " +
                        tempDir.string() + " \n" + KEY_DEFAULT_JOB_DIRS + "  /home/work  \n";
    }
    // The error_code overloads report a failure without throwing, as an exception leaving a
    // destructor would end the process. remove() deletes tempDir only if it is empty.
    ~SettingsManagerTest() {
        boost::system::error_code error;
        boost::filesystem::remove(configFN, error);
        boost::filesystem::remove(tempDir, error);
    }
    SettingsManagerTest(const SettingsManagerTest&) = delete;
    SettingsManagerTest& operator=(const SettingsManagerTest&) = delete;

    string configContent;
    SettingsManager settings;
    // Must stay declared before configFN, whose initialiser reads it: members are initialised in
    // declaration order.
    Path appFileName = platform::getCurrentProcessExecutableName().filename();
    Path configFN = boost::filesystem::current_path() / Path(appFileName).replace_extension("config");
    Path tempDir = boost::filesystem::current_path() / "newtmp";
};

const string SettingsManagerTest::KEY_SMB_IGNORED_DIRS = "SmbIgnoredDirs";
const string SettingsManagerTest::KEY_DEFAULT_JOB_DIRS = "DefaultJobDirs";

} // namespace qs::selfcheck

namespace {

using Fixture = qs::selfcheck::SettingsManagerTest;

// A value to set and the text get() must return for it, with and without a configuration file.
struct QuotingRow {
    const char* value;
    const char* withConfigFile;
    const char* withoutConfigFile;
};

// The columns differ only in the last row: three marks come back as one when the file exists and
// unchanged when it does not. Outer blanks are kept in both.
constexpr QuotingRow quotingRows[] = {
    {" value ", " value ", " value "},
    {" value", " value", " value"},
    {"value ", "value ", "value "},
    {"value    ", "value    ", "value    "},
    {"<quote>", "<quote>", "<quote>"},
    {"<quote><quote>", "<quote><quote>", "<quote><quote>"},
    {"<quote><quote><quote>", "<quote>", "<quote><quote><quote>"},
};

} // namespace

BOOST_AUTO_TEST_SUITE(SettingsManagerTest)

BOOST_FIXTURE_TEST_CASE(SettingsManagerTest_String_CI, Fixture) {
    // With run arguments filled in by the fixture, an unknown key gives an empty string rather
    // than an exception.
    BOOST_CHECK_EQUAL(settings.get("key"), "");
    settings.set("KEY", "value");
    BOOST_CHECK_EQUAL(settings.get("key"), "value");
    settings.set("KEY", "value1");
    BOOST_CHECK_EQUAL(settings.get("key"), "value1");
}

BOOST_FIXTURE_TEST_CASE(SettingsManagerTest_Quoting, Fixture) {
    // An empty file is enough to get the results of the withConfigFile column.
    util::stringTofile("", configFN);
    for (const auto& row : quotingRows) {
        settings.set("KEY", row.value);
        BOOST_CHECK_EQUAL(settings.get("key"), row.withConfigFile);
    }
}

// Needs the working folder to hold no configuration file, which is why the fixture deletes the one
// written by the case before.
BOOST_FIXTURE_TEST_CASE(SettingsManagerTest_Quoting_No_Config_File, Fixture) {
    for (const auto& row : quotingRows) {
        settings.set("KEY", row.value);
        BOOST_CHECK_EQUAL(settings.get("key"), row.withoutConfigFile);
    }
}

BOOST_FIXTURE_TEST_CASE(SettingsManagerTest_Bool, Fixture) {
    const string key = "VerboseMode";
    // Nothing has set this key yet: its default is the word "no", not an empty string.
    BOOST_CHECK_EQUAL(settings.get(key), "no");
    BOOST_CHECK_EQUAL(settings.getBool(key), false);
    settings.set(key, "yes");
    BOOST_CHECK_EQUAL(settings.get(key), "yes");
    BOOST_CHECK_EQUAL(settings.getBool(key), true);
}

BOOST_FIXTURE_TEST_CASE(SettingsManagerTest_Reload, Fixture) {
    const string newList = "/pub";
    util::stringTofile(configContent, configFN);
    settings.reload();
    BOOST_CHECK_EQUAL(settings.get(Fixture::KEY_SMB_IGNORED_DIRS), newList);
    BOOST_CHECK_EQUAL(settings.getTmpDir(false).string(), tempDir.string());
    BOOST_CHECK_EQUAL(settings.get(Fixture::KEY_DEFAULT_JOB_DIRS), "/home/work");
}

BOOST_FIXTURE_TEST_CASE(SettingsManagerTest_Save, Fixture) {
    util::stringTofile(configContent, configFN);
    settings.set("key", "value");
    settings.save(false);
    // The whole file is replaced: its comments and three keys were not loaded by a reload() and
    // are gone, and the ConfigDir set by the fixture is not written either.
    BOOST_CHECK_EQUAL(*util::fileToString(configFN), string("key value\n"));
}

BOOST_AUTO_TEST_SUITE_END()
