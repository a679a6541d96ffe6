// Labels: backup engine fidelity2
// Fixtures: fakecloud s3
// Timeout: 600
// Passing S3 answers during a backup run of the engine (-e): one 503 SlowDown on a part of a
// multipart upload, one on its completion and one on a single-object PUT. Each costs the one
// request, not the upload: every file is stored by the same run, S3 receives at most 1.05 times
// the tree, the multipart upload is the one the run began, and no upload stays open.
#include "tests/daemon/EngineBackupSite.h"
#include "tests/support/LoopbackServers.h"

using namespace engine_backup_test;

BOOST_AUTO_TEST_SUITE(EngineS3FaultTest)

BOOST_AUTO_TEST_CASE(passingErrorsCostOneRequestEach) {
    BackupSite site;
    const Tree files = {{"big.bin", qs::test::fastRandomBytes(40 * kMiB, 7)},
                        {"mid.bin", qs::test::fastRandomBytes(3 * kMiB, 8)},
                        {"a/one.txt", qs::test::looseText(4000, 1)},
                        {"a/two.txt", qs::test::looseText(9000, 2)}};
    site.write(files);
    qs::test::CountingRelay relay(s3Port());
    qs::test::armS3Faults(site.storage, {{"PUT", "partNumber=3&", 1, "503"},
                                         {"POST", "^uploadId=", 1, "503"},
                                         {"PUT", "^$", 1, "503"}});
    const int code = site.run({"S3Endpoint=" + relay.url()});
    const auto counts = qs::test::s3FaultCounts(site.storage);
    qs::test::armS3Faults(site.storage, {});
    BOOST_TEST(counts.fired == 3, counts.fired << " of the 3 faults met a request");
    BOOST_TEST_REQUIRE(code == 0);
    site.checkStored(files);

    const uint64_t tree = totalSize(files);
    BOOST_TEST_MESSAGE("S3 received " << relay.bodyBytes() << " bytes for a tree of " << tree);
    BOOST_TEST(relay.bodyBytes() <= tree * 105 / 100, "S3 received " << relay.bodyBytes() << " bytes for a tree of " << tree);
    size_t created = 0;
    size_t aborted = 0;
    for (const auto& request : relay.requests()) {
        created += request.line.find("?uploads ") != std::string::npos ? 1 : 0;
        aborted += request.line.rfind("DELETE ", 0) == 0 ? 1 : 0;
    }
    BOOST_TEST(created == 1u, created << " multipart uploads begun for one big file");
    BOOST_TEST(aborted == 0u, aborted << " uploads aborted");
    BOOST_TEST(qs::test::openMultipartUploads(site.storage) == 0);
    BOOST_TEST(resumeRecords(site) == 0);
}

BOOST_AUTO_TEST_SUITE_END()
