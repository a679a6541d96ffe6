// Labels: cliservice5 cli
// Fixtures: fakecloud s3
// Timeout: 900
// The command line keeps its word, as a person or a script meets it: each row is one run of the
// engine program (its test build) against a tenant of the stand-in cloud service with moto as its
// storage, with a temporary folder of its own that must be empty again when the run ends. A cloud
// link's transfer reads the configuration file as every command does; share opens no link to the
// folders the account rests on; a reader that goes early (| head) ends the run with its clean-up;
// a configuration folder others may write stops the run; a file that gives more bytes than its
// size said is not stored; the usage says where options go, and one run mode is asked for at most.
#include "tests/support/ChildProcess.h"
#include "tests/support/CliTenant.h"
#include "tests/support/EngineCli.h"
#include "tests/support/FakeCloud.h"
#include "tests/support/S3TestStorage.h"
#include "tests/support/TestSupport.h"
#include "utils/FileModes.h"

#include <boost/algorithm/string/split.hpp>
#include <boost/filesystem/operations.hpp>
#include <boost/test/data/test_case.hpp>
#include <boost/test/unit_test.hpp>
#include <nlohmann/json.hpp>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <ostream>
#include <regex>
#include <string>
#include <vector>

// A named namespace: the test sources are compiled in unity batches.
namespace clword {

using qs::test::shellWord;

bool holds(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> split;
    boost::split(split, text, [](char c) { return c == '\n'; });
    split.erase(std::remove(split.begin(), split.end(), std::string()), split.end());
    return split;
}

// One tenant with the account "u"/"p" (/a.txt "abc", /dir with f.txt, a device "box" in the
// devices folder), moto as its storage, and a configuration folder the row may fill. In a word,
// @LOCAL stands for the local folder, @CONFIG for the configuration folder and @LINK for a link
// that carries the account's credentials and downloads /a.txt.
struct Site : qs::test::CliTenant {
    qs::test::S3Storage storage = qs::test::attachS3Storage(cloud);
    qs::test::TempDir config;

    Site() : CliTenant(nlohmann::json::array({nlohmann::json{{"parent", "devices"}, {"name", "box"}, {"type", 800}}})) {}

    std::vector<std::string> settings() const {
        return {"ServiceBaseUrl=" + cloud.baseUrl(), "AppRoot=" + appRoot.path().string(),
                "S3Endpoint=" + qs::test::s3ServerUrl(), "UploadConnectionTestUrl=" + qs::test::s3ServerUrl(),
                "UserName=u", "Password=p"};
    }

    uint64_t objectId(const std::string& name) const {
        const nlohmann::json state = cloud.state();
        for (const auto& each : state["accounts"]) {
            for (const auto& object : each["objects"]) {
                if (object["name"] == name) {
                    return object["objectId"].get<uint64_t>();
                }
            }
        }
        BOOST_TEST_REQUIRE(false, "no object " << name);
        return 0;
    }

    size_t objectsNamed(const std::string& name) const { return qs::test::objectsNamedIn(cloud, name).size(); }

    std::string expand(std::string word) const {
        const std::pair<std::string, std::string> marks[] = {
            {"@LOCAL", local.path().string()},
            {"@CONFIG", config.path().string()},
            {"@LINK", word.find("@LINK") == std::string::npos
                          ? std::string()
                          : qs::test::credentialLink(objectId("a.txt"), "0", "u", account["passwordHash"].get<std::string>(),
                                                     std::time(nullptr), "qslinkx417#")},
        };
        for (const auto& [mark, text] : marks) {
            for (size_t at = word.find(mark); at != std::string::npos; at = word.find(mark, at + text.size())) {
                word.replace(at, mark.size(), text);
            }
        }
        return word;
    }
};

enum class Stream { Out, Err };
// Where the run's standard output (and error) goes: captured in files, or into a pipe whose
// reader went before the engine started (standard output alone, or both).
enum class Output { Captured, ReaderGone, BothReadersGone };

struct Run {
    int exitCode = -1;
    std::string out;
    std::string err;
    // What the run left in its temporary folder.
    std::vector<std::string> leftInTemp;
};

struct Row {
    // The reported fault the row checks ("96.3": the third of issue 96).
    const char* item;
    std::vector<std::string> words;
    int exitCode;
    Stream stream;
    // Text the stream must hold; empty for none (a stream that is gone).
    std::string text;
    // Text that must be in neither stream.
    std::string absent{};
    // Run as "<engine> <words>" without the account's settings and "cli" ("@SETTINGS" stands for
    // the settings then).
    bool bare = false;
    Output output = Output::Captured;
    // What the site is given before the run (a configuration file...).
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

// The configuration file of the folder @CONFIG: "key value" lines ("@SERVICE", "@APPROOT" stand
// for the tenant's address and application folder), the folder's mode bits.
std::function<void(const Site&)> configuration(const std::string& text, unsigned mode = 0700) {
    return [text, mode](const Site& site) {
        std::string filled = text;
        for (const auto& [mark, value] : {std::pair<std::string, std::string>{"@SERVICE", site.cloud.baseUrl()},
                                          std::pair<std::string, std::string>{"@APPROOT", site.appRoot.path().string()}}) {
            for (size_t at = filled.find(mark); at != std::string::npos; at = filled.find(mark)) {
                filled.replace(at, mark.size(), value);
            }
        }
        if (!filled.empty()) {
            qs::test::writeFile(site.config / "Quillstone-Core.config", filled);
        }
        BOOST_TEST_REQUIRE(::chmod(site.config.path().c_str(), mode) == 0);
    };
}

// The link's transfer brought /a.txt into the local folder.
void downloaded(const Site& site, const Run& run) {
    BOOST_TEST(qs::test::readFile(site.local / "a.txt") == "abc", run.out << run.err);
    BOOST_TEST(holds(run.out, "{\"result\":\"success\"}"), run.out);
}

// No link was asked of the service.
void noLink(const Site& site, const Run&) { BOOST_TEST(site.cloud.requests("^/links$", "POST").size() == 0u); }

// Standard error holds one line.
void oneLine(const Site&, const Run& run) { BOOST_TEST(lines(run.err).size() == 1u, run.err); }

// The README's -c example: the configuration file it names in the folder -c is given.
std::string readmeConfigName() {
    const char* sourceDir = std::getenv("QS_SOURCE_DIR");
    BOOST_TEST_REQUIRE(sourceDir != nullptr);
    const std::string readme = qs::test::readFile(boost::filesystem::path(sourceDir) / "README.md");
    BOOST_TEST_REQUIRE(holds(readme, "Quillstone-Core -c $HOME/.qs cli "), "README shows no run with -c");
    std::smatch found;
    BOOST_TEST_REQUIRE(std::regex_search(readme, found, std::regex("`\\$HOME/\\.qs/([^`/ ]+)`")),
                       "README names no file in the -c folder");
    return found[1];
}

const std::string kConfigured = "ServiceBaseUrl @SERVICE\nAppRoot @APPROOT\n";

const std::vector<Row> rows = {
    // A link's transfer takes the service's address from the configuration file...
    {"96.1", {"-c", "@CONFIG", "cli", "cloudfs", "@LINK", "@LOCAL"}, 0, Stream::Out, "\"state\":\"downloaded\"", "Can't reach",
     true, Output::Captured, configuration(kConfigured), downloaded},
    // ...over the command line's, as every command does...
    {"96.1", {"-c", "@CONFIG", "ServiceBaseUrl=http://127.0.0.1:1", "cli", "cloudfs", "@LINK", "@LOCAL"}, 0, Stream::Out,
     "\"state\":\"downloaded\"", "Can't reach", true, Output::Captured, configuration(kConfigured), downloaded},
    // ...and the account from the link, whatever account the file gives.
    {"96.1", {"-c", "@CONFIG", "cli", "cloudfs", "@LINK", "@LOCAL"}, 0, Stream::Out, "\"state\":\"downloaded\"",
     "Authentication failed", true, Output::Captured, configuration(kConfigured + "UserName someone\nPassword theirs\n"),
     downloaded},
    // No public link to the folders the account rests on.
    {"96.2", {"share", "qsfs:///"}, 1, Stream::Err, "Can't share qsfs:///: it is a special folder of the account", "/links?t=",
     false, Output::Captured, {}, noLink},
    {"96.2", {"share", "qsfs:///Devices"}, 1, Stream::Err, "Can't share qsfs:///Devices: it is a special folder of the account",
     "/links?t=", false, Output::Captured, {}, noLink},
    {"96.2", {"share", "-p", "pw", "qsfs:///Devices/box"}, 1, Stream::Err,
     "Can't share qsfs:///Devices/box: it is a special folder of the account", "/links?t=", false, Output::Captured, {},
     noLink},
    // A reader that goes early: exit 1 with one line, or none where standard error went too.
    {"96.3", {"--help"}, 1, Stream::Err, "could not all be written to standard output", {}, true, Output::ReaderGone, {},
     oneLine},
    {"96.3", {"--help"}, 1, Stream::Err, "", {}, true, Output::BothReadersGone},
    {"96.3", {"ls", "-r", "qsfs:///"}, 1, Stream::Err, "could not all be written to standard output", {}, false,
     Output::ReaderGone, {}, oneLine},
    {"96.3", {"ls", "-r", "qsfs:///"}, 1, Stream::Err, "", {}, false, Output::BothReadersGone},
    // A configuration folder that others may write stops the run, naming the folder and its owner,
    // with its file or without one.
    {"96.6", {"-c", "@CONFIG", "@SETTINGS", "cli", "ls", "qsfs:///dir"}, 1, Stream::Err,
     "@CONFIG (owner @ME) can be written by every user", "Empty username", true, Output::Captured,
     configuration(kConfigured, 0777)},
    {"96.6", {"-c", "@CONFIG", "@SETTINGS", "cli", "ls", "qsfs:///dir"}, 1, Stream::Err,
     "Refusing configuration folder @CONFIG: @CONFIG (owner @ME) can be written by every user", "\tf.txt", true,
     Output::Captured, configuration("", 0777)},
    // The README names the file the -c folder holds: a folder holding it is the account's.
    {"96.6", {"-c", "@CONFIG", "cli", "ls", "qsfs:///dir"}, 0, Stream::Out, "\tf.txt\n", "Empty username", true,
     Output::Captured,
     [](const Site& site) {
         qs::test::writeFile(site.config / readmeConfigName(), "ServiceBaseUrl " + site.cloud.baseUrl() + "\nAppRoot " +
                                                                   site.appRoot.path().string() + "\nUserName u\nPassword p\n");
     }},
    // A file whose size says 0 but that gives its text when read is no empty object.
    {"96.7", {"cp", "/proc/self/status", "qsfs:///dir/"}, 1, Stream::Err, "File was changed during the uploading", {}, false,
     Output::Captured, {},
     [](const Site& site, const Run&) {
         BOOST_TEST(site.objectsNamed("status") == 0u);
         // An empty file is one all the same.
         qs::test::writeFile(site.local / "empty", "");
         const qs::test::EngineCliResult empty =
             qs::test::EngineCli(site.settings()).run({"cp", (site.local / "empty").string(), "qsfs:///dir/"});
         BOOST_TEST(empty.exitCode == 0, empty.out << empty.err);
         BOOST_TEST(site.objectsNamed("empty") == 1u);
     }},
    // The usage says where options go, and the parser holds to it.
    {"96.9", {"-v", "ls", "qsfs:///dir"}, 2, Stream::Err, "'-v' stands where the command belongs: cli <command> [options]"},
    {"96.9", {"--help"}, 0, Stream::Out, "[ cli <command> [options] <arguments> ]", {}, true},
    // One run mode at a time.
    {"96.9", {"-b", "-e", "ServiceBaseUrl=http://127.0.0.1:1", "ServiceWaitTimeout=2"}, 2, Stream::Err, "only one of -b, -e",
     {}, true},
    {"96.9", {"-be", "ServiceBaseUrl=http://127.0.0.1:1", "ServiceWaitTimeout=2"}, 2, Stream::Err, "only one of -b, -e", {},
     true},
};

std::string me() { return qs::util::userNameOf(::geteuid()); }

Run run(const Site& site, const Row& row) {
    qs::test::TempDir folder;
    const boost::filesystem::path temp = folder / "tmp";
    boost::filesystem::create_directory(temp);
    const std::string environment = "TMPDIR=" + shellWord(temp.string());
    std::string engine = shellWord(qs::test::enginePath());
    const auto addSettings = [&] {
        for (const auto& setting : site.settings()) {
            engine += " " + shellWord(setting);
        }
    };
    if (!row.bare) {
        addSettings();
        engine += " cli";
    }
    for (const auto& word : row.words) {
        if (word == "@SETTINGS") {
            addSettings();
        } else {
            engine += " " + shellWord(site.expand(word));
        }
    }
    const std::string err = shellWord((folder / "stderr").string());
    std::string line;
    if (row.output == Output::Captured) {
        line = environment + " exec " + engine + " </dev/null 2>" + err + " >" + shellWord((folder / "stdout").string());
    } else {
        // The reader closes its end and only then lets the engine start: every write of the engine
        // to the pipe finds no reader.
        const std::string ready = shellWord((folder / "ready").string());
        const std::string code = shellWord((folder / "rc").string());
        line = "mkfifo " + ready + " && { read go <" + ready + "; " + environment + " " + engine + " </dev/null " +
               (row.output == Output::ReaderGone ? "2>" + err : std::string("2>&1")) + "; echo $? >" + code +
               "; } | { exec 0<&-; echo go >" + ready + "; }; exit \"$(cat " + code + ")\"";
    }
    qs::test::ChildProcess child({"/bin/sh", "-c", line});
    Run result;
    result.exitCode = child.wait(std::chrono::seconds(120));
    if (row.output == Output::Captured) {
        result.out = qs::test::readFile(folder / "stdout");
    }
    if (row.output != Output::BothReadersGone) {
        result.err = qs::test::readFile(folder / "stderr");
    }
    for (const auto& entry : boost::filesystem::directory_iterator(temp)) {
        result.leftInTemp.push_back(entry.path().filename().string());
    }
    return result;
}

} // namespace clword

BOOST_AUTO_TEST_SUITE(CommandLineWordTest)

using namespace clword;

BOOST_DATA_TEST_CASE(row, boost::unit_test::data::make(rows), r) {
    const Site site;
    if (r.prepare) {
        r.prepare(site);
    }
    const Run result = run(site, r);
    const std::string seen = "\nout: " + result.out + "\nerr: " + result.err;
    BOOST_TEST(result.exitCode == r.exitCode, r << seen);
    std::string text = site.expand(r.text);
    for (size_t at = text.find("@ME"); at != std::string::npos; at = text.find("@ME")) {
        text.replace(at, 3, me());
    }
    const std::string& stream = r.stream == Stream::Out ? result.out : result.err;
    BOOST_TEST(holds(stream, text), r << seen);
    if (!r.absent.empty()) {
        BOOST_TEST(!holds(result.out + result.err, r.absent), r << seen);
    }
    BOOST_TEST(result.leftInTemp.empty(), r << ": left " << (result.leftInTemp.empty() ? "" : result.leftInTemp.front()));
    if (r.check) {
        r.check(site, result);
    }
    // The test's own folder is the test's to remove.
    ::chmod(site.config.path().c_str(), 0700);
}

BOOST_AUTO_TEST_SUITE_END()
