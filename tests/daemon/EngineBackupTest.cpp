// Labels: backup engine restoresvc
// Fixtures: fakecloud s3
// The engine backs up a temporary tree as a child process (-e), against the stand-in cloud
// service with moto as its S3 storage: the configuration a new host submits, every file stored
// and decoded back by the tools, the job report and the job errors, a second run that sends
// nothing, a changed file sent as a new version, a service that fails one request in ten, and a
// restore job of the device configuration bringing the backed-up tree back into a new folder.
// Runs killed on the way are in EngineBackupKillTest.
#include "tests/daemon/EngineBackupSite.h"
#include "tests/support/OddNames.h"

using namespace engine_backup_test;

BOOST_AUTO_TEST_SUITE(EngineBackupTest)

BOOST_AUTO_TEST_CASE(newHostBacksUpItsDefaultFolders) {
    BackupSite site(json{{"limits", {{"capacityInBytes", 1LL << 34}, {"maxFileLength", 1500000}}}});
    const Tree files = smallTree();
    site.write(files);
    const std::string overLimit = qs::test::randomBytes(1500001, 4);
    qs::test::writeFile(site.tree / "c" / "over.bin", overLimit);
    site.withAbsentFolder = true;

    // Both jobs end with errors.
    BOOST_TEST(site.run() == 1);

    // One job per default folder, the missing one included.
    const auto puts = site.requests("^/devices/backupconfiguration/" + site.deviceId() + "$", "PUT");
    BOOST_REQUIRE(!puts.empty());
    const json& ruleSets = puts.front()["body"]["backupRuleSets"];
    BOOST_REQUIRE_EQUAL(ruleSets.size(), 2u);
    BOOST_TEST(ruleSets[0]["name"] == "backup-tree");
    BOOST_TEST(ruleSets[0]["brs"][0]["path"] == site.tree.string());
    BOOST_TEST(ruleSets[1]["name"] == "absent");
    BOOST_TEST(ruleSets[1]["brs"][0]["path"] == site.absent.string());

    site.checkStored(files);

    const auto reports = site.jobReports();
    BOOST_REQUIRE(reports.count("backup-tree"));
    const json& last = reports.at("backup-tree").back();
    // The default folders' jobs are continuous: a finished scan hands them to the monitor.
    BOOST_TEST(last["status"] == "Monitoring");
    BOOST_TEST(last["transferred"].get<int>() == static_cast<int>(files.size()));
    BOOST_TEST(last["transferredSize"].get<uint64_t>() == totalSize(files));
    BOOST_TEST(last["skipped"].get<int>() == 1);
    BOOST_TEST(last["skippedSize"].get<uint64_t>() == overLimit.size());
    BOOST_TEST(last["remaining"].get<int>() == 0);

    // The over-limit file and the missing folder are job errors; nothing else is.
    const auto errors = site.jobErrors();
    const auto errorAbout = [&errors](const std::string& pathEnd, const std::string& job) {
        return std::count_if(errors.begin(), errors.end(), [&](const json& e) {
            return e["jobName"] == job && e["localPath"].get<std::string>().ends_with(pathEnd);
        });
    };
    BOOST_TEST(errorAbout("over.bin", "backup-tree") >= 1);
    BOOST_TEST(errorAbout("absent", "absent") >= 1);
    // Besides them only the run's count of skipped files.
    for (const auto& e : errors) {
        const std::string path = e["localPath"].get<std::string>();
        const bool summary = path.empty() && e["description"] == "1 files skipped due to account storage limit";
        BOOST_TEST((path.ends_with("over.bin") || path.ends_with("absent") || summary), e.dump());
    }
    BOOST_TEST(site.treeObjects().count("c/over.bin") == 0u);
}

BOOST_AUTO_TEST_CASE(secondRunSendsNothingAndAChangedFileIsANewVersion) {
    BackupSite site;
    Tree files = smallTree();
    site.write(files);
    BOOST_REQUIRE(site.run() == 0);
    BOOST_TEST(site.sentFiles().size() == files.size());

    site.cloud.clearRequests();
    BOOST_TEST(site.run() == 0);
    BOOST_TEST(site.sentFiles().empty());
    // Unchanged files count as transferred.
    const auto reports = site.jobReports();
    BOOST_REQUIRE(reports.count("backup-tree"));
    BOOST_TEST(reports.at("backup-tree").back()["status"] == "Monitoring");
    BOOST_TEST(reports.at("backup-tree").back()["transferred"].get<int>() == static_cast<int>(files.size()));
    BOOST_TEST(reports.at("backup-tree").back()["transferredSize"].get<uint64_t>() == totalSize(files));

    files["a/one.txt"] = qs::test::looseText(6000, 9);
    site.write({{"a/one.txt", files["a/one.txt"]}});
    fs::last_write_time(site.tree / "a/one.txt", std::time(nullptr) + 60);
    site.cloud.clearRequests();
    BOOST_TEST(site.run() == 0);
    BOOST_TEST(site.sentFiles() == std::vector<std::string>{"one.txt"}, boost::test_tools::per_element());
    BOOST_TEST(site.treeObjects().at("a/one.txt")["versions"].size() == 1u);
    site.checkStored(files);
}

BOOST_AUTO_TEST_CASE(serviceFailingOneRequestInTenStillBacksUpEverything) {
    BackupSite site;
    const Tree files = smallTree();
    site.write(files);
    site.cloud.injectFault({{"rate", 0.1},
                            {"seed", 25},
                            {"times", nullptr},
                            {"choices", {{{"status", 500}}, {{"status", 503}}, {{"drop", true}}}}});
    BOOST_TEST(site.run() == 0);
    site.cloud.clearFaults();
    const auto struck = site.cloud.requests();
    BOOST_TEST(std::count_if(struck.begin(), struck.end(), [](const json& r) { return r["status"] == 500 || r["status"] == 503; }) > 0);
    BOOST_TEST(site.jobReports().at("backup-tree").back()["status"] == "Monitoring");
    site.checkStored(files);
}

// A restore job that the device configuration names is started at the engine's start and brings
// the tree back, byte for byte and name for name, into its target: names the cloud spells
// otherwise (dots, characters it refuses, a backslash, a literal spelling) come back as they were.
BOOST_AUTO_TEST_CASE(restoreJobBringsTheTreeBack) {
    BackupSite site;
    Tree files = qs::test::oddNameTree();
    files.insert({{"a.txt", "alpha"},
                  {"sub/b.bin", qs::test::randomBytes(300000, 7)},
                  {"sub/deeper/c.txt", qs::test::looseText(20000, 3)}});
    site.write(files);
    BOOST_TEST_REQUIRE(site.run() == 0);
    checkRestored(site, files);
}

BOOST_AUTO_TEST_SUITE_END()
