// Labels: selfcheck
// The engine's built-in self-check suites ("cli unittest"), run as child processes: a whole run,
// the order of its cases, the disabled failure suite, the scratch folder and its fallbacks, and
// the resolver case against a responder on 127.0.0.1.
#include "tests/support/EngineCli.h"
#include "tests/support/TestSupport.h"

#include <boost/algorithm/string/split.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/filesystem/operations.hpp>
#include <boost/test/unit_test.hpp>

#include <array>
#include <cstdlib>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

namespace {

namespace asio = boost::asio;
using asio::ip::udp;

// Runs "cli unittest" with the options in the folder, TMPDIR set to temp; both output streams,
// piped through cat as a user's pager would, so nothing reaches the report unflushed.
// Variables of its own (environment: "NAME=value ...") come before TMPDIR.
std::string unittest(const std::string& folder, const std::string& temp, const std::string& options, int& exitCode,
                     const std::string& environment = "") {
    const std::string command = "cd '" + folder + "' && " + environment + " TMPDIR='" + temp + "' '" +
                                qs::test::enginePath() + "' cli unittest " + options + " </dev/null 2>&1";
    const std::string out = qs::test::runCommand("( " + command + "; echo \"exit=$?\" ) | cat");
    const auto marker = out.rfind("exit=");
    BOOST_REQUIRE(marker != std::string::npos);
    exitCode = std::stoi(out.substr(marker + 5));
    return out.substr(0, marker);
}

bool outputHas(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// The scratch folder the run's first line names ("Temporary path: "<folder>" free space: ...").
qs::Path scratchFolder(const std::string& out) {
    const std::string lead = "Temporary path: \"";
    if (!out.starts_with(lead)) {
        return qs::Path();
    }
    return qs::Path(out.substr(lead.size(), out.find('"', lead.size()) - lead.size()));
}

// A scratch folder of its own: made by the run in that base folder, "UT_" and a made-up part.
void checkOwnScratchFolder(const std::string& out, const qs::Path& base) {
    const qs::Path scratch = scratchFolder(out);
    BOOST_TEST(scratch.parent_path() == base, out);
    BOOST_TEST(scratch.filename().string().starts_with("UT_"), out);
    BOOST_TEST(scratch.filename().string().size() == 9u, out);
    BOOST_TEST(outputHas(out, "\" free space: "), out);
    BOOST_TEST(!boost::filesystem::exists(boost::filesystem::symlink_status(scratch)), out);
}

// The cases of the module in registration order, with the named suites where they open.
const std::vector<std::string> registrationOrder = {
    "aws_sdk_adaptor_InitTest", "BackgroundTaskDAOTest", "BackupSetIncludeExtensionsTest",
    "BackupSetExcludeExtensionsTest", "BackupConfigurationIsConfigChangedTest",
    "BackupSetIncludeWindowsEntireDriveTest", "windowsStub", "compareUtf8CITest", "CollationTest", "IsChildTest",
    "AES_String", "DES_String", "PersonalKeyEncryption", "DAOServiceTest", "DeviceSetIncludeExtensionsTest",
    "CFSDAOCompileSQLTest", "shouldIgnoreFileTest", "createLocalVersionFileNameTest", "TrunkPathBasedReplaceRegExTest",
    "FormatTrunkpathTest", "efswCreateAndFreeWathesTest", "efswCreateManyWathesTest",
    "efswCreateManyFilesSimultaneoulslyTest", "efswLongFileNameWatcherTest", "negativeTest", "Fail", "Exception",
    "FallbackResolverPositiveTest", "FallbackResolverNegativeTest", "HashInterfaceTest0", "CryptoTest",
    "LzmaFilterTest", "ComplexFilterTest", "jsonDumpNonUtf8Test", "FileRequestHandlerGetFromFileTest", "LoggerTest",
    "LoggerTest", "MiscDAOTest", "MultiThreadOpenSSLTest", "PasswordDeriveBytesTest0", "fnPatternsMatchRegExTest",
    "wildtestTest", "pathsMatchRegExTest", "RestoreDAOCompileSQLTest", "SQLiteHelperTest", "SQLiteTest",
    "SettingsManagerTestRunArgsString", "SettingsManagerTest", "SettingsManagerTest_String_CI",
    "SettingsManagerTest_Quoting", "SettingsManagerTest_Quoting_No_Config_File", "SettingsManagerTest_Bool",
    "SettingsManagerTest_Reload", "SettingsManagerTest_Save", "stacktraceTest", "StartArgsHolderTest",
    "nextDailyStartTest", "nextWeeklyStartTest", "nextMonthlyStartTest", "fromIsoStringTest", "random_time_t",
    "chronoFromJsonStringTest", "UUIDgetLong", "parseKeyValueTest", "settingAsBool0", "settingAsBool1",
    "settingAsBool2", "prepareDirRelative", "prepareDirAbsolute", "fileToString_stringTofile",
    "fileToString_stringTofileRewrite", "fileToStringNofile", "fileToStringNewDir", "humanReadableSizeTest",
    "hasParentOrEqualsTest", "fileSizeTest", "remove_allTest", "functionNameFromContractTest",
    "humanReadableSpeedTest", "fmtTest", "fmtTimePointTest"};

// The test-unit names of a --list_content listing: one line each, indented by level, "*" after
// the units that run by default.
std::vector<std::string> listedUnits(const std::string& listing) {
    std::vector<std::string> units;
    std::istringstream lines(listing);
    std::string line;
    while (std::getline(lines, line)) {
        if (line.empty() || line.starts_with("Temporary path: ")) {
            continue;
        }
        std::string name = line.substr(line.find_first_not_of(' '));
        while (!name.empty() && (name.back() == ' ' || name.back() == '*')) {
            name.pop_back();
        }
        units.push_back(name);
    }
    return units;
}

// Answers every A query with 127.0.0.1, on a thread of its own, until the object goes.
class LoopbackDnsResponder {
public:
    LoopbackDnsResponder() : socket_(io_, udp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0)) {
        receive();
        thread_ = std::thread([this] { io_.run(); });
    }
    ~LoopbackDnsResponder() {
        io_.stop();
        thread_.join();
    }
    LoopbackDnsResponder(const LoopbackDnsResponder&) = delete;
    LoopbackDnsResponder& operator=(const LoopbackDnsResponder&) = delete;

    unsigned short port() const { return socket_.local_endpoint().port(); }

private:
    void receive() {
        socket_.async_receive_from(asio::buffer(buffer_), sender_, [this](boost::system::error_code error, std::size_t size) {
            if (error) {
                return;
            }
            if (size >= 12) {
                std::string reply(buffer_.data(), size);
                reply[2] = '\x81'; // response, recursion desired
                reply[3] = '\x80'; // recursion available, no error
                reply[6] = 0;
                reply[7] = 1; // one answer
                reply[8] = reply[9] = reply[10] = reply[11] = 0;
                // The name by pointer to the question, type A, class IN, TTL 60, 127.0.0.1.
                reply += std::string("\xC0\x0C\x00\x01\x00\x01\x00\x00\x00\x3C\x00\x04\x7F\x00\x00\x01", 16);
                socket_.send_to(asio::buffer(reply), sender_);
            }
            receive();
        });
    }

    asio::io_context io_;
    udp::socket socket_;
    udp::endpoint sender_;
    std::array<char, 512> buffer_{};
    std::thread thread_;
};

} // namespace

BOOST_AUTO_TEST_SUITE(SelfCheckTest)

BOOST_AUTO_TEST_CASE(wholeRunPassesAndLeavesNoScratchFolder) {
    qs::test::TempDir temp;
    int exitCode = -1;
    const std::string out =
        unittest(temp.path().string(), temp.path().string(), "", exitCode);
    BOOST_TEST(exitCode == 0, out);
    checkOwnScratchFolder(out, temp.path());
    BOOST_TEST(outputHas(out, "*** No errors detected"), out);
    BOOST_TEST(boost::filesystem::is_empty(temp.path()));
}

BOOST_AUTO_TEST_CASE(listingFollowsRegistrationOrder) {
    qs::test::TempDir temp;
    int exitCode = -1;
    const std::string out = unittest(temp.path().string(), temp.path().string(), "--list_content", exitCode);
    BOOST_TEST(exitCode == 0, out);
    // Every case of every suite, in order: a case missing from the engine fails here.
    const std::vector<std::string> units = listedUnits(out);
    BOOST_TEST(units == registrationOrder, boost::test_tools::per_element());
    BOOST_TEST(units.size() >= 70u, out);
    BOOST_TEST(outputHas(out, "\nnegativeTest \n    Fail \n    Exception \n"), out); // listed, off by default
    BOOST_TEST(outputHas(out, "\nSettingsManagerTest*\n    SettingsManagerTest_String_CI*\n"), out);
}

BOOST_AUTO_TEST_CASE(negativeSuiteFailsWithTwoReportedFailures) {
    qs::test::TempDir temp;
    int exitCode = -1;
    const std::string out = unittest(temp.path().string(), temp.path().string(), "--run_test=negativeTest", exitCode);
    BOOST_TEST(exitCode != 0, out);
    BOOST_TEST(outputHas(out, "*** 2 failures are detected in the test module \"MasterTest\""), out);
    BOOST_TEST(outputHas(out, "check \"3.14159\" == \"zdetc\" has failed"), out);
    BOOST_TEST(outputHas(out, "check 3.14159 == 1 has failed"), out);
    checkOwnScratchFolder(out, temp.path());
}

BOOST_AUTO_TEST_CASE(noUsableFolderPrintsWhyAndRunsNothing) {
    int exitCode = -1;
    const std::string out = unittest("/proc", "/proc", "", exitCode);
    BOOST_TEST(exitCode == 1, out);
    BOOST_TEST(out ==
                   "ERROR: Both directories \"/proc\"(TMPDIR) and \"/proc\"(Workdir) are read-only or have lack of free "
                   "space and can't be used for temporary data.\n"
                   "       Set TMPDIR environment to a write-allowed directory: $ TMPDIR=/tmp_write_allowed quillstone cli "
                   "unittest\n"
                   "       or run test in a write-allowed directory: $ cd /tmp_write_allowed && quillstone cli unittest.\n"
                   "       Ensure it has at least 100MB of free drive space\n",
               out);
}

BOOST_AUTO_TEST_CASE(unusableTempFolderFallsBackToWorkingFolder) {
    qs::test::TempDir work;
    int exitCode = -1;
    const std::string out = unittest(work.path().string(), "/proc", "--run_test=SQLiteHelperTest", exitCode);
    BOOST_TEST(exitCode == 0, out);
    checkOwnScratchFolder(out, work.path());
}

// A "UT" folder or link that stands in the temporary folder is someone else's: the run makes a
// folder of its own beside it and leaves both as they were.
BOOST_AUTO_TEST_CASE(whatStandsThereAlreadyIsLeftAlone) {
    qs::test::TempDir elsewhere;
    qs::test::writeFile(elsewhere / "keep", "x");
    // Each way a "UT" may stand there, and the file that must still be there afterwards.
    const std::vector<std::pair<std::function<void(const qs::Path&)>, qs::Path>> planted{
        {[](const qs::Path& where) { qs::test::writeFile(where / "old" / "leftover", "x"); }, "old/leftover"},
        {[&](const qs::Path& where) { boost::filesystem::create_directory_symlink(elsewhere.path(), where); }, "keep"},
    };
    for (const auto& [plant, survivor] : planted) {
        qs::test::TempDir temp;
        plant(temp / "UT");
        int exitCode = -1;
        const std::string out = unittest(temp.path().string(), temp.path().string(), "--run_test=remove_allTest", exitCode);
        BOOST_TEST(exitCode == 0, out);
        checkOwnScratchFolder(out, temp.path());
        BOOST_TEST(qs::test::readFile(temp / "UT" / survivor) == "x", survivor);
    }
}

// The time-point case holds in a zone of the machine's own and in one away from UTC (a POSIX zone
// text, 5:45 ahead, needs no zone files): local time is the zone's, the default stays UTC.
BOOST_AUTO_TEST_CASE(timePointCaseHoldsInEveryZone) {
    qs::test::TempDir temp;
    for (const char* zone : {"TZ=UTC", "TZ=XST-5:45"}) {
        int exitCode = -1;
        const std::string out = unittest(temp.path().string(), temp.path().string(),
                                         "--run_test=fmtTimePointTest --log_level=all", exitCode, zone);
        BOOST_TEST(exitCode == 0, zone << out);
        BOOST_TEST(outputHas(out, zone == std::string("TZ=UTC") ? "check format(\"{}\", tp) == format(\"{:l}\", tp) has passed"
                                                                 : "check format(\"{}\", tp) != format(\"{:l}\", tp) has passed"),
                   zone << out);
    }
}

BOOST_AUTO_TEST_CASE(resolverCaseAsksTheConfiguredResolver) {
    qs::test::TempDir temp;
    LoopbackDnsResponder responder;
    const std::string servers = "FallbackDnsServers=127.0.0.1:" + std::to_string(responder.port());
    int exitCode = -1;
    std::string out = unittest(temp.path().string(), temp.path().string(),
                               "--run_test=FallbackResolverPositiveTest -- " + servers, exitCode);
    BOOST_TEST(exitCode == 0, out);
    BOOST_TEST(outputHas(out, "*** No errors detected"), out);
    // The responder answers every name, so the name that must not resolve resolves as well: the
    // case asked the configured resolver, not a public one.
    out = unittest(temp.path().string(), temp.path().string(), "--run_test=FallbackResolverNegativeTest -- " + servers,
                   exitCode);
    BOOST_TEST(exitCode != 0, out);
}

// The fmt suite's program case (the suite built as a program of its own, qs_fmtsuite_child) in a
// working folder with a "fmt" folder: a program that passes and one that fails after writing more
// than a pipe holds behind an empty line. The case ends, reports the one failure and logs what
// the failing program wrote up to its empty line; the passing program alone passes.
BOOST_AUTO_TEST_CASE(fmtCaseRunsTheProgramsOfItsFolder) {
    qs::test::TempDir work;
    const qs::Path fmt = work.path() / "fmt";
    boost::filesystem::create_directories(fmt);
    const auto program = [&fmt](const std::string& name, const std::string& script) {
        const qs::Path path = fmt / name;
        qs::test::runCommand("printf '%s' '" + script + "' > '" + path.string() + "' && chmod 700 '" + path.string() + "'");
    };
    program("passes", "#!/bin/sh\necho fine\nexit 0\n");
    const std::string child = (boost::filesystem::read_symlink("/proc/self/exe").parent_path() / "qs_fmtsuite_child").string();
    // A case that never ends is ended by the limit (exit 124) and fails here.
    const auto runCase = [&] {
        int exitCode = -1;
        const std::string out = qs::test::runCommand("cd '" + work.path().string() + "' && timeout 120 '" + child +
                                                         "' --run_test=fmtTest --log_level=message 2>&1; echo \"exit=$?\"",
                                                     &exitCode);
        const auto marker = out.rfind("exit=");
        BOOST_REQUIRE(marker != std::string::npos);
        return std::make_pair(std::stoi(out.substr(marker + 5)), out.substr(0, marker));
    };
    auto [code, out] = runCase();
    BOOST_TEST(code == 0, out);
    BOOST_TEST(outputHas(out, "*** No errors detected"), out);

    program("fails", "#!/bin/sh\necho before the gap\necho\nhead -c 300000 /dev/zero | tr \"\\\\0\" x\necho\nexit 3\n");
    std::tie(code, out) = runCase();
    BOOST_TEST(code != 124, "the fmt case did not end: " + out);
    BOOST_TEST(code != 0, out);
    BOOST_TEST(outputHas(out, "*** 1 failure is detected"), out);
    BOOST_TEST(outputHas(out, "before the gap"), out);
    BOOST_TEST(!outputHas(out, "xxxx"), out);
}

BOOST_AUTO_TEST_SUITE_END()
