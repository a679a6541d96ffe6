// Labels: cliservice5 cli
// Fixtures: fakecloud s3
// Timeout: 900
// What the command line says, in the words of the person who reads it: each row is one run of the
// engine program (its test build) against a tenant of the stand-in cloud service (moto as the
// storage of an object whose content is gone), with its own temporary folder. Messages name the
// object they are about, each path once, and no field, library function, part file or internal
// state; stat and du label their lines; local paths reach the terminal escaped as ls escapes
// names; and an upload meets the folder or file the service takes its name for (another letter
// case, another Unicode form) instead of making a twin beside it.
#include "tests/support/ChildProcess.h"
#include "tests/support/CliTenant.h"
#include "tests/support/EngineCli.h"
#include "tests/support/FakeCloud.h"
#include "tests/support/S3TestStorage.h"
#include "tests/support/TestSupport.h"

#include <boost/filesystem/operations.hpp>
#include <boost/test/data/test_case.hpp>
#include <boost/test/unit_test.hpp>
#include <nlohmann/json.hpp>

#include <sys/stat.h>

#include <chrono>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

// A named namespace: the test sources are compiled in unity batches.
namespace clwording {

using qs::test::shellWord;

bool holds(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

size_t times(const std::string& text, const std::string& part) {
    size_t count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
        ++count;
    }
    return count;
}

// The one folder and file of the tenant whose names have other spellings: "Café" and "été.txt" in
// the composed form (NFC), and the same words decomposed (NFD) and in capitals.
const std::string kCafe = "Caf\xc3\xa9";
const std::string kCafeNfd = "Cafe\xcc\x81";
const std::string kCafeUpper = "CAF\xc3\x89";
const std::string kEte = "\xc3\xa9t\xc3\xa9.txt";
const std::string kEteNfd = "e\xcc\x81te\xcc\x81.txt";
const std::string kEteUpper = "\xc3\x89T\xc3\x89.txt";
// U+202E, which turns the rest of a line around on a terminal.
const std::string kRightToLeft = "\xe2\x80\xae";
// Longer than a local name may be (255 bytes).
const std::string kLongName(300, 'n');

// One tenant with the account "u"/"p": /a.txt ("abc"), /dir with f.txt ("def"), /dir/Café with
// été.txt ("def"), and /gone.txt, whose content the storage (moto) does not hold. "@LOCAL" in a
// word stands for a local folder holding up.txt, "@APPROOT" for the engine's application folder.
struct Site : qs::test::CliTenant {
    Site()
        : CliTenant({{{"parent", "dir"}, {"name", kCafe}, {"ref", "cafe"}},
                     {{"parent", "cafe"}, {"name", kEte}, {"size", 3}, {"content", "ZGVm"}},
                     {{"parent", "root"},
                      {"name", "gone.txt"},
                      {"size", 3},
                      {"content", "ZGVm"},
                      {"downloadUrl", qs::test::s3ServerUrl() + "/quillstone-test/no-such-object-96"}}}) {}

    std::string expand(std::string word) const {
        for (const auto& [mark, value] :
             {std::pair<std::string, std::string>{"@LOCAL", local.path().string()}, {"@APPROOT", appRoot.path().string()}}) {
            for (size_t at = word.find(mark); at != std::string::npos; at = word.find(mark)) {
                word.replace(at, mark.size(), value);
            }
        }
        return word;
    }

    std::vector<nlohmann::json> objectsNamed(const std::string& name) const { return qs::test::objectsNamedIn(cloud, name); }

    // The name of the folder the one object of that name lies in.
    std::string folderOf(const std::string& name) const {
        const auto found = objectsNamed(name);
        if (found.size() != 1) {
            return "(" + std::to_string(found.size()) + " objects named " + name + ")";
        }
        const nlohmann::json state = cloud.state();
        for (const auto& account : state["accounts"]) {
            for (const auto& object : account["objects"]) {
                if (object["objectId"] == found[0]["parentId"]) {
                    return object["name"].get<std::string>();
                }
            }
        }
        return "(no folder)";
    }

    std::vector<std::string> settings() const {
        return {"ServiceBaseUrl=" + cloud.baseUrl(), "AppRoot=" + appRoot.path().string(), "UserName=u", "Password=p"};
    }
};

enum class Stream { Out, Err };

struct Run {
    int exitCode = -1;
    std::string out;
    std::string err;
};

struct Row {
    // The reported fault the row checks ("96.4": the fourth of issue 96).
    const char* item;
    std::vector<std::string> words;
    int exitCode;
    Stream stream;
    std::string text;
    // Text that must not be in that stream.
    std::string absent{};
    // Engine words before the account's settings ("-v").
    std::vector<std::string> before{};
    // Run as "<engine> <words>" without the account's settings and "cli".
    bool bare = false;
    // Standard input of the run.
    std::string input{};
    // What is made in the local folder (or the tenant) before the run.
    std::function<void(const Site&)> prepare{};
    // What else the run must have left true.
    std::function<void(const Site&, const Run&)> check{};
};

std::ostream& operator<<(std::ostream& out, const Row& row) {
    out << row.item << ":";
    for (const auto& word : row.words) {
        out << " " << word;
    }
    return out;
}

std::function<void(const Site&)> localFile(const std::string& relative, const std::string& content = "new") {
    return [relative, content](const Site& site) { qs::test::writeFile(site.local / relative, content); };
}

// The upload added a version to the tenant's été.txt and made no object of the other spelling.
std::function<void(const Site&, const Run&)> versionOfEte(const std::string& spelling) {
    return [spelling](const Site& site, const Run&) {
        BOOST_TEST(site.objectsNamed(spelling).empty(), spelling);
        const auto ete = site.objectsNamed(kEte);
        BOOST_TEST_REQUIRE(ete.size() == 1u);
        BOOST_TEST(ete[0]["versions"].size() == 1u, ete[0].dump());
        BOOST_TEST(site.folderOf(kEte) == kCafe);
    };
}

// The upload went into the tenant's Café and made no folder of the other spelling.
std::function<void(const Site&, const Run&)> intoCafe(const std::string& spelling, const std::string& file) {
    return [spelling, file](const Site& site, const Run&) {
        BOOST_TEST(site.objectsNamed(spelling).empty(), spelling);
        BOOST_TEST(site.objectsNamed(kCafe).size() == 1u);
        BOOST_TEST(site.folderOf(file) == kCafe);
    };
}

const std::string kOddFolder = std::string("x\xff\x01");

const std::vector<Row> rows = {
    // du and stat label their lines for a person.
    {"96.4", {"du", "qsfs:///dir"}, 0, Stream::Out, "Count complete:          yes\n", "taskFinished"},
    {"96.4", {"du", "qsfs:///dir"}, 0, Stream::Out, "Size:                    6 bytes\nFiles:                   2\n"},
    {"96.4", {"stat", "qsfs:///dir/f.txt"}, 0, Stream::Out, "Size:                    3 bytes\n", "svc db"},
    {"96.4", {"stat", "qsfs:///dir/f.txt"}, 0, Stream::Out, "Encryption:              none\n", "CryptoNone"},
    {"96.4", {"stat", "qsfs:///dir/f.txt"}, 0, Stream::Out, "Compressed:              no\n", "TokenNone"},
    // What is left out says what it is; a folder left out counts as a folder.
    {"96.4", {"cp", "-r", "@LOCAL/tree", "qsfs:///dir"}, 1, Stream::Err,
     "Skipped @LOCAL/tree/pipe: Not backed up: it is a named pipe (FIFO); only files and folders are backed up\n",
     "fifo_file", {}, false, {},
     [](const Site& site) {
         boost::filesystem::create_directories(site.local / "tree");
         BOOST_REQUIRE(::mkfifo((site.local / "tree" / "pipe").c_str(), 0600) == 0);
     }},
    {"96.4", {"cp", "-r", "@LOCAL/tree", "qsfs:///dir"}, 1, Stream::Err, "\n1 of 1 file and 1 folder not uploaded\n", "2 files",
     {}, false, {},
     [](const Site& site) {
         boost::filesystem::create_directories(site.local / "tree" / "bad\x01" / "inner");
         qs::test::writeFile(site.local / "tree" / "bad\x01" / "inner" / "in.txt", "in");
         qs::test::writeFile(site.local / "tree" / "tab\there.txt", "tab");
     }},
    {"96.4", {"cp", "-r", "@LOCAL/tree", "qsfs:///dir"}, 1, Stream::Err, "\n1 folder not uploaded\n", "1 file", {}, false, {},
     [](const Site& site) { boost::filesystem::create_directories(site.local / "tree" / "bad\x01"); }},
    // A storage that has no content for an object says so, naming the object.
    {"96.4", {"cp", "qsfs:///gone.txt", "@LOCAL/"}, 1, Stream::Err,
     "The storage holds no content (it answered 404) for \"@LOCAL/gone.txt\" (in the cloud \"/gone.txt\")", "Metadata"},
    // A text that is no cloud link says so, whatever it lacks.
    {"96.4", {"cloudfs", "notalink", "@LOCAL"}, 1, Stream::Out,
     R"({"errorMessage":"Transfer failed. The cloud link says neither download nor upload)", "Unknown direction"},
    {"96.4", {"cloudfs", "cloudfs://transfer?objid=nonsense&direction=0", "@LOCAL"}, 1, Stream::Out,
     R"({"errorMessage":"Download failed. The cloud link names no object in a form it can be used with)", "uuid"},
    // A hash this program does not compute is refused at once, in words.
    {"96.4", {"AppRoot=@APPROOT", "cli", "hash", "whirlpool"}, 2, Stream::Err, "hash: 'whirlpool' is not a hash this program computes", "EVP_",
     {}, true},
    {"96.4", {"AppRoot=@APPROOT", "cli", "hash", "nonsense"}, 2, Stream::Err, "hash: 'nonsense' is not a hash this program computes",
     "digest", {}, true},
    // An empty line where -s reads the settings is said to be one.
    {"96.4", {"-s", "AppRoot=@APPROOT", "cli", "ls", "qsfs:///"}, 2, Stream::Err,
     "-s reads the settings (UserName=... Password=...) from one line of standard input, and standard input gave an "
     "empty line or none",
     "Empty username", {}, true, "\n"},
    // A cloud path with . or .. is refused as written.
    {"96.4", {"ls", "qsfs:///../.."}, 1, Stream::Err, "'qsfs:///../..' is not a cloud path", "(dot)"},
    {"96.4", {"stat", "qsfs:///dir/./f.txt"}, 1, Stream::Err, "'qsfs:///dir/./f.txt' is not a cloud path", "(dot)"},
    // Messages name their object.
    {"96.4", {"cp", "-v", "5", "qsfs:///dir/f.txt", "@LOCAL/"}, 1, Stream::Err,
     "qsfs:///dir/f.txt has no version 5: it has none\n"},
    {"96.4", {"cp", "qsfs:///a.txt", "qsfs:///dir/f.txt"}, 1, Stream::Err,
     "An object with same name already exists: qsfs:///dir/f.txt\n"},
    {"96.4", {"cp", "qsfs:///a.txt", "@LOCAL/" + kLongName}, 1, Stream::Err,
     "Can't put the download in place (File name too long): \"@LOCAL/" + kLongName + "\" (in the cloud \"/a.txt\")\n",
     "rename", {}, false, {}, {},
     [](const Site& site, const Run& run) { BOOST_TEST(times(run.err, kLongName) == 1u, run.err); }},
    // Local paths are shown escaped.
    {"96.5", {"cp", "@LOCAL/no\tsuch", "qsfs:///dir"}, 1, Stream::Err, "@LOCAL/no\\tsuch does not exist\n", "\t"},
    {"96.5", {"cp", "@LOCAL/sub\nline", "qsfs:///dir"}, 1, Stream::Err,
     "@LOCAL/sub\\nline is a folder: give -r to copy it with what it holds\n", "sub\n", {}, false, {},
     [](const Site& site) { boost::filesystem::create_directories(site.local / "sub\nline"); }},
    {"96.5", {"cp", "@LOCAL/evil" + kRightToLeft + "txt.exe", "qsfs:///dir"}, 1, Stream::Err,
     "@LOCAL/evil\\u{202e}txt.exe does not exist\n", kRightToLeft},
    {"96.5", {"cp", "-r", "@LOCAL/tree", "qsfs:///dir"}, 1, Stream::Err, "Skipped @LOCAL/tree/x\\xff\\x01: ", kOddFolder,
     {}, false, {}, [](const Site& site) { boost::filesystem::create_directories(site.local / "tree" / kOddFolder); }},
    // The lines of -v show the names escaped too.
    {"96.5", {"cp", "-r", "@LOCAL/rtl" + kRightToLeft + "ab", "qsfs:///dir"}, 0, Stream::Out,
     "Created /dir/rtl\\u{202e}ab/in.txt\n", kRightToLeft, {"-v"}, false, {}, localFile("rtl" + kRightToLeft + "ab/in.txt")},
    {"96.5", {"cp", "-r", "@LOCAL/rtl" + kRightToLeft + "ab", "qsfs:///dir"}, 0, Stream::Err,
     "\"@LOCAL/rtl\\u{202e}ab/in.txt\" -> \"/dir/rtl\\u{202e}ab/in.txt\"", kRightToLeft, {"-v"}, false, {},
     localFile("rtl" + kRightToLeft + "ab/in.txt")},
    // An upload meets the folder or file the service takes its name for.
    {"96.8", {"cp", "@LOCAL/up.txt", "qsfs:///dir/" + kCafeNfd}, 0, Stream::Out, "Average upload speed", {}, {}, false, {},
     {}, intoCafe(kCafeNfd, "up.txt")},
    {"96.8", {"cp", "@LOCAL/up.txt", "qsfs:///dir/" + kCafeUpper}, 0, Stream::Out, "Average upload speed", {}, {}, false,
     {}, {}, intoCafe(kCafeUpper, "up.txt")},
    {"96.8", {"cp", "@LOCAL/" + kEteNfd, "qsfs:///dir/" + kCafe}, 0, Stream::Out, "Average upload speed", {}, {}, false, {},
     localFile(kEteNfd), versionOfEte(kEteNfd)},
    {"96.8", {"cp", "@LOCAL/" + kEteUpper, "qsfs:///dir/" + kCafeUpper}, 0, Stream::Out, "Average upload speed", {}, {},
     false, {}, localFile(kEteUpper), versionOfEte(kEteUpper)},
    {"96.8", {"cp", "-r", "@LOCAL/" + kCafeUpper, "qsfs:///dir"}, 0, Stream::Out, "Average upload speed", {}, {}, false, {},
     localFile(kCafeUpper + "/" + kEteNfd),
     [](const Site& site, const Run& run) {
         BOOST_TEST(site.objectsNamed(kCafeUpper).empty());
         versionOfEte(kEteNfd)(site, run);
     }},
    {"96.8", {"cp", "-r", "@LOCAL/dir", "qsfs:///"}, 0, Stream::Out, "Average upload speed", {}, {}, false, {},
     localFile("dir/" + kCafeNfd + "/new.txt"), intoCafe(kCafeNfd, "new.txt")},
};

Run run(const Site& site, const Row& row) {
    qs::test::TempDir folder;
    const boost::filesystem::path temp = folder / "tmp";
    boost::filesystem::create_directory(temp);
    qs::test::writeFile(folder / "stdin", row.input);
    std::string line = "TMPDIR=" + shellWord(temp.string()) + " exec " + shellWord(qs::test::enginePath());
    for (const auto& word : row.before) {
        line += " " + shellWord(word);
    }
    if (!row.bare) {
        for (const auto& setting : site.settings()) {
            line += " " + shellWord(setting);
        }
        line += " cli";
    }
    for (const auto& word : row.words) {
        line += " " + shellWord(site.expand(word));
    }
    line += " <" + shellWord((folder / "stdin").string()) + " 2>" + shellWord((folder / "stderr").string()) + " >" +
            shellWord((folder / "stdout").string());
    qs::test::ChildProcess child({"/bin/sh", "-c", line});
    Run result;
    result.exitCode = child.wait(std::chrono::seconds(120));
    result.out = qs::test::readFile(folder / "stdout");
    result.err = qs::test::readFile(folder / "stderr");
    return result;
}

} // namespace clwording

BOOST_AUTO_TEST_SUITE(CommandLineWordingTest)

using namespace clwording;

BOOST_DATA_TEST_CASE(row, boost::unit_test::data::make(rows), r) {
    const Site site;
    if (r.prepare) {
        r.prepare(site);
    }
    const Run result = run(site, r);
    BOOST_TEST(result.exitCode == r.exitCode, r << "\nout: " << result.out << "\nerr: " << result.err);
    const std::string& stream = r.stream == Stream::Out ? result.out : result.err;
    BOOST_TEST(holds(stream, site.expand(r.text)), r << "\nout: " << result.out << "\nerr: " << result.err);
    if (!r.absent.empty()) {
        BOOST_TEST(!holds(stream, site.expand(r.absent)), r << "\nout: " << result.out << "\nerr: " << result.err);
    }
    if (r.check) {
        r.check(site, result);
    }
}

BOOST_AUTO_TEST_SUITE_END()
