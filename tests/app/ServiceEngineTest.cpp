// Labels: supervisor
// Fixtures: fakecloud
// The service commands with the engine itself as the supervisor's child, signed in to the
// stand-in cloud service: a start, a stop and a removal leave the engine's state as a clean end
// does.
#include "tests/support/ServiceStartReport.h"
#include "tests/support/FakeCloud.h"
#include "tests/support/LogCapture.h"
#include "tests/support/ProcessSupport.h"
#include "tests/support/StandinService.h"
#include "tests/support/TestSupport.h"

#include <boost/filesystem/directory.hpp>
#include <boost/filesystem/operations.hpp>
#include <boost/test/unit_test.hpp>

#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
constexpr auto kEngineServiceLimit = 120s;
using qs::test::fileLines;
using qs::test::linesContaining;

using CommandResult = qs::test::ServiceCommandResult;

// A service whose configuration folder holds the account and the service's address; the service's
// own folders (service mode) lie below PROGRAMDATA.
struct EngineService : qs::test::StandinService {
    qs::test::FakeCloud cloud;

    EngineService() {
        cloud.addAccount("ada@example.com", "pw");
        qs::test::writeFile(configFile(),
                            "UserName ada@example.com\nPassword pw\nAuth hmac\nServiceBaseUrl " + cloud.baseUrl() +
                                "\nForceHostname servicetest\nWebUIPort 0\n");
    }

    std::vector<std::string> log() const { return fileLines(appRoot() / "log" / "Quillstone-Core.log"); }
    std::vector<std::string> errLog() const { return fileLines(appRoot() / "log" / "Quillstone-Core.errlog"); }

    // Starts the service and waits until its engine has started; returns the engine's process id.
    int start() const {
        const CommandResult started = command("-a");
        BOOST_TEST_REQUIRE(started.code == 0, started.output);
        // The start returned once the engine listened: it runs.
        const std::vector<int> children = qs::test::childProcessesOf(supervisorPid());
        BOOST_TEST_REQUIRE(children.size() == 1u);
        return children.front();
    }

    // The files in the variable folder whose names end so.
    std::vector<std::string> varFiles(const std::string& ending) const {
        std::vector<std::string> found;
        for (const auto& entry : boost::filesystem::directory_iterator(appRoot() / "var")) {
            if (entry.path().filename().string().ends_with(ending)) {
                found.push_back(entry.path().string());
            }
        }
        return found;
    }
};

} // namespace

BOOST_AUTO_TEST_SUITE(ServiceEngineTest)

BOOST_AUTO_TEST_CASE(stoppedServiceEndsItsEngineCleanly) {
    EngineService service;
    const CommandResult installed = service.command("-i -c '" + service.conf.string() + "'");
    BOOST_TEST_REQUIRE(installed.code == 0, installed.output);

    for (int round = 1; round <= 2; ++round) {
        const int engine = service.start();
        const int supervisor = service.supervisorPid();
        BOOST_REQUIRE(qs::test::waitUntil(
            [&] { return linesContaining(service.log(), "Dispatcher started") >= static_cast<size_t>(round); }, kEngineServiceLimit));
        const CommandResult stopped = service.command("-k");
        BOOST_TEST(stopped.code == 0, stopped.output);
        BOOST_REQUIRE(qs::test::waitUntil([&] { return !qs::test::processRunning(supervisor); }, kEngineServiceLimit));
        BOOST_TEST(!qs::test::processRunning(engine));
        // The engine ended on its own at the supervisor's request: not killed, its run marker gone,
        // its database closed without a write-ahead log beside it.
        const auto errLog = service.errLog();
        BOOST_TEST(linesContaining(errLog, "Killing") == 0u);
        BOOST_TEST(linesContaining(errLog, "WARNING") == 0u);
        BOOST_TEST(linesContaining(errLog, "failed") == 0u);
        BOOST_TEST(!boost::filesystem::exists(service.appRoot() / "var" / "halted"), round);
        BOOST_TEST(service.varFiles(".db").size() == 1u, round);
        BOOST_TEST(service.varFiles("-wal").empty(), round);
    }
    // The second start found nothing to recover.
    BOOST_TEST(linesContaining(service.log(), "The previous run was unexpectedly interrupted") == 0u);
    BOOST_TEST(linesContaining(service.log(), "No configuration file") == 0u);
}

BOOST_AUTO_TEST_CASE(removingTheRunningServiceLeavesNoProcess) {
    EngineService service;
    BOOST_TEST_REQUIRE(service.command("-i -c '" + service.conf.string() + "'").code == 0);
    const int engine = service.start();
    const int supervisor = service.supervisorPid();
    const CommandResult removed = service.command("-R");
    BOOST_TEST(removed.output == "Success remove service!\n");
    BOOST_TEST(removed.code == 0);
    BOOST_TEST(!qs::test::processRunning(supervisor));
    BOOST_TEST(!qs::test::processRunning(engine));
    // And a stop finds nothing to stop.
    BOOST_TEST(service.command("-k").code == 1);
}

BOOST_AUTO_TEST_CASE(serviceWithoutAnAccountIsReportedAtStart) {
    EngineService service;
    // No configuration file at all: the engine says so, and that it has no account to serve.
    boost::filesystem::remove(service.configFile());
    BOOST_TEST_REQUIRE(service.command("-i -c '" + service.conf.string() + "'").code == 0);
    const CommandResult started = service.command("-a");
    BOOST_TEST(started.code == 1);
    BOOST_TEST(qs::test::afterStartWaitLines(started.output).starts_with("Error: Can't start service Quillstone.service: the engine ended with exit status 10"),
               started.output);
    BOOST_TEST(linesContaining(service.log(), "Service mode is not enabled (account username is not configured)") == 1u);
    BOOST_TEST(linesContaining(service.log(), "| No configuration file at " + service.configFile().string()) == 1u);
    BOOST_TEST(linesContaining(service.log(), "Loaded config") == 0u);
    BOOST_TEST(service.command("-R").code == 0);
}

BOOST_AUTO_TEST_SUITE_END()
