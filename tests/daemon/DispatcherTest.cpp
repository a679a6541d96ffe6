// Labels: engine
// The pieces of the engine's start-up that work without the rest of it: the status file, the
// logger's configuration, the temporary network log kept across restarts, and the additional
// configuration files of backup folders.
#include "core/Log.h"
#include "core/SettingsManager.h"
#include "daemon/AdditionalConfig.h"
#include "daemon/Dispatcher.h"
#include "tests/support/LogCapture.h"
#include "tests/support/SettingsSupport.h"
#include "tests/support/TestSupport.h"
#include "utils/TimeUtil.h"

#include <boost/filesystem/operations.hpp>
#include <boost/test/unit_test.hpp>
#include <nlohmann/json.hpp>

#include <unistd.h>

using namespace qs;
using namespace qs::test;

namespace {

std::string settingValue(const std::string& key) {
    return svc<SettingsManager>()->get(key);
}

} // namespace

BOOST_AUTO_TEST_SUITE(DispatcherTest)

BOOST_AUTO_TEST_CASE(statusFileHoldsTheLastLoginVerdict) {
    TempDir dir;
    const Path file = dir / "status";
    restartSettings({"StatusFile=" + file.string()});
    LogCapture log;

    Dispatcher::writeStatusFile("success", "login", "\n");
    BOOST_TEST(readFile(file) == "login successful\n\n\n");
    BOOST_TEST(log.count(logs::INFO, "Written status file 'login successful\\n\\n\\n'") == 1u);

    Dispatcher::writeStatusFile("error", "login", "Empty username\nAUTH_ERROR_EMPTY_USERNAME");
    BOOST_TEST(readFile(file) == "login failed\nEmpty username\nAUTH_ERROR_EMPTY_USERNAME\n");
    Dispatcher::writeStatusFile("error", "authenticate", "Waiting for authentication\nAUTH_WAITING_FOR_AUTHENTICATION");
    BOOST_TEST(readFile(file) == "login failed\nWaiting for authentication\nAUTH_WAITING_FOR_AUTHENTICATION\n");
    Dispatcher::writeStatusFile("success", "register", "\n");
    BOOST_TEST(readFile(file) == "register successful\n\n\n");

    // Events that are no log-in or registration leave the file alone.
    for (const char* action : {"readyForLogin", "authRefreshToken", "appStart"}) {
        Dispatcher::writeStatusFile("success", action, "x\n");
        BOOST_TEST(readFile(file) == "register successful\n\n\n", action);
    }

    // A status file that can't be written is logged; nothing is thrown.
    restartSettings({"StatusFile=" + (dir / "missing" / "status").string()});
    Dispatcher::writeStatusFile("success", "login", "\n");
    BOOST_TEST(log.count(logs::ERROR, "Unable to open file") == 1u);
}

BOOST_AUTO_TEST_CASE(loggerLevelFollowsTheSettings) {
    TempDir dir;
    struct Row {
        std::vector<std::string> settings;
        bool interrupted;
        logs::LogLevel level;
    };
    const std::vector<Row> rows{
        {{}, false, logs::INFO},
        {{"LogLevel=warning"}, false, logs::WARNING},
        {{"LogLevel=ERROR"}, false, logs::ERROR},
        {{"LogLevel=TRACE"}, false, logs::TRACE},
        {{"LogLevel=DEBUG"}, false, logs::INFO},
        {{"LogLevel=ERROR", "NetLog=Full"}, false, logs::TRACE},
        {{"LogLevel=ERROR", "NetLog=yes"}, false, logs::TRACE},
        {{"LogLevel=ERROR", "NetLog=no"}, false, logs::ERROR},
        {{"LogLevel=ERROR", "FSLogEvents=yes"}, false, logs::TRACE},
        {{"LogLevel=ERROR"}, true, logs::TRACE},
    };
    for (const auto& row : rows) {
        auto settings = row.settings;
        settings.push_back("LogDir=" + (dir / "log").string());
        restartSettings(settings);
        const auto config = Dispatcher::makeLoggerConfig(row.interrupted);
        BOOST_TEST(config.level == row.level, settings.front());
        BOOST_TEST(config.path == ((dir / "log") / (svc<SettingsManager>()->getApplicationName() + ".log")).string());
        BOOST_TEST(config.rotate);
    }
    BOOST_TEST(boost::filesystem::is_directory(dir / "log"));
    restartSettings({"LogDir=" + (dir / "log").string(), "MaxLogSize=7", "LogRotate=no", "VerboseMode=yes"});
    const auto config = Dispatcher::makeLoggerConfig(false);
    BOOST_TEST(config.maxLogSize == 7u);
    BOOST_TEST(!config.rotate);
    BOOST_TEST(config.verbose);
}

BOOST_AUTO_TEST_CASE(temporaryNetworkLogOutlivesRestartsUntilItsEnd) {
    TempDir dir;
    restartSettings({"VarDir=" + dir.path().string()});
    const Path marker = dir / "ServiceTemporaryNetlogUntil";
    LogCapture log;

    // A passed end time: the marker goes, the log stays off, nothing is said.
    writeFile(marker, "\"2001-02-03T04:05:06Z\"");
    Dispatcher::configureServiceTemporaryNetlog(false);
    BOOST_TEST(!boost::filesystem::exists(marker));
    BOOST_TEST(!logs::serviceNetlogEnabled.load());
    BOOST_TEST(log.count(logs::INFO, "Temporary netlog") == 0u);

    // Text that is no JSON leaves the log off and the marker in place.
    writeFile(marker, "not json");
    Dispatcher::configureServiceTemporaryNetlog(false);
    BOOST_TEST(boost::filesystem::exists(marker));
    BOOST_TEST(!logs::serviceNetlogEnabled.load());

    // A request writes an end time a week ahead; a start-up finds it and switches the log on.
    Dispatcher::configureServiceTemporaryNetlog(true);
    const std::string stored = readFile(marker);
    BOOST_TEST(stored.size() == 22u, stored);
    BOOST_TEST(stored.front() == '"');
    BOOST_TEST(logs::serviceNetlogEnabled.load());
    logs::serviceNetlogEnabled = false;
    Dispatcher::configureServiceTemporaryNetlog(false);
    BOOST_TEST(logs::serviceNetlogEnabled.load());
    BOOST_TEST(log.count(logs::INFO, "Temporary netlog enabled by service request") == 2u);

    // An end time a moment ahead: the worker pool switches the log off at that time.
    const auto soon = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now()) + 1;
    writeFile(marker, nlohmann::json(toIsoString(soon)).dump());
    Dispatcher::configureServiceTemporaryNetlog(false);
    BOOST_TEST(log.waitFor(logs::INFO, "Temporary netlog by service request expired and disabled", 1,
                           std::chrono::seconds(60)));
    BOOST_TEST(waitUntil([] { return !logs::serviceNetlogEnabled.load(); }, std::chrono::seconds(60)));
    BOOST_TEST(boost::filesystem::exists(marker));
    logs::serviceNetlogEnabled = false;
}

BOOST_AUTO_TEST_CASE(additionalConfigTakesOnlyJobKeysFromItsOwner) {
    TempDir dir;
    restartSettings();
    const Path file = dir / "extra.config";
    writeFile(file, "VetoFiles *.bak\nCryptoAlgo AES256\nServiceBaseUrl http://127.0.0.1:1/\nHttpProxy 127.0.0.1:3\n"
                    "UserName mallory\nHashedPassword 1\nLogDir /\nAutoUpgrade yes\n");
    LogCapture log;
    BOOST_TEST(AdditionalConfig::load(file));
    BOOST_TEST(settingValue("VetoFiles") == "*.bak");
    BOOST_TEST(settingValue("CryptoAlgo") == "AES256");
    for (const char* key : {"ServiceBaseUrl", "HttpProxy", "UserName", "HashedPassword", "AutoUpgrade"}) {
        BOOST_TEST(settingValue(key).empty(), key);
        BOOST_TEST(log.count(logs::WARNING, std::string("Ignored key ") + key) == 1u, key);
    }
    BOOST_TEST(log.count(logs::WARNING, "Ignored key LogDir") == 1u);
    BOOST_TEST(log.count(logs::INFO, "Loaded additional config: ") == 1u);

    // Missing files are silent.
    BOOST_TEST(!AdditionalConfig::load(dir / "none.config"));
    BOOST_TEST(log.count(logs::WARNING, "none.config") == 0u);

    // A file of another user is not read at all.
    if (::geteuid() == 0) {
        restartSettings();
        BOOST_REQUIRE(::chown(file.c_str(), 4242, 4242) == 0);
        BOOST_TEST(!AdditionalConfig::ownedByProcessUser(file));
        BOOST_TEST(!AdditionalConfig::load(file));
        BOOST_TEST(settingValue("VetoFiles").empty());
        BOOST_TEST(log.count(logs::WARNING, "not owned by the user the engine runs as") == 1u);
    }
}

BOOST_AUTO_TEST_SUITE_END()
