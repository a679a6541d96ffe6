// The backup side of the job model: extension rules without regard to case (Cyrillic included),
// dotted extension entries against whole names, whole-drive include folders, and when a backup
// configuration counts as changed.
#include "daemon/BackupConfiguration.h"
#include "selfcheck/suites/SuiteSupport.h"
#include "utils/UUID.h"

#include <boost/test/unit_test.hpp>
#include <nlohmann/json.hpp>

#include <list>

using namespace qs;

namespace {

// Wraps the given rules in an enabled job with a new jobId on each call. In the rules below, verb
// 1 includes and verb 0 excludes; the entry beside predicate 5 is a path, the one beside predicate
// 0 a list of extensions.
nlohmann::json backupJobDocument(nlohmann::json rules) {
    return {{"brs", std::move(rules)},
            {"schedule", 0},
            {"enabled", true},
            {"jobId", UUID().str()},
            {"name", "test"}};
}

// A configuration whose document holds the one job, and that job as the configuration built it.
struct BackupJob {
    // The job is taken from the configuration's own list, so the document must yield at least one
    // job: front() on an empty list is undefined.
    explicit BackupJob(const nlohmann::json& jobDocument)
        : conf(BackupConfiguration::create({{"generation", 1}, {"backupRuleSets", {jobDocument}}})),
          ds(conf->jobs().front()) {}
    // Must stay declared before ds: members are initialised in declaration order, and ds is read
    // from conf.
    BackupConfiguration::Ptr conf;
    BackupSet::Ptr ds;
};

// Differs from configText2 only in its generation, 12 here against 0 there.
constexpr const char* configText1 = R"(
{
    "backupRuleSets": [],
    "generation": 12,
    "nativeImplementation": true,
    "settingsMap": {
        "Host": "Viridi-Vid",
        "HostType": "2000",
        "LastUpdated": "2020-10-29T10:28:45Z",
        "gHostID": "00000000-0000-0000-0000-00021119d967"
    }
}					)";

constexpr const char* configText2 = R"(
{
    "backupRuleSets": [],
    "generation": 0,
    "nativeImplementation": true,
    "settingsMap": {
        "Host": "Viridi-Vid",
        "HostType": "2000",
        "LastUpdated": "2020-10-29T10:28:45Z",
        "gHostID": "00000000-0000-0000-0000-00021119d967"
    }
}					)";

} // namespace

// The extension is given in mixed case, "рУс", and must match both "рус" and "РУС", so neither the
// rule's spelling nor the file's may matter. Folding ASCII letters alone would pass the txt checks
// and fail the Cyrillic ones.
BOOST_AUTO_TEST_CASE(BackupSetIncludeExtensionsTest) {
    selfcheck::defaultSettings();
    BackupJob job(backupJobDocument({{{"verb", 1}, {"predicate", 5}, {"path", "C:\\local_path"}},
                                     {{"verb", 1}, {"predicate", 0}, {"exts", {"txt", "рУс"}}}}));
    const BackupSet::Ptr& ds = job.ds;
    BOOST_CHECK(ds->accepts("C:\\local_path\\z.txt", true));
    BOOST_CHECK(ds->includes("C:\\local_path\\z.txt"));
    BOOST_CHECK(ds->accepts("C:\\local_path\\z.TXT", true));
    BOOST_CHECK(ds->includes("C:\\local_path\\z.TXT"));
    BOOST_CHECK(ds->accepts("C:\\local_path\\z.рус", true));
    BOOST_CHECK(ds->includes("C:\\local_path\\z.рус"));
    BOOST_CHECK(ds->accepts("C:\\local_path\\z.РУС", true));
    BOOST_CHECK(ds->includes("C:\\local_path\\z.РУС"));
}

// The entry ".*" applies to the whole file name: ".hidden.txt" begins with a dot and is refused,
// while "z.txt" is accepted. Matching it against the extension with its dot, ".txt", would refuse
// both files.
BOOST_AUTO_TEST_CASE(BackupSetExcludeExtensionsTest) {
    selfcheck::defaultSettings();
    BackupJob job(backupJobDocument({{{"verb", 1}, {"predicate", 5}, {"path", "C:\\local_path"}},
                                     {{"verb", 0}, {"predicate", 0}, {"exts", {".*"}}}}));
    const BackupSet::Ptr& ds = job.ds;
    BOOST_CHECK(!ds->accepts("C:\\local_path\\.hidden.txt", true));
    BOOST_CHECK(ds->accepts("C:\\local_path\\z.txt", true));
}

// A configuration just built from a document counts as unchanged, whether its generation is 12 or
// 0. Giving "Host" a different value marks it changed, and the mark does not carry over to the
// next configuration created.
BOOST_AUTO_TEST_CASE(BackupConfigurationIsConfigChangedTest) {
    selfcheck::defaultSettings();
    BackupConfiguration::Ptr conf = BackupConfiguration::create(nlohmann::json::parse(configText1));
    BOOST_CHECK(conf->isConfigChanged() == false);
    conf->setSetting("Host", "sdafas");
    BOOST_CHECK(conf->isConfigChanged() == true);
    conf = BackupConfiguration::create(nlohmann::json::parse(configText2));
    BOOST_CHECK(conf->isConfigChanged() == false);
}

// A drive root already ends in a separator. A prefix test that appended another would look for two
// backslashes after "E:" and miss "E:\local_path\z.txt". The include list must also give the root
// back with its backslash.
BOOST_AUTO_TEST_CASE(BackupSetIncludeWindowsEntireDriveTest) {
    selfcheck::defaultSettings();
    BackupJob job(backupJobDocument({{{"verb", 1}, {"predicate", 5}, {"path", "E:\\"}}}));
    const BackupSet::Ptr& ds = job.ds;
    BOOST_CHECK(ds->accepts("E:\\local_path\\z.txt", true));
    BOOST_CHECK(ds->includes("E:\\local_path\\z.txt"));
    const std::list<Path> expectedList{Path("E:\\")};
    BOOST_CHECK(ds->includePaths() == expectedList);
}
