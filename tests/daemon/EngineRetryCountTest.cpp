// Labels: backup engine fidelity3
// Fixtures: fakecloud s3
// Timeout: 600
// Passing failures are visible in a backup run of the engine (-e) at the default log level: with
// one S3 PUT in ten answered 503 SlowDown and one REST request in ten answered 503, every file is
// stored, each repeated request has its INFO line, and the job's summary line and the run's last
// lines give the counts, S3 exactly the faults S3 answered.
#include "tests/daemon/EngineBackupSite.h"

#include <sstream>

using namespace engine_backup_test;

namespace engine_retry_count_test {

std::vector<std::string> infoLines(const std::string& log, const std::string& text) {
    std::vector<std::string> found;
    std::istringstream lines(log);
    for (std::string line; std::getline(lines, line);) {
        if (line.find("| INFO") != std::string::npos && line.find(text) != std::string::npos) {
            found.push_back(line);
        }
    }
    return found;
}

// The number before `label` in the line: "(S3: 3, REST: 7)" gives 3 for "S3: ".
int countAfter(const std::string& line, const std::string& label) {
    const size_t at = line.find(label);
    return at == std::string::npos ? -1 : std::atoi(line.c_str() + at + label.size());
}

} // namespace engine_retry_count_test

using namespace engine_retry_count_test;

BOOST_AUTO_TEST_SUITE(EngineRetryCountTest)

BOOST_AUTO_TEST_CASE(repeatedRequestsAreCountedAndSaidAtInfo) {
    BackupSite site;
    Tree files;
    for (int n = 0; n < 30; ++n) {
        files[fmt::format("f{:02}.txt", n)] = qs::test::looseText(3000 + n, static_cast<unsigned>(n));
    }
    site.write(files);
    // Each file is one single-object PUT: the 3rd, 13th and 23rd are answered 503.
    std::vector<qs::test::S3Fault> faults;
    for (const int nth : {3, 13, 23}) {
        faults.push_back({"PUT", "^$", nth, "503"});
    }
    qs::test::armS3Faults(site.storage, faults);
    site.cloud.injectFault({{"rate", 0.1}, {"seed", 7}, {"times", nullptr}, {"status", 503}});
    const int code = site.run();
    site.cloud.clearFaults();
    const auto counts = qs::test::s3FaultCounts(site.storage);
    qs::test::armS3Faults(site.storage, {});
    BOOST_TEST_REQUIRE(code == 0);
    BOOST_TEST_REQUIRE(counts.fired == 3);
    site.checkStored(files);
    const auto requests = site.cloud.requests();
    const auto struck = std::count_if(requests.begin(), requests.end(), [](const json& r) { return r["status"] == 503; });
    BOOST_TEST_REQUIRE(struck > 0);

    const std::string log = qs::test::readFile(site.dir / "log" / "Quillstone-Core.log");
    const auto s3Lines = infoLines(log, "S3 request failed and is sent again");
    const auto restLines = infoLines(log, "REST request failed and is sent again");
    BOOST_TEST(s3Lines.size() == 3u);
    BOOST_TEST(!restLines.empty());
    BOOST_TEST(restLines.size() <= static_cast<size_t>(struck));

    // The job's summary counts what its run repeated; the run's last lines all it repeated.
    const auto summary = infoLines(log, "Backup job backup-tree summary: ");
    BOOST_TEST_REQUIRE(summary.size() == 1u, log.substr(log.size() > 4000 ? log.size() - 4000 : 0));
    BOOST_TEST(countAfter(summary.front(), "S3: ") == 3, summary.front());
    BOOST_TEST(countAfter(summary.front(), "REST: ") >= 0, summary.front());
    BOOST_TEST(countAfter(summary.front(), "REST: ") <= static_cast<int>(restLines.size()), summary.front());
    const auto total = infoLines(log, "Requests of this run: ");
    BOOST_TEST_REQUIRE(total.size() == 1u);
    BOOST_TEST(countAfter(total.front(), "S3: ") == 3, total.front());
    BOOST_TEST(countAfter(total.front(), "REST: ") == static_cast<int>(restLines.size()), total.front());
    BOOST_TEST(countAfter(total.front(), "Requests of this run: ") == static_cast<int>(3 + restLines.size()), total.front());
}

BOOST_AUTO_TEST_SUITE_END()
