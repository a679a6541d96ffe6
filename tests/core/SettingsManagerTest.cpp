// Labels: settings
#include "core/SettingsManager.h"

#include "core/DefaultFolders.h"
#include "core/Setting.h"
#include "utils/AssertError.h"
#include "utils/LogEntry.h"
#include "utils/Util.h"

#include "tests/support/SettingsSupport.h"
#include "tests/support/TestSupport.h"

#include <boost/filesystem.hpp>
#include <boost/system/system_error.hpp>
#include <boost/test/data/test_case.hpp>
#include <boost/test/unit_test.hpp>
#include <nlohmann/json.hpp>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

using qs::test::restartSettings;
using qs::test::TempDir;

namespace {

// Read in serverOverrides, where the file says from-file and the server sends an empty override.
// The manager then returns an empty string while value() falls back to the default declared here.
qs::Setting overriddenSetting{"TestOverriddenSetting", "fallback", "Setting the server overrides in the tests"};
// The key has 32 characters. The help layout gives a key 25 characters including the blank behind
// it, so this one overflows and pushes its description to the right.
qs::Setting longKeySetting{"StopSupervizorOnStopBackuperTest", "", "Key longer than the key column"};
// Has a lower bound of 1 and no upper bound, which the help prints as [1 - ]. The line break in
// the description exercises the indentation of continuation lines.
qs::Setting helpSetting{"TestHelpSetting", 5, "First line\nsecond line", 1, std::nullopt};
qs::Setting helpEnum{"TestHelpEnum", "A", "Enumerated", qs::Setting::Allowed{{"A", "B", "C"}}};
// With an empty default the help leaves out the "by default" part and prints only the separator.
qs::Setting helpList{"TestHelpList", "", "Listed", qs::Setting::Separator{","}};

// Looks the service up on each call instead of keeping a reference, so a case that calls
// restartSettings does not go on using something it obtained before the restart.
qs::SettingsManager& manager() {
    return *qs::svc<qs::SettingsManager>();
}

// A configuration folder with the test program's configuration file in it.
struct ConfigFixture {
    TempDir dir;
    // Asked from the manager after the restart, so the cases don't depend on how the file is
    // named.
    qs::Path file;

    // The order matters: the restart makes ConfigDir known, only then can the manager tell the
    // file's path, and the content must be there before the load. Extra run arguments are taken by
    // value because ConfigDir is appended to them.
    explicit ConfigFixture(const std::string& content, std::vector<std::string> arguments = {}) {
        arguments.push_back("ConfigDir=" + dir.path().string());
        restartSettings(arguments);
        file = manager().getConfigFile();
        qs::test::writeFile(file, content);
        // An empty string means success. This is the first reload after the restart and does not
        // wait; a case that wants to load the file again must call notifyReload first, otherwise
        // its reload blocks.
        BOOST_REQUIRE_EQUAL(manager().reload(), "");
    }
};

// Collects the log records emitted while it lives.
struct ChangeLogCapture {
    // Guarded by mutex, because a slot runs on whichever thread emits the log record.
    std::vector<qs::LogEntry> entries;
    std::mutex mutex;
    // Declared last and therefore destroyed first, so the slot is disconnected before the mutex
    // and the entries it uses go away.
    boost::signals2::scoped_connection connection;

    ChangeLogCapture() {
        // The slot keeps a pointer to this object. That holds because the mutex member makes the
        // struct impossible to copy or move.
        connection = qs::logs::logSignal.connect([this](qs::LogEntry entry) {
            std::lock_guard lock(mutex);
            entries.push_back(std::move(entry));
        });
    }

    std::string text() {
        std::lock_guard lock(mutex);
        std::string all;
        for (const auto& entry : entries) {
            all += entry.message + "\n";
        }
        return all;
    }
};

struct FileCase {
    const char* key;
    // An empty string stands both for a key that is absent and for a key with an empty value,
    // since get returns the same for the two.
    const char* expected;
};

// Boost.Test prints the sample of a data-driven case and needs this operator for it. The key is
// enough to find the row.
std::ostream& operator<<(std::ostream& out, const FileCase& c) {
    return out << c.key;
}

// Starts with a UTF-8 byte order mark, so the FirstKey rows also prove that the mark does not
// become part of the first key. Each further line shows one rule of the syntax, and fileCases
// holds what must come out of it.
const char* const configText =
    "\xEF\xBB\xBF"
    "FirstKey first\n"
    "# Commented value\n"
    "; Semicolon value\n"
    "NoBlankLine\n"
    "\n"
    "userPASSWORD <quote><quote>\n"
    "Quoted <quote> two blanks  <quote>\n"
    "ShortQuoted <quote>\n"
    "folderpath /srv/root\n"
    "LogFolder /var/log/qs\n"
    "defaultjobs none\n"
    "Repeated one\n"
    "REPEATED two\n"
    "  Padded    value with  inner blanks \t\r\n"
    "Tabbed\tkey value\n"
    "Empty \n"
    "UnknownKey kept\n";

// Keys match without regard to case and the last of two equal keys wins, so Repeated gives two.
// The first blank ends the key: a tab does not, which makes "Tabbed\tkey" a single key. Padded
// loses its outer blanks, tab and carriage return but keeps the double blank inside. A pair of
// quote markers is taken off only when something stands between them, so Password keeps both of
// its markers. Old names such as folderpath are found under their new name, here AppRoot.
const FileCase fileCases[] = {
    {"FirstKey", "first"},
    {"firstkey", "first"},
    {"Commented", ""},
    {"Semicolon", ""},
    {"NoBlankLine", ""},
    {"Password", "<quote><quote>"},
    {"userpassword", ""},
    {"Quoted", " two blanks  "},
    {"ShortQuoted", "<quote>"},
    {"AppRoot", "/srv/root"},
    {"LogDir", "/var/log/qs"},
    {"DefaultJobDirs", ""},
    {"Repeated", "two"},
    {"Padded", "value with  inner blanks"},
    {"Tabbed\tkey", "value"},
    {"Tabbed", ""},
    {"Empty", ""},
    {"UnknownKey", "kept"},
};

} // namespace

// The cases share one settings service for the whole process. Each one therefore begins with
// restartSettings, directly or through ConfigFixture, and a new case must do the same or it will
// see values left by another.
BOOST_AUTO_TEST_SUITE(SettingsManagerTest)

BOOST_DATA_TEST_CASE(configurationFileSyntax, boost::unit_test::data::make(fileCases), c) {
    // The whole text is loaded anew for each row, so rows don't influence one another.
    ConfigFixture config(configText);
    BOOST_TEST(manager().get(c.key) == c.expected);
}

// Counterpart of the table row where defaultjobs is none and DefaultJobDirs stays empty: a folder
// value moves to the new key, and the old key reads as empty afterwards.
BOOST_AUTO_TEST_CASE(legacyDefaultJobsWithFolderIsRenamed) {
    ConfigFixture config("DEFAULTJOBS /home/user\n");
    BOOST_TEST(manager().get("DefaultJobDirs") == "/home/user");
    BOOST_TEST(manager().get("defaultjobs") == "");
}

// FromFile is given in both sources and the file wins. FromArgs is only a run argument and
// BatchMode is in neither, so its "no" is the default.
BOOST_AUTO_TEST_CASE(fileValuesWinOverRunArgumentsAndDefaults) {
    ConfigFixture config("VerboseMode yes\nFromFile file\n", {"FromFile=argument", "FromArgs=argument"});
    BOOST_TEST(manager().get("FromFile") == "file");
    BOOST_TEST(manager().get("FromArgs") == "argument");
    BOOST_TEST(manager().get("VerboseMode") == "yes");
    BOOST_TEST(manager().get("BatchMode") == "no");
}

// With a configuration file, even an empty one, set treats an enclosing pair of quote markers as
// quoting. Without a file the value is kept exactly as given and save creates nothing.
BOOST_AUTO_TEST_CASE(setQuotesBlanksOnlyWhenFileExists) {
    {
        ConfigFixture config("");
        manager().set("KEY", " value ");
        BOOST_TEST(manager().get("key") == " value ");
        // The outer two of the three markers are removed and the middle one is the value. The two
        // markers tried next enclose nothing and stay as they are.
        manager().set("KEY", "<quote><quote><quote>");
        BOOST_TEST(manager().get("key") == "<quote>");
        manager().set("KEY", "<quote><quote>");
        BOOST_TEST(manager().get("key") == "<quote><quote>");
        // Set again because the previous check left two markers in the key, and the saved line is
        // compared as a whole.
        manager().set("KEY", " value ");
        manager().save(false);
        // The value begins and ends with a blank, so it is written between markers. Without them
        // the blanks would be trimmed when the file is read again.
        BOOST_TEST(qs::test::readFile(config.file) == "KEY <quote> value <quote>\n");
    }
    // Nothing is written into this folder, so the restarted manager has a configuration path but
    // no file there.
    TempDir empty;
    restartSettings({"ConfigDir=" + empty.path().string()});
    manager().set("KEY", "<quote><quote><quote>");
    BOOST_TEST(manager().get("key") == "<quote><quote><quote>");
    manager().save(false);
    BOOST_TEST(!qs::util::existsPath(manager().getConfigFile()));
}

// Saving writes the file's own values anew instead of editing the text: comments disappear, the
// old password key comes back under its new name, and run arguments such as RunOnly stay out.
BOOST_AUTO_TEST_CASE(saveWritesFileSourceOnlyAndReadsBack) {
    ConfigFixture config("# comment\nuserpassword <quote> pw <quote>\nKeep kept\n", {"RunOnly=1"});
    manager().set("Added", "new");
    manager().set("ConfigDir", config.dir.path().string());  // goes to the run arguments
    manager().remove("Keep");
    manager().save(false);

    std::string written = qs::test::readFile(config.file);
    // The line was read as userpassword and is written as Password, still quoted because of the
    // blanks around pw.
    BOOST_TEST(written.find("Password <quote> pw <quote>\n") != std::string::npos);
    BOOST_TEST(written.find("Added new\n") != std::string::npos);
    BOOST_TEST(written.find("Keep") == std::string::npos);
    BOOST_TEST(written.find("RunOnly") == std::string::npos);
    BOOST_TEST(written.find("ConfigDir") == std::string::npos);
    BOOST_TEST(written.find("comment") == std::string::npos);
    // Nothing is left beside the file by the atomic replacement.
    BOOST_TEST(std::distance(boost::filesystem::directory_iterator(config.dir.path()),
                             boost::filesystem::directory_iterator()) == 1);

    // The fixture has already used the reload that doesn't wait. Without this call the next line
    // would block, since save(false) is the silent form.
    manager().notifyReload();
    BOOST_REQUIRE_EQUAL(manager().reload(), "");
    BOOST_TEST(manager().get("Password") == " pw ");
    BOOST_TEST(manager().get("Added") == "new");
}

// A userpassword left behind would matter, because reading a file turns that key into Password, as
// the syntax table shows. Removing either spelling alone could let the old password return.
BOOST_AUTO_TEST_CASE(removePasswordAlsoRemovesLegacyKey) {
    ConfigFixture config("");
    manager().set("userpassword", "old");
    manager().set("Password", "new");
    BOOST_TEST(manager().get("Password") == "new");
    manager().remove("password");
    BOOST_TEST(manager().get("Password") == "");
    BOOST_TEST(manager().get("userpassword") == "");
}

// The server may change ordinary settings, but its entries for UserName, Password, BatchMode and
// Auth are skipped. An entry without a key is skipped too, and the rest of the array is still
// applied.
BOOST_AUTO_TEST_CASE(serverOverrides) {
    ConfigFixture config("UserName user@example.com\nTestOverriddenSetting from-file\n");
    // Created after the fixture, so the text holds only messages from the override and set calls,
    // not those from loading the file.
    ChangeLogCapture log;
    manager().overrideSettings(nlohmann::json::parse(R"([
        {"key": "UserName", "value": "intruder"},
        {"key": "Password", "value": "stolen"},
        {"key": "BatchMode", "value": "yes"},
        {"key": "Auth", "value": "HMAC"},
        {"value": "no key"},
        {"key": "TestOverriddenSetting", "value": ""},
        {"key": "TestOverrideApiToken", "value": "tok-secret"},
        {"key": "TestOverridePlain", "value": "plain-value"}
    ])"));
    BOOST_TEST(manager().get("UserName") == "user@example.com");
    BOOST_TEST(manager().get("Password") == "");
    BOOST_TEST(manager().get("BatchMode") == "no");
    BOOST_TEST(manager().get("Auth") == "");
    // An empty override hides the file value, so the declared default applies.
    BOOST_TEST(manager().get("TestOverriddenSetting") == "");
    // The manager reports the empty override as it is, while the Setting object replaces an empty
    // value with its declared default.
    BOOST_TEST(overriddenSetting.value() == "fallback");
    BOOST_TEST(manager().get("TestOverrideApiToken") == "tok-secret");

    // set never touches an override.
    manager().set("TestOverridePlain", "local");
    // The call to set is accepted without an error, but the override keeps precedence when the key
    // is read.
    BOOST_TEST(manager().get("TestOverridePlain") == "plain-value");

    const std::string text = log.text();
    BOOST_TEST(text.find("Skipped updating UserName setting key") != std::string::npos);
    // The two blanks are intended: the entry without a key is reported with an empty name between
    // them.
    BOOST_TEST(text.find("Skipped updating  setting key") != std::string::npos);
    BOOST_TEST(text.find("Setting 'TestOverridePlain' has been changed '' -> 'plain-value'") != std::string::npos);
    // A changed token is logged by its key while its value is withheld. The value of the skipped
    // password must not show up either.
    BOOST_TEST(text.find("TestOverrideApiToken") != std::string::npos);
    BOOST_TEST(text.find("tok-secret") == std::string::npos);
    BOOST_TEST(text.find("stolen") == std::string::npos);
}

// A saveCfg of true writes the value to an existing file. The text "yes" is not the JSON value
// true, so TestSavedNotBool takes effect in memory only.
BOOST_AUTO_TEST_CASE(serverValuesSavedToFileOnlyWhenItExists) {
    ConfigFixture config("TestSavedByServer old\n");
    manager().overrideSettings(nlohmann::json::parse(
        R"([{"key": "TestSavedByServer", "value": "new", "saveCfg": true},
            {"key": "TestSavedNotBool", "value": "x", "saveCfg": "yes"}])"));
    // Comparing the whole file proves both that the old value was replaced and that
    // TestSavedNotBool was not written.
    BOOST_TEST(qs::test::readFile(config.file) == "TestSavedByServer new\n");
    BOOST_TEST(manager().get("TestSavedByServer") == "new");
    BOOST_TEST(manager().get("TestSavedNotBool") == "x");
    // A save caused by the server counts as silent, so the manager recognises the file's time as
    // its own.
    BOOST_TEST(manager().isOwnSilentWrite(qs::util::lastWriteTime(config.file)));

    TempDir empty;
    restartSettings({"ConfigDir=" + empty.path().string()});
    manager().overrideSettings(nlohmann::json::parse(R"([{"key": "TestSavedWithoutFile", "value": "v", "saveCfg": true}])"));
    BOOST_TEST(manager().get("TestSavedWithoutFile") == "v");
    // The value is in effect, yet saveCfg does not bring a configuration file into being.
    BOOST_TEST(!qs::util::existsPath(manager().getConfigFile()));
}

BOOST_AUTO_TEST_CASE(onlyTheFileOfASilentSaveIsItsOwn) {
    ConfigFixture config("Key value\n");
    // Reads the time from disk on each call, because both the saves and setLastWriteTime change it
    // during the case.
    const auto writeTime = [&config]() { return qs::util::lastWriteTime(config.file); };
    // Written by hand an hour ago (an earlier test may have saved silently within this second).
    qs::util::setLastWriteTime(config.file, std::chrono::system_clock::now() - std::chrono::hours(1));
    BOOST_TEST(!manager().isOwnSilentWrite(writeTime()));

    manager().set("Key", "silent");
    manager().save(false);
    BOOST_TEST(manager().isOwnSilentWrite(writeTime()));

    // A later hand edit has a time of its own.
    qs::util::setLastWriteTime(config.file, writeTime() + std::chrono::seconds(5));
    // The file is recognised by its write time. Five seconds more is enough for it to count as
    // somebody else's change.
    BOOST_TEST(!manager().isOwnSilentWrite(writeTime()));

    // A save that notifies is reported, also when written within the same second.
    manager().set("Key", "loud");
    manager().save(true);
    // The loud save may fall into the same second as a silent one, so it is not enough that the
    // times differ: save(true) must also stop the earlier silent time from matching.
    BOOST_TEST(!manager().isOwnSilentWrite(writeTime()));
}

struct FolderCase {
    const char* appRoot;
    const char* tmpDir;
    const char* expected;
};

// Prints both inputs in quotes, so that a row with an empty folder can be told apart in the
// report.
std::ostream& operator<<(std::ostream& out, const FolderCase& c) {
    return out << "AppRoot '" << c.appRoot << "' TmpDir '" << c.tmpDir << "'";
}

// A relative folder is appended to AppRoot, so cache becomes /srv/app/cache, and an absolute one
// ignores AppRoot. With an empty AppRoot the folder stays relative, and an empty folder gives
// AppRoot itself without a trailing slash.
const FolderCase folderCases[] = {
    {"/srv/app", "cache", "/srv/app/cache"},
    {"/srv/app", "/abs/tmp", "/abs/tmp"},
    {"", "cache", "cache"},
    {"/srv/app", "", "/srv/app"},
};

// TmpDir and LogDir get the same value to show that both resolve alike. The path is asked for with
// getTmpDir(false), because the true form creates the folder, as the next case shows.
BOOST_DATA_TEST_CASE(foldersResolveAgainstAppRoot, boost::unit_test::data::make(folderCases), c) {
    // Values come from the server source so that no run-argument folder check interferes.
    ConfigFixture config(std::string("AppRoot ") + c.appRoot + "\n");
    manager().set("AppRoot", c.appRoot);
    manager().set("TmpDir", c.tmpDir);
    manager().set("LogDir", c.tmpDir);
    BOOST_TEST(manager().get("TmpDir") == c.expected);
    BOOST_TEST(manager().get("LogDir") == c.expected);
    BOOST_TEST(manager().getTmpDir(false).string() == c.expected);
}

// The temporary folder is asked for once per file and taken after one look while it stays the
// same folder of this user: letting others read or write it, removing it or putting another
// user's folder in its place is still seen at the next ask.
BOOST_AUTO_TEST_CASE(acceptedTemporaryFolderIsLookedAtAgain) {
    ConfigFixture config("");
    TempDir area;
    // Only the parent exists at this point, so the first ask has to create the folder.
    const qs::Path tmp = area.path() / "tmp";
    manager().set("TmpDir", tmp.string());
    // Looks at the folder on disk each time. The mask 0777 drops the file type bits and leaves the
    // permissions for the comparison.
    const auto modeOf = [&tmp] {
        struct stat status {};
        BOOST_TEST_REQUIRE(::stat(tmp.c_str(), &status) == 0);
        return status.st_mode & 0777;
    };
    BOOST_TEST(manager().getTmpDir(true) == tmp);
    BOOST_TEST(modeOf() == 0700u);
    // Others may read now but not write. The next ask accepts the folder and sets it back to 0700.
    BOOST_TEST_REQUIRE(::chmod(tmp.c_str(), 0755) == 0);
    manager().getTmpDir(true);
    BOOST_TEST(modeOf() == 0700u);
    // Writing by others is treated more strictly than reading: the ask throws instead of narrowing
    // the permissions.
    BOOST_TEST_REQUIRE(::chmod(tmp.c_str(), 0777) == 0);
    BOOST_CHECK_THROW(manager().getTmpDir(true), std::runtime_error);
    boost::filesystem::remove(tmp);
    manager().getTmpDir(true);
    BOOST_TEST(boost::filesystem::is_directory(tmp));
    // Giving a folder to another user needs root rights, so the last part runs only for root.
    if (::geteuid() != 0) {
        return;
    }
    boost::filesystem::remove(tmp);
    boost::filesystem::create_directory(tmp);
    // The permissions are made right on purpose, so that the foreign owner is the one thing left
    // to refuse.
    BOOST_TEST_REQUIRE(::chmod(tmp.c_str(), 0700) == 0);
    BOOST_TEST_REQUIRE(::chown(tmp.c_str(), 65534, 65534) == 0);
    BOOST_CHECK_THROW(manager().getTmpDir(true), std::runtime_error);
}

BOOST_AUTO_TEST_CASE(runArguments) {
    TempDir dir;
    qs::test::writeFile(dir / "sub" / "marker", "");
    // The working directory belongs to the whole process, so it is put back on both paths, also
    // when the restart throws. Otherwise later cases would run inside this temporary folder.
    const auto previous = boost::filesystem::current_path();
    boost::filesystem::current_path(dir.path());
    try {
        // The first equals sign splits key from value, so plain gets a=b. Leading dashes are
        // dropped from the key while blanks in the value stay. The argument behind noequals and
        // cli is not taken as a setting.
        restartSettings({"plain=a=b", "--dashed= spaced ", "TmpDir=sub", "ConfigDir=none", "LogDir=missing",
                         "noequals", "cli", "after=1"});
    } catch (...) {
        boost::filesystem::current_path(previous);
        throw;
    }
    boost::filesystem::current_path(previous);
    BOOST_TEST(manager().get("plain") == "a=b");
    BOOST_TEST(manager().get("dashed") == " spaced ");
    // Checked after the working directory was changed back, which shows that the relative folder
    // was resolved during the restart and not when it is read.
    BOOST_TEST(manager().get("TmpDir") == qs::util::absolutePath(dir / "sub").string());
    BOOST_TEST(manager().get("ConfigDir") == "none");
    BOOST_TEST(manager().get("after") == "");
    // "none" is no configuration file at all, not a folder of that name in the working directory.
    BOOST_TEST(manager().getConfigFile().empty());
    // Having no configuration file is not an error for reload.
    BOOST_TEST(manager().reload() == "");
}

// A value that can't be converted throws and is not replaced by a default. A missing boolean
// throws as well unless the caller passes a fallback, and an empty key is a programming error
// reported as AssertError.
BOOST_AUTO_TEST_CASE(typedReadsReportInvalidValues) {
    restartSettings({"Number=-12", "Word=enable", "Bad=twelve"});
    BOOST_TEST(manager().getInt("Number") == -12);
    BOOST_TEST(manager().getBool("Word"));
    BOOST_CHECK_EXCEPTION(manager().getInt("Bad"), std::runtime_error, [](const std::runtime_error& e) {
        return std::string(e.what()) == "Invalid setting key:'Bad', value:'twelve'";
    });
    BOOST_CHECK_THROW(manager().getBool("Bad"), std::runtime_error);
    BOOST_CHECK_THROW(manager().getBool("Missing"), std::runtime_error);
    BOOST_TEST(manager().getBool("Missing", true));
    BOOST_CHECK_THROW(manager().get(""), qs::AssertError);
}

BOOST_AUTO_TEST_CASE(secondReloadWaitsForNotification) {
    ConfigFixture config("Key first\n");
    qs::test::writeFile(config.file, "Key second\n");
    std::atomic<bool> done{false};
    // The reload needs a thread of its own because it blocks until notifyReload is called.
    auto waiting = std::async(std::launch::async, [&done] {
        const std::string error = manager().reload();
        done = true;
        return error;
    });
    // A timeout means the reload is still waiting. BOOST_TEST goes on after a failure, so
    // notifyReload below is reached in any case; leaving earlier would hang, since the future of
    // std::async waits for its thread when destroyed.
    BOOST_TEST((waiting.wait_for(std::chrono::milliseconds(100)) == std::future_status::timeout));
    BOOST_TEST(!done);
    BOOST_TEST(manager().get("Key") == "first");
    manager().notifyReload();
    BOOST_TEST(waiting.get() == "");
    BOOST_TEST(manager().get("Key") == "second");
}

BOOST_AUTO_TEST_CASE(reloadResetsCachedBooleans) {
    qs::Setting cached{"TestReloadCached", "no", "Cached"};
    ConfigFixture config("TestReloadCached yes\n");
    BOOST_TEST(cached.toBoolCached());
    qs::test::writeFile(config.file, "TestReloadCached no\n");
    // The file already says no, but without a reload neither the stored value nor the cached
    // boolean changes.
    BOOST_TEST(cached.toBoolCached());
    // Must come before the reload. Both run on this thread, so nobody else could end the wait.
    manager().notifyReload();
    manager().reload();
    BOOST_TEST(!cached.toBoolCached());
}

// Three readers run against a writer that inserts, overrides and removes keys. The values are
// chosen so that a reader can tell a mixed-up result from a legitimate one.
BOOST_AUTO_TEST_CASE(readersNeverSeeHalfChangedMaps) {
    ConfigFixture config("");
    std::atomic<bool> stop{false};
    std::vector<std::thread> readers;
    std::atomic<int> wrong{0};
    for (int i = 0; i < 3; ++i) {
        readers.emplace_back([&] {
            while (!stop) {
                const std::string value = manager().get("TestConcurrent7");
                // Empty is legitimate, because the key is removed at the end of each round. Since
                // only key 7 is given "seven", reading "other" would mean the value of another key
                // was returned.
                if (!value.empty() && value != "seven") {
                    // Counted here and checked after the join, because Boost.Test assertions are
                    // not meant to be used from several threads at once.
                    ++wrong;
                }
                manager().get("TmpDir");
            }
        });
    }
    for (int round = 0; round < 300; ++round) {
        for (int k = 0; k < 20; ++k) {
            manager().setRunArg("TestConcurrent" + std::to_string(k), k == 7 ? "seven" : "other");
        }
        // A new key per round makes the overrides grow to 300 entries while the readers search
        // them.
        manager().overrideSettings(nlohmann::json::array({{{"key", "TestConcurrentOverride" + std::to_string(round)}, {"value", "x"}}}));
        manager().remove("TestConcurrent7");
    }
    // Has to come before the joins, which would otherwise wait forever for the reader loops.
    stop = true;
    for (auto& reader : readers) {
        reader.join();
    }
    BOOST_TEST(wrong == 0);
}

BOOST_AUTO_TEST_CASE(helpLayout) {
    restartSettings();
    const std::string out = qs::test::captureStdout([] { manager().printHelp(); });
    const std::string tmpDefault = manager().get("TmpDir").empty() ? "" : "temp";
    // The built-in settings come first in a fixed order. Two blanks and a 25-character key column
    // put descriptions at offset 27, so UserName with 8 characters is followed by 17 blanks and
    // continuation lines start with 27.
    BOOST_TEST(out.starts_with("allowed <key>:\n"
                               "  UserName                 user name (e-mail) for login\n"
                               "  Password                 user password\n"
                               "  CreateHashedPassword     replace password to password hash in config.\n"
                               "                           yes by default\n"
                               "  AppRoot                  application root directory. / by default\n"
                               "  TmpDir                   temporary data directory. temp by default;\n"
                               "                           everything in it is removed at each log-in of a backup run\n"
                               "  VarDir                   variable data directory. var by default\n"
                               "  LogDir                   log file directory. log by default\n"
                               "  ConfigDir                configuration file directory. none by default\n"));
    BOOST_TEST(out.find("  StopSupervizorOnStopBackuperTest Key longer than the key column\n") != std::string::npos);
    BOOST_TEST(out.find("  TestHelpSetting          First line\n"
                        "                           second line. '5' by default. Value interval: [1 - ]\n") !=
               std::string::npos);
    BOOST_TEST(out.find("  TestHelpEnum             Enumerated. 'A' by default. Allowed values: [A | B | C]\n") !=
               std::string::npos);
    BOOST_TEST(out.find("  TestHelpList             Listed. Values separator: ','\n") != std::string::npos);
    BOOST_TEST(out.ends_with("Same keys can be set in the config file\n"));
    // Registry order: keys compared without regard to case.
    BOOST_TEST(out.find("TestHelpEnum") < out.find("TestHelpList"));
    // The three were declared as Setting, Enum, List, so this order can't come from the
    // declarations.
    BOOST_TEST(out.find("TestHelpList") < out.find("TestHelpSetting"));
}

// The configuration file keeps one "key value" per line: no source may bring a line break or other
// control character into a key or value, and a file written wider is narrowed to its owner.
BOOST_AUTO_TEST_CASE(line_breaks_and_control_characters_never_reach_the_configuration_file) {
    ConfigFixture fixture("UserName ada@example.com\n");
    ::chmod(fixture.file.c_str(), 0644);
    // The permissions were widened after the fixture had loaded the file, so a second load is
    // needed to see them narrowed.
    manager().notifyReload();
    BOOST_REQUIRE_EQUAL(manager().reload(), "");
    struct stat status {};
    BOOST_TEST_REQUIRE(::stat(fixture.file.c_str(), &status) == 0);
    BOOST_TEST((status.st_mode & 0777) == 0600u);

    // The length 3 keeps the zero byte; without it the string would end after the a and be
    // acceptable. A blank is refused in a key though allowed in a value: a line "Http Proxy x"
    // would be read back as key Http.
    const std::vector<std::pair<std::string, std::string>> refused = {
        {"UserName", "evil@example.com\nHttpProxy http://127.0.0.1:9"},
        {"UserName", "evil@example.com\r\nSslServerAuthentication no"},
        {"UserName", std::string("a\0b", 3)},
        {"UserName", "tab\there"},
        {"UserName", "del\x7f"},
        {"Http\nProxy", "x"},
        {"Http Proxy", "x"}};
    for (const auto& [key, value] : refused) {
        BOOST_TEST(!qs::SettingsManager::isStorable(key, value), key);
        BOOST_CHECK_THROW(manager().set(key, value), std::invalid_argument);
        // Run arguments follow the same rule even though save leaves them out of the file.
        BOOST_CHECK_THROW(manager().setRunArg(key, value), std::invalid_argument);
    }
    BOOST_TEST(qs::SettingsManager::isStorable("UserName", "ada@example.com with blanks and ümlauts"));
    BOOST_TEST(manager().get("UserName") == "ada@example.com");

    // What the service sends is skipped, the rest applied.
    manager().overrideSettings(nlohmann::json::parse(R"([
        {"key": "TestInjectedValue", "value": "a\nHttpProxy http://127.0.0.1:9", "saveCfg": true},
        {"key": "TestInjected\nKey", "value": "b", "saveCfg": true},
        {"key": "TestCleanValue", "value": "clean", "saveCfg": true}])"));
    BOOST_TEST(manager().get("TestInjectedValue").empty());
    BOOST_TEST(manager().get("TestCleanValue") == "clean");
    const std::string written = qs::test::readFile(fixture.file);
    BOOST_TEST(written.find("TestCleanValue clean\n") != std::string::npos, written);
    BOOST_TEST(written.find("UserName ada@example.com\n") != std::string::npos, written);
    // One line each for UserName and TestCleanValue. A value that smuggled in a line break would
    // raise the count.
    BOOST_TEST(std::count(written.begin(), written.end(), '\n') == 2, written);
    // Saving replaces the file, so the permissions are looked at again to show that the new one is
    // also private to its owner.
    BOOST_TEST_REQUIRE(::stat(fixture.file.c_str(), &status) == 0);
    BOOST_TEST((status.st_mode & 0777) == 0600u);

    // The message names the key without breaking the log line.
    try {
        manager().set("Bad\nKey", "x");
        // Reached only when set accepts the key. BOOST_FAIL throws a type of its own, so the
        // handler below does not swallow it.
        BOOST_FAIL("no exception");
    } catch (const std::invalid_argument& e) {
        BOOST_TEST(std::string(e.what()) == "Setting 'Bad\\x0AKey' can't hold a line break or other control character");
    }
}

BOOST_AUTO_TEST_SUITE_END()
