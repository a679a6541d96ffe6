// Labels: backup engine fidelity2
// Fixtures: fakecloud s3
// Entries the built-in ignore list leaves out of a backup run of the engine (-e) are the user's
// files all the same: a "Temp" folder in any letter case is not sent, its files count as skipped
// in the job report, and a job error names the rule.
#include "tests/daemon/EngineBackupSite.h"

using namespace engine_backup_test;

BOOST_AUTO_TEST_SUITE(EngineSkipRulesTest)

BOOST_AUTO_TEST_CASE(aTempFolderCountsAsSkippedByTheBuiltInRule) {
    BackupSite site;
    const Tree kept = {{"a/one.txt", qs::test::looseText(3000, 1)}};
    const Tree ignored = {{"a/Temp/x.txt", qs::test::looseText(1000, 2)},
                          {"a/Temp/deep/y.txt", qs::test::looseText(2000, 3)},
                          {"TEMP/z.txt", qs::test::looseText(500, 4)}};
    site.write(kept);
    site.write(ignored);
    // Left out, the folders are job errors: the run ends with code 1.
    BOOST_TEST_REQUIRE(site.run() == 1);

    site.checkStored(kept);
    for (const auto& [name, object] : site.treeObjects()) {
        BOOST_TEST(name.find("emp") == std::string::npos, "sent: " << name);
    }
    const auto reports = site.jobReports();
    BOOST_REQUIRE(reports.count("backup-tree"));
    const json& last = reports.at("backup-tree").back();
    BOOST_TEST(last["skipped"].get<int>() == static_cast<int>(ignored.size()));
    BOOST_TEST(last["skippedSize"].get<uint64_t>() == totalSize(ignored));
    size_t named = 0;
    for (const auto& e : site.jobErrors()) {
        const std::string path = e["localPath"].get<std::string>();
        if ((path.ends_with("/a/Temp") || path.ends_with("/TEMP")) &&
            e.dump().find("built-in ignore list") != std::string::npos) {
            ++named;
        }
    }
    BOOST_TEST(named == 2u, named << " job errors name the built-in rule");
}

BOOST_AUTO_TEST_SUITE_END()
