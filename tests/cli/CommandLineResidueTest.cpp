// Labels: cliservice4 cli
// Fixtures: fakecloud s3
// Timeout: 900
// What the command line shows and keeps, as a person or a script meets it: each row is one run of
// the engine program (its test build) against a tenant of the stand-in cloud service, with its own
// temporary folder, which must be empty again when the run ends. Printing the help or the version
// into a full disk fails and says so; the cloud's names reach the terminal escaped and a new name
// with a control character is refused; a copy meets the object the service takes its target for,
// whatever the letter case; messages name each place once and in one form; a download prints no
// key. The credentials leave the argument list before anything else happens, and the README's
// recipe for handing them over on standard input holds for any password.
#include "tests/support/ChildProcess.h"
#include "tests/support/CliTenant.h"
#include "tests/support/EngineCli.h"
#include "tests/support/FakeCloud.h"
#include "tests/support/TestData.h"
#include "tests/support/TestSupport.h"

#include <boost/algorithm/string/split.hpp>
#include <boost/filesystem/operations.hpp>
#include <boost/test/data/test_case.hpp>
#include <boost/test/unit_test.hpp>
#include <nlohmann/json.hpp>

#include <sys/types.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

// A named namespace: the test sources are compiled in unity batches.
namespace clresidue {

using qs::test::shellWord;

bool holds(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// A name anyone sharing a folder could give: an escape sequence that turns a terminal red, and a
// tab that would add a column to the listing.
const std::string kOddName = "e\x1b[31mred\tcol";
const std::string kOddShown = "e\\x1b[31mred\\tcol";
// Longer than a local name may be (255 bytes).
const std::string kLongName(300, 'n');

// One tenant with the account "u"/"p": /a.txt ("abc"), /dir with f.txt ("def"), /odd with a file
// of the odd name and /tree with an empty folder whose name is too long for a local folder.
// @LOCAL in a word stands for a local folder holding up.txt.
struct Site : qs::test::CliTenant {
    Site()
        : CliTenant({{{"parent", "root"}, {"name", "odd"}, {"ref", "odd"}},
                     {{"parent", "odd"}, {"name", kOddName}, {"size", 3}, {"content", "ZGVm"}},
                     {{"parent", "root"}, {"name", "tree"}, {"ref", "tree"}},
                     {{"parent", "tree"}, {"name", kLongName}, {"ref", "long"}}}) {}

    std::string expand(std::string word) const {
        for (size_t at = word.find("@LOCAL"); at != std::string::npos; at = word.find("@LOCAL")) {
            word.replace(at, 6, local.path().string());
        }
        return word;
    }

    // The account's objects of that name, every state.
    size_t objectsNamed(const std::string& name) const {
        size_t count = 0;
        const nlohmann::json state = cloud.state();
        for (const auto& account : state["accounts"]) {
            for (const auto& object : account["objects"]) {
                count += object["name"] == name ? 1 : 0;
            }
        }
        return count;
    }

    std::vector<std::string> settings() const {
        return {"ServiceBaseUrl=" + cloud.baseUrl(), "AppRoot=" + appRoot.path().string(), "UserName=u", "Password=p"};
    }
};

enum class Stream { Out, Err };
// Where the run's standard output goes.
enum class Output { Captured, DevFull };

struct Run {
    int exitCode = -1;
    std::string out;
    std::string err;
    // What the run left in its temporary folder.
    std::vector<std::string> leftInTemp;
};

struct Row {
    // The reported fault the row checks ("89.3": the third of issue 89).
    const char* item;
    std::vector<std::string> words;
    int exitCode;
    Stream stream;
    std::string text;
    // Text that must be in neither stream.
    std::string absent{};
    // Run as "<engine> <words>" without the account's settings and "cli" ("@SETTINGS" stands for
    // the settings then).
    bool bare = false;
    Output output = Output::Captured;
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

// The copy made nothing beside the original.
std::function<void(const Site&, const Run&)> onlyOne(const std::string& name) {
    return [name](const Site& site, const Run&) { BOOST_TEST(site.objectsNamed(name) == 1, name); };
}

std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> split;
    boost::split(split, text, [](char c) { return c == '\n'; });
    return split;
}

const std::vector<Row> rows = {
    // Help, usage and version into a full disk: exit 1 and a line on standard error.
    {"89.1", {"--help"}, 1, Stream::Err, "could not all be written to standard output", {}, true, Output::DevFull},
    {"89.1", {"-h"}, 1, Stream::Err, "could not all be written to standard output", {}, true, Output::DevFull},
    {"89.1", {"?"}, 1, Stream::Err, "could not all be written to standard output", {}, true, Output::DevFull},
    {"89.1", {"help"}, 1, Stream::Err, "could not all be written to standard output", {}, true, Output::DevFull},
    {"89.1", {"--version"}, 1, Stream::Err, "could not all be written to standard output", {}, true, Output::DevFull},
    {"89.1", {"cli"}, 1, Stream::Err, "could not all be written to standard output", {}, true, Output::DevFull},
    // The help says how names are shown.
    {"89.3", {"--help"}, 0, Stream::Out, "printf '%b' reads them back", {}, true},
    // The own folder spelt in another case is the folder the file is in.
    {"89.2", {"cp", "qsfs:///dir/f.txt", "qsfs:///DIR"}, 1, Stream::Err,
     "An object with same name already exists: qsfs:///dir/f.txt", {}, false, Output::Captured, onlyOne("f.txt")},
    {"89.2", {"cp", "qsfs:///dir/f.txt", "qsfs:///dir"}, 1, Stream::Err,
     "An object with same name already exists: qsfs:///dir/f.txt", {}, false, Output::Captured, onlyOne("f.txt")},
    // A file's name in another case is that file.
    {"89.2", {"cp", "qsfs:///a.txt", "qsfs:///dir/F.TXT"}, 1, Stream::Err, "An object with same name already exists", {},
     false, Output::Captured,
     [](const Site& site, const Run&) {
         BOOST_TEST(site.objectsNamed("F.TXT") == 0);
         BOOST_TEST(site.objectsNamed("f.txt") == 1);
     }},
    // Names reach the terminal escaped; the listing keeps its columns.
    {"89.3", {"ls", "qsfs:///odd"}, 0, Stream::Out, "\t" + kOddShown + "\n", "\x1b", false, Output::Captured,
     [](const Site&, const Run& run) {
         const auto all = lines(run.out);
         const auto tabs = [](const std::string& line) { return std::count(line.begin(), line.end(), '\t'); };
         BOOST_TEST_REQUIRE(all.size() >= 3U, run.out);
         // The header, the one object in its seven columns, the summary.
         BOOST_TEST(tabs(all[1]) == 6, run.out);
     }},
    {"89.3", {"ls", "-r", "qsfs:///odd"}, 0, Stream::Out, "\t/odd/" + kOddShown + "\n", "\x1b"},
    {"89.3", {"stat", "qsfs:///odd/" + kOddName}, 0, Stream::Out, "/odd/" + kOddShown + "\n", "\x1b"},
    // A new name with a control character is refused, and nothing is made.
    {"89.3", {"mkdir", "qsfs:///dir/nl\nline"}, 1, Stream::Err,
     "Can't make the folder qsfs:///dir/nl\\nline: a name can't hold a control character (here \\n)", {}, false,
     Output::Captured,
     [](const Site& site, const Run&) {
         BOOST_TEST(site.objectsNamed("nlline") == 0);
         BOOST_TEST(site.objectsNamed("nl\nline") == 0);
     }},
    {"89.3", {"ren", "qsfs:///dir/f.txt", "g\x1b.txt"}, 1, Stream::Err, "a name can't hold a control character (here \\x1b)",
     {}, false, Output::Captured, onlyOne("f.txt")},
    // Each message names its place once, in one form, in the words of the usage.
    {"89.4", {"cp", "qsfs:///a.txt", "@LOCAL/up.txt/"}, 1, Stream::Err,
     "Can't download into @LOCAL/up.txt: it is a file, not a folder", "is not found"},
    {"89.4", {"cp", "qsfs:///a.txt", "@LOCAL/up.txt/x.txt"}, 1, Stream::Err,
     "Can't download into @LOCAL/up.txt: it is a file, not a folder", "is not found"},
    {"89.4", {"cp", "", "qsfs:///dir"}, 2, Stream::Err, "the source path is empty", "sourcePath"},
    {"89.4", {"ren", "qsfs:///dir/f.txt", ""}, 2, Stream::Err, "the new name is empty", "targetPath"},
    {"89.4", {"ls", "\xc3"}, 2, Stream::Err, "Invalid path: the text is not UTF-8", "parameter"},
    {"89.4", {"mkdir", "qsfs:///a.txt/sub"}, 1, Stream::Err, "qsfs:///a.txt exists and is a file"},
    {"89.4", {"rm", "qsfs:///Trash"}, 1, Stream::Err, "Can't remove qsfs:///Trash: it is a special folder"},
    {"89.4", {"Frobnicate=1", "cli", "hash", "md5"}, 0, Stream::Err, "unknown setting 'Frobnicate' is not used (--help lists",
     "nearest", true},
    {"89.4", {"@SETTINGS", "LogLevel=loud", "cli", "ls", "qsfs:///dir"}, 0, Stream::Err, "loud", {}, true, Output::Captured,
     [](const Site&, const Run& run) {
         const auto all = lines(run.err);
         BOOST_TEST(std::count_if(all.begin(), all.end(),
                                  [](const std::string& line) {
                                      return holds(line, "loud") || holds(line, "Incorrect loglevel");
                                  }) == 1,
                    run.err);
     }},
    // A folder download whose only failure is a folder counts that folder, not "0 of 0 files", and
    // names the local folder once.
    {"89.4", {"cp", "-r", "qsfs:///tree", "@LOCAL/"}, 1, Stream::Err, "1 folder not downloaded", "0 of 0", false,
     Output::Captured,
     [](const Site& site, const Run& run) {
         const std::string folder = (site.local / "tree").string();
         size_t named = 0;
         for (size_t at = run.err.find(folder); at != std::string::npos; at = run.err.find(folder, at + 1)) {
             named += run.err.compare(at, folder.size() + 2, folder + "/n") == 0 ? 0 : 1;
         }
         BOOST_TEST(named == 1u, run.err);
     }},
    // A download prints no key of its content.
    {"89.5", {"cp", "-p", "qsfs:///a.txt", "@LOCAL/down.txt"}, 0, Stream::Out, "Cloud path", "MD5", false,
     Output::Captured,
     [](const Site& site, const Run&) { BOOST_TEST(qs::test::readFile(site.local / "down.txt") == "abc"); }},
};

Run run(const Site& site, const Row& row) {
    qs::test::TempDir folder;
    const boost::filesystem::path temp = folder / "tmp";
    boost::filesystem::create_directory(temp);
    std::string line = "TMPDIR=" + shellWord(temp.string()) + " exec " + shellWord(qs::test::enginePath());
    if (!row.bare) {
        for (const auto& setting : site.settings()) {
            line += " " + shellWord(setting);
        }
        line += " cli";
    }
    for (const auto& word : row.words) {
        if (word == "@SETTINGS") {
            for (const auto& setting : site.settings()) {
                line += " " + shellWord(setting);
            }
        } else {
            line += " " + shellWord(site.expand(word));
        }
    }
    line += " </dev/null 2>" + shellWord((folder / "stderr").string());
    line += row.output == Output::DevFull ? std::string(" >/dev/full") : " >" + shellWord((folder / "stdout").string());
    qs::test::ChildProcess child({"/bin/sh", "-c", line});
    Run result;
    result.exitCode = child.wait(std::chrono::seconds(120));
    result.out = row.output == Output::Captured ? qs::test::readFile(folder / "stdout") : std::string();
    result.err = qs::test::readFile(folder / "stderr");
    for (const auto& entry : boost::filesystem::directory_iterator(temp)) {
        result.leftInTemp.push_back(entry.path().filename().string());
    }
    return result;
}

} // namespace clresidue

BOOST_AUTO_TEST_SUITE(CommandLineResidueTest)

using namespace clresidue;

BOOST_DATA_TEST_CASE(row, boost::unit_test::data::make(rows), r) {
    const Site site;
    const Run result = run(site, r);
    BOOST_TEST(result.exitCode == r.exitCode, r << "\nout: " << result.out << "\nerr: " << result.err);
    const std::string& stream = r.stream == Stream::Out ? result.out : result.err;
    BOOST_TEST(holds(stream, site.expand(r.text)), r << "\nout: " << result.out << "\nerr: " << result.err);
    if (!r.absent.empty()) {
        BOOST_TEST(!holds(result.out + result.err, r.absent), r << "\nout: " << result.out << "\nerr: " << result.err);
    }
    BOOST_TEST(result.leftInTemp.empty(), r << ": left " << (result.leftInTemp.empty() ? "" : result.leftInTemp.front()));
    if (r.check) {
        r.check(site, result);
    }
}

// A file that grows while it is read is not stored as read: the copy ends with exit 1 and one
// sentence naming the local file and its cloud place once each. Once the file rests, a copy
// stores it and every byte comes back. (Moto as the storage.)
BOOST_AUTO_TEST_CASE(aFileThatGrowsWhileReadIsNotStored) {
    const qs::test::CliS3Tenant site;
    const boost::filesystem::path file = site.work / "grow.bin";
    qs::test::writeFile(file, qs::test::fastRandomBytes(8 * 1024 * 1024, 89));
    const std::string folder = "qsfs:///My Computers/h/";
    // The writer appends every 20 ms from before the copy starts until after it ended: reading
    // the file takes several of those, so the file the engine has read is longer than the one it
    // first looked at.
    std::atomic<bool> done{false};
    std::thread writer([&] {
        std::ofstream out(file.string(), std::ios::binary | std::ios::app);
        while (!done) {
            out << std::string(100, 'x') << std::flush;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    });
    const qs::test::EngineCliResult grown = site.cli({"cp", file.string(), folder});
    done = true;
    writer.join();
    const std::string all = grown.out + grown.err;
    BOOST_TEST(grown.exitCode == 1, all);
    BOOST_TEST(holds(grown.err, "File was changed during the uploading"), all);
    const auto times = [&all](const std::string& part) {
        size_t count = 0;
        for (size_t at = all.find(part); at != std::string::npos; at = all.find(part, at + 1)) {
            ++count;
        }
        return count;
    };
    BOOST_TEST(times(file.string()) == 1u, all);
    BOOST_TEST(times("/My Computers/h/grow.bin") == 1u, all);

    const qs::test::EngineCliResult rested = site.cli({"cp", file.string(), folder});
    BOOST_TEST_REQUIRE(rested.exitCode == 0, rested.out + rested.err);
    const boost::filesystem::path back = site.work / "back";
    boost::filesystem::create_directories(back);
    const qs::test::EngineCliResult down = site.cli({"cp", folder + "grow.bin", back.string() + "/"});
    BOOST_TEST_REQUIRE(down.exitCode == 0, down.out + down.err);
    BOOST_TEST((qs::test::readFile(back / "grow.bin") == qs::test::readFile(file)));
}

// The credentials given on the command line are gone from the argument list that every local
// user reads before the process does anything else: stopped at its earliest test seam (before it
// reads a setting), its /proc entry shows none of them.
BOOST_AUTO_TEST_CASE(credentialsLeaveTheArgumentListFirst) {
    const Site site;
    const std::string secret = "pw-Secret-89";
    const std::string account = "who-89@example.com";
    const qs::test::ScopedEnv stop("QS_STOP_AT_START", "1");
    qs::test::ChildProcess child({qs::test::enginePath(), "ServiceBaseUrl=" + site.cloud.baseUrl(),
                                  "AppRoot=" + site.appRoot.path().string(), "UserName=" + account, "Password=" + secret,
                                  "cli", "share", "-p", secret, "qsfs:///a.txt"});
    // The stop is the event waited for (the test's time limit bounds the wait); a child that ends
    // first fails the test.
    siginfo_t info{};
    int waited = 0;
    do {
        info = {};
        waited = ::waitid(P_PID, static_cast<id_t>(child.pid()), &info, WSTOPPED | WEXITED | WNOWAIT);
    } while (waited != 0 && errno == EINTR);
    BOOST_TEST_REQUIRE(waited == 0);
    const bool stopped = info.si_pid == child.pid() && info.si_code == CLD_STOPPED;
    BOOST_TEST_REQUIRE(stopped, "the engine ended before its test seam");
    const std::string arguments = qs::test::readFile("/proc/" + std::to_string(child.pid()) + "/cmdline");
    std::string shown = arguments;
    std::replace(shown.begin(), shown.end(), '\0', ' ');
    BOOST_TEST(!holds(arguments, secret), shown);
    BOOST_TEST(!holds(arguments, account), shown);
    // What stays is what was given, without the values.
    BOOST_TEST(holds(arguments, std::string("Password=\0", 10)), shown);
    BOOST_TEST(holds(arguments, std::string("qsfs:///a.txt\0", 14)), shown);
    child.signal(SIGKILL);
    child.signal(SIGCONT);
    BOOST_TEST(child.wait(std::chrono::seconds(60)) == 128 + SIGKILL);
}

// The README's recipe for the account on standard input (-s), run as it stands, for a password
// holding a backslash, double quotes and a blank; a line that can't be read is refused without
// quoting any of it.
BOOST_AUTO_TEST_CASE(readmeRecipeHandsOverAnyPassword) {
    const char* sourceDir = std::getenv("QS_SOURCE_DIR");
    BOOST_TEST_REQUIRE(sourceDir != nullptr);
    const std::string readme = qs::test::readFile(boost::filesystem::path(sourceDir) / "README.md");
    // The recipe: the indented lines from the quoting helper to the run with -s.
    const auto all = lines(readme);
    const auto last = std::find_if(all.begin(), all.end(), [](const std::string& line) {
        return line.starts_with("    ") && holds(line, "Quillstone-Core -s ");
    });
    BOOST_TEST_REQUIRE((last != all.end()), "README shows no run with -s");
    auto first = last;
    while (first != all.begin() && (first - 1)->starts_with("    ") && !holds(*(first - 1), "Quillstone-Core")) {
        --first;
    }
    std::string recipe;
    for (auto at = first; at <= last; ++at) {
        recipe += at->substr(4) + "\n";
    }
    const auto replace = [&recipe](const std::string& from, const std::string& to) {
        const size_t at = recipe.find(from);
        BOOST_TEST_REQUIRE(at != std::string::npos, "README recipe holds no " << from << ":\n" << recipe);
        recipe.replace(at, from.size(), to);
    };

    qs::test::FakeCloud cloud;
    const std::string password = "a\\b \"c\" d\\\\\"";
    cloud.addAccount("quoted", password);
    const qs::test::TempDir appRoot;
    replace("build/bin/Quillstone-Core", shellWord(qs::test::enginePath()));
    replace("AppRoot=$HOME/.qs", "AppRoot=" + shellWord(appRoot.path().string()) + " ServiceBaseUrl=" + shellWord(cloud.baseUrl()));
    qs::test::TempDir folder;
    qs::test::writeFile(folder / "recipe.sh", recipe);
    int exitCode = -1;
    const std::string out = qs::test::runCommand("user=quoted password=" + shellWord(password) + " sh " +
                                                     shellWord((folder / "recipe.sh").string()) + " 2>" +
                                                     shellWord((folder / "stderr").string()),
                                                 &exitCode);
    const std::string err = qs::test::readFile(folder / "stderr");
    BOOST_TEST(exitCode == 0, recipe << "\nout: " << out << "\nerr: " << err);
    BOOST_TEST(holds(out, "SUMMARY: "), recipe << "\nout: " << out << "\nerr: " << err);

    // The password as it was before the recipe quoted it: the line can't be read as written.
    const std::string secretPart = "zq-secret-tail";
    qs::test::EngineCli engine({"ServiceBaseUrl=" + cloud.baseUrl(), "AppRoot=" + appRoot.path().string()});
    const qs::test::EngineCliResult refused =
        engine.run({"ls", "qsfs:///"}, "\"UserName=quoted\" \"Password=x\"y " + secretPart + "\"\n", true);
    BOOST_TEST(refused.exitCode == 2, refused.out << refused.err);
    BOOST_TEST(holds(refused.err, "the line read from standard input (-s) can't be read as settings"), refused.err);
    BOOST_TEST(!holds(refused.out + refused.err, "secret"), refused.out << refused.err);
}

BOOST_AUTO_TEST_SUITE_END()
