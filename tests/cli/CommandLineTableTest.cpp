// Labels: cliservice2 cli
// Fixtures: fakecloud s3
// The command line as a user or a script meets it: each row is one run of the engine program (its
// test build) against a tenant of the stand-in cloud service, with the stream, the text and the
// exit code it must end with. A refused command line must refuse before anything runs (no request
// reaches the service), cloud commands refuse local paths, nothing is made beside an object of
// the same name, errors stay off standard output, and help, version and usage words answer.
#include "tests/support/ChildProcess.h"
#include "tests/support/EngineCli.h"
#include "tests/support/FakeCloud.h"
#include "tests/support/S3TestStorage.h"
#include "tests/support/TestSupport.h"

#include <boost/filesystem/operations.hpp>
#include <boost/test/data/test_case.hpp>
#include <boost/test/unit_test.hpp>

#include <chrono>
#include <csignal>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

// A named namespace: the test sources are compiled in unity batches.
namespace cltable {

using qs::test::EngineCliResult;

std::string tableWord(const std::string& word) {
    std::string text = "'";
    for (char c : word) {
        text += c == '\'' ? std::string("'\\''") : std::string(1, c);
    }
    return text + "'";
}

bool holds(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// One tenant with the account "u"/"p" holding /a.txt (a file), /dir (a folder) and /dir/f.txt;
// runs of the engine with its folders in a temporary folder of their own.
struct Site {
    qs::test::FakeCloud cloud;
    qs::test::TempDir appRoot;
    qs::test::TempDir local;

    Site() {
        cloud.addAccount("u", "p");
        cloud.seed({{"accounts",
                     {{{"userName", "u"},
                       {"objects",
                        {{{"parent", "root"}, {"name", "a.txt"}, {"size", 3}, {"content", "YWJj"}},
                         {{"parent", "root"}, {"name", "dir"}, {"ref", "dir"}},
                         {{"parent", "dir"}, {"name", "f.txt"}, {"size", 3}, {"content", "ZGVm"}}}}}}}});
        qs::test::writeFile(local / "up.txt", "up");
        cloud.clearRequests();
    }

    std::vector<std::string> settings() const {
        return {"ServiceBaseUrl=" + cloud.baseUrl(), "AppRoot=" + appRoot.path().string(), "UserName=u", "Password=p"};
    }

    // The engine with exactly these words (no "cli" added), an empty standard input.
    EngineCliResult engine(const std::vector<std::string>& words) const {
        qs::test::TempDir folder;
        qs::test::writeFile(folder / "stdin", "");
        std::string line = tableWord(qs::test::enginePath());
        for (const auto& word : words) {
            line += " " + tableWord(word == "@LOCAL" ? local.path().string() : word);
        }
        line += " <" + tableWord((folder / "stdin").string()) + " 2>" + tableWord((folder / "stderr").string());
        EngineCliResult result;
        result.out = qs::test::runCommand(line, &result.exitCode);
        result.err = qs::test::readFile(folder / "stderr");
        return result;
    }

    // "<engine> <settings> cli <words>"; "@LOCAL" stands for the local folder.
    EngineCliResult cli(const std::vector<std::string>& words) const {
        std::vector<std::string> all = settings();
        all.emplace_back("cli");
        all.insert(all.end(), words.begin(), words.end());
        return engine(all);
    }

    size_t requestCount(const std::string& pathRegex = {}, const std::string& method = {}) const {
        return cloud.requests(pathRegex, method).size();
    }
};

enum class Stream { Out, Err };

struct Row {
    const char* item;
    std::vector<std::string> words;
    int exitCode;
    Stream stream;
    std::string text;
    // Requests (path regex, method) that must not have reached the service; "*" any at all.
    std::pair<std::string, std::string> untouched{};
    // Run as "<engine> <words>" without settings and "cli".
    bool bare = false;
};

std::ostream& operator<<(std::ostream& out, const Row& row) {
    out << row.item << ":";
    for (const auto& word : row.words) {
        out << " " << word;
    }
    return out;
}

const std::vector<Row> rows = {
    // Cloud commands refuse local paths; nothing in the cloud changes.
    {"3", {"rm", "-p", "file:///Everywhere/x"}, 1, Stream::Err, "is a local path", {"/files/metadata/state", "PUT"}},
    {"3", {"rm", "/dir"}, 1, Stream::Err, "'/dir' is a local path", {"/files/metadata/state", "PUT"}},
    {"3", {"stat", "/dir"}, 1, Stream::Err, "is a local path"},
    {"3", {"share", "/dir"}, 1, Stream::Err, "is a local path", {"/links", "POST"}},
    // No folder or upload beside a file of the same name.
    {"4", {"mkdir", "qsfs:///a.txt"}, 1, Stream::Err, "/a.txt exists and is a file", {"^/files$", "POST"}},
    {"4", {"mkdir", "qsfs:///a.txt/sub"}, 1, Stream::Err, "/a.txt exists and is a file", {"^/files$", "POST"}},
    {"4", {"cp", "@LOCAL", "qsfs:///a.txt"}, 1, Stream::Err, "/a.txt exists and is a file", {"^/files$", "POST"}},
    // Options and values that can't be honoured are refused before anything runs.
    {"10", {"ls", "-x", "qsfs:///dir"}, 2, Stream::Err, "illegal option -- x", {"", "*"}},
    {"10", {"cp", "-t", "garbage", "qsfs:///a.txt", "@LOCAL"}, 2, Stream::Err, "invalid time 'garbage'", {"", "*"}},
    {"10", {"cp", "-vx", "qsfs:///a.txt", "@LOCAL"}, 2, Stream::Err, "invalid version number 'x'", {"", "*"}},
    {"10", {"ls", "-t"}, 2, Stream::Err, "option requires an argument -- t", {"", "*"}},
    {"10", {"stat", "qsfs:///a.txt", "qsfs:///dir"}, 2, Stream::Err, "unexpected argument 'qsfs:///dir'", {"", "*"}},
    {"10", {"LS", "qsfs:///"}, 2, Stream::Err, "Unknown cli command 'LS'", {"", "*"}},
    {"10", {"-kill"}, 2, Stream::Err, "only one of", {"", "*"}, true},
    {"10", {"-version"}, 2, Stream::Err, "illegal option -- o", {"", "*"}, true},
    {"10", {"-restart"}, 2, Stream::Err, "illegal option -- t", {"", "*"}, true},
    {"10", {"-remove"}, 2, Stream::Err, "illegal option -- m", {"", "*"}, true},
    {"10", {"-install", "-c", "@LOCAL"}, 2, Stream::Err, "illegal option -- n", {"", "*"}, true},
    {"10", {"-b", "nonsense"}, 2, Stream::Err, "unexpected argument 'nonsense'", {"", "*"}, true},
    // Help, version and usage words.
    {"11", {"--help"}, 0, Stream::Out, "\nCli mode:\n", {}, true},
    {"11", {"help"}, 0, Stream::Out, "\nCli mode:\n", {}, true},
    {"11", {"?"}, 0, Stream::Out, "\nCli mode:\n", {}, true},
    {"11", {"cli", "--help"}, 0, Stream::Out, "\nUsage: Quillstone-Core", {}, true},
    {"11", {"--version"}, 0, Stream::Out, "2.0 BuildTag:", {}, true},
    {"11", {"cli"}, 0, Stream::Out, "Directory listing:\nQuillstone-Core cli ls [options] <path>\n", {}, true},
    {"11", {"getdeviceinfo"}, 0, Stream::Out, "\"coreVersion\": \"2.0\"", {}, true},
    {"11", {"hash", "sha256"}, 0, Stream::Out, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855\n", {}, true},
    {"11", {"ServceBaseUrl=http://127.0.0.1:9", "cli", "hash", "md5"}, 0, Stream::Err,
     "WARNING: unknown setting 'ServceBaseUrl' is not used; the nearest known key is 'ServiceBaseUrl'", {}, true},
    {"11", {"Auth=hmca", "cli", "hash", "md5"}, 0, Stream::Err, "WARNING: Auth=hmca is not one of [", {}, true},
    {"11", {"ParallelTasks=99", "cli", "hash", "md5"}, 0, Stream::Err,
     "WARNING: ParallelTasks=99 is out of range (1 to 10); using 10", {}, true},
    {"11", {"SocketTimeout=abc", "cli", "hash", "md5"}, 0, Stream::Err,
     "WARNING: SocketTimeout=abc is not a whole number; using 30", {}, true},
    {"11", {"-c", "/nonexistent/qs.config", "cli", "hash", "md5"}, 2, Stream::Err,
     "-c /nonexistent/qs.config: no such configuration file or folder", {}, true},
    // Errors stay off standard output; ren renames, it does not move.
    {"13", {"ls", "-d", "qsfs:///missing"}, 1, Stream::Err, "Object not found"},
    {"13", {"ls", "Everywhere"}, 1, Stream::Err, "'Everywhere' is a local path", {"/files", "GET"}},
    {"13", {"ren", "qsfs:///dir/f.txt", "qsfs:///g.txt"}, 1, Stream::Err, "names another folder",
     {"/files/metadata/name", "PUT"}},
};

} // namespace cltable

BOOST_AUTO_TEST_SUITE(CommandLineTableTest)

using namespace cltable;
using qs::test::EngineCliResult;

BOOST_DATA_TEST_CASE(row, boost::unit_test::data::make(rows), r) {
    Site site;
    const EngineCliResult result = r.bare ? site.engine(r.words) : site.cli(r.words);
    BOOST_TEST(result.exitCode == r.exitCode, r << "\nout: " << result.out << "\nerr: " << result.err);
    const std::string& stream = r.stream == Stream::Out ? result.out : result.err;
    BOOST_TEST(holds(stream, r.text), r << "\nout: " << result.out << "\nerr: " << result.err);
    if (r.exitCode != 0) {
        // A failure says nothing on standard output (a script reads only the command's output there).
        BOOST_TEST(result.out.empty(), r << "\nout: " << result.out);
    } else if (r.stream == Stream::Out) {
        BOOST_TEST(!holds(result.err, "illegal option"), r << "\nerr: " << result.err);
    }
    if (r.untouched.second == "*") {
        BOOST_TEST(site.requestCount() == 0u, r);
    } else if (!r.untouched.second.empty()) {
        BOOST_TEST(site.requestCount(r.untouched.first, r.untouched.second) == 0u, r);
    }
}

// -f archives the file in the folder's way, as the usage promises, and then makes the folder.
BOOST_AUTO_TEST_CASE(mkdirForceArchivesTheFile) {
    Site site;
    const EngineCliResult made = site.cli({"mkdir", "-f", "qsfs:///a.txt"});
    BOOST_TEST(made.exitCode == 0, made.err);
    const auto states = site.cloud.requests("/files/metadata/state", "PUT");
    BOOST_TEST_REQUIRE(states.size() == 1u);
    BOOST_TEST(states[0]["body"]["newState"] == 175);
    BOOST_TEST(site.requestCount("^/files$", "POST") == 1u);
}

// A listing at -t asks the service for that time.
BOOST_AUTO_TEST_CASE(listingAtAPointInTime) {
    Site site;
    const EngineCliResult listed = site.cli({"ls", "-t", "2024-05-01", "qsfs:///dir"});
    BOOST_TEST(listed.exitCode == 0, listed.err);
    bool asked = false;
    for (const auto& request : site.cloud.requests("/files", "GET")) {
        asked = asked || request.dump().find("2024-05-01") != std::string::npos;
    }
    BOOST_TEST(asked, listed.out);
}

// -c takes the configuration file itself.
BOOST_AUTO_TEST_CASE(configFileByName) {
    Site site;
    const qs::Path file = site.local / "mine.config";
    std::string text;
    for (std::string setting : site.settings()) {
        // The configuration file's lines are "key value".
        setting[setting.find('=')] = ' ';
        text += setting + "\n";
    }
    qs::test::writeFile(file, text);
    const EngineCliResult listed = site.engine({"-c", file.string(), "cli", "ls", "qsfs:///dir"});
    BOOST_TEST(listed.exitCode == 0, listed.err);
    BOOST_TEST(holds(listed.out, "\tf.txt\n"), listed.out);
}

// Files that can't be uploaded are named on standard error and fail the command.
BOOST_AUTO_TEST_CASE(skippedFilesFailTheCopy) {
    Site site;
    const qs::Path tree = site.local / "tree";
    boost::filesystem::create_directories(tree);
    qs::test::writeFile(tree / "fine.txt", "fine");
    qs::test::writeFile(tree / "tab\there.txt", "tab");
    const EngineCliResult copied = site.cli({"cp", tree.string(), "qsfs:///up"});
    BOOST_TEST(copied.exitCode == 1, copied.out << copied.err);
    BOOST_TEST(holds(copied.err, "Skipped " + (tree / "tab\\there.txt").string() + ": "), copied.err);
    BOOST_TEST(holds(copied.err, "1 file not uploaded"), copied.err);
    BOOST_TEST(!holds(copied.out, "Skipped"), copied.out);
}

// A download onto an existing name says where it went.
BOOST_AUTO_TEST_CASE(downloadUnderAnotherName) {
    Site site;
    qs::test::writeFile(site.local / "a.txt", "mine");
    const EngineCliResult copied = site.cli({"cp", "qsfs:///a.txt", (site.local / "a.txt").string()});
    BOOST_TEST(copied.exitCode == 0, copied.err);
    BOOST_TEST(qs::test::readFile(site.local / "a.txt") == "mine");
    BOOST_TEST(holds(copied.out, "Saved as " + (site.local / "a(1).txt").string() + " (" +
                                        (site.local / "a.txt").string() + " exists)"),
               copied.out);
}

// The self-check case that needs the public internet is skipped with a line that says why, and
// the run passes (this machine resolves no public name).
BOOST_AUTO_TEST_CASE(unittestPassesOffline) {
    qs::test::TempDir temp;
    int exitCode = -1;
    const std::string out = qs::test::runCommand("cd " + tableWord(temp.path().string()) + " && TMPDIR=" +
                                                 tableWord(temp.path().string()) + " " + tableWord(qs::test::enginePath()) +
                                                 " cli unittest --run_test=FallbackResolverPositiveTest </dev/null 2>&1",
                                                 &exitCode);
    BOOST_TEST(exitCode == 0, out);
    BOOST_TEST(holds(out, "FallbackResolverPositiveTest skipped: resolving api.quillstone.example needs the public "
                             "internet"),
               out);
}

// SIGINT or SIGTERM while a command waits on the service: "interrupted" and 130 or 143.
BOOST_AUTO_TEST_CASE(interruptedCommand) {
    for (const int signal : {SIGINT, SIGTERM}) {
        Site site;
        site.cloud.injectFault({{"method", "GET"}, {"path", "^/files/"}, {"hold", "listing"}, {"times", nullptr}});
        std::vector<std::string> words{qs::test::enginePath()};
        for (const auto& setting : site.settings()) {
            words.push_back(setting);
        }
        for (const char* word : {"cli", "ls", "qsfs:///dir"}) {
            words.emplace_back(word);
        }
        qs::test::ChildProcess child(words);
        // The command is inside a held request once the service has recorded it.
        while (site.requestCount("^/files/", "GET") == 0) {
            std::this_thread::yield();
        }
        child.signal(signal);
        const int exitCode = child.wait(std::chrono::seconds(60));
        site.cloud.openGate("listing");
        BOOST_TEST(exitCode == 128 + signal, signal);
        BOOST_TEST(holds(child.errors(), "interrupted\n"), child.errors());
        BOOST_TEST(!holds(child.output(), "SUMMARY"), child.output());
    }
}

// A single file whose name the cloud can't tell apart from a file there (another letter case) is
// refused with both names; it does not become a version of the other.
BOOST_AUTO_TEST_CASE(lookAlikeFileIsNotVersionedIntoTheOther) {
    Site site;
    const qs::Path file = site.local / "A.txt";
    qs::test::writeFile(file, "other");
    const EngineCliResult copied = site.cli({"cp", file.string(), "qsfs:///"});
    BOOST_TEST(copied.exitCode == 1, copied.out << copied.err);
    BOOST_TEST(holds(copied.err, file.string() + " is not uploaded: the cloud can't hold it apart from /a.txt\n"), copied.err);
    BOOST_TEST(copied.out.empty(), copied.out);
    BOOST_TEST(site.requestCount("^/files", "POST") == 0u);
    const nlohmann::json state = site.cloud.state();
    for (const auto& account : state["accounts"]) {
        for (const auto& object : account["objects"]) {
            BOOST_TEST(object["name"] != "A.txt");
            if (object["name"] == "a.txt") {
                BOOST_TEST(object["versions"].size() == 0u, object.dump());
            }
        }
    }
}

// The storage stops answering in the middle of an upload (the test S3 keeps every answer for
// this tenant's keys back): the copy says within seconds which storage it waits for, without a
// bucket, key or credential, and gives up after ServiceWaitTimeout with exit code 1.
BOOST_AUTO_TEST_CASE(silentStorageEndsTheCopy) {
    Site site;
    const qs::test::S3Storage storage = qs::test::attachS3Storage(site.cloud);
    std::vector<qs::test::S3Fault> holdEverything;
    for (int i = 0; i < 20; ++i) {
        // Each rule holds the first request it counts that the rules before it let pass.
        holdEverything.push_back({"PUT", "", 1, "hold"});
        holdEverything.push_back({"POST", "", 1, "hold"});
    }
    qs::test::armS3Faults(storage, holdEverything);
    std::vector<std::string> words{qs::test::enginePath()};
    for (const auto& setting : site.settings()) {
        words.push_back(setting);
    }
    for (const std::string word : {"S3Endpoint=" + qs::test::s3ServerUrl(), "UploadConnectionTestUrl=" + qs::test::s3ServerUrl(),
                                   std::string("ServiceWaitTimeout=4"), std::string("cli"), std::string("cp"),
                                   (site.local / "up.txt").string(), std::string("qsfs:///up/")}) {
        words.push_back(word);
    }
    qs::test::ChildProcess child(words);
    const int exitCode = child.wait(std::chrono::seconds(120));
    const qs::test::S3FaultCounts counts = qs::test::s3FaultCounts(storage);
    qs::test::armS3Faults(storage, {});
    const std::string err = child.errors();
    BOOST_TEST(counts.held >= 1);
    BOOST_TEST(exitCode == 1, err);
    std::string address = qs::test::s3ServerUrl();
    while (!address.empty() && address.back() == '/') {
        address.pop_back();
    }
    const size_t waiting =
        err.find("Waiting for the storage at " + address + " to answer; giving up after 4 s (ServiceWaitTimeout)\n");
    const size_t gaveUp = err.find("Gave up: the storage at " + address + " did not answer for 4 s\n");
    BOOST_TEST(waiting != std::string::npos, err);
    BOOST_TEST(gaveUp != std::string::npos, err);
    BOOST_TEST(waiting < gaveUp, err);
    BOOST_TEST(!holds(err, storage.bucket), err);
    BOOST_TEST(!holds(child.output(), "Average upload speed"), child.output());
}

BOOST_AUTO_TEST_SUITE_END()
