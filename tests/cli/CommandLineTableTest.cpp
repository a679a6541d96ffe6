// Labels: cliservice2 cliservice3 cli
// Fixtures: fakecloud s3
// Timeout: 900
// The command line as a user or a script meets it: each row is one run of the engine program (its
// test build) against a tenant of the stand-in cloud service, with the stream, the text and the
// exit code it must end with. A refused command line must refuse before anything runs (no request
// reaches the service), cloud commands refuse local paths, nothing is made beside an object of
// the same name, errors stay off standard output, help, version and usage words answer, and an
// answer that is not the service's is an error. The waits (a storage that stops answering, an
// unreachable service, an engine that does not start) say what they wait for and give up after a
// small ServiceWaitTimeout.
#include "tests/support/ChildProcess.h"
#include "tests/support/CliTenant.h"
#include "tests/support/EngineCli.h"
#include "tests/support/FakeCloud.h"
#include "tests/support/S3TestStorage.h"
#include "tests/support/ScriptedHttpServer.h"
#include "tests/support/StandinService.h"
#include "tests/support/TestSupport.h"

#include <boost/filesystem/operations.hpp>
#include <boost/test/data/test_case.hpp>
#include <boost/test/unit_test.hpp>

#include <chrono>
#include <csignal>
#include <functional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

// A named namespace: the test sources are compiled in unity batches.
namespace cltable {

using qs::test::EngineCliResult;
using qs::test::shellWord;

bool holds(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// One tenant with the account "u"/"p" holding /a.txt (a file), /dir (a folder) and /dir/f.txt;
// runs of the engine with its folders in a temporary folder of their own.
struct Site : qs::test::CliTenant {
    std::vector<std::string> settings() const {
        return {"ServiceBaseUrl=" + cloud.baseUrl(), "AppRoot=" + appRoot.path().string(), "UserName=u", "Password=p"};
    }

    // The engine with exactly these words (no "cli" added) and that standard input.
    EngineCliResult engine(const std::vector<std::string>& words, const std::string& input = "") const {
        qs::test::TempDir folder;
        qs::test::writeFile(folder / "stdin", input);
        std::string line = shellWord(qs::test::enginePath());
        for (std::string word : words) {
            if (const size_t at = word.find("@LOCAL"); at != std::string::npos) {
                word.replace(at, 6, local.path().string());
            }
            line += " " + shellWord(word);
        }
        line += " <" + shellWord((folder / "stdin").string()) + " 2>" + shellWord((folder / "stderr").string());
        EngineCliResult result;
        result.out = qs::test::runCommand(line, &result.exitCode);
        result.err = qs::test::readFile(folder / "stderr");
        return result;
    }

    // "<engine> <settings> cli <words>"; "@LOCAL" in a word stands for the local folder.
    EngineCliResult cli(const std::vector<std::string>& words, const std::string& input = "") const {
        std::vector<std::string> all = settings();
        all.emplace_back("cli");
        all.insert(all.end(), words.begin(), words.end());
        return engine(all, input);
    }

    size_t requestCount(const std::string& pathRegex = {}, const std::string& method = {}) const {
        return cloud.requests(pathRegex, method).size();
    }
};

enum class Stream { Out, Err };

struct Row {
    // The reported fault the row checks ("69.3": the third of issue 69).
    const char* item;
    std::vector<std::string> words;
    int exitCode;
    Stream stream;
    std::string text;
    // Requests (path regex, method) that must not have reached the service; "*" any at all.
    std::pair<std::string, std::string> untouched{};
    // Run as "<engine> <words>" without settings and "cli".
    bool bare = false;
    // What the tenant is made to do before the run (a fault, a maintenance).
    std::function<void(const Site&)> prepare{};
};

// Every listing of the account's root is answered by something else than the service.
std::function<void(const Site&)> rootAnswers(int status, const std::string& contentType) {
    return [status, contentType](const Site& site) {
        site.cloud.injectFault({{"method", "GET"}, {"path", "^/files/root"}, {"status", status},
                                {"text", "<html><body>Not here</body></html>"}, {"contentType", contentType},
                                {"times", nullptr}});
    };
}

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
    {"4", {"cp", "-r", "@LOCAL", "qsfs:///a.txt"}, 1, Stream::Err, "/a.txt exists and is a file", {"^/files$", "POST"}},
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
    // Answers that are not the service's are errors that name the address, never an empty folder.
    {"69.3", {"ls", "qsfs:///"}, 1, Stream::Err, "GET /files/root at http://127.0.0.1:", {}, false, rootAnswers(404, "text/html")},
    {"69.3", {"ls", "qsfs:///"}, 1, Stream::Err, "answered 404: the answer is not the service's", {}, false,
     rootAnswers(404, "text/html")},
    {"69.3", {"ls", "-d", "qsfs:///"}, 1, Stream::Err, "answered 200 with no list of objects", {}, false,
     rootAnswers(200, "text/html")},
    // Only "--" alone ends the options.
    {"69.4", {"ls", "--foo", "qsfs:///dir"}, 2, Stream::Err, "unknown option '--foo'", {"", "*"}},
    {"69.4", {"rm", "--purge", "qsfs:///a.txt"}, 2, Stream::Err, "unknown option '--purge'", {"", "*"}},
    // Yes/no settings are checked as numbers are; the default is used.
    {"69.5", {"UseCompression=perhaps", "cli", "hash", "md5"}, 0, Stream::Err,
     "WARNING: UseCompression=perhaps is not yes or no; using yes\n", {}, true},
    {"69.5", {"PersistentCache=maybe", "cli", "hash", "md5"}, 0, Stream::Err, "WARNING: PersistentCache=maybe is not yes or no; using ",
     {}, true},
    // df prints the usage.
    {"69.6", {"df"}, 0, Stream::Out, "\nFull Account Space "},
    {"69.6", {"df"}, 0, Stream::Out, "\nFree Space "},
    // Every option is honoured or refused: a folder is copied only with -r, a version or time only
    // downloaded, rm either purges or trashes.
    {"69.7", {"cp", "@LOCAL", "qsfs:///up"}, 1, Stream::Err, "is a folder: give -r to copy it", {"", "*"}},
    {"69.7", {"cp", "qsfs:///dir", "@LOCAL"}, 1, Stream::Err, "qsfs:///dir is a folder: give -r to copy it", {"^/files/", "POST"}},
    {"69.7", {"cp", "-v", "1", "@LOCAL/up.txt", "qsfs:///"}, 2, Stream::Err, "-v applies only to a download", {"", "*"}},
    {"69.7", {"cp", "-t", "2099-05-01", "@LOCAL/up.txt", "qsfs:///"}, 2, Stream::Err, "-t applies only to a download", {"", "*"}},
    {"69.7", {"rm", "-p", "-t", "qsfs:///a.txt"}, 2, Stream::Err, "-p and -t exclude each other", {"", "*"}},
    // Errors on standard error, a path that is no UTF-8 text a usage error.
    {"69.8", {"ls", "\xc3"}, 2, Stream::Err, "Invalid path: the text is not UTF-8", {"", "*"}},
    {"69.8", {"cp", "\xff\xfe", "qsfs:///"}, 2, Stream::Err, "Invalid source path: the text is not UTF-8", {"", "*"}},
    {"69.8", {"ServiceBaseUrl=http://127.0.0.1:1", "UserName=u", "Password=p", "cli", "ls", "qsfs:///"}, 1, Stream::Err,
     "Can't reach the service at http://127.0.0.1:1: Connection error GET /service/status", {}, true},
    {"69.8", {"ls", "qsfs:///"}, 1, Stream::Err,
     "announced maintenance from \"2026-01-01T00:00:00Z\" to \"2026-01-01T02:00:00Z\"\n", {"^/files", "GET"}, false,
     [](const Site& site) { site.cloud.setMaintenance(true, "2026-01-01T00:00:00Z", "2026-01-01T02:00:00Z"); }},
};

// The engine with the site's settings, the extra words and the cli command, as a child process.
std::vector<std::string> engineWords(const Site& site, const std::vector<std::string>& extra) {
    std::vector<std::string> words{qs::test::enginePath()};
    for (const auto& setting : site.settings()) {
        words.push_back(setting);
    }
    words.insert(words.end(), extra.begin(), extra.end());
    return words;
}

std::string withoutTrailingSlash(std::string address) {
    while (!address.empty() && address.back() == '/') {
        address.pop_back();
    }
    return address;
}

constexpr auto kWaitLimit = std::chrono::seconds(120);

// Standard error of a run whose server ("the storage at <address>") stopped answering, with
// ServiceWaitTimeout 4 and SocketTimeout 3: once a request timed out, first the waiting line,
// then the giving up.
void expectGaveUp(const std::string& err, const std::string& server) {
    const std::string reason = "did not answer within SocketTimeout (3 s)";
    // Said by the wait watch ("..., which did not answer within ...") or by the status check of
    // the service ("... to answer (Connection error ...)"), whichever noticed first.
    const size_t waiting = err.find("Waiting for " + server);
    const size_t gaveUp = err.find("Gave up: " + server + " " + reason + " and gave no good answer for 4 s (ServiceWaitTimeout)\n");
    BOOST_TEST(waiting != std::string::npos, err);
    BOOST_TEST(gaveUp != std::string::npos, err);
    BOOST_TEST(waiting < gaveUp, err);
}

std::string theStorage() { return "the storage at " + withoutTrailingSlash(qs::test::s3ServerUrl()); }

// The stand-in service's address: scheme, host and port (the tenant's path is no part of it).
std::string serviceAddress(const Site& site) {
    const std::string base = site.cloud.baseUrl();
    return base.substr(0, base.find('/', base.find("://") + 3));
}

// A service that takes every connection and reads the request, but never answers.
struct FrozenService {
    qs::test::ScriptedHttpServer server;
    FrozenService() {
        for (int i = 0; i < 200; ++i) {
            server.push(qs::test::ScriptedHttpServer::Answer::silence());
        }
    }
    std::string address() const { return withoutTrailingSlash(server.url()); }
};

struct HeldStorageRun {
    int exitCode = -1;
    std::string out;
    std::string err;
};

// Runs the engine while the test S3 holds back the requests the faults name, then lets the storage
// answer again: at least one request was held, and the command said so and gave up with exit 1.
HeldStorageRun runWithStorageHeld(const qs::test::S3Storage& storage, const std::vector<qs::test::S3Fault>& faults,
                                  const std::vector<std::string>& words) {
    qs::test::armS3Faults(storage, faults);
    qs::test::ChildProcess child(words);
    HeldStorageRun run;
    run.exitCode = child.wait(kWaitLimit);
    const qs::test::S3FaultCounts counts = qs::test::s3FaultCounts(storage);
    qs::test::armS3Faults(storage, {});
    run.out = child.output();
    run.err = child.errors();
    BOOST_TEST(counts.held >= 1);
    BOOST_TEST(run.exitCode == 1, run.err);
    expectGaveUp(run.err, theStorage());
    return run;
}

} // namespace cltable

BOOST_AUTO_TEST_SUITE(CommandLineTableTest)

using namespace cltable;
using qs::test::EngineCliResult;

BOOST_DATA_TEST_CASE(row, boost::unit_test::data::make(rows), r) {
    Site site;
    if (r.prepare) {
        r.prepare(site);
    }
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
    const EngineCliResult listed = site.cli({"ls", "-t", "2099-05-01", "qsfs:///dir"});
    BOOST_TEST(listed.exitCode == 0, listed.err);
    bool asked = false;
    for (const auto& request : site.cloud.requests("/files", "GET")) {
        asked = asked || request.dump().find("2099-05-01") != std::string::npos;
    }
    BOOST_TEST(asked, listed.out);
}

// A share link's password "-" is the line standard input gives (out of other users' sight of the
// command line); none there is an error, and no link is made without the password.
BOOST_AUTO_TEST_CASE(sharePasswordFromStandardInput) {
    Site site;
    const EngineCliResult shared = site.cli({"share", "-p", "-", "qsfs:///a.txt"}, "s3cret pass\n");
    BOOST_TEST(shared.exitCode == 0, shared.err);
    const auto links = site.cloud.requests("^/links$", "POST");
    BOOST_TEST_REQUIRE(links.size() == 1u);
    BOOST_TEST(links[0]["body"]["password"] == "s3cret pass");
    BOOST_TEST(links[0]["body"]["passwordProtected"] == true);
    const EngineCliResult refused = site.cli({"share", "-p", "-", "qsfs:///a.txt"});
    BOOST_TEST(refused.exitCode == 1);
    BOOST_TEST(holds(refused.err, "No share password on standard input"), refused.err);
    BOOST_TEST(site.requestCount("^/links$", "POST") == 1u);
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
    const EngineCliResult copied = site.cli({"cp", "-r", tree.string(), "qsfs:///up"});
    BOOST_TEST(copied.exitCode == 1, copied.out << copied.err);
    BOOST_TEST(holds(copied.err, "Skipped " + (tree / "tab\\there.txt").string() + ": "), copied.err);
    BOOST_TEST(holds(copied.err, "1 of 2 files not uploaded"), copied.err);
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
    const std::string out = qs::test::runCommand("cd " + shellWord(temp.path().string()) + " && TMPDIR=" +
                                                 shellWord(temp.path().string()) + " " + shellWord(qs::test::enginePath()) +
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
        qs::test::ChildProcess child(engineWords(site, {"cli", "ls", "qsfs:///dir"}));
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
// that file: the upload becomes its new version under the name it has, and no twin is made.
BOOST_AUTO_TEST_CASE(lookAlikeFileBecomesAVersionOfTheOther) {
    Site site;
    const qs::Path file = site.local / "F.TXT";
    qs::test::writeFile(file, "other");
    const EngineCliResult copied = site.cli({"cp", file.string(), "qsfs:///dir"});
    BOOST_TEST(copied.exitCode == 0, copied.out << copied.err);
    size_t named = 0;
    const nlohmann::json state = site.cloud.state();
    for (const auto& account : state["accounts"]) {
        for (const auto& object : account["objects"]) {
            BOOST_TEST(object["name"] != "F.TXT");
            if (object["name"] == "f.txt") {
                ++named;
                BOOST_TEST(object["versions"].size() == 1u, object.dump());
                BOOST_TEST(object["size"] == 5, object.dump());
            }
        }
    }
    BOOST_TEST(named == 1u);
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
        // An answered look at what S3 holds would be a good answer, starting the wait anew.
        holdEverything.push_back({"GET", "", 1, "hold"});
    }
    const HeldStorageRun run = runWithStorageHeld(
        storage, holdEverything,
        engineWords(site, {"S3Endpoint=" + qs::test::s3ServerUrl(), "UploadConnectionTestUrl=" + qs::test::s3ServerUrl(),
                           "ServiceWaitTimeout=4", "SocketTimeout=3", "cli", "cp", (site.local / "up.txt").string(),
                           "qsfs:///up/"}));
    BOOST_TEST(!holds(run.err, storage.bucket), run.err);
    BOOST_TEST(!holds(run.out, "Average upload speed"), run.out);
}

// The storage stops answering in the middle of a download: the copy says within seconds which
// storage it waits for and gives up after ServiceWaitTimeout with exit code 1, as an upload does.
BOOST_AUTO_TEST_CASE(silentStorageEndsTheDownload) {
    Site site;
    const qs::test::S3Storage storage = qs::test::attachS3Storage(site.cloud);
    const std::string s3 = qs::test::s3ServerUrl();
    const std::vector<std::string> storageSettings{"S3Endpoint=" + s3, "UploadConnectionTestUrl=" + s3,
                                                   "ServiceWaitTimeout=4", "SocketTimeout=3"};
    std::vector<std::string> up = storageSettings;
    up.insert(up.end(), {"cli", "cp", (site.local / "up.txt").string(), "qsfs:///up/"});
    {
        qs::test::ChildProcess uploaded(engineWords(site, up));
        BOOST_TEST_REQUIRE(uploaded.wait(kWaitLimit) == 0, uploaded.errors());
    }
    std::vector<qs::test::S3Fault> holdEverything;
    for (int i = 0; i < 20; ++i) {
        holdEverything.push_back({"GET", "", 1, "hold"});
    }
    std::vector<std::string> down = storageSettings;
    down.insert(down.end(), {"cli", "cp", "qsfs:///up/up.txt", (site.local / "down.txt").string()});
    runWithStorageHeld(storage, holdEverything, engineWords(site, down));
    BOOST_TEST(!boost::filesystem::exists(site.local / "down.txt"));
}

// A service that takes the connections and never answers (a frozen stand-in, or the stand-in
// holding a listing after the log-in): each request fails after SocketTimeout; a command ends at
// once naming the service and what it did, a run with -e says what it waits for and gives up
// after ServiceWaitTimeout with exit code 1, and a command whose listing keeps failing while the
// status check is answered gives up after its attempts (each try of a request used to wait its
// whole time-out in silence, and to be tried again).
BOOST_AUTO_TEST_CASE(silentServiceEndsTheWait) {
    struct Case {
        const char* name;
        std::vector<std::string> words;
        std::string address;
        // A command's standard output stays empty; a run's holds its own lines, no log line.
        bool command = true;
        // What the command says instead of the wait watch's giving up.
        std::string said{};
    };
    Site site;
    site.cloud.injectFault({{"method", "GET"}, {"path", "^/files/"}, {"hold", "silence"}, {"times", nullptr}});
    const FrozenService frozen;
    qs::test::TempDir dir;
    std::vector<std::string> run = qs::test::engineRunArguments("-e", dir.path(), frozen.address(), "frozenhost");
    run.insert(run.end(), {"UserName=u", "Password=p", "ServiceWaitTimeout=4", "SocketTimeout=3"});
    for (const Case& c :
         {Case{"frozen, cli", {qs::test::enginePath(), "ServiceBaseUrl=" + frozen.address(), "AppRoot=" + site.appRoot.path().string(),
                               "UserName=u", "Password=p", "ServiceWaitTimeout=4", "SocketTimeout=3", "cli", "ls", "qsfs:///"},
               frozen.address(), true,
               "Can't reach the service at " + frozen.address() + ": it did not answer within SocketTimeout (3 s) "
               "(GET /service/status)\n"},
          Case{"frozen, -e", run, frozen.address(), false},
          Case{"held listing, cli", engineWords(site, {"ServiceWaitTimeout=4", "SocketTimeout=3", "cli", "ls", "qsfs:///dir"}),
               serviceAddress(site), true, "Request error: GET /files/root: read_until: Connection timed out\n"}}) {
        BOOST_TEST_CONTEXT(c.name) {
            qs::test::ChildProcess child(c.words);
            const int exitCode = child.wait(kWaitLimit);
            const std::string err = child.errors();
            BOOST_TEST(exitCode == 1, err);
            if (c.said.empty()) {
                expectGaveUp(err, "the service at " + c.address);
            } else {
                BOOST_TEST(holds(err, c.said), err);
            }
            if (c.command) {
                BOOST_TEST(child.output().empty(), child.output());
            } else {
                BOOST_TEST(child.output().find(" | ") == std::string::npos, child.output());
            }
        }
    }
    site.cloud.openGate("silence");
}

// A run with -e whose service can't be reached, or which announced a maintenance, says what it
// waits for and gives up after ServiceWaitTimeout with exit code 1 (the status check used to loop
// before the run's own time-out was ever reached).
BOOST_AUTO_TEST_CASE(runWithExitOnIdleGivesUpOnTheService) {
    struct Case {
        const char* name;
        bool maintenance;
        std::string waiting;
        std::string gaveUp;
    };
    Site site;
    const std::string dead = "http://127.0.0.1:1";
    const std::string maintenanceText = "the end of the maintenance the service at " + serviceAddress(site) +
                                        " announced (from \"2026-01-01T00:00:00Z\" to \"2026-01-01T02:00:00Z\")";
    // A refused connection is a failure of the service: given up on by the wait watch, which says so.
    for (const Case& c : {Case{"unreachable", false, "the service at " + dead,
                               "Gave up: the service at " + dead + " refused connections and gave no good answer for 4 s "
                               "(ServiceWaitTimeout)\n"},
                          Case{"maintenance", true, maintenanceText, "Gave up waiting for " + maintenanceText}}) {
        BOOST_TEST_CONTEXT(c.name) {
            site.cloud.setMaintenance(c.maintenance, "2026-01-01T00:00:00Z", "2026-01-01T02:00:00Z");
            qs::test::TempDir dir;
            std::vector<std::string> words =
                qs::test::engineRunArguments("-e", dir.path(), c.maintenance ? site.cloud.baseUrl() : dead, "waithost");
            for (const char* word : {"UserName=u", "Password=p", "ServiceWaitTimeout=4"}) {
                words.emplace_back(word);
            }
            qs::test::ChildProcess child(words);
            const int exitCode = child.wait(kWaitLimit);
            const std::string err = child.errors();
            BOOST_TEST(exitCode == 1, err);
            const size_t waiting = err.find("Waiting for " + c.waiting);
            const size_t gaveUp = err.find(c.gaveUp);
            BOOST_TEST(waiting != std::string::npos, err);
            BOOST_TEST(err.find("giving up after 4 s (ServiceWaitTimeout)\n") != std::string::npos, err);
            BOOST_TEST(gaveUp != std::string::npos, err);
            BOOST_TEST(waiting < gaveUp, err);
        }
    }
}

// The service commands: their errors on standard error; a start whose engine can't reach the
// service, or gets no answer from it, passes on what the engine waits for and gives up after
// ServiceWaitTimeout; a refused
// password leaves the administrator's configuration file as it was.
BOOST_AUTO_TEST_CASE(serviceCommands) {
    Site site;
    const qs::test::StandinService service;
    const auto configure = [&](const std::string& password, const std::string& url) {
        const std::string text = "UserName u\nPassword " + password + "\nAuth hmac\nServiceBaseUrl " + url +
                                 "\nForceHostname servicehost\nWebUIPort 0\n";
        qs::test::writeFile(service.configFile(), text);
        return text;
    };

    EngineCliResult result = site.engine({"-a"});
    BOOST_TEST(result.exitCode == 1);
    BOOST_TEST(result.out.empty(), result.out);
    BOOST_TEST(holds(result.err, "Error: Can't start service Quillstone.service: "), result.err);
    BOOST_TEST_REQUIRE(site.engine({"-i", "-c", service.conf.string()}).exitCode == 0);

    // Refused: the file keeps the password as written, no hash of it appears.
    const std::string refusedText = configure("wrong", site.cloud.baseUrl());
    result = site.engine({"-a", "ServiceWaitTimeout=60"});
    BOOST_TEST(result.exitCode == 1, result.out << result.err);
    BOOST_TEST(result.out.empty(), result.out);
    BOOST_TEST(holds(result.err, "Error: Can't start service Quillstone.service: "), result.err);
    BOOST_TEST(qs::test::readFile(service.configFile()) == refusedText);

    // Unreachable, or taking the connection and never answering: what the engine waits for
    // reaches the start command within seconds, and the start command gives up.
    const FrozenService frozen;
    // (A silent service is a failure once a request's SocketTimeout, 3 s here, ran out.)
    for (const auto& [address, waiting] :
         {std::pair<std::string, std::string>{"http://127.0.0.1:1", ""},
          std::pair<std::string, std::string>{frozen.address(), ", which did not answer within SocketTimeout (3 s); trying again\n"}}) {
        BOOST_TEST_CONTEXT(address) {
            configure("p", address + "\nSocketTimeout 3");
            result = site.engine({"-a", "ServiceWaitTimeout=15"});
            BOOST_TEST(result.exitCode == 1, result.out << result.err);
            BOOST_TEST(result.out.empty(), result.out);
            BOOST_TEST(holds(result.err, "The service's engine: Waiting for the service at " + address + waiting), result.err);
            BOOST_TEST(holds(result.err, "its engine did not report a start within 15 s (ServiceWaitTimeout)"), result.err);
            // The service keeps trying until it is stopped.
            result = site.engine({"-k"});
            BOOST_TEST(result.exitCode == 0, result.err);
        }
    }
    result = site.engine({"-R"});
    BOOST_TEST(result.exitCode == 0, result.err);
    BOOST_TEST(result.out == "Success remove service!\n");
}

// The self-test keeps what it downloads inside a folder of its own: nothing is left beside the
// working folder or the application folder, and another run's folder in the temporary folder is
// left alone.
BOOST_AUTO_TEST_CASE(selftestDownloadStaysInItsOwnFolder) {
    Site site;
    qs::test::attachS3Storage(site.cloud);
    qs::test::TempDir work;
    boost::filesystem::create_directories(work / "app" / "temp" / "selftest");
    qs::test::writeFile(work / "app" / "temp" / "selftest" / "theirs", "another run's");
    int exitCode = -1;
    std::string line = "cd " + shellWord(work.path().string()) + " && " + shellWord(qs::test::enginePath());
    for (const std::string& setting : {"ServiceBaseUrl=" + site.cloud.baseUrl(), "S3Endpoint=" + qs::test::s3ServerUrl(),
                                       std::string("AppRoot=app"), std::string("UserName=u"), std::string("Password=p")}) {
        line += " " + shellWord(setting);
    }
    const std::string out = qs::test::runCommand(line + " cli selftest </dev/null 2>&1", &exitCode);
    BOOST_TEST(exitCode == 0, out);
    BOOST_TEST(qs::test::namesIn(work.path()) == std::vector<std::string>{"app"}, boost::test_tools::per_element());
    for (const std::string& name : qs::test::namesIn(work / "app")) {
        BOOST_TEST(!holds(name, "autoupgrade"), name);
    }
    BOOST_TEST(qs::test::readFile(work / "app" / "temp" / "selftest" / "theirs") == "another run's");
}

BOOST_AUTO_TEST_SUITE_END()
