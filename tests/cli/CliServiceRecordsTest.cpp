// Labels: cliservice4 cli
// Fixtures: fakecloud s3
// What the command line shows of the service's records is what the service keeps, not what a
// lenient stand-in would let through: a file's size is the file's, not its stored stream's; a
// purged folder's content counts nowhere (du, df); a listing and a status at a point in time (-t)
// show the tree as it stood then. Each run is the engine program against a tenant of the stand-in
// service (with moto as its storage where content is sent).
#include "tests/support/CliTenant.h"
#include "tests/support/EngineCli.h"
#include "tests/support/FakeCloud.h"
#include "tests/support/TestSupport.h"

#include <boost/test/unit_test.hpp>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <string>
#include <vector>

// A named namespace: the test sources are compiled in unity batches.
namespace clirecords {

bool holds(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// A status line of stat and du: the name and ":" padded to 25 characters, then the value.
std::string statusLine(const std::string& name, const std::string& value) {
    std::string line = name + ":";
    line.resize(std::max<size_t>(line.size(), 25), ' ');
    return line + value + "\n";
}

// The listing row of that name (without -r), or empty.
std::string rowNamed(const std::string& listing, const std::string& name) {
    size_t start = 0;
    while (start < listing.size()) {
        const size_t end = listing.find('\n', start);
        const std::string row = listing.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (row.size() > name.size() && row.ends_with("\t" + name)) {
            return row;
        }
        if (end == std::string::npos) {
            break;
        }
        start = end + 1;
    }
    return {};
}

// The CliTenant's account and its engine runs, with the account's objects seeded by the test.
struct SeededAccount : qs::test::CliTenant {
    qs::test::EngineCliResult cli(const std::vector<std::string>& words) const {
        return qs::test::EngineCli({"ServiceBaseUrl=" + cloud.baseUrl(), "AppRoot=" + appRoot.path().string(),
                                    "UserName=u", "Password=p"})
            .run(words);
    }
    int64_t idOf(const std::string& name) const {
        const nlohmann::json state = cloud.state();
        for (const auto& account : state["accounts"]) {
            for (const auto& object : account["objects"]) {
                if (object["name"] == name) {
                    return object["objectId"].get<int64_t>();
                }
            }
        }
        BOOST_FAIL("no object named " << name);
        return 0;
    }
};

} // namespace clirecords


BOOST_AUTO_TEST_SUITE(CliServiceRecordsTest)

// Six bytes go up as a stream of 16 (enciphered); the service's record, and so stat, du and ls,
// keep the file's 6.
BOOST_AUTO_TEST_CASE(an_uploaded_file_shows_its_own_size_not_its_streams) {
    qs::test::CliS3Tenant tenant;
    const auto file = tenant.work / "six.txt";
    qs::test::writeFile(file, "abcdef");
    BOOST_TEST_REQUIRE(tenant.cli({"mkdir", "qsfs:///up"}).exitCode == 0);
    const auto sent = tenant.cli({"cp", file.string(), "qsfs:///up"});
    BOOST_TEST_REQUIRE(sent.exitCode == 0, sent.out << sent.err);
    const auto records = tenant.objectsNamed("six.txt");
    BOOST_TEST_REQUIRE(records.size() == 1u);
    // The stream the storage holds is not the file: the test would prove nothing otherwise.
    BOOST_TEST(records[0]["extra"].value("storedSize", int64_t{0}) > 6);

    const auto status = tenant.cli({"stat", "qsfs:///up/six.txt"});
    BOOST_TEST(clirecords::holds(status.out, clirecords::statusLine("Size", "6 bytes")), status.out << status.err);
    const auto usage = tenant.cli({"du", "qsfs:///up/six.txt"});
    BOOST_TEST(usage.exitCode == 0, usage.err);
    BOOST_TEST(usage.out == "6B\n");
    const auto listing = tenant.cli({"ls", "qsfs:///up"});
    BOOST_TEST(clirecords::rowNamed(listing.out, "six.txt").starts_with("6B\t"), listing.out << listing.err);
}

// The account holds /a.txt (3 bytes) and /dir/f.txt (3 bytes); purging /dir leaves 3 bytes in
// one file to count.
BOOST_AUTO_TEST_CASE(a_purged_folders_content_counts_in_neither_du_nor_df) {
    clirecords::SeededAccount account;
    const auto before = account.cli({"df"});
    BOOST_TEST_REQUIRE(clirecords::holds(before.out, "\nActive Files 6B\n"), before.out << before.err);

    const auto purged = account.cli({"rm", "-p", "qsfs:///dir"});
    BOOST_TEST_REQUIRE(purged.exitCode == 0, purged.out << purged.err);

    const auto size = account.cli({"du", "qsfs:///"});
    BOOST_TEST(size.exitCode == 0, size.err);
    BOOST_TEST(clirecords::holds(size.out, clirecords::statusLine("Size", "3 bytes")), size.out);
    BOOST_TEST(clirecords::holds(size.out, clirecords::statusLine("Files", "1")), size.out);
    const auto after = account.cli({"df"});
    BOOST_TEST(after.exitCode == 0, after.err);
    BOOST_TEST(clirecords::holds(after.out, "\nActive Files 3B\n"), after.out);
    BOOST_TEST(clirecords::holds(after.out, "\nUsed Space 3B\n"), after.out);
}

// /pit as seeded, then changed now, long after the point in time T:
//   kept.txt  3 bytes, from before T, archived now
//   grown.txt 3 bytes a minute before T, 9 bytes since just after T
//   late.txt  from after T
//   gone/     with g.txt, from before T, purged now
BOOST_AUTO_TEST_CASE(a_point_in_time_shows_the_tree_as_it_stood_then) {
    clirecords::SeededAccount account;
    account.cloud.seed({{"accounts",
                         {{{"userName", "u"},
                           {"objects",
                            {{{"parent", "root"}, {"name", "pit"}, {"ref", "pit"}, {"uploaded", "2020-01-01T00:00:00Z"}},
                             {{"parent", "pit"}, {"name", "kept.txt"}, {"size", 3}, {"uploaded", "2020-06-01T00:00:00Z"}},
                             {{"parent", "pit"},
                              {"name", "grown.txt"},
                              {"size", 3},
                              {"versions", 1},
                              {"uploaded", "2021-01-01T00:00:00Z"}},
                             {{"parent", "pit"}, {"name", "late.txt"}, {"size", 4}, {"uploaded", "2021-06-01T00:00:00Z"}},
                             {{"parent", "pit"}, {"name", "gone"}, {"ref", "gone"}, {"uploaded", "2020-01-01T00:00:00Z"}},
                             {{"parent", "gone"},
                              {"name", "g.txt"},
                              {"size", 5},
                              {"uploaded", "2020-01-01T00:00:00Z"}}}}}}}});
    account.cloud.changeObject(account.idOf("grown.txt"), {{"size", 9}});
    for (const std::vector<std::string>& change : {std::vector<std::string>{"rm", "qsfs:///pit/kept.txt"},
                                                   std::vector<std::string>{"rm", "-p", "qsfs:///pit/gone"}}) {
        const auto changed = account.cli(change);
        BOOST_TEST_REQUIRE(changed.exitCode == 0, change[1] << ": " << changed.out << changed.err);
    }
    const std::string at = "2020-12-31T23:59:30Z";

    const auto now = account.cli({"ls", "-A", "qsfs:///pit"});
    BOOST_TEST_REQUIRE(now.exitCode == 0, now.out << now.err);
    BOOST_TEST(now.out.ends_with("SUMMARY: FILES=2 FOLDERS=0 VERSIONS=1 ARCHIVES=1\n"), now.out);
    BOOST_TEST(clirecords::rowNamed(now.out, "grown.txt").starts_with("9B\t"), now.out);

    const auto then = account.cli({"ls", "-A", "-t", at, "qsfs:///pit"});
    BOOST_TEST_REQUIRE(then.exitCode == 0, then.out << then.err);
    BOOST_TEST(then.out.ends_with("SUMMARY: FILES=2 FOLDERS=1 VERSIONS=0 ARCHIVES=0\n"), then.out);
    BOOST_TEST(clirecords::holds(clirecords::rowNamed(then.out, "kept.txt"), "\tCOMPLETE(100)"), then.out);
    BOOST_TEST(clirecords::rowNamed(then.out, "grown.txt").starts_with("3B\t2020-12-31 23:59:00\t"), then.out);
    BOOST_TEST(clirecords::rowNamed(then.out, "late.txt").empty(), then.out);
    BOOST_TEST(!clirecords::rowNamed(then.out, "gone").empty(), then.out);

    // The purged folder's content as it stood then, through the lookup of its path at that time.
    const auto inside = account.cli({"ls", "-t", at, "qsfs:///pit/gone"});
    BOOST_TEST(inside.exitCode == 0, inside.out << inside.err);
    BOOST_TEST(clirecords::rowNamed(inside.out, "g.txt").starts_with("5B\t"), inside.out);

    const auto status = account.cli({"stat", "-t", at, "qsfs:///pit/grown.txt"});
    BOOST_TEST(clirecords::holds(status.out, clirecords::statusLine("Size", "3 bytes")), status.out << status.err);
    BOOST_TEST(clirecords::holds(status.out, clirecords::statusLine("Cloud object created", "2020-12-31T23:59:00Z")), status.out);
    const auto lateThen = account.cli({"stat", "-t", at, "qsfs:///pit/late.txt"});
    BOOST_TEST(lateThen.exitCode == 1);
    BOOST_TEST(clirecords::holds(lateThen.out + lateThen.err, "Object not found"), lateThen.out << lateThen.err);
}

BOOST_AUTO_TEST_SUITE_END()
