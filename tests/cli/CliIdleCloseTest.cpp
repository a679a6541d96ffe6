// Labels: clitransfer fidelity5
// Fixtures: fakecloud s3
// Timeout: 600
// Copies up and down through relays that close connections idle for a second, in front of the
// service and of the storage, as relays and load balancers do: every copy ends whole, and no
// request of it fails on a connection the relay had closed.
#include "tests/support/ChildProcess.h"
#include "tests/support/CliTenant.h"
#include "tests/support/EngineCli.h"
#include "tests/support/LogCapture.h"
#include "tests/support/LoopbackServers.h"
#include "tests/support/S3TestStorage.h"
#include "tests/support/TestData.h"
#include "tests/support/TestSupport.h"

#include <boost/filesystem/operations.hpp>
#include <boost/test/unit_test.hpp>

#include <map>
#include <sstream>
#include <regex>
#include <string>
#include <vector>

namespace fs = boost::filesystem;
using namespace std::chrono_literals;
using qs::test::EngineCliResult;

namespace idle_close_test {

uint16_t portOf(const std::string& url) {
    std::smatch match;
    BOOST_REQUIRE(std::regex_search(url, match, std::regex(R"(^https?://[^/]+:(\d+))")));
    return static_cast<uint16_t>(std::stoi(match.str(1)));
}

// The address with its host and port replaced by those of the relay.
std::string through(const qs::test::CountingRelay& relay, const std::string& url) {
    return std::regex_replace(url, std::regex(R"(^http://[^/]+)"), relay.url());
}

// Log and standard error lines of a request that failed on its connection (and of what callers do
// about one: a wait for the network, a pause before the next attempt).
std::vector<std::string> failureLines(const std::string& log) {
    static const std::regex failure(
        "End of file|Connection reset|Broken pipe|HTTP request try error|failed due|test connection|Sleep before next attempt|"
        "Waiting for the");
    std::vector<std::string> found;
    std::istringstream lines(log);
    for (std::string line; std::getline(lines, line);) {
        if (std::regex_search(line, failure)) {
            found.push_back(line);
        }
    }
    return found;
}

} // namespace idle_close_test

BOOST_AUTO_TEST_SUITE(CliIdleCloseTest)

using namespace idle_close_test;

BOOST_AUTO_TEST_CASE(copiesThroughRelaysThatCloseIdleConnections) {
    qs::test::CliS3Tenant site;
    qs::test::CountingRelay service(portOf(site.cloud.baseUrl()), 1000ms);
    qs::test::CountingRelay storage(portOf(qs::test::s3ServerUrl()), 1000ms);
    const std::vector<std::string> relayed{"ServiceBaseUrl=" + through(service, site.cloud.baseUrl()),
                                           "S3Endpoint=" + storage.url(), "UploadConnectionTestUrl=" + storage.url(),
                                           // Every failed request and every wait is in the log.
                                           "LogLevel=TRACE"};

    const fs::path file = site.work / "big.bin";
    const std::string content = qs::test::fastRandomBytes(23 * 1024 * 1024, 5);
    qs::test::writeFile(file, content);
    const std::string folder = "qsfs:///My Computers/h/";
    // The storage keeps back its answer to a part until the relay has closed the engine's kept
    // connection to the service, which the upload then needs again to finish.
    qs::test::armS3Faults(site.storage, {{"PUT", "partNumber=2&", 1, "hold"}});
    const auto up = site.start({"cp", file.string(), folder}, relayed);
    const bool closedWhileHeld = qs::test::waitUntil(
        [&] { return up->wait(0ms) != -1 || (qs::test::s3FaultCounts(site.storage).held > 0 && service.idleCloses() > 0); },
        120s);
    qs::test::armS3Faults(site.storage, {});
    BOOST_TEST_REQUIRE(closedWhileHeld);
    BOOST_TEST_REQUIRE(up->wait(120s) == 0, up->output() << up->errors());

    const fs::path into = site.work / "down";
    fs::create_directories(into);
    const EngineCliResult down = site.cli({"cp", folder + "big.bin", into.string() + "/"}, relayed);
    BOOST_TEST_REQUIRE(down.exitCode == 0, down.out << down.err);
    BOOST_TEST((qs::test::readFile(into / "big.bin") == content));
    BOOST_TEST(qs::test::openMultipartUploads(site.storage) == 0);

    // No request met a connection the relays had closed.
    BOOST_TEST_MESSAGE("idle connections closed: service " << service.idleCloses() << ", storage " << storage.idleCloses());
    std::string log;
    for (const auto& entry : fs::directory_iterator(site.appRoot.path() / "log")) {
        log += qs::test::readFile(entry.path());
    }
    const auto failures = failureLines(log + up->output() + up->errors() + down.out + down.err);
    BOOST_TEST(failures.empty(), failures.size() << " failures, the first: " << (failures.empty() ? "" : failures.front()));
    // Every part went to the storage once.
    std::map<std::string, int> parts;
    for (const auto& request : storage.requests()) {
        std::smatch part;
        if (std::regex_search(request.line, part, std::regex(R"(partNumber=(\d+))"))) {
            ++parts[part.str(1)];
        }
    }
    BOOST_TEST(parts.size() == 5u);
    for (const auto& [number, times] : parts) {
        BOOST_TEST(times == 1, "part " << number << " sent " << times << " times");
    }
}

BOOST_AUTO_TEST_SUITE_END()
