// Labels: backup engine fidelity4
// Fixtures: fakecloud s3
// Backup runs of the engine (-e) killed with SIGKILL in the middle of an upload, and the run
// after them: an object whose content was never committed never becomes a version, nothing stays
// open in S3, the summary counts what the run sent, and a body S3 already holds is not sent again.
#include "tests/daemon/EngineBackupSite.h"

#include "tests/support/ChildProcess.h"

#include <boost/test/data/test_case.hpp>

#include <csignal>
#include <regex>

using namespace engine_backup_test;
namespace bdata = boost::unit_test::data;

namespace upload_kill_test {

// A run to its end; its log lines (standard error).
std::string runToEnd(const BackupSite& site) {
    qs::test::ChildProcess child(site.arguments());
    const int code = child.wait(kLimit);
    BOOST_TEST(code == 0, child.errors());
    return child.errors();
}

} // namespace upload_kill_test

BOOST_AUTO_TEST_SUITE(EngineUploadKillTest)

using namespace upload_kill_test;

// Killed while S3 holds back part 3 of a 25 MiB file; then the file changes, or the state
// database is removed. The next run leaves no version (the killed attempt had no content to
// keep), aborts the killed run's multipart upload, and its summary counts the file it sent.
BOOST_DATA_TEST_CASE(aKilledMultipartUploadNeverBecomesAVersion,
                     bdata::make({std::string("file changed"), std::string("database removed")}), after) {
    BackupSite site;
    Tree files{{"big/large.bin", qs::test::randomBytes(25 * kMiB, 41)}};
    site.write(files);
    qs::test::armS3Faults(site.storage, {{"PUT", "partNumber=3&", 1, "hold"}});
    killWhen(site, [&] { return qs::test::s3FaultCounts(site.storage).held > 0; });
    qs::test::armS3Faults(site.storage, {});
    BOOST_TEST_REQUIRE(qs::test::openMultipartUploads(site.storage) == 1);

    if (after == "file changed") {
        files["big/large.bin"] = qs::test::randomBytes(21 * kMiB, 42);
        site.write(files);
        const Path changed = site.tree / "big" / "large.bin";
        fs::last_write_time(changed, fs::last_write_time(changed) + 10);
    } else {
        dropStateDatabase(site);
    }
    const std::string output = runToEnd(site);
    site.checkStored(files);
    const auto objects = site.treeObjects();
    BOOST_TEST_REQUIRE(objects.count("big/large.bin") == 1u);
    BOOST_TEST(objects.at("big/large.bin")["versions"].size() == 0u, objects.at("big/large.bin").dump());
    BOOST_TEST(qs::test::openMultipartUploads(site.storage) == 0);
    const std::string counted = fmt::format("summary: 1 files ({} bytes) in the cloud", files["big/large.bin"].size());
    BOOST_TEST(output.find(counted) != std::string::npos, output);
}

// Killed while the service holds back the commit of a 3 MiB file, whose body S3 stored with one
// PUT: the next run finds exactly that body in S3 and commits it without a PUT of its own.
BOOST_AUTO_TEST_CASE(aStoredBodyIsNotSentAgainAfterAKillBeforeItsCommit) {
    BackupSite site;
    const Tree files{{"mid.bin", qs::test::randomBytes(3 * kMiB, 43)}};
    site.write(files);
    site.cloud.injectFault({{"method", "PUT"}, {"path", "^/files/[0-9]+$"}, {"hold", "commit"}, {"status", 503}});
    killWhen(site, [&] { return !site.requests("^/files/[0-9]+$", "PUT").empty(); });
    site.cloud.clearFaults();
    site.cloud.openGate("commit");

    // Any PUT of the body to S3 in the next run meets this fault (and is then sent again).
    qs::test::armS3Faults(site.storage, {{"PUT", "", 1, "503"}});
    runToEnd(site);
    const auto counts = qs::test::s3FaultCounts(site.storage);
    qs::test::armS3Faults(site.storage, {});
    BOOST_TEST(counts.fired == 0, "the body was sent again");
    site.checkStored(files);
    const auto objects = site.treeObjects();
    BOOST_TEST_REQUIRE(objects.count("mid.bin") == 1u);
    BOOST_TEST(objects.at("mid.bin")["versions"].size() == 0u);
}

BOOST_AUTO_TEST_SUITE_END()
