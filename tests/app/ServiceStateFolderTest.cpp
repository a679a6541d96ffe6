// Labels: cliservice2 supervisor fidelity3
// Fixtures: fakecloud s3
// The service beside a user's own commands: while it runs, a second engine, a second supervisor
// and a backup run on its state folder each refuse at once and touch nothing; a stop returns once
// the service has ended, so a start right after it works; a start reports success only once the
// engine has logged in and started its jobs, and otherwise says why, leaving the administrator's
// configuration file as it was.
#include "tests/support/ServiceStartReport.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/FakeCloud.h"
#include "tests/support/LogCapture.h"
#include "tests/support/ProcessSupport.h"
#include "tests/support/S3TestStorage.h"
#include "tests/support/StandinService.h"
#include "tests/support/TestSupport.h"
#include "utils/Util.h"

#include <boost/filesystem/directory.hpp>
#include <boost/filesystem/operations.hpp>
#include <boost/test/unit_test.hpp>

#include <set>
#include <string>
#include <vector>

namespace service_state_folder_test {

using namespace std::chrono_literals;
// Only limits for a process that hangs; nothing waits for them to pass.
constexpr auto kLimit = 120s;
using qs::test::fileLines;
using qs::test::linesContaining;

using StateFolderCommand = qs::test::ServiceCommandResult;

struct StateFolderService : qs::test::StandinService {
    qs::test::FakeCloud cloud;

    explicit StateFolderService(const std::string& extraConfig = "", const std::string& password = "pw") {
        cloud.addAccount("ada@example.com", "pw");
        qs::test::writeFile(configFile(), "UserName ada@example.com\nPassword " + password + "\nAuth hmac\nServiceBaseUrl " +
                                              cloud.baseUrl() + "\nForceHostname servicetest\nWebUIPort 0\n" + extraConfig);
        const StateFolderCommand installed = command("-i -c '" + conf.string() + "'");
        BOOST_TEST_REQUIRE(installed.code == 0, installed.output);
    }
    ~StateFolderService() { command("-R"); }

    qs::Path varDir() const { return appRoot() / "var"; }
    std::vector<std::string> log() const { return fileLines(appRoot() / "log" / "Quillstone-Core.log"); }
    bool anyVarFileEndingWith(const std::string& ending) const {
        for (const auto& entry : boost::filesystem::directory_iterator(varDir())) {
            if (entry.path().filename().string().ends_with(ending)) {
                return true;
            }
        }
        return false;
    }
};

// The files the engine created in the cloud (first versions or new ones) among the requests the
// stand-in recorded.
size_t sentFiles(const qs::test::FakeCloud& cloud) {
    size_t sent = 0;
    for (const auto& request : cloud.requests("^/files$", "POST")) {
        const auto& spec = request["body"]["cfsObject"];
        const int type = spec["type"].get<int>();
        sent += request["status"] == 201 && type >= 200 && type < 400 ? 1 : 0;
    }
    return sent;
}

// The job reports the engine sent, oldest first (a run's first one, "Started", comes before any
// file is looked at).
std::vector<nlohmann::json> jobReports(const qs::test::FakeCloud& cloud) {
    std::vector<nlohmann::json> reports;
    for (const auto& request : cloud.requests("^/devices/reporting/\\d+/[^/]+$", "PUT")) {
        reports.push_back(request["body"]);
    }
    return reports;
}

// The passes the service's engines finished, as their log tells.
size_t finishedPasses(const StateFolderService& service) {
    return linesContaining(service.log(), "scan complete. Switched to monitoring");
}

// The local paths of the files whose content the engine committed (answered or, with
// `answered` false, still waiting for the answer).
std::set<std::string> commits(const qs::test::FakeCloud& cloud, bool answered = true) {
    std::set<std::string> paths;
    for (const auto& request : cloud.requests("^/files/\\d+$", "PUT")) {
        if (request["body"].contains("eTag") && request["status"].is_null() != answered) {
            paths.insert(request["body"].value("localPath", ""));
        }
    }
    return paths;
}

// Runs the engine program with these arguments to its end (or the limit).
StateFolderCommand runEngineToItsEnd(std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), qs::test::engineProgramPath());
    qs::test::ChildProcess child(arguments);
    StateFolderCommand result;
    result.code = child.wait(kLimit);
    result.output = child.output() + child.errors();
    return result;
}

} // namespace service_state_folder_test

using namespace service_state_folder_test;

BOOST_AUTO_TEST_SUITE(ServiceStateFolderTest)

BOOST_AUTO_TEST_CASE(theRunningServiceKeepsItsStateFolderToItself) {
    StateFolderService service;
    const StateFolderCommand started = service.command("-a");
    BOOST_TEST_REQUIRE(started.code == 0, started.output);
    // Reported once the engine has logged in and started its jobs.
    BOOST_TEST(linesContaining(service.log(), "Authenticated") == 1u);
    const int supervisor = service.supervisorPid();
    const std::vector<int> engines = qs::test::childProcessesOf(supervisor);
    BOOST_TEST_REQUIRE(engines.size() == 1u);
    const size_t starts = linesContaining(service.log(), "Loaded config");

    const std::string conf = (service.dir / "conf").string();
    const std::string var = service.varDir().string();
    struct Row {
        std::vector<std::string> arguments;
        int holder;
    };
    const std::vector<Row> rows = {
        // A user's "back up now" with the service's configuration and state folder.
        {{"-e", "-c", conf, "VarDir=" + var}, engines.front()},
        {{"-b", "-c", conf, "ServiceMode=1"}, engines.front()},
        // A second supervisor (what the letters of -kill, among them l, ran).
        {{"-l", "-c", conf, "ServiceMode=1"}, supervisor},
    };
    for (const auto& row : rows) {
        const StateFolderCommand refused = runEngineToItsEnd(row.arguments);
        const std::string what = row.arguments.front();
        BOOST_TEST(refused.code == 1, what << ": " << refused.output);
        BOOST_TEST(refused.output.find("another Quillstone-Core (pid " + std::to_string(row.holder) + ") uses " + var) !=
                       std::string::npos,
                   what << ": " << refused.output);
    }
    // None of them got as far as reading its configuration into the service's log, nor touched the
    // service's database or its engine.
    BOOST_TEST(linesContaining(service.log(), "Loaded config") == starts);
    BOOST_TEST(!service.anyVarFileEndingWith(".baddatabase"));
    BOOST_TEST(qs::test::childProcessesOf(supervisor) == engines);

    // A stop returns once the service has ended; a start right after it finds nothing running.
    const StateFolderCommand stopped = service.command("-k");
    BOOST_TEST_REQUIRE(stopped.code == 0, stopped.output);
    BOOST_TEST(!qs::test::processRunning(supervisor));
    BOOST_TEST(!qs::test::processRunning(engines.front()));
    const StateFolderCommand again = service.command("-a");
    BOOST_TEST_REQUIRE(again.code == 0, again.output);
    BOOST_TEST(service.command("-k").code == 0);
    BOOST_TEST(linesContaining(service.log(), "The previous run was unexpectedly interrupted") == 0u);
    BOOST_TEST(!service.anyVarFileEndingWith(".baddatabase"));
}

// The service backs a folder up; a user's run with -e on its state folder is refused; after a
// stop and a start the service finds every file sent already: nothing goes again, and the
// database is still the one it was.
BOOST_AUTO_TEST_CASE(aRestartAfterARefusedRunSendsNothingAgain) {
    qs::test::TempDir tree;
    constexpr size_t kFiles = 6;
    for (size_t i = 0; i + 1 < kFiles; ++i) {
        qs::test::writeFile(tree / ("f" + std::to_string(i) + ".txt"), "content of file " + std::to_string(i));
    }
    qs::test::writeFile(tree / "sub" / "g.txt", "in a folder");
    const std::string s3 = qs::test::s3ServerUrl();
    StateFolderService service("S3Endpoint " + s3 + "\nUploadConnectionTestUrl " + s3 + "\nPersistentCache yes\nDefaultJobDirs " +
                               tree.path().string() + "\nDefaultJobDirsEnabled yes\n");
    qs::test::attachS3Storage(service.cloud);
    const StateFolderCommand started = service.command("-a");
    BOOST_TEST_REQUIRE(started.code == 0, started.output);
    // The first pass ends before the stop: a stop in the middle of it leaves files to send again.
    BOOST_TEST_REQUIRE(qs::test::waitUntil([&] { return finishedPasses(service) >= 1; }, kLimit),
                       qs::test::readFile(service.appRoot() / "log" / "Quillstone-Core.log"));
    BOOST_TEST_REQUIRE(sentFiles(service.cloud) == kFiles, qs::test::readFile(service.appRoot() / "log" / "Quillstone-Core.log"));

    const std::string var = service.varDir().string();
    const StateFolderCommand refused =
        runEngineToItsEnd({"-e", "-c", (service.dir / "conf").string(), "VarDir=" + var});
    BOOST_TEST(refused.code == 1, refused.output);
    BOOST_TEST(refused.output.find(") uses " + var) != std::string::npos, refused.output);

    const StateFolderCommand stopped = service.command("-k");
    BOOST_TEST_REQUIRE(stopped.code == 0, stopped.output);
    service.cloud.clearRequests();
    const StateFolderCommand again = service.command("-a");
    BOOST_TEST_REQUIRE(again.code == 0, again.output);
    // The restarted service has compared the whole folder with what it sent.
    BOOST_TEST_REQUIRE(qs::test::waitUntil([&] { return linesContaining(service.log(), "scan complete. Switched to monitoring") >= 2; },
                                           kLimit),
                       qs::test::readFile(service.appRoot() / "log" / "Quillstone-Core.log"));
    BOOST_TEST(sentFiles(service.cloud) == 0u, qs::test::readFile(service.appRoot() / "log" / "Quillstone-Core.log"));
    BOOST_TEST(service.command("-k").code == 0);
    BOOST_TEST(linesContaining(service.log(), "The previous run was unexpectedly interrupted") == 0u);
    BOOST_TEST(!service.anyVarFileEndingWith(".baddatabase"));
}

// The service's configuration folder alone places a user's run on the service's state folder: a
// run given it is refused at once while the service runs (it would otherwise work on a state of its
// own and send every file again), and a supervisor beside an engine that holds that folder stops
// at once with the engine's message instead of starting children that are refused.
BOOST_AUTO_TEST_CASE(theServicesConfigurationAloneLeadsToTheServicesStateFolder) {
    StateFolderService service;
    const std::string conf = (service.dir / "conf").string();
    const std::string var = service.varDir().string();
    const auto usedBy = [&](int pid) { return "Error: another Quillstone-Core (pid " + std::to_string(pid) + ") uses " + var; };

    BOOST_TEST_REQUIRE(service.command("-a").code == 0);
    const std::vector<int> engines = qs::test::childProcessesOf(service.supervisorPid());
    BOOST_TEST_REQUIRE(engines.size() == 1u);
    const StateFolderCommand run = runEngineToItsEnd({"-e", "-c", conf});
    BOOST_TEST(run.code == 1, run.output);
    BOOST_TEST(run.output.find(usedBy(engines.front())) != std::string::npos, run.output);
    BOOST_TEST_REQUIRE(service.command("-k").code == 0);

    // A user's engine on the service's configuration, with the service stopped, holds the folder.
    qs::test::ChildProcess engine({qs::test::engineProgramPath(), "-b", "-c", conf});
    BOOST_TEST_REQUIRE(qs::test::waitUntil(
                           [&] {
                               const auto holder = qs::util::fileToString(service.varDir() / "engine.lock");
                               return holder && *holder == std::to_string(engine.pid()) + "\n";
                           },
                           kLimit),
                       engine.output() + engine.errors());
    for (const std::vector<std::string>& arguments : {std::vector<std::string>{"-l", "-c", conf}, std::vector<std::string>{"-l", "-c", conf, "VarDir=" + var}}) {
        const StateFolderCommand refused = runEngineToItsEnd(arguments);
        BOOST_TEST(refused.code == 1, refused.output);
        BOOST_TEST(refused.output.find(usedBy(engine.pid())) != std::string::npos, refused.output);
    }
    BOOST_TEST(qs::test::processRunning(engine.pid()));
}

// A stop that comes while uploads wait for their commit (two commits are held back by the
// stand-in, every time): the restarted service finishes its scan, sends only the two files whose
// content was never committed, and its report says so.
BOOST_AUTO_TEST_CASE(aStopWithUploadsInFlightSendsOnlyTheUncommittedFilesAfterTheRestart) {
    qs::test::TempDir tree;
    constexpr size_t kFiles = 6;
    for (size_t i = 0; i < kFiles; ++i) {
        qs::test::writeFile(tree / ("f" + std::to_string(i) + ".txt"), "content of file " + std::to_string(i));
    }
    const std::string s3 = qs::test::s3ServerUrl();
    StateFolderService service("S3Endpoint " + s3 + "\nUploadConnectionTestUrl " + s3 + "\nPersistentCache yes\nDefaultJobDirs " +
                               tree.path().string() + "\nDefaultJobDirsEnabled yes\n");
    qs::test::attachS3Storage(service.cloud);
    const auto log = [&] { return qs::test::readFile(service.appRoot() / "log" / "Quillstone-Core.log"); };
    // The gate stays shut until the end: the held requests must not reach the stand-in after the
    // stop, as they would not from an engine that was really stopped.
    service.cloud.injectFault({{"method", "PUT"}, {"path", "^/files/\\d+$"}, {"times", 2}, {"hold", "commits"}});
    BOOST_TEST_REQUIRE(service.command("-a").code == 0);
    BOOST_TEST_REQUIRE(qs::test::waitUntil(
                           [&] { return commits(service.cloud, false).size() == 2 && commits(service.cloud).size() == kFiles - 2; }, kLimit),
                       log());
    const std::set<std::string> held = commits(service.cloud, false);
    BOOST_TEST_REQUIRE(service.command("-k").code == 0);
    BOOST_TEST(finishedPasses(service) == 0u);

    service.cloud.clearRequests();
    BOOST_TEST_REQUIRE(service.command("-a").code == 0);
    BOOST_TEST_REQUIRE(qs::test::waitUntil([&] { return finishedPasses(service) == 1; }, kLimit), log());
    BOOST_TEST(commits(service.cloud) == held, log());
    BOOST_TEST(commits(service.cloud, false).empty());
    const auto reports = jobReports(service.cloud);
    BOOST_TEST_REQUIRE(!reports.empty());
    BOOST_TEST(reports.back()["status"] == "Monitoring", reports.back().dump());
    // The job's count of stored files: the four the stopped run committed and the two sent now.
    BOOST_TEST(reports.back()["transferred"] == kFiles, reports.back().dump());
    BOOST_TEST(reports.back()["remaining"] == 0, reports.back().dump());
    BOOST_TEST(service.command("-k").code == 0);
    service.cloud.openGate("commits");
}

// The service's log folder removed while the engine runs (by hand, by a clean-up of old files):
// the engine's next line makes it again, so what the engine does from then on is in its log, not
// lost line after line until the next start.
BOOST_AUTO_TEST_CASE(aLogFolderRemovedWhileTheServiceRunsIsMadeAgainByTheNextLine) {
    qs::test::TempDir tree;
    qs::test::writeFile(tree / "before.txt", "sent by the first pass");
    const std::string s3 = qs::test::s3ServerUrl();
    // A new file is taken up a second after its event, not thirty.
    StateFolderService service("S3Endpoint " + s3 + "\nUploadConnectionTestUrl " + s3 + "\nFSCutoffInterval 1\nDefaultJobDirs " +
                               tree.path().string() + "\nDefaultJobDirsEnabled yes\n");
    qs::test::attachS3Storage(service.cloud);
    const auto log = [&] { return qs::test::readFile(service.appRoot() / "log" / "Quillstone-Core.log"); };
    BOOST_TEST_REQUIRE(service.command("-a").code == 0);
    BOOST_TEST_REQUIRE(qs::test::waitUntil([&] { return finishedPasses(service) == 1; }, kLimit), log());

    boost::filesystem::remove_all(service.appRoot() / "log");
    const std::string added = (tree / "after.txt").string();
    qs::test::writeFile(added, "sent while the log folder was gone");
    // The engine went on: the file is in the cloud.
    BOOST_TEST_REQUIRE(qs::test::waitUntil([&] { return commits(service.cloud).count(added) == 1; }, kLimit));
    // And its log says so, from the first line after the removal on.
    BOOST_TEST(qs::test::waitUntil([&] { return linesContaining(service.log(), "Uploaded new file \"" + added + "\"") == 1; }, kLimit),
               log());
    BOOST_TEST(linesContaining(service.log(), "Starting upload file \"" + added + "\"") == 1u, log());
    BOOST_TEST(service.command("-k").code == 0);
}

BOOST_AUTO_TEST_CASE(aStartThatCantLogInOrWriteSaysWhyAndLeavesTheConfiguration) {
    struct Row {
        std::string name;
        std::string extraConfig;
        std::string password;
        std::string reason;
    };
    qs::test::TempDir blockerDir;
    qs::test::writeFile(blockerDir / "blocker", "");
    const std::vector<Row> rows = {
        {"wrong password", "", "wrong", "Authentication failed: the service refused the credentials"},
        {"unwritable temporary folder", "TmpDir " + (blockerDir / "blocker" / "tmp").string() + "\n", "pw",
         "Tmp is write protected"},
    };
    for (const auto& row : rows) {
        StateFolderService service(row.extraConfig, row.password);
        const StateFolderCommand started = service.command("-a");
        BOOST_TEST(started.code == 1, row.name << ": " << started.output);
        BOOST_TEST(qs::test::afterStartWaitLines(started.output).starts_with("Error: Can't start service Quillstone.service: the engine ended with exit status"),
                   row.name << ": " << started.output);
        BOOST_TEST(started.output.find(row.reason) != std::string::npos, row.name << ": " << started.output);
        // Nothing keeps running after a failed start.
        BOOST_TEST(service.command("-k").code == 1, row.name);
        const std::string config = qs::test::readFile(service.configFile());
        for (const char* key : {"UserName ada@example.com", "Password ", "ServiceBaseUrl "}) {
            BOOST_TEST(config.find(key) != std::string::npos, row.name << ": " << key << " in " << config);
        }
    }
}

BOOST_AUTO_TEST_SUITE_END()
