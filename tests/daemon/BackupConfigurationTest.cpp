// Labels: jobs
// The backup configuration document: loading, the default document, change detection, merges
// with the service's copy, local edits, throttle settings, rejected documents and the lifetime of
// a replaced configuration.
#include "daemon/BackupConfiguration.h"
#include "tests/daemon/JobTestSupport.h"
#include "tests/support/LogCapture.h"
#include "tests/support/SettingsSupport.h"
#include "utils/AssertError.h"

#include <boost/test/data/test_case.hpp>
#include <boost/test/unit_test.hpp>

#include <functional>
#include <ostream>

using namespace qs;
using namespace qs::test;
namespace bdata = boost::unit_test::data;

namespace {

// Returns a copy of its own to each caller, so a test may edit the document freely. The tests rely
// on the order Documents, Photos, Music at indexes 0, 1 and 2.
nlohmann::json backupFixture() {
    return jobFixture("backup-configuration.json");
}

// The fixture with an id for every job, as the service stores it after the first upload.
nlohmann::json storedBackupFixture() {
    nlohmann::json document = backupFixture();
    // Index 2 is Music, the rule set that comes without an id. With a fixed one, two separately
    // loaded copies name the same job and can be compared as equal.
    document["backupRuleSets"][2]["jobId"] = "66666666-6666-6666-6666-666666666666";
    return document;
}

// Returns the first job with that name, or nullptr if there is none. Since a merge can rename or
// replace jobs, a lookup after it may give another object than one before it.
BackupSet::Ptr jobNamed(const BackupConfiguration::Ptr& configuration, const std::string& name) {
    for (const BackupSet::Ptr& job : configuration->jobs()) {
        if (job->name() == name) {
            return job;
        }
    }
    return nullptr;
}

// Keeps the order of jobs(), which the tests compare as well as the names. Detached jobs are
// listed too.
std::vector<std::string> jobNames(const BackupConfiguration::Ptr& configuration) {
    std::vector<std::string> names;
    for (const BackupSet::Ptr& job : configuration->jobs()) {
        names.push_back(job->name());
    }
    return names;
}

// Counts its own destruction; the test holds it through configuration and job pointers.
class ObservedConfiguration : public BackupConfiguration {
public:
    // Takes the counter by reference, so the int in the test has to outlive the configuration and
    // every job that keeps it alive.
    ObservedConfiguration(const nlohmann::json& document, int& freed) : BackupConfiguration(document), freed_(freed) {}
    // Overrides a virtual destructor, so the count also rises when the object is deleted through a
    // pointer to BackupConfiguration.
    ~ObservedConfiguration() override { ++freed_; }

private:
    int& freed_;
};

} // namespace

// One way to spoil a good document. The change is applied to a fresh fixture, so nothing else is
// wrong with it, and reason is a piece of text that the error message must contain.
struct MalformedCase {
    const char* what;
    std::function<void(nlohmann::json&)> change;
    const char* reason;
};

// Boost prints the sample of a data test case when it reports on it, and needs this operator to do
// so.
std::ostream& operator<<(std::ostream& out, const MalformedCase& c) {
    return out << c.what;
}

// Positions in the messages count from 0, so a fourth element pushed behind the three jobs is
// "rule set 3". Where a name can be read it is quoted as well, as in rule set 1 ("Photos"). Dates
// are checked against the calendar and the clock: February 31 and 25:00 are both refused.
const MalformedCase malformedCases[] = {
    {"no generation", [](nlohmann::json& d) { d.erase("generation"); }, "\"generation\""},
    {"generation as text", [](nlohmann::json& d) { d["generation"] = "7"; }, "\"generation\""},
    {"negative generation", [](nlohmann::json& d) { d["generation"] = -1; }, "\"generation\""},
    {"rule sets not an array", [](nlohmann::json& d) { d["backupRuleSets"] = {{"a", 1}}; }, "\"backupRuleSets\""},
    {"a rule set that is no job", [](nlohmann::json& d) { d["backupRuleSets"].push_back("backup"); },
     "rule set 3: a rule set must be an object"},
    {"enabled as text", [](nlohmann::json& d) { d["backupRuleSets"][1]["enabled"] = "yes"; },
     "rule set 1 (\"Photos\")"},
    {"no name", [](nlohmann::json& d) { d["backupRuleSets"][0].erase("name"); }, "rule set 0:"},
    {"no schedule", [](nlohmann::json& d) { d["backupRuleSets"][0].erase("scheduleType"); }, "rule set 0"},
    {"schedule as text", [](nlohmann::json& d) { d["backupRuleSets"][0]["scheduleType"] = "Daily"; }, "rule set 0"},
    {"an impossible start date", [](nlohmann::json& d) { d["backupRuleSets"][1]["dtStart"] = "2026-02-31T02:00:00Z"; },
     "dtStart \"2026-02-31T02:00:00Z\" is no date"},
    {"a start time that is no time", [](nlohmann::json& d) { d["backupRuleSets"][1]["dtStart"] = "2026-01-01T25:00:00Z"; },
     "is no date"},
    {"a start date that is no text", [](nlohmann::json& d) { d["backupRuleSets"][1]["dtStart"] = 20260101; },
     "rule set 1"},
    {"rules not an array", [](nlohmann::json& d) { d["backupRuleSets"][2]["brs"] = {{"verb", 1}}; }, "rule set 2"},
    {"a rule without verb", [](nlohmann::json& d) { d["backupRuleSets"][0]["brs"][0].erase("verb"); }, "rule set 0"},
    {"an extension that is no text", [](nlohmann::json& d) { d["backupRuleSets"][0]["brs"][1]["exts"] = {1}; },
     "rule set 0"},
};

// The fixture is constructed anew around each test case, so a case does not depend on the settings
// object of the one before.
BOOST_FIXTURE_TEST_SUITE(BackupConfigurationTest, SettingsFilled)

BOOST_AUTO_TEST_CASE(load_builds_one_job_per_rule_set) {
    // Has to exist before the configuration is created, because the scheduling messages counted at
    // the end are logged during loading.
    LogCapture log;
    auto configuration = BackupConfiguration::create(backupFixture());
    BOOST_TEST(jobNames(configuration) == (std::vector<std::string>{"Documents", "Photos", "Music"}),
               boost::test_tools::per_element());
    BOOST_TEST(configuration->generation() == 7);
    // A freshly loaded document is its own point of comparison, so it counts as unchanged.
    BOOST_TEST(!configuration->isConfigChanged());

    const auto documents = jobNamed(configuration, "Documents");
    BOOST_TEST(documents->maxVersionsNumber() == 7); // the later verb-2 rule wins
    BOOST_TEST(documents->archivedMaxAge() == 30);
    BOOST_TEST(documents->versionMaxAge() == -1);
    BOOST_TEST(documents->jobType() == "backup");
    BOOST_TEST(!documents->json().contains("dtLastStarted"));
    BOOST_TEST(!documents->accepts("C:\\Users\\Ada\\Documents\\x.tmp", true));
    BOOST_TEST(documents->accepts("C:\\Users\\Ada\\Documents\\x.bak", true)); // ".bak": only a file named so
    BOOST_TEST(!documents->accepts("C:\\Users\\Ada\\Documents\\.bak", true));

    const auto music = jobNamed(configuration, "Music");
    // The fixture gives Music no id; loading assigns one, so later merges have something to match
    // the job by.
    BOOST_TEST(!isNilUuid(music->jobId().str()));
    BOOST_TEST(music->includePaths().front().string() == "D:\\");
    // The array is there even when no detached job exists.
    BOOST_TEST(configuration->document()["detachedRuleSets"] == nlohmann::json::array());
    BOOST_TEST(log.count(logs::INFO, "Backup job Photos is scheduled at") == 1u);
    BOOST_TEST(log.count(logs::INFO, "Backup job Music is scheduled at") == 0u); // disabled
}

// Runs once per sample and tries the bad document two ways: building a new configuration from it,
// then loading it into one that is already in use.
BOOST_DATA_TEST_CASE(malformed_documents_are_rejected_and_change_nothing, bdata::make(malformedCases), c) {
    nlohmann::json bad = backupFixture();
    c.change(bad);
    try {
        BackupConfiguration::create(bad);
        // BOOST_ERROR records a failure without throwing, so the handler below does not swallow
        // it.
        BOOST_ERROR("accepted");
    } catch (const std::runtime_error& e) {
        BOOST_TEST(std::string(e.what()).find("Backup configuration rejected") != std::string::npos, e.what());
        BOOST_TEST(std::string(e.what()).find(c.reason) != std::string::npos, e.what());
    }

    auto current = BackupConfiguration::create(backupFixture());
    // Held from before the failed load. Had the load replaced the jobs before it noticed the
    // error, this one would be detached afterwards.
    const BackupSet::Ptr held = current->jobs().front();
    // A copy, not a reference; otherwise the comparison after the failed load would compare the
    // document with itself.
    const nlohmann::json before = current->document();
    BOOST_CHECK_THROW(current->loadJsonConfiguration(bad), std::runtime_error);
    BOOST_TEST(current->document() == before);
    BOOST_TEST(current->jobs().size() == 3u);
    BOOST_TEST(!held->isDetached());
    BOOST_TEST(held->name() == "Documents");
    BOOST_TEST(!current->isConfigChanged());
}

BOOST_AUTO_TEST_CASE(start_texts_without_a_date_are_read_leniently) {
    // The counterpart to the rejected dates: a bare time, or text that does not look like a date
    // at all, is let through, while a full date must be a real one. 2028 is a leap year, so its
    // February 29 passes.
    for (const char* text : {"", "00:00", "23:00", "1970-01-01T00:00:00Z", "2028-02-29T00:00:00Z", "later"}) {
        BOOST_TEST_CONTEXT(text) {
            nlohmann::json document = backupFixture();
            document["backupRuleSets"][1]["dtStart"] = text;
            BOOST_CHECK_NO_THROW(BackupConfiguration::create(document));
        }
    }
}

BOOST_AUTO_TEST_CASE(a_document_that_is_no_object_fails_the_assertion) {
    auto configuration = BackupConfiguration::create(nullptr);
    try {
        // An array is not treated as a malformed document with a reason, but as a broken
        // precondition: the error is an AssertError that quotes the failed condition.
        configuration->loadJsonConfiguration(nlohmann::json::array());
        BOOST_ERROR("accepted");
    } catch (const AssertError& e) {
        BOOST_TEST(std::string(e.what()).find("config.is_object()") != std::string::npos, e.what());
    }
}

BOOST_AUTO_TEST_CASE(default_documents_follow_the_key_type_setting) {
    // Each pair holds the setting and the method expected in the default document. Case does not
    // matter on input, so "personal" becomes "Personal". "AUTO" puts no method into the document.
    for (const auto& [value, method] : {std::pair{"AUTO", ""}, std::pair{"personal", "Personal"},
                                        std::pair{"None", "None"}, std::pair{"system", "System"}}) {
        BOOST_TEST_CONTEXT(value) {
            // The settings must be restarted before the configuration is created, since the
            // default document is built from them at that moment.
            restartSettings({std::string("DefaultEncryptionKeyType=") + value});
            auto configuration = BackupConfiguration::create(nullptr);
            const nlohmann::json& document = configuration->document();
            BOOST_TEST(document.value("encryptionMethod", "") == method);
            BOOST_TEST(document["defaultImplementation"] == true);
            BOOST_TEST(document["generation"] == 0);
            // Unlike a loaded document, a default one counts as changed from the start, because
            // the service has not received it yet.
            BOOST_TEST(configuration->isConfigChanged());
            // The accessor falls back to "System" when the document names no method, so the "AUTO"
            // document and its accessor give different answers.
            BOOST_TEST(configuration->encryptionMethod() == (std::string(method).empty() ? "System" : method));
        }
    }
    // Drops the key type set by the last round.
    restartSettings();
}

BOOST_AUTO_TEST_CASE(change_detection) {
    struct Row {
        const char* what;
        std::function<void(BackupConfiguration&)> edit;
        bool changed;
    };
    // Not every edit counts as a change to be sent. Update times, run times and a job's name are
    // ignored, while a job's switch, the throttle and pause values, the encryption and the host
    // count, and so does removing a key. A new job counts unless it is detached.
    const Row rows[] = {
        {"nothing", [](BackupConfiguration&) {}, false},
        {"host", [](BackupConfiguration& c) { c.setSetting("Host", "renamed-pc"); }, true},
        {"last update time", [](BackupConfiguration& c) { c.setSetting("LastUpdated", "2026-12-14T00:00:00Z"); }, false},
        {"a job's name", [](BackupConfiguration& c) { c.jobs().front()->setName("Docs"); }, false},
        {"a job's switch", [](BackupConfiguration& c) { c.jobs().front()->setEnabled(false); }, true},
        {"a job's run time", [](BackupConfiguration& c) { c.jobs().front()->json()["dtLastCompleted"] = "x"; }, false},
        {"the bandwidth", [](BackupConfiguration& c) { c.document()["throttleNetworkBandwidth"] = 2000; }, true},
        {"the CPU cap removed", [](BackupConfiguration& c) { c.document().erase("throttleCPUPercentage"); }, true},
        {"the pause", [](BackupConfiguration& c) { c.document()["pauseBackupsEndTime"] = "07:00"; }, true},
        {"the encryption", [](BackupConfiguration& c) { c.document()["encryptionMethod"] = "Personal"; }, true},
        {"a new job", [](BackupConfiguration& c) { c.addJob({{"includePath", "/srv"}, {"name", "Srv"}}); }, true},
        {"a detached job", [](BackupConfiguration& c) { c.addJob({{"includePath", "/s"}, {"name", "S"}, {"detached", true}}); },
         false},
    };
    for (const Row& row : rows) {
        BOOST_TEST_CONTEXT(row.what) {
            // Built anew for each row, so that an edit from an earlier row cannot make a later one
            // look changed.
            auto configuration = BackupConfiguration::create(backupFixture());
            row.edit(*configuration);
            BOOST_TEST(configuration->isConfigChanged() == row.changed);
        }
    }
}

BOOST_AUTO_TEST_CASE(generation_updates) {
    auto configuration = BackupConfiguration::create(nullptr);
    BOOST_TEST(configuration->generation() == 0);
    // A generation stored as text is read as 0 and not converted, although the text "12" itself
    // stays in the document.
    configuration->document()["generation"] = "12";
    BOOST_TEST(configuration->generation() == 0);
    // A reply that is not an object is ignored: neither the generation nor the default marker is
    // touched.
    configuration->updateGeneration(nlohmann::json::array({1, 2}));
    BOOST_TEST(configuration->document()["generation"] == "12");
    BOOST_TEST(configuration->document().contains("defaultImplementation"));
    // A numeric generation is taken as the service's confirmation, so the marker of the default
    // document goes at the same time.
    configuration->updateGeneration({{"generation", 42}});
    BOOST_TEST(configuration->generation() == 42);
    BOOST_TEST(!configuration->document().contains("defaultImplementation"));
    BOOST_TEST(!configuration->isConfigChanged()); // the snapshot holds no jobs either
    // A text generation inside an object is an error, unlike the ignored array above, and the
    // value 42 survives it.
    BOOST_CHECK_THROW(configuration->updateGeneration({{"generation", "43"}}), nlohmann::json::exception);
    BOOST_TEST(configuration->generation() == 42);
}

BOOST_AUTO_TEST_CASE(merge_by_job_id) {
    LogCapture log;
    auto current = BackupConfiguration::create(backupFixture());
    // A detached job that the fetched document knows nothing of; the merge must not mistake it for
    // a removed one.
    const BackupSet::Ptr sync = current->addJob({{"includePath", "/home/ada/Sync"}, {"name", "Sync"}, {"detached", true}});
    sync->setSyncJob(true);
    // The merge refreshes the snapshot if there are no unsent changes. Taking one here provides
    // that starting point, on which the last check of this case depends.
    current->takeSnapshot();
    // These pointers are taken before the merge, so that afterwards it can be seen which job
    // objects were kept and which were replaced.
    const BackupSet::Ptr documents = jobNamed(current, "Documents");
    const BackupSet::Ptr photos = jobNamed(current, "Photos");
    const BackupSet::Ptr music = jobNamed(current, "Music");
    const UUID musicId = music->jobId();

    nlohmann::json fetched = backupFixture();
    fetched["generation"] = 8;
    fetched["backupRuleSets"][0]["name"] = "Docs";                        // renamed
    fetched["backupRuleSets"][1]["brs"][0]["path"] = "/home/ada/Pictures"; // changed rule
    fetched["backupRuleSets"].erase(2);                                    // Music removed
    fetched["backupRuleSets"].push_back(backupRuleSet(0, nlohmann::json::array({includeRule("/srv/data")})));
    // Index 2 is the new rule set, not Music: the erase left two elements and the new one was
    // appended behind them.
    fetched["backupRuleSets"][2]["name"] = "Server";

    const auto result = current->mergeConfiguration(BackupConfiguration::create(fetched));
    BOOST_TEST(result.jobsChanged);
    BOOST_TEST(!result.throttleChanged);
    BOOST_TEST(!result.encryptionChanged);
    // Kept and replaced jobs hold their places, Music drops out and the new job comes last, behind
    // the detached Sync.
    BOOST_TEST(jobNames(current) == (std::vector<std::string>{"Docs", "Photos", "Sync", "Server"}),
               boost::test_tools::per_element());

    BOOST_TEST(jobNamed(current, "Docs") == documents); // same object, new name
    BOOST_TEST(log.count(logs::INFO, "Updated backup job name Documents -> Docs") == 1u);

    // A changed rule, unlike a changed name, gives a new job object. The old one is detached and
    // asked to stop, so a run in progress does not switch rules halfway.
    const BackupSet::Ptr newPhotos = jobNamed(current, "Photos");
    BOOST_TEST(newPhotos != photos);
    BOOST_TEST(newPhotos->includePaths().front().string() == "/home/ada/Pictures");
    BOOST_TEST(photos->isDetached());
    BOOST_TEST(photos->isStopRequested());
    BOOST_TEST(photos->includePaths().front().string() == "/home/ada/Photos"); // the old run keeps its rules
    // The detached job keeps JSON of its own with the old path, even though the document now holds
    // the new one. The trailing slash remains in the JSON but not in includePaths().
    BOOST_TEST(photos->json()["brs"][0]["path"] == "/home/ada/Photos/");
    BOOST_TEST(log.count(logs::INFO, "Updated backup job Photos") == 1u);

    BOOST_TEST(music->isDetached());
    BOOST_TEST(log.count(logs::INFO, "Removed backup job Music") == 1u);
    BOOST_TEST(log.count(logs::INFO, "Added backup job Server") == 1u);
    BOOST_TEST(!sync->isDetached());

    const nlohmann::json& document = current->document();
    BOOST_TEST(document["generation"] == 8);
    // Docs, Photos and Server. Sync is a job as well, but it is not counted here because detached
    // rule sets are kept in another array.
    BOOST_TEST(document["backupRuleSets"].size() == 3u);
    for (const nlohmann::json& ruleSet : document["backupRuleSets"]) {
        BOOST_TEST(ruleSet["jobId"] != musicId.str());
    }
    // Each job still reads its own element.
    BOOST_TEST(jobNamed(current, "Server")->includePaths().front().string() == "/srv/data");
    BOOST_TEST(jobNamed(current, "Docs")->json()["name"] == "Docs");
    BOOST_TEST(!current->isConfigChanged());
}

BOOST_AUTO_TEST_CASE(merge_reports_what_the_service_must_apply_again) {
    auto current = BackupConfiguration::create(storedBackupFixture());
    // Merging an equal document must report nothing, or the service would apply settings again
    // without need. Equality here includes the id of Music, hence the stored fixture.
    auto same = current->mergeConfiguration(BackupConfiguration::create(storedBackupFixture()));
    BOOST_TEST(!same.jobsChanged);
    BOOST_TEST(!same.settingsChanged);
    BOOST_TEST(!same.throttleChanged);

    nlohmann::json fetched = storedBackupFixture();
    fetched["throttleCPUPercentage"] = 20;
    // A missing key is a change too: without its start time the pause is no longer set, although
    // the end time is still in the document.
    fetched.erase("pauseBackupsStartTime");
    fetched["encryptionMethod"] = "Personal";
    auto changed = current->mergeConfiguration(BackupConfiguration::create(fetched));
    BOOST_TEST(changed.throttleChanged);
    BOOST_TEST(changed.encryptionChanged);
    BOOST_TEST(changed.settingsChanged);
    BOOST_TEST(current->throttleSettings().cpuPercentage == 20);
    BOOST_TEST(!current->throttleSettings().pauseSet);
    BOOST_TEST(current->encryptionMethod() == "Personal");
}

BOOST_AUTO_TEST_CASE(merge_refreshes_the_snapshot_only_without_unsent_changes) {
    nlohmann::json fetched = backupFixture();
    fetched["throttleNetworkBandwidth"] = 3000;
    // The fetched bandwidth is adopted in both rounds. With a local edit pending the snapshot must
    // stay old; refreshing it would make the new host name look sent, and it would never reach the
    // service.
    for (const bool localEdit : {false, true}) {
        BOOST_TEST_CONTEXT(localEdit) {
            auto current = BackupConfiguration::create(backupFixture());
            if (localEdit) {
                current->setSetting("Host", "renamed-pc");
            }
            current->mergeConfiguration(BackupConfiguration::create(fetched));
            BOOST_TEST(current->document()["throttleNetworkBandwidth"] == 3000);
            BOOST_TEST(current->isConfigChanged() == localEdit);
        }
    }

    // The same rule for a default document: the merge brings in the three jobs and removes the
    // marker, but the state still counts as unsent.
    auto fresh = BackupConfiguration::create(nullptr);
    fresh->mergeConfiguration(BackupConfiguration::create(backupFixture()));
    BOOST_TEST(jobNames(fresh).size() == 3u);
    BOOST_TEST(!fresh->document().contains("defaultImplementation"));
    BOOST_TEST(fresh->isConfigChanged()); // the default document was never sent
}

BOOST_AUTO_TEST_CASE(add_job_builds_a_rule_set) {
    // Fixes the current time, from which the start date of the job named Tomorrow is worked out.
    TestClock clock("2026-03-10T12:00:00Z");
    auto configuration = BackupConfiguration::create(backupFixture());
    const BackupSet::Ptr kept = configuration->jobs().front();
    // Mixes valid and unusable options. The age 0 is valid and becomes a rule with length 0; -5
    // and "ten" produce no rule, and "maybe" leaves the job enabled.
    const auto job = configuration->addJob({{"includePath", "/home/ada/Work"},
                                            {"name", "Work"},
                                            {"archivedMaxAge", 0},
                                            {"maxVersionsNumber", -5},
                                            {"versionMaxAge", "ten"},
                                            {"enabled", "maybe"}});
    const nlohmann::json ruleSet = job->json();
    // Exactly two rules: the include path and the maximum age of archived files. A rule made from
    // one of the unusable values would show up here.
    BOOST_TEST(ruleSet["brs"] == nlohmann::json::array({{{"verb", 1}, {"predicate", 5}, {"path", "/home/ada/Work"}},
                                                        {{"verb", 4}, {"predicate", 0}, {"length", 0}}}));
    BOOST_TEST(ruleSet["scheduleType"] == 0);
    BOOST_TEST(ruleSet["enabled"] == true);
    BOOST_TEST(!ruleSet.contains("dtStart"));
    BOOST_TEST(job->archivedMaxAge() == 0);
    BOOST_TEST(kept->name() == "Documents"); // earlier jobs still read their own elements

    const auto scheduled = configuration->addJob(
        {{"includePath", "/home/ada/Late"}, {"name", "Late"}, {"schedule", 1}, {"startTime", "23:00"}});
    // 23:00 local time is 82800 seconds after midnight. With an offset of 3600 seconds the result
    // is 79200, which is 22:00 UTC on 1970-01-01, so the stored start carries a time of day and no
    // real date.
    int64_t expected = 82800 - timezoneOffset();
    // Moves the time on by a day where subtracting the offset would take it below zero.
    if (82800 < timezoneOffset()) {
        expected += 86400;
    }
    BOOST_TEST(scheduled->json()["dtStart"] == toIsoString(static_cast<time_t>(expected)));
    // Without a startTime the start is one day after the current time, with the offset taken off:
    // noon on March 10 gives noon on March 11 before the correction.
    const auto tomorrow = configuration->addJob({{"includePath", "/x"}, {"name", "Tomorrow"}, {"schedule", 2}});
    BOOST_TEST(tomorrow->json()["dtStart"] ==
               toIsoString(fromIsoString("2026-03-11T12:00:00Z") - timezoneOffset()));

    // Both a path and a name are required. The count shows that a refused job leaves no half-built
    // rule set in the document.
    const size_t before = configuration->document()["backupRuleSets"].size();
    BOOST_CHECK_THROW(configuration->addJob({{"name", "No path"}}), nlohmann::json::exception);
    BOOST_CHECK_THROW(configuration->addJob({{"includePath", "/y"}}), nlohmann::json::exception);
    BOOST_TEST(configuration->document()["backupRuleSets"].size() == before);
}

BOOST_AUTO_TEST_CASE(detached_rule_sets_stay_local) {
    auto configuration = BackupConfiguration::create(backupFixture());
    const auto job = configuration->addJob({{"includePath", "/home/ada/Sync"}, {"name", "Sync"}, {"detached", true}});
    BOOST_TEST(jobNamed(configuration, "Sync") == job);
    BOOST_TEST(configuration->document()["detachedRuleSets"].size() == 1u);
    // The form sent to the service leaves out the keys that have a meaning on this machine alone,
    // so the detached job is not sent along with the other three.
    const nlohmann::json submitted = configuration->toSubmitJson();
    BOOST_TEST(!submitted.contains("detachedRuleSets"));
    BOOST_TEST(!submitted.contains("defaultImplementation"));
    BOOST_TEST(submitted["backupRuleSets"].size() == 3u);
}

BOOST_AUTO_TEST_CASE(throttle_settings_from_the_document) {
    // Times of day come out as seconds after midnight: 82800 is 23:00 and 21600 is 06:00. The
    // pause therefore runs across midnight, and its start is larger than its end.
    const ThrottleSettings s = BackupConfiguration::create(backupFixture())->throttleSettings();
    BOOST_TEST(s.pauseSet);
    BOOST_TEST(s.pauseStart == 82800);
    BOOST_TEST(s.pauseEnd == 21600);
    BOOST_TEST(s.bandwidth == 1000);
    BOOST_TEST(s.networkPercentage == 100);
    BOOST_TEST(s.networkStart == 3600);
    BOOST_TEST(s.networkEnd == 7200);
    BOOST_TEST(s.cpuPercentage == 50);
    BOOST_TEST(s.cpuStart == -1);

    nlohmann::json odd = backupFixture();
    // A number where a time text belongs spoils the whole pause: pauseStart becomes -1 as well,
    // although the start time in the document is still good.
    odd["pauseBackupsEndTime"] = 6;
    // 150 percent comes out as 100, whereas the text "50" for the CPU is not converted and reads
    // as -1, just like the missing bandwidth.
    odd["throttleNetworkPercentage"] = 150;
    odd["throttleCPUPercentage"] = "50";
    odd.erase("throttleNetworkBandwidth");
    const ThrottleSettings t = BackupConfiguration::create(odd)->throttleSettings();
    BOOST_TEST(!t.pauseSet);
    BOOST_TEST(t.pauseStart == -1);
    BOOST_TEST(t.networkPercentage == 100);
    BOOST_TEST(t.cpuPercentage == -1);
    BOOST_TEST(t.bandwidth == -1);
}

// The service swaps in a new configuration; the old one goes once the last task lets go of its
// jobs, and the jobs it replaced go with their own holders.
BOOST_AUTO_TEST_CASE(a_replaced_configuration_is_freed_with_its_last_holder) {
    int freed = 0;
    BackupConfiguration::Ptr current(new ObservedConfiguration(backupFixture(), freed));
    // A job pointer keeps the configuration it belongs to alive, as a running task would. This one
    // is untouched by the merge below.
    BackupSet::Ptr running = current->jobs().front();
    BackupSet::Ptr replacedJob = jobNamed(current, "Photos");
    nlohmann::json fetched = backupFixture();
    // Switching Photos off changes its rule set, so the merge replaces the job and detaches the
    // object held in replacedJob.
    fetched["backupRuleSets"][1]["enabled"] = false;
    current->mergeConfiguration(BackupConfiguration::create(fetched));
    BOOST_TEST(replacedJob->isDetached());

    // Gives up the last direct pointer to the observed configuration. From here on it lives
    // through the two held jobs.
    current = BackupConfiguration::create(backupFixture());
    BOOST_TEST(freed == 0); // a task still runs a job of it
    BOOST_TEST(running->name() == "Documents");
    running.reset();
    BOOST_TEST(freed == 0); // the replaced job is held too
    BOOST_TEST(replacedJob->name() == "Photos");
    // With the last holder gone the destructor runs at once, and exactly once.
    replacedJob.reset();
    BOOST_TEST(freed == 1);

    // The counterpart with no job held outside: dropping the single pointer is enough, so a
    // configuration and its own jobs do not keep each other alive. The counter goes on from 1.
    BackupConfiguration::Ptr unheld(new ObservedConfiguration(backupFixture(), freed));
    unheld.reset();
    BOOST_TEST(freed == 2);
}

BOOST_AUTO_TEST_SUITE_END()
