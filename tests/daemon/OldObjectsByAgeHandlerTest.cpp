// Labels: retention
// Fixtures: fakecloud
// The retention pass over a seeded object cache against the stand-in cloud service: versions
// past their age, versions beyond the count per file and archived copies past their age are
// purged in the cloud, each with its log line; what another job or no limit covers stays; the
// pass waits for a running job and comes once a day.
#include "utils/Clock.h"
#include "daemon/OldObjectsByAgeHandler.h"

#include "daemon/BackupService.h"
#include "tests/daemon/JobTestSupport.h"
#include "tests/support/LogCapture.h"
#include "tests/support/ObjectTenant.h"
#include "utils/TimeUtil.h"

#include <boost/test/unit_test.hpp>

#include <chrono>
#include <set>
#include <string>
#include <vector>

using nlohmann::json;
using qs::CFSObject;
using qs::CfsId;
using qs::Path;
using qs::logs::INFO;
using qs::logs::TRACE;

namespace {

constexpr auto retentionPatience = std::chrono::seconds(90);
constexpr const char* passEnd = "Outdated versions and archives was purged in the cloud";

qs::TimePoint retentionDaysAgo(int days) {
    return qs::currentTimePoint() - std::chrono::hours(24 * days);
}

json retentionRuleSet(const std::string& id, const std::string& name, bool enabled, const Path& include, const json& limits) {
    json rules = json::array({qs::test::includeRule(include.string())});
    for (const auto& limit : limits) {
        rules.push_back(limit);
    }
    return {{"jobId", id}, {"name", name}, {"enabled", enabled}, {"scheduleType", qs::ScheduleDaily}, {"brs", rules}};
}

json retentionLimit(int verb, int length) {
    return {{"verb", verb}, {"predicate", 0}, {"length", length}};
}

// A tenant whose cache mirrors the cloud objects it seeds, and the backup service's
// configuration holding the test's jobs.
struct Retention : qs::test::ObjectTenant {
    qs::test::LogCapture log;
    Path data = folders / "data";
    Path other = folders / "other";
    CfsId folder = 0;

    Retention() {
        folder = seed(json::array({{{"parent", thisDevice}, {"name", "data"}, {"ref", "data"}}}))["refs"]["data"].get<CfsId>();
    }
    ~Retention() {
        qs::clock().setFakeShift(0);
        configuration()->mergeConfiguration(qs::BackupConfiguration::create({{"generation", 2}, {"backupRuleSets", json::array()}}));
    }

    static qs::BackupConfiguration::Ptr configuration() { return qs::svc<qs::BackupService>()->getConfiguration(); }
    void setJobs(const json& ruleSets) const {
        configuration()->mergeConfiguration(qs::BackupConfiguration::create({{"generation", 1}, {"backupRuleSets", ruleSets}}));
    }

    // A file of the folder in the cloud, in the given state and with that many older versions.
    CfsId seedFile(const std::string& name, int state, int versions) const {
        const json spec = {{"parent", folder}, {"name", name}, {"size", 7}, {"state", state},
                           {"versions", versions}, {"ref", name}};
        return seed(json::array({spec}))["refs"][name].get<CfsId>();
    }
    std::vector<CfsId> versionIds(CfsId file) const {
        std::vector<CfsId> ids;
        const json document = object(file);
        for (const auto& version : document["versions"]) {
            ids.push_back(version["objectId"].get<CfsId>());
        }
        return ids;
    }
    void cacheAs(CfsId id, int state, const Path& local, const std::string& trunk, qs::TimePoint uploaded,
                 qs::TimePoint lastChanged) const {
        CFSObject row = qs::test::objectRecord(id, folder, CFSObject::FILE, state, trunk, local, uploaded);
        row.setSize(7);
        row.setLastChanged(lastChanged);
        cache().store(row);
    }
    // Ids whose state the pass changed in the cloud, with the new state of each request.
    std::multiset<CfsId> purgedIds() const {
        std::multiset<CfsId> ids;
        for (const auto& request : cloud.requests("/files/metadata/state/", "PUT")) {
            BOOST_TEST(request["body"]["newState"].get<int>() == CFSObject::LOCAL_DELETED_PURGED);
            const std::string path = request["path"].get<std::string>();
            ids.insert(std::stoll(path.substr(path.rfind('/') + 1)));
        }
        return ids;
    }
    // Moves the engine's clock past the handler's next pass time and runs its due check.
    void runDue(OldObjectsByAgeHandler& handler, int shiftSeconds, size_t passNumber) {
        qs::clock().setFakeShift(shiftSeconds);
        handler.runOnce();
        BOOST_REQUIRE_MESSAGE(log.waitFor(TRACE, passEnd, passNumber, retentionPatience), "the pass did not end");
    }
};

} // namespace

BOOST_AUTO_TEST_SUITE(OldObjectsByAgeHandlerTest)

BOOST_AUTO_TEST_CASE(purges_what_is_past_the_limits_of_its_own_job_with_the_log_lines) {
    Retention env;
    env.setJobs(json::array(
        {retentionRuleSet("11111111-1111-1111-1111-111111111111", "Docs", true, env.data,
                 json::array({retentionLimit(3, 30), retentionLimit(2, 2), retentionLimit(4, 10)})),
         // Would purge everything it covers, but it is disabled.
         retentionRuleSet("22222222-2222-2222-2222-222222222222", "Off", false, env.other, json::array({retentionLimit(3, 0), retentionLimit(4, 0)}))}));

    // Four recent versions of one file: the two oldest go by count.
    const CfsId many = env.seedFile("many.txt", CFSObject::SUPER_COMPLETE, 4);
    const auto manyVersions = env.versionIds(many);
    BOOST_REQUIRE_EQUAL(manyVersions.size(), 4u);
    const Path manyPath = env.data / "many.txt";
    for (size_t n = 0; n < manyVersions.size(); ++n) {
        env.cacheAs(manyVersions[n], CFSObject::VERSION, manyPath, "/this-pc/data/many.txt",
                    retentionDaysAgo(1) - std::chrono::minutes(n + 1), retentionDaysAgo(1));
    }
    // One version older than 30 days goes by age.
    const CfsId aged = env.seedFile("aged.txt", CFSObject::SUPER_COMPLETE, 1);
    const CfsId agedVersion = env.versionIds(aged).front();
    const Path agedPath = env.data / "aged.txt";
    env.cacheAs(agedVersion, CFSObject::VERSION, agedPath, "/this-pc/data/aged.txt", retentionDaysAgo(40), retentionDaysAgo(40));
    // One version of 29 days stays.
    const CfsId young = env.seedFile("young.txt", CFSObject::SUPER_COMPLETE, 1);
    env.cacheAs(env.versionIds(young).front(), CFSObject::VERSION, env.data / "young.txt", "/this-pc/data/young.txt",
                retentionDaysAgo(29), retentionDaysAgo(29));
    // Archived 20 days ago goes, archived 2 days ago stays.
    const CfsId gone = env.seedFile("gone.txt", CFSObject::LOCAL_DELETED, 0);
    const Path gonePath = env.data / "gone.txt";
    env.cacheAs(gone, CFSObject::LOCAL_DELETED, gonePath, "/this-pc/data/gone.txt", retentionDaysAgo(20), retentionDaysAgo(20));
    const CfsId recent = env.seedFile("recent.txt", CFSObject::LOCAL_DELETED, 0);
    env.cacheAs(recent, CFSObject::LOCAL_DELETED, env.data / "recent.txt", "/this-pc/data/recent.txt", retentionDaysAgo(2),
                retentionDaysAgo(2));
    // Old objects under the disabled job's folder stay.
    const CfsId outside = env.seedFile("outside.txt", CFSObject::LOCAL_DELETED, 0);
    env.cacheAs(outside, CFSObject::LOCAL_DELETED, env.other / "outside.txt", "/this-pc/other/outside.txt",
                retentionDaysAgo(100), retentionDaysAgo(100));

    OldObjectsByAgeHandler handler;
    env.runDue(handler, 61, 1);

    const std::multiset<CfsId> expected = {manyVersions[2], manyVersions[3], agedVersion, gone};
    BOOST_TEST(env.purgedIds() == expected, boost::test_tools::per_element());
    BOOST_TEST(env.versionIds(many) == std::vector<CfsId>({manyVersions[0], manyVersions[1]}),
               boost::test_tools::per_element());
    BOOST_TEST(env.versionIds(aged).empty());
    BOOST_TEST(env.object(gone)["state"].get<int>() == CFSObject::LOCAL_DELETED_PURGED);
    BOOST_TEST(env.object(recent)["state"].get<int>() == CFSObject::LOCAL_DELETED);
    BOOST_TEST(env.object(outside)["state"].get<int>() == CFSObject::LOCAL_DELETED);

    BOOST_TEST(env.log.count(INFO, "Version of \"" + manyPath.string() + "\" with number > 2 is purged") == 2u);
    BOOST_TEST(env.log.count(INFO, "Version of \"" + agedPath.string() + "\" last changed ") == 1u);
    BOOST_TEST(env.log.count(INFO, "Archive of \"" + gonePath.string() + "\" last changed ") == 1u);
    BOOST_TEST(env.log.count(INFO, " is purged") == 4u);
    BOOST_TEST(env.cache().getCFSDataByObjID(gone).has_value() == false);

    // The next pass is a day away; one asked for sooner finds nothing more to purge.
    handler.runOnce();
    handler.scheduleSoon();
    env.runDue(handler, 61 + 61, 2);
    BOOST_TEST(env.purgedIds() == expected, boost::test_tools::per_element());
}

BOOST_AUTO_TEST_CASE(a_failed_purge_is_logged_and_the_pass_goes_on) {
    Retention env;
    env.setJobs(json::array({retentionRuleSet("33333333-3333-3333-3333-333333333333", "Docs", true, env.data, json::array({retentionLimit(4, 0)}))}));
    // Cached as archived, but unknown to the cloud: its purge fails.
    const Path lostPath = env.data / "lost.txt";
    env.cacheAs(987654321, CFSObject::LOCAL_DELETED, lostPath, "/this-pc/data/lost.txt", retentionDaysAgo(1), retentionDaysAgo(1));
    const CfsId gone = env.seedFile("gone.txt", CFSObject::LOCAL_DELETED, 0);
    env.cacheAs(gone, CFSObject::LOCAL_DELETED, env.data / "gone.txt", "/this-pc/data/gone.txt", qs::currentTimePoint(),
                qs::currentTimePoint());

    OldObjectsByAgeHandler handler;
    env.runDue(handler, 61, 1);
    BOOST_TEST(env.log.count(qs::logs::ERROR, "Archive of \"" + lostPath.string() +
                                                  "\" last changed ") == 1u);
    BOOST_TEST(env.log.count(qs::logs::ERROR, "purge failed. BackupJob Docs purge cutoff 0 days") == 1u);
    // A limit of 0 days takes also what was archived a moment ago.
    BOOST_TEST(env.object(gone)["state"].get<int>() == CFSObject::LOCAL_DELETED_PURGED);
}

BOOST_AUTO_TEST_CASE(a_running_backup_job_puts_the_pass_off) {
    Retention env;
    env.setJobs(json::array({retentionRuleSet("44444444-4444-4444-4444-444444444444", "Docs", true, env.data, json::array({retentionLimit(4, 0)}))}));
    const CfsId gone = env.seedFile("gone.txt", CFSObject::LOCAL_DELETED, 0);
    env.cacheAs(gone, CFSObject::LOCAL_DELETED, env.data / "gone.txt", "/this-pc/data/gone.txt", retentionDaysAgo(1), retentionDaysAgo(1));

    OldObjectsByAgeHandler handler;
    // Not due before its first minute.
    handler.runOnce();
    const qs::BackupSet::Ptr job = Retention::configuration()->jobs().front();
    job->markStarted();
    qs::clock().setFakeShift(61);
    handler.runOnce();
    job->markFinished();
    // Put off by 60 s from the check that saw the running job.
    handler.runOnce();
    BOOST_TEST(env.purgedIds().empty());
    BOOST_TEST(env.log.count(TRACE, passEnd) == 0u);

    env.runDue(handler, 61 + 61, 1);
    BOOST_TEST(env.purgedIds() == std::multiset<CfsId>({gone}), boost::test_tools::per_element());
    BOOST_TEST(env.log.count(TRACE, passEnd) == 1u);
}

BOOST_AUTO_TEST_SUITE_END()
