// Labels: backup engine restoresvc fidelity2
// Fixtures: fakecloud s3
// A backup of 2,000 small files and three 40 MiB files by the engine (-e), killed with SIGKILL
// fifteen times: ten times at points a fixed seed picks (after the n-th file the run uploaded),
// then, once the large files are there too, five times inside a multipart part upload, after S3
// stored the part's body and before its answer reached the engine (the test S3 holds the answer
// back); then run to its end: the restore gives back every name and every byte, S3 received at
// most 1.3 times the tree, no unchanged file became a version, and no multipart upload stays open.
// The large files come only after the first ten kills: runs that went on longer than planned on a
// busy machine would otherwise have sent every part before the kills that wait for one.
#include "tests/daemon/EngineBackupSite.h"
#include "tests/support/LoopbackServers.h"

#include <fmt/format.h>

#include <functional>
#include <random>

using namespace engine_backup_test;

namespace {

Tree smallFiles() {
    Tree files;
    for (unsigned i = 0; i < 2000; ++i) {
        files[fmt::format("d{:02}/f{:04}.txt", i % 40, i)] = qs::test::looseText(200 + (i * 37) % 1400, 1000 + i);
    }
    return files;
}

Tree largeFiles() {
    Tree files;
    for (unsigned i = 0; i < 3; ++i) {
        files[fmt::format("big/large{}.bin", i)] = qs::test::fastRandomBytes(40 * kMiB, 50 + i);
    }
    return files;
}

size_t occurrences(const std::string& text, const std::string& what) {
    size_t count = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) {
        ++count;
    }
    return count;
}

} // namespace

BOOST_AUTO_TEST_SUITE(EngineBackupKillManyTest)

BOOST_AUTO_TEST_CASE(fifteenKillsThenOneRunSendNothingTwice) {
    BackupSite site;
    Tree files = smallFiles();
    site.write(files);
    qs::test::CountingRelay relay(s3Port());
    const std::vector<std::string> throughRelay = {"S3Endpoint=" + relay.url()};

    std::mt19937 random(41);
    std::uniform_int_distribution<size_t> uploadsBeforeKill(5, 80);
    // Kills the run once `due` holds; `due` is asked at most every 20 ms (it reads the growing
    // log lines, or asks the test S3).
    const auto killWhen = [&](int kill, const std::function<bool(qs::test::ChildProcess&)>& due, const std::string& what) {
        qs::test::ChildProcess child(site.arguments(throughRelay));
        auto lastAsked = std::chrono::steady_clock::now() - 1s;
        const auto reached = [&] {
            if (std::chrono::steady_clock::now() - lastAsked < 20ms) {
                return false;
            }
            lastAsked = std::chrono::steady_clock::now();
            return due(child);
        };
        BOOST_TEST_REQUIRE(qs::test::waitUntil([&] { return child.wait(0ms) != -1 || reached(); }, kLimit));
        BOOST_TEST_REQUIRE(child.wait(0ms) == -1, "run " << kill << " ended before its kill " << what);
        child.signal(SIGKILL);
        BOOST_TEST_REQUIRE(child.wait(kLimit) == 128 + SIGKILL);
    };
    for (int kill = 1; kill <= 10; ++kill) {
        const size_t uploads = uploadsBeforeKill(random);
        killWhen(kill, [&](qs::test::ChildProcess& child) { return occurrences(child.errors(), "Uploaded new file") >= uploads; },
                 fmt::format("after {} uploads", uploads));
    }
    const Tree large = largeFiles();
    site.write(large);
    files.insert(large.begin(), large.end());
    for (int kill = 11; kill <= 15; ++kill) {
        qs::test::armS3Faults(site.storage, {{"PUT", "partNumber=", 1 + kill % 2, "hold"}});
        killWhen(kill, [&](qs::test::ChildProcess&) { return qs::test::s3FaultCounts(site.storage).held >= 1; },
                 "with a part's answer held");
        qs::test::armS3Faults(site.storage, {});
    }
    BOOST_TEST_REQUIRE(site.run(throughRelay) == 0);

    const uint64_t tree = totalSize(files);
    BOOST_TEST_MESSAGE("S3 received " << relay.bodyBytes() << " bytes for a tree of " << tree);
    BOOST_TEST(relay.bodyBytes() <= tree * 13 / 10, "S3 received " << relay.bodyBytes() << " bytes for a tree of " << tree);
    for (const auto& [name, object] : site.treeObjects()) {
        BOOST_TEST(object["versions"].size() == 0u, "a version of an unchanged file: " << name);
    }
    BOOST_TEST(qs::test::openMultipartUploads(site.storage) == 0);
    BOOST_TEST(resumeRecords(site) == 0);
    checkRestored(site, files);
}

BOOST_AUTO_TEST_SUITE_END()
