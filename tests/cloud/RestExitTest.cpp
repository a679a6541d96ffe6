// Labels: rest
// Fixtures: fakecloud
// Replies after which the REST layer ends the process (or, in a command-line run, throws what a
// person reads instead of waiting), each run in a child process against the stand-in service: the
// exit code and the last lines it logged or printed (the child prints "THROWN <text>", code 3).
#include "tests/support/ChildProcess.h"
#include "tests/support/FakeCloud.h"

#include <boost/test/data/test_case.hpp>
#include <boost/test/unit_test.hpp>

using qs::test::ChildProcess;
using qs::test::FakeCloud;

namespace {

struct ExitCase {
    const char* name;
    const char* action;
    std::vector<std::string> settings;
    nlohmann::json fault;
    bool maintenance;
    int exitCode;
    const char* line;
};
std::ostream& operator<<(std::ostream& out, const ExitCase& c) { return out << c.name; }

const std::string user = "ada@example.com";
const std::string password = "correct horse";

const ExitCase exitCases[] = {
    {"server error in batch mode", "call", {"BatchMode=yes", "Auth=HMAC"},
     {{"path", "/account/information"}, {"status", 503}}, false, 3,
     "THROWN Service error: GET /account/information answered 503 Service unavailable"},
    {"bad credentials in hmac batch mode", "call", {"BatchMode=yes", "Auth=HMAC", "Password=wrong"}, nullptr, false, 3,
     "THROWN Authentication failed"},
    {"bad credentials in hmac mode", "call", {"Auth=HMAC", "Password=wrong"}, nullptr, false, 10,
     "Exit because bad user credentials"},
    {"outdated local database", "call", {"Auth=HMAC"},
     {{"path", "/account/information"}, {"status", 400}, {"json", {{"errorMessage", "Invalid Parent"}}}}, false, 0,
     "Invalid object parent. Local DB outdated."},
    {"rejected renewal", "session", {"Password=wrong"}, nullptr, false, 1, "Exit due bad user credentials"},
    {"maintenance in batch mode", "status", {"BatchMode=yes"}, nullptr, true, 1,
     "announced maintenance from \"start\" to \"end\"\n"},
};

} // namespace

BOOST_AUTO_TEST_SUITE(RestExitTest)

BOOST_DATA_TEST_CASE(process_ends_with_its_code, boost::unit_test::data::make(exitCases), c) {
    FakeCloud cloud;
    cloud.addAccount(user, password);
    if (!c.fault.is_null()) {
        cloud.injectFault(c.fault);
    }
    if (c.maintenance) {
        cloud.setMaintenance(true, "start", "end");
    }
    qs::test::TempDir folder;
    std::vector<std::string> arguments = {qs::test::helperProgram("qs_rest_child").string(), "Action=" + std::string(c.action),
                                          "ServiceBaseUrl=" + cloud.baseUrl(), "UserName=" + user,
                                          "VarDir=" + folder.path().string()};
    arguments.insert(arguments.end(), c.settings.begin(), c.settings.end());
    const bool ownPassword = std::any_of(c.settings.begin(), c.settings.end(),
                                         [](const std::string& s) { return s.starts_with("Password="); });
    if (!ownPassword) {
        arguments.push_back("Password=" + password);
    }
    ChildProcess child(arguments);
    BOOST_TEST(child.wait(std::chrono::seconds(60)) == c.exitCode);
    // What a person reads is on standard error, the rest on standard output.
    BOOST_TEST((child.output() + child.errors()).find(c.line) != std::string::npos, child.output() << child.errors());
    BOOST_TEST(child.output().find("RETURNED") == std::string::npos);
}

BOOST_AUTO_TEST_SUITE_END()
