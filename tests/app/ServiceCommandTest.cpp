// Labels: supervisor
// The service commands (-i, -a, -k, -R) through the stand-in of the service manager, which runs
// the supervisor (-S) detached; the unit file they write is checked by systemd's own verifier.
#include "tests/support/ServiceStartReport.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/LogCapture.h"
#include "tests/support/ProcessSupport.h"
#include "tests/support/StandinService.h"
#include "tests/support/TestSupport.h"

#include <boost/filesystem/operations.hpp>
#include <boost/test/unit_test.hpp>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
constexpr auto kServiceLimit = 120s;

using qs::test::ServiceCommandResult;

// The service's folders: units, the stand-in child's records, and the service's own data folder
// (service mode keeps its configuration and logs under PROGRAMDATA).
struct ServiceSite : qs::test::StandinService {
    qs::test::ScopedEnv child{"QS_SUPERVISOR_CHILD", qs::test::helperProgram("qs_supervised_child").string()};
    qs::test::ScopedEnv childDir{"QS_SUPERVISED_CHILD_DIR", (dir / "child").string()};
    qs::test::ScopedEnv scale{"QS_SUPERVISOR_TIME_SCALE", "0.01"};

    ServiceSite() {
        boost::filesystem::create_directories(dir / "child");
        // The stand-in child says where it listens, as the engine does, and ends on SIGTERM.
        qs::test::writeFile(dir / "child" / "plan", "print:PORT=1 print:STARTED serve\n");
    }

    std::vector<std::string> runs() const { return qs::test::fileLines(dir / "child" / "runs"); }
};

} // namespace

BOOST_AUTO_TEST_SUITE(ServiceCommandTest)

BOOST_AUTO_TEST_CASE(installStartStopRemoveThroughTheStandIn) {
    ServiceSite site;
    struct Step {
        const char* option;
        std::string output;
        int code;
    };
    // Before install: nothing to start, stop or remove. Errors name the unit and its file.
    const std::string unit = "Quillstone.service: " + site.unitFile().string();
    for (const Step& step : {Step{"-a", "Error: Can't start service " + unit + ": No such file or directory\n", 1},
                             Step{"-k", "Error: Can't stop service " + unit + ": No such file or directory\n", 1},
                             Step{"-R", "Error: Can't remove service " + unit + ": No such file or directory\n", 1},
                             Step{"-i", "Success install service!\n", 0},
                             Step{"-i", "Error: Can't install service " + unit + ": File exists\n", 1},
                             Step{"-k", "Error: Can't stop service Quillstone.service: it is not running\n", 1}}) {
        const ServiceCommandResult result = site.command(step.option);
        BOOST_TEST(result.output == step.output, step.option);
        BOOST_TEST(result.code == step.code, step.option);
    }
    const std::string unitText = qs::test::readFile(site.unitFile());
    BOOST_TEST(unitText.find("\nExecStart=\"" + qs::test::engineProgramPath() + "\" \"-S\"\n") != std::string::npos, unitText);

    // The start returns once the child said where it listens.
    ServiceCommandResult result = site.command("-a");
    BOOST_TEST(result.output == "");
    BOOST_TEST(result.code == 0);
    const int supervisor = site.supervisorPid();
    BOOST_REQUIRE(site.runs().size() == 1u);
    // The supervisor runs in service mode: its child is told so, and reports to its parent.
    const std::string run = site.runs().front();
    BOOST_TEST(run.find(" ServiceMode=1 ParentPid=" + std::to_string(supervisor) + "\t") != std::string::npos, run);

    result = site.command("-a");
    BOOST_TEST(result.output ==
               "Error: Can't start service Quillstone.service: it is already running (process " + std::to_string(supervisor) + ")\n");
    BOOST_TEST(result.code == 1);

    result = site.command("-k");
    BOOST_TEST(result.output == "");
    BOOST_TEST(result.code == 0);
    BOOST_TEST(qs::test::waitUntil([&] { return !qs::test::processRunning(supervisor); }, kServiceLimit));
    const std::string childPid = run.substr(run.find('\t') + 1, run.find('\t', run.find('\t') + 1) - run.find('\t') - 1);
    BOOST_TEST(!qs::test::processRunning(std::stoi(childPid)));
    // Stopped, not failed: the child was not restarted.
    BOOST_TEST(site.runs().size() == 1u);

    result = site.command("-R");
    BOOST_TEST(result.output == "Success remove service!\n");
    BOOST_TEST(result.code == 0);
    BOOST_TEST(!boost::filesystem::exists(site.unitFile()));
}

BOOST_AUTO_TEST_CASE(removingARunningServiceStopsItFirst) {
    ServiceSite site;
    BOOST_REQUIRE(site.command("-i").code == 0);
    BOOST_REQUIRE(site.command("-a").code == 0);
    const int supervisor = site.supervisorPid();
    const std::string run = site.runs().front();
    const int child = std::stoi(run.substr(run.find('\t') + 1));
    const ServiceCommandResult result = site.command("-R");
    BOOST_TEST(result.output == "Success remove service!\n");
    BOOST_TEST(result.code == 0);
    // Both are gone when the command returns: nothing runs on without a unit to stop it.
    BOOST_TEST(!qs::test::processRunning(supervisor));
    BOOST_TEST(!qs::test::processRunning(child));
    BOOST_TEST(!boost::filesystem::exists(site.unitFile()));
    BOOST_TEST(!boost::filesystem::exists(site.dir / "units" / "Quillstone.service.pid"));
}

BOOST_AUTO_TEST_CASE(startReportsAServiceThatStopsAtOnce) {
    ServiceSite site;
    // The engine refuses to run as a service (no account user name): it ends with 10, and the
    // service with it.
    qs::test::writeFile(site.dir / "child" / "plan", "exit:10\n");
    BOOST_REQUIRE(site.command("-i").code == 0);
    const ServiceCommandResult result = site.command("-a");
    BOOST_TEST(result.code == 1);
    BOOST_TEST(qs::test::afterStartWaitLines(result.output).starts_with("Error: Can't start service Quillstone.service: the engine ended with exit status 10 ("),
               result.output);
    BOOST_TEST(result.output.find("see its log in " + (site.dir / "programdata").string()) != std::string::npos, result.output);
    BOOST_TEST(!boost::filesystem::exists(site.dir / "units" / "Quillstone.service.pid"));
    // Nothing was left running, so the next start is not refused as "already running".
    qs::test::writeFile(site.dir / "child" / "plan", "print:PORT=1 print:STARTED serve\n");
    BOOST_TEST(site.command("-a").code == 0);
    BOOST_TEST(site.command("-R").code == 0);
}

BOOST_AUTO_TEST_CASE(installKeepsTheConfigurationFolderAndRefusesSecrets) {
    ServiceSite site;
    boost::filesystem::create_directories(site.dir / "conf");
    ServiceCommandResult result =
        site.command("-i Password=secret -c '" + (site.dir / "conf").string() + "'");
    BOOST_TEST(result.code == 1);
    BOOST_TEST(result.output == "Error: Can't install service Quillstone.service: Password is a secret and can't be written into " +
                                    site.unitFile().string() + "; put it in the service's configuration file\n");
    BOOST_TEST(!boost::filesystem::exists(site.unitFile()));

    // A relative folder is written as the absolute one, with the settings, in their order.
    result.output = qs::test::runCommand("cd '" + site.dir.path().string() + "' && '" + qs::test::engineProgramPath() +
                                      "' -i -c conf WebUIPort=0 'LogLevel=TRACE' </dev/null 2>&1",
                                  &result.code);
    BOOST_TEST(result.code == 0, result.output);
    const std::string unit = qs::test::readFile(site.unitFile());
    BOOST_TEST(unit.find("\nExecStart=\"" + qs::test::engineProgramPath() + "\" \"-S\" \"-c\" \"" + (site.dir / "conf").string() +
                         "\" \"WebUIPort=0\" \"LogLevel=TRACE\"\n") != std::string::npos,
               unit);
    // The service runs with them: its child is started with that folder.
    BOOST_REQUIRE(site.command("-a").code == 0);
    BOOST_TEST(site.runs().front().find("-c " + (site.dir / "conf").string() + " WebUIPort=0 LogLevel=TRACE") != std::string::npos,
               site.runs().front());
    BOOST_TEST(site.command("-R").code == 0);
}

BOOST_AUTO_TEST_CASE(installedUnitQuotesTheProgramAndPassesSystemdVerification) {
    ServiceSite site;
    // Blanks and systemd's specifier character in the program's folder.
    const qs::Path folder = site.dir / "engine dir%n";
    boost::filesystem::create_directories(folder);
    const qs::Path program = folder / "Quillstone-Core";
    boost::filesystem::copy_file(qs::test::engineProgramPath(), program);
    int code = -1;
    const std::string output = qs::test::runCommand("'" + program.string() + "' -i </dev/null 2>&1", &code);
    BOOST_TEST(output == "Success install service!\n");
    BOOST_REQUIRE(code == 0);
    const std::string unit = qs::test::readFile(site.unitFile());
    BOOST_TEST(unit.find("\nExecStart=\"" + (site.dir / "engine dir%%n" / "Quillstone-Core").string() + "\" \"-S\"\n") != std::string::npos, unit);

    int toolCode = -1;
    qs::test::runCommand("systemd-analyze --version >/dev/null 2>&1", &toolCode);
    if (toolCode != 0) {
        BOOST_TEST_MESSAGE("systemd-analyze can't run here: the unit file is not verified");
    } else {
        const std::string report = qs::test::runCommand("systemd-analyze verify '" + site.unitFile().string() + "' 2>&1", &code);
        BOOST_TEST(code == 0, report);
        BOOST_TEST(report.find("Quillstone.service") == std::string::npos, report);
    }

    // The stand-in starts the program the unit names, blanks and all.
    BOOST_TEST(site.command("-a").code == 0);
    BOOST_REQUIRE(!site.runs().empty());
    const int supervisor = site.supervisorPid();
    BOOST_TEST(boost::filesystem::read_symlink("/proc/" + std::to_string(supervisor) + "/exe") == program);
    BOOST_TEST(site.command("-k").code == 0);
    BOOST_TEST(qs::test::waitUntil([&] { return !qs::test::processRunning(supervisor); }, kServiceLimit));
    BOOST_TEST(site.command("-R").code == 0);
}

BOOST_AUTO_TEST_SUITE_END()
