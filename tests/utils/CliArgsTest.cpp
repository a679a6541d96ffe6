// Labels: settings
#include "utils/CliArgs.h"

#include "tests/support/TestSupport.h"

#include <boost/test/data/test_case.hpp>
#include <boost/test/unit_test.hpp>

#include <algorithm>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Checks how a command line is turned into the members of a CliArgs record. Each table row is
// split into words and parsed, the resulting record is flattened to one line of text, and that
// text is compared with the row's expected items. Two further cases call the parser directly, to
// look at repeated parsing and at the error text for an unknown option.
struct Parsed {
    std::vector<std::string> storage;
    std::vector<const char*> argv;
    qs::CliArgs args;
};

// Keeps the argument vector alive with the record that points into it.
std::unique_ptr<Parsed> parse(const std::string& line) {
    // The record lives on the heap and is returned by pointer, so the strings and the pointers
    // into them keep their addresses.
    auto parsed = std::make_unique<Parsed>();
    parsed->storage.push_back("prog");
    // Words are split at whitespace only, with no quoting, so a row cannot express an argument
    // that contains a space.
    std::istringstream words(line);
    for (std::string word; words >> word;) {
        parsed->storage.push_back(word);
    }
    // Pointers are taken only once storage is complete: a later push_back could reallocate it and
    // leave earlier c_str() results dangling.
    for (const auto& word : parsed->storage) {
        parsed->argv.push_back(word.c_str());
    }
    qs::test::captureStdout([&] { parsed->args.parse(static_cast<int>(parsed->argv.size()), parsed->argv.data()); });
    return parsed;
}

// One row: the line and the record's expected members, written as "member=value" items.
struct CliCase {
    const char* line;
    std::vector<std::string> expected;
};

// Boost prints the sample of a data test case through this operator, so a failure shows the
// command line.
std::ostream& operator<<(std::ostream& out, const CliCase& c) {
    return out << c.line;
}

std::string describe(const qs::CliArgs& a) {
    std::string text;
    const auto add = [&text](const char* name, const std::string& value) {
        // Unset members are left out, and version 0 counts as unset. A path or password of "0"
        // would vanish too, so rows should avoid that value.
        if (!value.empty() && value != "0") {
            text += std::string(name) + "=" + value + " ";
        }
    };
    add("command", a.command);
    add("includeVersions", a.includeVersions ? "1" : "");
    add("includeArchives", a.includeArchives ? "1" : "");
    add("sourcePath", a.sourcePath);
    add("targetPath", a.targetPath);
    add("pointInTime", a.pointInTime);
    add("password", a.password);
    add("recursive", a.recursive ? "1" : "");
    add("showProgress", a.showProgress ? "1" : "");
    add("version", std::to_string(a.version));
    add("purge", a.purge ? "1" : "");
    add("trash", a.trash ? "1" : "");
    add("totalOnly", a.totalOnly ? "1" : "");
    add("force", a.force ? "1" : "");
    add("dumpJson", a.dumpJson ? "1" : "");
    add("reentrantToken", a.reentrantToken);
    add("hashName", a.hashName);
    return text;
}

// The same letter depends on the command: -v sets includeVersions for ls, while cp -v2 gives
// version=2 and cp -vx leaves version at 0. Expected values must not contain '=', since the test
// counts those signs.
const CliCase cliCases[] = {
    {"cli ls -v x", {"command=ls", "includeVersions=1", "sourcePath=x"}},
    {"cli ls -A -t 2020-01-01T00:00:00Z dir",
     {"command=ls", "includeVersions=1", "includeArchives=1", "sourcePath=dir", "pointInTime=2020-01-01T00:00:00Z"}},
    {"cli ls -a -r -d x", {"command=ls", "includeArchives=1", "sourcePath=x", "recursive=1", "dumpJson=1"}},
    {"cli cp -r -v2 a b", {"command=cp", "sourcePath=a", "targetPath=b", "recursive=1", "version=2"}},
    {"cli cp -vx -p a", {"command=cp", "sourcePath=a", "showProgress=1"}},
    {"cli ren a b", {"command=ren", "sourcePath=a", "targetPath=b"}},
    {"cli ren -x b", {"command=ren", "sourcePath=-x", "targetPath=b"}},
    {"cli rm -pt x", {"command=rm", "sourcePath=x", "purge=1", "trash=1"}},
    {"cli stat -t T -v x", {"command=stat", "includeVersions=1", "sourcePath=x", "pointInTime=T"}},
    {"cli du -s x", {"command=du", "sourcePath=x", "totalOnly=1"}},
    {"cli mkdir -f x", {"command=mkdir", "sourcePath=x", "force=1"}},
    {"cli share -p word x", {"command=share", "sourcePath=x", "password=word"}},
    {"cli cloudfs -t tok qsfs://link target", {"command=cloudfs", "sourcePath=qsfs://link", "targetPath=target", "reentrantToken=tok"}},
    {"cli encpwd", {"command=encpwd"}},
    {"cli encpwd secret", {"command=encpwd", "password=secret"}},
    {"cli hash sha256", {"command=hash", "hashName=sha256"}},
    {"cli df", {"command=df"}},
    {"cli unknown x", {"command=unknown"}},
    {"-b", {}},
    {"cli", {}},
    {"-b Key=v cli ls cli", {"command=ls", "sourcePath=cli"}},
    {"cli ls -z x", {"command=ls", "sourcePath=x"}},
    {"cli ls -t", {"command=ls"}},
};

} // namespace

BOOST_AUTO_TEST_SUITE(CliArgsTest)

BOOST_DATA_TEST_CASE(commands, boost::unit_test::data::make(cliCases), c) {
    const auto parsed = parse(c.line);
    const std::string actual = describe(parsed->args);
    for (const auto& item : c.expected) {
        // The trailing space makes the whole value match, so "sourcePath=x" is not found in
        // "sourcePath=xy ".
        BOOST_TEST(actual.find(item + " ") != std::string::npos, item << " in '" << actual << "'");
    }
    // Catches members set beyond those expected: "cli ls -v x" gives "command=ls includeVersions=1
    // sourcePath=x ", three signs for three items.
    BOOST_TEST(std::count(actual.begin(), actual.end(), '=') == static_cast<long>(c.expected.size()), actual);
    BOOST_TEST(parsed->args.argv == parsed->argv.data());
}

BOOST_AUTO_TEST_CASE(secondParseAddsToTheFirst) {
    auto first = parse("cli ls -v x");
    std::vector<const char*> argv{"qs", "cli", "ls", "-a"};
    // Flags and paths accumulate across calls, whereas argc is replaced by the new count.
    first->args.parse(static_cast<int>(argv.size()), argv.data());
    BOOST_TEST(first->args.includeVersions);
    BOOST_TEST(first->args.includeArchives);
    BOOST_TEST(first->args.sourcePath == "x");
    BOOST_TEST(first->args.argc == 4);
}

BOOST_AUTO_TEST_CASE(unknownOptionIsRefused) {
    std::vector<const char*> argv{"prog", "cli", "ls", "-z", "x"};
    qs::CliArgs args;
    const std::string out = qs::test::captureStdout([&] { args.parse(5, argv.data()); });
    // The message is kept in usageError and not printed by the parser.
    BOOST_TEST(out.empty());
    BOOST_TEST(args.usageError == "illegal option -- z");
}

BOOST_AUTO_TEST_SUITE_END()
