// Labels: settings
#include "core/DefaultFolders.h"

#include "utils/PlatformUtil.h"

#include "tests/support/TestSupport.h"

#include <boost/filesystem.hpp>
#include <boost/test/unit_test.hpp>

#include <map>
#include <string>

namespace {

using Values = std::map<std::string, std::string>;

// Runs fillDefaults against plain maps and returns just the keys it wrote. The first callback
// throws, so a test fails if the defaults reader is consulted. Current values come through the
// last callback, where a missing key reads as an empty string, the same as a key set to nothing.
Values defaultsFor(const Values& current) {
    Values written;
    qs::platform::fillDefaults(
        [](const std::string&) -> std::string { throw std::logic_error("the defaults reader is not used"); },
        [&written](const std::string& key, const std::string& value) { written[key] = value; },
        [&current](const std::string& key) {
            const auto found = current.find(key);
            return found == current.end() ? std::string() : found->second;
        });
    return written;
}

// Restores the process-wide state the tests change.
struct Restore {
    // Runs even when a check throws out of the test. The device source in particular captures a
    // local counter by reference, so it must not stay installed after its test.
    ~Restore() {
        qs::platform::setDeviceInfoSource(nullptr);
        qs::platform::appRootOverride.clear();
    }
};

} // namespace

BOOST_AUTO_TEST_SUITE(DefaultFoldersTest)

BOOST_AUTO_TEST_CASE(serviceModeUsesProgramDataFolder) {
    qs::test::ScopedEnv programData("PROGRAMDATA", "/srv/pd");
    qs::test::ScopedEnv tmp("TMPDIR", "/srv/tmp");
    const Values values = defaultsFor({{"ServiceMode", "1"}});
    // The whole map is compared, so an extra key fails the test as well as a wrong one. TMPDIR
    // points elsewhere to show that in this mode TmpDir follows PROGRAMDATA.
    const Values expected = {
        {"CreateHashedPassword", "yes"}, {"VerboseMode", "no"},         {"BatchMode", "no"},
        {"AppRoot", "/srv/pd/Quillstone/Quillstone"}, {"ConfigDir", "/srv/pd/Quillstone/Quillstone"},
        {"StopSupervizorOnStopBackuper", "1"}, {"RichUI", "1"},         {"MonitorConfigChanges", "1"},
        {"TmpDir", "/srv/pd/Quillstone/Quillstone/temp"}, {"VarDir", "var"}, {"LogDir", "log"},
    };
    BOOST_TEST(values == expected);
}

BOOST_AUTO_TEST_CASE(otherwiseEachProcessGetsItsOwnRoot) {
    qs::test::TempDir temp;
    qs::test::ScopedEnv tmp("TMPDIR", temp.path().string());
    // Drops a run folder made earlier in this process, so that the next one is created under the
    // TMPDIR set above.
    qs::platform::removeRunFolder();
    // Someone else's folder with the name an earlier version would have used is never taken.
    const qs::Path guessed = temp / ("Quillstone_" + std::to_string(qs::platform::currentProcessId()));
    boost::filesystem::create_directories(guessed);
    qs::Path root;
    // Of the values tried here, only "1" selects service mode; "true" counts as off, just like "0"
    // and an unset value.
    for (const char* serviceMode : {"", "true", "0"}) {
        const Values values = defaultsFor({{"ServiceMode", serviceMode}});
        root = values.at("AppRoot");
        BOOST_TEST(root == qs::platform::runFolder());
        BOOST_TEST(values.at("TmpDir") == "temp");
        BOOST_TEST(values.at("ConfigDir") == "none");
        BOOST_TEST(values.count("RichUI") == 0u);
    }
    BOOST_TEST(root.parent_path() == temp.path());
    BOOST_TEST(root.filename().string().starts_with("Quillstone_"));
    BOOST_TEST(root != guessed);
    // The mask keeps the permission bits together with setuid, setgid and sticky, so 0700 means
    // access for the owner alone and no special bit.
    BOOST_TEST((qs::test::fileMode(root) & 07777) == 0700u);
    // A run given its own root makes none.
    qs::platform::removeRunFolder();
    BOOST_TEST(!boost::filesystem::exists(root));
    // An AppRoot that is already set is not written again, and the empty runFolder() below shows
    // that no folder was created for it.
    BOOST_TEST(defaultsFor({{"AppRoot", "/srv/mine"}}).count("AppRoot") == 0u);
    BOOST_TEST(qs::platform::runFolder().empty());
}

BOOST_AUTO_TEST_CASE(deviceInformationIsMappedAndGatheredOnce) {
    Restore restore;
    int calls = 0;
    qs::platform::setDeviceInfoSource([&calls](const qs::platform::DeviceInfoSink& sink) {
        ++calls;
        sink("deviceName", "my-host");
        sink("gitPackage", "abc123");
        sink("environmentTag", "");
        sink("versionFinal", "2.0.1");
        sink("locale", "en_US");
    });
    const Values first = defaultsFor({});
    const Values second = defaultsFor({});
    BOOST_TEST(calls == 1);
    BOOST_TEST(first == second);
    BOOST_TEST(first.at("ForceHostname") == "my-host");
    BOOST_TEST(first.at("GitPackage") == "abc123");
    BOOST_TEST(first.at("versionFinal") == "2.0.1");
    // The empty environmentTag leaves no EnvTag key, and locale is not passed on under its own
    // name.
    BOOST_TEST(first.count("EnvTag") == 0u);
    BOOST_TEST(first.count("locale") == 0u);
}

BOOST_AUTO_TEST_CASE(appRootOverrideWins) {
    Restore restore;
    qs::platform::appRootOverride = "/srv/selfcheck";
    // The override wins over both branches: the PROGRAMDATA folder of service mode and the
    // per-process root.
    BOOST_TEST(defaultsFor({{"ServiceMode", "1"}}).at("AppRoot") == "/srv/selfcheck");
    BOOST_TEST(defaultsFor({}).at("AppRoot") == "/srv/selfcheck");
}

BOOST_AUTO_TEST_SUITE_END()
