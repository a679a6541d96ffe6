// Labels: backup engine restoresvc
// Fixtures: fakecloud s3
// Backup runs of the engine (-e) killed with SIGKILL on the way, each at a point the run reaches,
// and the run after them: nothing is lost, nothing committed is sent again (no object has a
// version), no multipart upload stays open in S3.
#include "tests/daemon/EngineBackupSite.h"

using namespace engine_backup_test;

BOOST_AUTO_TEST_SUITE(EngineBackupKillTest)

BOOST_AUTO_TEST_CASE(killedRunsAreCompletedByTheNextOne) {
    BackupSite site;
    Tree files = smallTree();
    files["big/large.bin"] = qs::test::randomBytes(25 * 1024 * 1024, 5);
    site.write(files);
    const std::string large = (site.tree / "big" / "large.bin").string();
    struct KillPoint {
        std::string name;
        std::function<bool(const qs::test::ChildProcess&)> reached;
        // The service holds back every commit of the run (answered 503 once let go): a run whose
        // last step is the commit waits there for the kill instead of racing it to its end.
        bool holdCommits = false;
    };
    const auto logMatches = [](const std::string& pattern) {
        return [pattern](const qs::test::ChildProcess& child) { return std::regex_search(child.errors(), std::regex(pattern)); };
    };
    const std::vector<KillPoint> points = {
        {"configuration submitted", logMatches("Submitted backup configuration with generation")},
        {"large upload started", logMatches("Starting upload file .*large\\.bin")},
        {"large file going to S3", logMatches("S3 uploading .*large\\.bin")},
        {"resume record written", [&](const qs::test::ChildProcess&) { return resumeRecords(site) > 0; }},
        {"large file stored in S3", logMatches("Upload .*large\\.bin\"? put on s3"), true},
    };
    for (const auto& point : points) {
        if (point.holdCommits) {
            site.cloud.injectFault(
                {{"method", "PUT"}, {"path", "^/files/[0-9]+$"}, {"hold", "commit"}, {"status", 503}, {"times", nullptr}});
        }
        qs::test::ChildProcess child(site.arguments({"LogLevel=TRACE"}));
        qs::test::waitUntil([&] { return child.wait(0ms) != -1 || point.reached(child); }, kLimit);
        if (child.wait(0ms) == -1) {
            child.signal(SIGKILL);
            BOOST_TEST(child.wait(kLimit) == 128 + SIGKILL, point.name);
        } else {
            BOOST_ERROR("the run ended before it was killed at: " << point.name);
        }
        if (point.holdCommits) {
            site.cloud.clearFaults();
            site.cloud.openGate("commit");
        }
    }
    BOOST_TEST(site.run() == 0);
    site.checkStored(files);
    BOOST_TEST(resumeRecords(site) == 0);
    const json account = site.account();
    for (const auto& object : account["objects"]) {
        BOOST_TEST(object["state"].get<int>() != 0, "unfinished object " << object.dump());
        // No file was committed twice: the tree did not change between the runs.
        BOOST_TEST(object["versions"].size() == 0u, "a version of an unchanged file: " << object["name"]);
    }
    // Every multipart upload was completed or aborted.
    BOOST_TEST(qs::test::openMultipartUploads(site.storage) == 0);
}

BOOST_AUTO_TEST_SUITE_END()
