// Labels: cli
// Fixtures: fakecloud
// The engine's "cli" commands, each run as the engine program itself against a tenant of the
// stand-in cloud service.
#include "tests/support/EngineCli.h"
#include "tests/support/FakeCloud.h"
#include "tests/support/TestSupport.h"
#include "utils/HashInterface.h"
#include "utils/PasswordText.h"

#include <boost/algorithm/string/predicate.hpp>
#include <boost/algorithm/string/split.hpp>
#include <boost/filesystem/operations.hpp>
#include <boost/test/unit_test.hpp>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include <sys/stat.h>

namespace {

// Builds a single-quoted shell word, since run hands the whole command to a shell as one line.
// Inside single quotes a quote can't be escaped, so each one closes the quoting, adds an escaped
// quote and opens it again: it's becomes 'it'\''s'. An empty word becomes '' and so still reaches
// the engine as an argument.
std::string quoted(const std::string& word) {
    std::string text = "'";
    for (char c : word) {
        text += c == '\'' ? std::string("'\\''") : std::string(1, c);
    }
    return text + "'";
}

// What one engine run gave. The exit code is -1 until runCommand stores the real one, and out
// holds standard output and standard error together, because run merges them.
struct Result {
    int exitCode = -1;
    std::string out;
};

// One account "u" with password "p" in a fresh tenant; the engine keeps its folders in a
// temporary folder of its own.
struct CliTenant {
    qs::test::FakeCloud cloud;
    qs::test::TempDir appRoot;
    // The record addAccount returned. commandsThatCanNotWorkSayWhyAndEnd takes the id of the
    // devices folder from it.
    nlohmann::json account;

    CliTenant() { account = cloud.addAccount("u", "p"); }

    // Settings go before the word "cli" and the command's own words after it. The input text is
    // appended unquoted, because the shell must read it as a redirection; a caller must therefore
    // pass valid shell syntax there. By default standard input is /dev/null, so a command that
    // reads it meets the end of file at once instead of holding up the test.
    Result run(const std::vector<std::string>& cliWords, const std::string& password = "p",
               const std::string& input = "</dev/null", const std::vector<std::string>& settings = {}) const {
        std::string line = quoted(qs::test::enginePath()) + " " + quoted("ServiceBaseUrl=" + cloud.baseUrl()) + " " +
                           quoted("AppRoot=" + appRoot.path().string()) + " UserName=u " +
                           quoted("Password=" + password);
        for (const auto& setting : settings) {
            line += " " + quoted(setting);
        }
        line += " cli";
        for (const auto& word : cliWords) {
            line += " " + quoted(word);
        }
        Result result;
        // Both streams land in one text, so a test that compares out with a whole message also
        // shows that nothing else was printed on either stream.
        result.out = qs::test::runCommand(line + " " + input + " 2>&1", &result.exitCode);
        return result;
    }

    // The bodies of the service's recorded requests to matching routes.
    std::vector<nlohmann::json> bodies(const std::string& pathRegex, const std::string& method) const {
        std::vector<nlohmann::json> found;
        for (const auto& request : cloud.requests(pathRegex, method)) {
            found.push_back(request["body"]);
        }
        return found;
    }
};

// A status line: the name and ":" padded to 25 characters, then the value.
std::string statusLine(const std::string& name, const std::string& value) {
    // The padding counts the colon: "Size:" has 5 characters and gets 20 spaces. Taking the larger
    // of the two lengths keeps resize from cutting a name that is longer than the column.
    std::string line = name + ":";
    line.resize(std::max<size_t>(line.size(), 25), ' ');
    return line + value + "\n";
}

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

} // namespace

BOOST_AUTO_TEST_SUITE(CliCommandTest)

BOOST_AUTO_TEST_CASE(mkdirThenListRenameAndRemove) {
    // The steps build on each other in one tenant: the folder made first is listed, then renamed,
    // then removed under its new name, so their order matters.
    CliTenant tenant;
    Result made = tenant.run({"mkdir", "qsfs:///My Computers/h/a"});
    BOOST_TEST(made.exitCode == 0, made.out);

    // A second mkdir of existing folders creates nothing and still succeeds.
    tenant.cloud.clearRequests();
    made = tenant.run({"mkdir", "-f", "qsfs:///My Computers/h/a/"});
    BOOST_TEST(made.exitCode == 0, made.out);
    // The requests were cleared after the first mkdir, whose own creating POSTs would otherwise be
    // found here.
    BOOST_TEST(tenant.cloud.requests("/files", "POST").empty());

    Result listed = tenant.run({"ls", "qsfs:///My Computers/h"});
    BOOST_TEST(listed.exitCode == 0, listed.out);
    BOOST_TEST(boost::starts_with(listed.out, "SIZE\tCREATED\t\t\tMODIFIED\t\tCHANGED\t\t\tTYPE\t\tSTATE\t\t\tNAME\n"), listed.out);
    BOOST_TEST(contains(listed.out, "\tDIR(100)\t"), listed.out);
    BOOST_TEST(contains(listed.out, "\ta\n"), listed.out);
    BOOST_TEST(boost::ends_with(listed.out, "SUMMARY: FILES=0 FOLDERS=1 VERSIONS=0 ARCHIVES=0\n"), listed.out);

    // -d gives the service's records.
    listed = tenant.run({"ls", "-d", "qsfs:///My Computers/h"});
    BOOST_TEST(listed.exitCode == 0, listed.out);
    // With exceptions turned off, text that is not JSON gives a discarded value. The array check
    // below then fails and shows what the engine printed, where a throw would hide it.
    const auto records = nlohmann::json::parse(listed.out, nullptr, false);
    BOOST_TEST_REQUIRE(records.is_array(), listed.out);
    BOOST_TEST_REQUIRE(records.size() == 1u);
    BOOST_TEST(records[0]["name"] == "a");

    const Result renamed = tenant.run({"ren", "qsfs:///My Computers/h/a", "b:c"});
    BOOST_TEST(renamed.exitCode == 0, renamed.out);
    // The new name was typed as b:c, but the request must already carry the cloud's spelling of
    // the colon. The rm below uses that spelling too.
    const auto names = tenant.bodies("/files/metadata/name/", "PUT");
    BOOST_TEST_REQUIRE(names.size() == 1u);
    BOOST_TEST(names[0]["name"].get<std::string>() == "b(colon)c");

    const Result removed = tenant.run({"rm", "-t", "qsfs:///My Computers/h/b(colon)c"});
    BOOST_TEST(removed.exitCode == 0, removed.out);
    const auto states = tenant.bodies("/files/metadata/state/", "PUT");
    BOOST_TEST_REQUIRE(states.size() == 1u);
    // With -t the state asked for is 700; changesThatFail checks that a plain rm asks for 175.
    BOOST_TEST(states[0] == nlohmann::json({{"newState", 700}}));

    const Result missing = tenant.run({"rm", "qsfs:///My Computers/h/nothing"});
    BOOST_TEST(missing.exitCode == 1);
    BOOST_TEST(contains(missing.out, "Object not found: qsfs:///My Computers/h/nothing\n"), missing.out);

    // Nothing the engine printed or logged holds the password.
    BOOST_TEST(!contains(made.out + listed.out + renamed.out + removed.out, "Password=p"));
    // The log is read last, after every run above has had its chance to write to it; they all
    // share this tenant's AppRoot.
    const std::string log = qs::test::readFile(tenant.appRoot.path() / "log" / "Quillstone-Core.batchlog");
    BOOST_TEST(!contains(log, "Password=p"));
}

BOOST_AUTO_TEST_CASE(statAndDuOfAFile) {
    CliTenant tenant;
    // Only a size is seeded, no content: stat and du are checked here on what the service records
    // about the file.
    tenant.cloud.seed({{"accounts",
                        {{{"userName", "u"},
                          {"objects", {{{"parent", "root"}, {"name", "f.txt"}, {"size", 1234}, {"versions", 2}}}}}}}});

    const Result status = tenant.run({"stat", "-v", "qsfs:///f.txt"});
    BOOST_TEST(status.exitCode == 0, status.out);
    BOOST_TEST(contains(status.out, statusLine("Cloud path", "/f.txt")), status.out);
    // The short form divides by 1024: 1234 / 1024 = 1.205, shown as 1.21. Dividing by 1000 would
    // give 1.23.
    BOOST_TEST(contains(status.out, statusLine("Size", "1234 bytes (1.21kB)")), status.out);
    BOOST_TEST(contains(status.out, "Versions:\n#\tCREATED"), status.out);
    // The row numbered 2 must start a line of its own, which shows that the list reaches the
    // second of the two seeded versions.
    BOOST_TEST(contains(status.out, "\n2\t"), status.out);

    const Result usage = tenant.run({"du", "qsfs:///f.txt"});
    BOOST_TEST(usage.exitCode == 0, usage.out);
    // For a file du prints the bare byte count; for a folder it prints status lines, as
    // listingFiltersRecursionAndFolderSize checks.
    BOOST_TEST(usage.out == "1234B\n");

    const Result local = tenant.run({"du", "/f.txt"});
    BOOST_TEST(local.exitCode == 1);
}

BOOST_AUTO_TEST_CASE(listingFiltersRecursionAndFolderSize) {
    CliTenant tenant;
    // Objects without a size are folders here, and "ref" lets later entries name them as parent.
    // State 300 is listed as a version and 175 as an archived file, so the folder top holds one
    // object of each kind the summary counts, while deep.txt can only be seen by recursion.
    tenant.cloud.seed({{"accounts",
                        {{{"userName", "u"},
                          {"objects",
                           {{{"parent", "root"}, {"name", "top"}, {"ref", "top"}},
                            {{"parent", "top"}, {"name", "live.txt"}, {"size", 10}},
                            {{"parent", "top"}, {"name", "old.txt"}, {"size", 20}, {"state", 300}},
                            {{"parent", "top"}, {"name", "gone.txt"}, {"size", 30}, {"state", 175}},
                            {{"parent", "top"}, {"name", "sub"}, {"ref", "sub"}},
                            {{"parent", "sub"}, {"name", "deep.txt"}, {"size", 5}}}}}}}});

    // Hidden rows still count in the summary.
    Result listed = tenant.run({"ls", "qsfs:///top"});
    BOOST_TEST(listed.exitCode == 0, listed.out);
    BOOST_TEST(contains(listed.out, "\tlive.txt\n"));
    BOOST_TEST(!contains(listed.out, "old.txt"));
    BOOST_TEST(!contains(listed.out, "gone.txt"));
    BOOST_TEST(!contains(listed.out, "deep.txt"));
    // live.txt is the file, sub the folder, old.txt the version and gone.txt the archive. deep.txt
    // is not counted, because without -r the listing stays in top.
    BOOST_TEST(boost::ends_with(listed.out, "SUMMARY: FILES=1 FOLDERS=1 VERSIONS=1 ARCHIVES=1\n"), listed.out);

    // Each option uncovers its own kind only: -v shows old.txt and still hides gone.txt, and -a
    // does the reverse.
    listed = tenant.run({"ls", "-v", "qsfs:///top"});
    BOOST_TEST(contains(listed.out, "old.txt"));
    BOOST_TEST(!contains(listed.out, "gone.txt"));
    listed = tenant.run({"ls", "-a", "qsfs:///top"});
    BOOST_TEST(!contains(listed.out, "old.txt"));
    BOOST_TEST(contains(listed.out, "LOCAL_DELETED(175) archived in cloud"), listed.out);

    // Recursive rows carry their whole cloud path.
    listed = tenant.run({"ls", "-A", "-r", "qsfs:///top"});
    BOOST_TEST(listed.exitCode == 0, listed.out);
    BOOST_TEST(contains(listed.out, "\t/top/sub/deep.txt\n"), listed.out);
    BOOST_TEST(contains(listed.out, "\t/top/old.txt\n"), listed.out);
    // FILES rises from 1 to 2 because the recursion adds deep.txt to live.txt; the other counts
    // stay, as sub holds nothing else.
    BOOST_TEST(boost::ends_with(listed.out, "SUMMARY: FILES=2 FOLDERS=1 VERSIONS=1 ARCHIVES=1\n"), listed.out);

    listed = tenant.run({"ls", "-d", "-r", "qsfs:///top"});
    const auto records = nlohmann::json::parse(listed.out, nullptr, false);
    BOOST_TEST_REQUIRE(records.is_array(), listed.out);
    std::vector<std::string> names;
    for (const auto& record : records) {
        names.push_back(record["name"].get<std::string>());
    }
    // Sorting keeps the check independent of the order in which the folders are walked. Neither -v
    // nor -a was given, so the version and the archived file must be missing from the records too.
    std::sort(names.begin(), names.end());
    const std::vector<std::string> expected{"deep.txt", "live.txt", "sub"};
    BOOST_TEST(names == expected, boost::test_tools::per_element());

    // An empty folder is an empty array.
    tenant.cloud.seed({{"accounts", {{{"userName", "u"}, {"objects", {{{"parent", "root"}, {"name", "empty"}}}}}}}});
    listed = tenant.run({"ls", "-d", "qsfs:///empty"});
    BOOST_TEST(nlohmann::json::parse(listed.out, nullptr, false) == nlohmann::json::array(), listed.out);

    // A file is not a folder to list.
    listed = tenant.run({"ls", "qsfs:///top/live.txt"});
    BOOST_TEST(listed.exitCode == 1);
    BOOST_TEST(contains(listed.out, "qsfs:///top/live.txt is a file: ls lists a folder (stat shows a file)\n"), listed.out);

    const Result size = tenant.run({"du", "qsfs:///top"});
    BOOST_TEST(size.exitCode == 0, size.out);
    BOOST_TEST(contains(size.out, statusLine("Count complete", "yes")), size.out);
    // Only the title and its padding to 25 characters are checked, which also fixes Size as the
    // first line of the report.
    BOOST_TEST(boost::starts_with(size.out, "Size:                    "), size.out);

    // A folder has no download information; stat succeeds with its nine lines.
    const Result status = tenant.run({"stat", "qsfs:///top/sub"});
    BOOST_TEST(status.exitCode == 0, status.out);
    BOOST_TEST(contains(status.out, statusLine("Type", "DIR(100)")), status.out);
    BOOST_TEST(!contains(status.out, "URL:"), status.out);

    const Result usage = tenant.run({"df"});
    BOOST_TEST(usage.exitCode == 0, usage.out);
}

BOOST_AUTO_TEST_CASE(refusedCommandsAndStartUps) {
    CliTenant tenant;
    // Command names are matched by case. A command line the engine can't understand ends with exit
    // 2, while a command that was understood but failed ends with exit 1.
    Result result = tenant.run({"LS", "qsfs:///"});
    BOOST_TEST(result.exitCode == 2);
    BOOST_TEST(contains(result.out, "Unknown cli command 'LS'\n"), result.out);

    result = tenant.run({"ls", "qsfs:///"}, "wrong");
    BOOST_TEST(result.exitCode == 1);
    BOOST_TEST(result.out == "Authentication failed\n");
    BOOST_TEST(!contains(result.out, "wrong"));

    // Neither path has the third slash that stands for the root, so the first must not be taken
    // for the root nor the second for a folder in it.
    for (const char* path : {"qsfs://", "qsfs://My Computers"}) {
        result = tenant.run({"ls", path});
        BOOST_TEST(result.exitCode == 1, path);
        BOOST_TEST(result.out == "'" + std::string(path) + "' is not a cloud path: a cloud path starts at the account's root, as in qsfs:///Everywhere\n", path);
    }
    result = tenant.run({"mkdir", "/My Computers/x"});
    BOOST_TEST(result.exitCode == 1);
    BOOST_TEST(result.out == "'/My Computers/x' is a local path; this command works on cloud paths (qsfs:///...)\n");
    result = tenant.run({"ren", "/My Computers/x", "y"});
    BOOST_TEST(result.out == "'/My Computers/x' is a local path; this command works on cloud paths (qsfs:///...)\n");

    // The built-in suites need no start-up: the credentials are never used.
    result = tenant.run({"unittest", "--run_test=SQLiteHelperTest"});
    BOOST_TEST(result.exitCode == 0, result.out);
    BOOST_TEST(contains(result.out, "*** No errors detected"), result.out);

    // "cli" alone lists the commands.
    result = tenant.run({});
    // With no words the command line simply ends in "cli"; that counts as a request for help,
    // hence exit 0 and not 2.
    BOOST_TEST(result.exitCode == 0);
    BOOST_TEST(contains(result.out, "Cli common format:\n"), result.out);
}

BOOST_AUTO_TEST_CASE(startUpCredentialChecks) {
    CliTenant tenant;
    // The command line is put together by hand because CliTenant::run always passes a user name
    // and a password, and here one or both must be absent.
    const std::string prefix = quoted(qs::test::enginePath()) + " " + quoted("ServiceBaseUrl=" + tenant.cloud.baseUrl()) + " " +
                               quoted("AppRoot=" + tenant.appRoot.path().string()) + " ";
    int exitCode = -1;
    std::string out = qs::test::runCommand(prefix + "cli ls qsfs:/// </dev/null 2>&1", &exitCode);
    BOOST_TEST(exitCode == 1);
    BOOST_TEST(out == "Empty username\n");
    out = qs::test::runCommand(prefix + "UserName=u cli ls qsfs:/// </dev/null 2>&1", &exitCode);
    BOOST_TEST(exitCode == 1);
    BOOST_TEST(out == "Password is not set\n");
    // Both refusals come before any log-in is tried: the service has seen no session request.
    BOOST_TEST(tenant.cloud.requests("/account/session").empty());

    // With signed requests there is no log-in: the reporter speaks and the command goes on.
    out = qs::test::runCommand(prefix + "Auth=hmac cli mkdir qsfs:///x </dev/null 2>&1", &exitCode);
    BOOST_TEST(boost::starts_with(out, "Empty username\n"), out);
    // The requests were not cleared in between, so the empty list covers all three commands so
    // far. The log-in of the run below would break it, which is why that run comes after.
    BOOST_TEST(tenant.cloud.requests("/account/session").empty());

    // The batch log of a signed-in command says where the engine keeps its folders.
    BOOST_TEST_REQUIRE(tenant.run({"ls", "qsfs:///"}).exitCode == 0);
    const std::string log = qs::test::readFile(tenant.appRoot.path() / "log" / "Quillstone-Core.batchlog");
    BOOST_TEST(contains(log, "Log location: "), log);
    BOOST_TEST(contains(log, "Var location: "), log);
}

BOOST_AUTO_TEST_CASE(changesThatFail) {
    CliTenant tenant;
    tenant.cloud.seed({{"accounts",
                        {{{"userName", "u"}, {"objects", {{{"parent", "root"}, {"name", "f.txt"}, {"size", 3}}}}}}}});

    // A file in the way of the folder is a failure, not a success.
    Result result = tenant.run({"mkdir", "qsfs:///f.txt"});
    BOOST_TEST(result.exitCode == 1, result.out);

    // The file exists, so the look-up succeeds and only the change itself is answered with 404, as
    // when the object disappears between the two. The message therefore differs from the "Object
    // not found: ..." of a failed look-up.
    tenant.cloud.injectFault({{"method", "PUT"}, {"path", "/files/metadata/name/"}, {"status", 404},
                              {"json", {{"errorMessage", "gone"}}}});
    result = tenant.run({"ren", "qsfs:///f.txt", "g.txt"});
    BOOST_TEST(result.exitCode == 1);
    BOOST_TEST(contains(result.out, "Object not found in cloud\n"), result.out);

    // No "times" is given: the plain rm further down relies on this fault being used up by the one
    // before it.
    tenant.cloud.injectFault({{"method", "PUT"}, {"path", "/files/metadata/state/"}, {"status", 404},
                              {"json", {{"errorMessage", "gone"}}}});
    result = tenant.run({"rm", "qsfs:///f.txt"});
    BOOST_TEST(result.exitCode == 1);
    BOOST_TEST(contains(result.out, "Object not found in cloud\n"), result.out);

    // Without options rm archives.
    result = tenant.run({"rm", "qsfs:///f.txt"});
    BOOST_TEST(result.exitCode == 0, result.out);
    // The last body is the one to check, since the rm that failed sent a request to the same
    // route.
    BOOST_TEST(tenant.bodies("/files/metadata/state/", "PUT").back() == nlohmann::json({{"newState", 175}}));
}

BOOST_AUTO_TEST_CASE(specialFoldersAreRefusedAndTheAccountStaysUsable) {
    CliTenant tenant;
    // The device h is seeded so that /Devices/h exists, and its refusal is about a special folder
    // and not about a missing one.
    tenant.cloud.seed({{"accounts", {{{"userName", "u"}, {"devices", {{{"deviceName", "h"}}}}}}}});
    struct Case {
        std::vector<std::string> words;
        std::string out;
    };
    const std::vector<Case> cases = {
        {{"rm", "qsfs:///"}, "Can't remove qsfs:///: it is a special folder of the account\n"},
        {{"rm", "-p", "qsfs:///Devices"}, "Can't remove qsfs:///Devices: it is a special folder of the account\n"},
        {{"rm", "-t", "qsfs:///Devices/h"}, "Can't remove qsfs:///Devices/h: it is a special folder of the account\n"},
        {{"rm", "qsfs:///Everywhere/"}, "Can't remove qsfs:///Everywhere: it is a special folder of the account\n"},
        {{"rm", "qsfs:///Trash"}, "Can't remove qsfs:///Trash: it is a special folder of the account\n"},
        {{"ren", "qsfs:///Devices", "x"}, "Can't rename qsfs:///Devices: it is a special folder of the account\n"},
        {{"ren", "qsfs:///Devices/h", "x"}, "Can't rename qsfs:///Devices/h: it is a special folder of the account\n"},
        {{"ren", "qsfs:///Everywhere", "x"}, "Can't rename qsfs:///Everywhere: it is a special folder of the account\n"},
    };
    for (const Case& c : cases) {
        const Result result = tenant.run(c.words);
        BOOST_TEST(result.exitCode == 1, c.words[0] << " " << c.words.back());
        BOOST_TEST(result.out == c.out);
    }
    // The refusals are made by the engine itself: no request to change a name or a state was sent
    // for any row.
    BOOST_TEST(tenant.cloud.requests("/files/metadata/", "PUT").empty());

    // Nothing changed: the account works for the next command, and an ordinary folder below a
    // special one is still the command's to change.
    BOOST_TEST_REQUIRE(tenant.run({"mkdir", "qsfs:///Everywhere/docs/x"}).exitCode == 0);
    const Result listed = tenant.run({"ls", "qsfs:///Everywhere/docs"});
    BOOST_TEST(listed.exitCode == 0, listed.out);
    BOOST_TEST(contains(listed.out, "\tx\n"), listed.out);
    // docs still holds x at this point, so this also shows that a folder need not be empty to be
    // removed.
    BOOST_TEST(tenant.run({"rm", "qsfs:///Everywhere/docs"}).exitCode == 0);
}

BOOST_AUTO_TEST_CASE(renameWithoutANewNameChangesNothing) {
    CliTenant tenant;
    BOOST_TEST_REQUIRE(tenant.run({"mkdir", "qsfs:///Everywhere/docs/x"}).exitCode == 0);
    // A missing argument is a usage error with exit 2; the names in the loop are understood but
    // not allowed, which is exit 1. A new name must be a single plain name, so both ".." and one
    // with a slash are turned down.
    Result result = tenant.run({"ren", "qsfs:///Everywhere/docs/x"});
    BOOST_TEST(result.exitCode == 2);
    BOOST_TEST(contains(result.out, "ren needs 2 arguments\n"), result.out);
    for (const char* name : {"..", "a/"}) {
        result = tenant.run({"ren", "qsfs:///Everywhere/docs/x", name});
        BOOST_TEST(result.exitCode == 1, name);
        BOOST_TEST(result.out == "Invalid new name '" + std::string(name) + "'\n");
    }
    BOOST_TEST(tenant.cloud.requests("/files/metadata/name/", "PUT").empty());
    BOOST_TEST(contains(tenant.run({"ls", "qsfs:///Everywhere/docs"}).out, "\tx\n"));
}

// A rename never makes two names in one folder that the cloud can't hold apart (the same name in
// other letters, or the same name itself); an object may still change the case of its own name.
BOOST_AUTO_TEST_CASE(renameToALookAlikeOfANameBesideIsRefused) {
    CliTenant tenant;
    BOOST_TEST_REQUIRE(tenant.run({"mkdir", "qsfs:///Everywhere/docs/data"}).exitCode == 0);
    BOOST_TEST_REQUIRE(tenant.run({"mkdir", "qsfs:///Everywhere/docs/X"}).exitCode == 0);
    // From here on only the requests of the renames count, so the check after the loop can ask for
    // an empty list.
    tenant.cloud.clearRequests();
    const struct {
        std::string name;
        std::string refusal;
    } refused[] = {
        {"DATA", "Can't rename qsfs:///Everywhere/docs/X to DATA: the folder holds data, which the cloud can't tell apart from it\n"},
        {"data", "Can't rename qsfs:///Everywhere/docs/X to data: the folder already holds data\n"},
    };
    // X is the object renamed in both rows and data is the neighbour in the way. DATA differs from
    // it in case only and data is the very same name, and each has its own message.
    for (const auto& c : refused) {
        const Result result = tenant.run({"ren", "qsfs:///Everywhere/docs/X", c.name});
        BOOST_TEST(result.exitCode == 1, c.name);
        BOOST_TEST(result.out == c.refusal);
    }
    BOOST_TEST(tenant.cloud.requests("/files/metadata/name/", "PUT").empty());

    // The only name that Data resembles is the one being replaced, so there is no neighbour to
    // clash with.
    const Result ownCase = tenant.run({"ren", "qsfs:///Everywhere/docs/data", "Data"});
    BOOST_TEST(ownCase.exitCode == 0, ownCase.out);
    const Result listed = tenant.run({"ls", "qsfs:///Everywhere/docs"});
    BOOST_TEST(contains(listed.out, "\tData\n"), listed.out);
    BOOST_TEST(contains(listed.out, "\tX\n"), listed.out);
    // The search minds case, so the new row "Data" does not match; a hit would mean the old name
    // is still there beside it.
    BOOST_TEST(!contains(listed.out, "\tdata\n"), listed.out);
}

BOOST_AUTO_TEST_CASE(commandsThatCanNotWorkSayWhyAndEnd) {
    CliTenant tenant;
    // A refused password, whether the command logs in or signs every request.
    for (const char* auth : {"PASSWORD", "hmac"}) {
        // With PASSWORD the log-in is what fails, with hmac the first signed request; the user
        // must read the same single line for both.
        const Result result = tenant.run({"ls", "qsfs:///"}, "wrong", "</dev/null", {std::string("Auth=") + auth});
        BOOST_TEST(result.exitCode == 1, auth);
        BOOST_TEST(result.out == "Authentication failed\n", auth);
    }
    // The signed form is accepted with the right password.
    const Result signedList = tenant.run({"ls", "qsfs:///"}, "p", "</dev/null", {"Auth=hmac"});
    BOOST_TEST(signedList.exitCode == 0, signedList.out);

    // The service fails: its error, not silence.
    tenant.cloud.injectFault({{"method", "GET"}, {"path", "/files/"}, {"status", 503}, {"times", nullptr}});
    Result result = tenant.run({"ls", "qsfs:///Everywhere"});
    BOOST_TEST(result.exitCode == 1);
    BOOST_TEST(contains(result.out, "Service error: GET /files/"), result.out);
    BOOST_TEST(contains(result.out, "503 Service unavailable\n"), result.out);
    tenant.cloud.clearFaults();

    // Another client archived the devices folder: the account can't be used until the service
    // repairs it, and every command says so at once instead of waiting for the repair.
    tenant.cloud.changeObject(tenant.account["devicesNodeId"].get<int64_t>(), {{"state", 175}});
    const qs::Path local = tenant.appRoot / "f.txt";
    // The source of the cp really exists, so its failure can only come from the state of the
    // account.
    qs::test::writeFile(local, "x");
    for (const std::vector<std::string>& words : {std::vector<std::string>{"mkdir", "qsfs:///Everywhere/y"},
                                                 std::vector<std::string>{"cp", local.string(), "qsfs:///Everywhere/"}}) {
        result = tenant.run(words);
        BOOST_TEST(result.exitCode == 1, words[0]);
        BOOST_TEST(contains(result.out, "Devices node object not found"), result.out);
    }
}

BOOST_AUTO_TEST_CASE(tableTitlesMatchTheirColumns) {
    CliTenant tenant;
    tenant.cloud.seed({{"accounts",
                        {{{"userName", "u"},
                          {"objects", {{{"parent", "root"}, {"name", "f.txt"}, {"size", 1234}, {"versions", 1}}}}}}}});
    // Counts the filled columns of a line. Titles are set apart by one to three tabs to line up,
    // and splitting at each tab leaves empty parts, which are dropped: "TYPE\t\tSTATE" counts as
    // 2. An empty cell is dropped as well, so a row with a gap shows up as one column short.
    const auto fields = [](const std::string& line) {
        std::vector<std::string> parts;
        boost::split(parts, line, [](char c) { return c == '\t'; });
        parts.erase(std::remove(parts.begin(), parts.end(), std::string()), parts.end());
        return parts.size();
    };
    // Text that ends in a line break gives an empty last element, which the loop over the listing
    // has to allow for.
    const auto lines = [](const std::string& text) {
        std::vector<std::string> all;
        boost::split(all, text, [](char c) { return c == '\n'; });
        return all;
    };
    const Result listed = tenant.run({"ls", "qsfs:///"});
    const auto listing = lines(listed.out);
    BOOST_TEST_REQUIRE(listing.size() >= 3u, listed.out);
    BOOST_TEST(fields(listing[0]) == 7u, listing[0]);
    // Skips the title at index 0 and the last two elements, the summary and the empty one after
    // the final line break. With four elements only i = 1 is checked. Adding 2 to i, and not
    // taking 2 from the unsigned size, can't wrap around.
    for (size_t i = 1; i + 2 < listing.size(); ++i) {
        BOOST_TEST(fields(listing[i]) == fields(listing[0]), listing[i]);
    }

    const Result status = tenant.run({"stat", "-v", "qsfs:///f.txt"});
    const auto statusLines = lines(status.out);
    const auto header = std::find(statusLines.begin(), statusLines.end(), "Versions:");
    // Makes sure that two lines follow "Versions:", the titles and the first row, before header[1]
    // and header[2] are read. If the heading is missing, find returns the end, the distance is 0
    // and the test stops here.
    BOOST_TEST_REQUIRE(std::distance(header, statusLines.end()) > 2, status.out);
    BOOST_TEST(fields(header[1]) == 4u, header[1]);
    BOOST_TEST(fields(header[2]) == fields(header[1]), header[2]);
}

BOOST_AUTO_TEST_CASE(localCommandsNeedNoAccount) {
    qs::test::TempDir appRoot;
    // No service address, user name or password is passed, so a command that needed the account
    // could not succeed.
    const std::string prefix = quoted(qs::test::enginePath()) + " " + quoted("AppRoot=" + appRoot.path().string()) + " cli ";
    int exitCode = -1;
    // printf sends no bytes at all, so this is the digest of empty input. For the same reason
    // 'abc' below is sent without a line break, which would change its digest.
    std::string out = qs::test::runCommand("printf '' | " + prefix + "hash sha256", &exitCode);
    BOOST_TEST(exitCode == 0);
    BOOST_TEST(out == "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855\n");
    out = qs::test::runCommand("printf 'abc' | " + prefix + "hash md5", &exitCode);
    BOOST_TEST(out == "900150983cd24fb0d6963f7d28e17f72\n");

    // A password on the command line is refused: every local user reads it through ps.
    qs::test::runCommand(prefix + "encpwd x </dev/null 2>/dev/null", &exitCode);
    BOOST_TEST(exitCode == 2);
    // The line break ends the input and is not part of the password: the key is compared with the
    // MD5 of "x" alone.
    out = qs::test::runCommand("printf 'x\\n' | " + prefix + "encpwd", &exitCode);
    BOOST_TEST(exitCode == 0);
    const auto bar = out.find('|');
    BOOST_TEST_REQUIRE(bar != std::string::npos, out);
    BOOST_TEST(out.find('|', bar + 1) == std::string::npos);
    // The output is the enciphered text, one bar and the key. The key is taken up to the very end
    // and compared whole, so encpwd must not print a line break after it.
    const std::string key = out.substr(bar + 1);
    // The key is the decimal MD5 form of the password; the text deciphers back to it.
    BOOST_TEST(key == qs::crypto::md5Hex("x"));
    BOOST_TEST(qs::crypto::decryptPassword(out.substr(0, bar), key) == "x");

    // Standard error is dropped so that only the JSON record is left to parse. Without an account
    // the record has no device ids, but it still names the device and the version.
    out = qs::test::runCommand(prefix + "getdeviceinfo </dev/null 2>/dev/null", &exitCode);
    BOOST_TEST(exitCode == 0);
    const auto record = nlohmann::json::parse(out);
    BOOST_TEST(!record.contains("deviceGuid"));
    BOOST_TEST(!record.contains("deviceId"));
    BOOST_TEST(record.contains("coreVersion"));
    BOOST_TEST(!record["deviceName"].get<std::string>().empty());
    // None of them starts the batch log.
    BOOST_TEST(!boost::filesystem::exists(appRoot.path() / "log" / "Quillstone-Core.batchlog"));
}

// The configuration file given with -c is read by the commands that work without the cloud too:
// its host name reaches the device record and its account the self-test's log-in.
BOOST_AUTO_TEST_CASE(everyCommandReadsTheConfigurationFile) {
    qs::test::TempDir dir;
    // In the file a name and its value are separated by a space, not by "=" as on the command
    // line. The service address is a local port on which this test starts nothing, so the
    // self-test's log-in has to fail to connect.
    qs::test::writeFile(dir.path() / "config" / "Quillstone-Core.config",
                        "ForceHostname qs-config-host\nUserName someone@example.com\nPassword pw\n"
                        "ServiceBaseUrl http://127.0.0.1:9\n");
    // The file holds a password, so only its owner may read or write it, whatever the umask gave
    // it.
    BOOST_TEST_REQUIRE(::chmod((dir.path() / "config" / "Quillstone-Core.config").c_str(), 0600) == 0);
    // The word after -c is the folder that holds the configuration file, not the file itself.
    const std::string prefix = quoted(qs::test::enginePath()) + " -c " + quoted((dir.path() / "config").string()) + " " +
                               quoted("AppRoot=" + (dir.path() / "root").string()) + " cli ";
    int exitCode = -1;
    const std::string out = qs::test::runCommand(prefix + "getdeviceinfo </dev/null 2>/dev/null", &exitCode);
    BOOST_TEST(exitCode == 0);
    BOOST_TEST(nlohmann::json::parse(out).value("deviceName", "") == "qs-config-host", out);
    const std::string selfTest = qs::test::runCommand(prefix + "selftest </dev/null 2>&1", &exitCode);
    // The two checks belong together: the missing "Empty username" shows that the account was read
    // from the file, and the failed connection shows that the self-test got as far as trying the
    // service.
    BOOST_TEST(selfTest.find("Empty username") == std::string::npos, selfTest);
    BOOST_TEST(selfTest.find("Can't reach the service") != std::string::npos, selfTest);
}

BOOST_AUTO_TEST_SUITE_END()
