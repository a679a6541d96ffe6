// Labels: fidelity4 cli
// Fixtures: fakecloud
// Timeout: 600
// Cloud names on the command line, one row per run of the engine program against a tenant of the
// stand-in service: every command finds a name by the rule an upload spells it with (a name
// holding ":", "*", "?" or '"' is held as "(colon)" ...), and a copy within the cloud never
// makes a second object of a name beside the first. A row may prepare the tenant and check its
// state afterwards; rows for other commands are added the same way.
#include "tests/support/EngineCli.h"
#include "tests/support/FakeCloud.h"
#include "tests/support/TestSupport.h"

#include <boost/test/data/test_case.hpp>
#include <boost/test/unit_test.hpp>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

// A named namespace: the test sources are compiled in unity batches.
namespace clnames {

bool holds(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// One tenant with the account "u"/"p": /own/a.txt, and the folder "q:x" as the cloud holds it
// ("q(colon)x") with the file "w*?\"" in it, also as the cloud holds it.
struct Tenant {
    qs::test::FakeCloud cloud;
    qs::test::TempDir appRoot;
    qs::test::TempDir local;
    qs::test::EngineCli engine;

    Tenant() {
        cloud.addAccount("u", "p");
        cloud.seed({{"accounts",
                     {{{"userName", "u"},
                       {"objects",
                        {{{"parent", "root"}, {"name", "own"}, {"ref", "own"}},
                         {{"parent", "own"}, {"name", "a.txt"}, {"size", 3}, {"content", "YWJj"}},
                         {{"parent", "root"}, {"name", "other"}, {"ref", "other"}},
                         {{"parent", "root"}, {"name", "q(colon)x"}, {"ref", "q"}},
                         {{"parent", "q"},
                          {"name", "w(asterisk)(question_mark)(double_quote)"},
                          {"size", 3},
                          {"content", "ZGVm"}}}}}}}});
        engine.settings() = {"ServiceBaseUrl=" + cloud.baseUrl(), "AppRoot=" + appRoot.path().string(), "UserName=u",
                             "Password=p"};
        cloud.clearRequests();
    }

    // The names of the tenant's objects that are not archived, versions or purged.
    std::vector<std::string> actualNames() const {
        std::vector<std::string> names;
        const nlohmann::json state = cloud.state();
        for (const auto& account : state["accounts"]) {
            for (const auto& object : account["objects"]) {
                const int state = object.value("state", 100);
                if (state == 100 || state == 125) {
                    names.push_back(object["name"].get<std::string>());
                }
            }
        }
        return names;
    }

    size_t countNamed(const std::string& name) const {
        const auto names = actualNames();
        return static_cast<size_t>(std::count(names.begin(), names.end(), name));
    }
};

struct Row {
    // The reported fault the row checks ("75.7": the seventh of issue 75).
    const char* item;
    std::vector<std::string> words;
    int exitCode;
    // Text standard output (exit code 0) or standard error (else) must hold.
    std::string text;
    // What the tenant must hold afterwards.
    std::function<void(const Tenant&)> check{};
    std::function<void(const Tenant&)> prepare{};
};

std::ostream& operator<<(std::ostream& out, const Row& row) {
    out << row.item << ":";
    for (const auto& word : row.words) {
        out << " " << word;
    }
    return out;
}

std::function<void(const Tenant&)> holdsOnce(const std::string& name) {
    return [name](const Tenant& tenant) { BOOST_TEST(tenant.countNamed(name) == 1u, name); };
}

const std::vector<Row> rows = {
    // A copy into the folder that holds the source, by the folder's name or the file's, is refused.
    {"75.7", {"cp", "qsfs:///own/a.txt", "qsfs:///own"}, 1, "An object with same name already exists: qsfs:///own/a.txt",
     holdsOnce("a.txt")},
    {"75.7", {"cp", "qsfs:///own/a.txt", "qsfs:///own/"}, 1, "An object with same name already exists", holdsOnce("a.txt")},
    {"75.7", {"cp", "qsfs:///own/a.txt", "qsfs:///own/a.txt"}, 1, "An object with same name already exists", holdsOnce("a.txt")},
    // Into another folder the copy is made, once.
    {"75.7", {"cp", "qsfs:///own/a.txt", "qsfs:///other"}, 0, "",
     [](const Tenant& tenant) { BOOST_TEST(tenant.countNamed("a.txt") == 2u); }},
    // A name is found by the spelling the upload gives it, whichever command looks.
    {"75.9", {"ls", "qsfs:///q:x"}, 0, "w(asterisk)(question_mark)(double_quote)"},
    {"75.9", {"stat", "qsfs:///q:x/w*?\""}, 0, "/q(colon)x/w(asterisk)(question_mark)(double_quote)"},
    {"75.9", {"du", "qsfs:///q:x/w*?\""}, 0, "3B"},
    {"75.9", {"share", "qsfs:///q:x"}, 0, "/links?t="},
    {"75.9", {"cp", "qsfs:///q:x/w*?\"", "@LOCAL"}, 0, ""},
    {"75.9", {"rm", "qsfs:///q:x/w*?\""}, 0, "",
     [](const Tenant& tenant) { BOOST_TEST(tenant.countNamed("w(asterisk)(question_mark)(double_quote)") == 0u); }},
    {"75.9", {"ren", "qsfs:///q:x", "r:y"}, 0, "",
     [](const Tenant& tenant) { BOOST_TEST(tenant.countNamed("r(colon)y") == 1u); }},
    {"75.9", {"mkdir", "qsfs:///q:x/n:1"}, 0, "", holdsOnce("n(colon)1")},
    // A backslash separates names, for every command as for cp.
    {"75.9", {"stat", "qsfs:///own\\a.txt"}, 0, "/own/a.txt"},
};

} // namespace clnames

BOOST_AUTO_TEST_SUITE(CliCloudNameTableTest)

using namespace clnames;

BOOST_DATA_TEST_CASE(row, boost::unit_test::data::make(rows), r) {
    Tenant tenant;
    if (r.prepare) {
        r.prepare(tenant);
    }
    std::vector<std::string> words;
    for (std::string word : r.words) {
        if (word == "@LOCAL") {
            word = tenant.local.path().string();
        }
        words.push_back(word);
    }
    const qs::test::EngineCliResult result = tenant.engine.run(words);
    BOOST_TEST(result.exitCode == r.exitCode, r << "\nout: " << result.out << "\nerr: " << result.err);
    BOOST_TEST(holds(r.exitCode == 0 ? result.out : result.err, r.text), r << "\nout: " << result.out << "\nerr: " << result.err);
    if (r.check) {
        BOOST_TEST_CONTEXT(r) {
            r.check(tenant);
        }
    }
}

BOOST_AUTO_TEST_SUITE_END()
