// Labels: cliservice3 cli
// Fixtures: fakecloud
// Timeout: 900
// What the command line says is true: each row is one run of the engine program (its test build)
// against a tenant of the stand-in cloud service, with the stream, the text and the exit code it
// must end with, and the time within which it gives up. A failure names what failed and where in a
// sentence (no networking library's source position), log lines stay off standard output, a lost
// write to standard output fails the command, and the special folders of the account take nothing
// that rm and ren would refuse to touch there.
#include "tests/support/ChildProcess.h"
#include "tests/support/CliTenant.h"
#include "tests/support/EngineCli.h"
#include "tests/support/FakeCloud.h"
#include "tests/support/StandinService.h"
#include "tests/support/TestSupport.h"

#include <boost/filesystem/operations.hpp>
#include <boost/test/data/test_case.hpp>
#include <boost/test/unit_test.hpp>
#include <nlohmann/json.hpp>

#include <chrono>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

// A named namespace: the test sources are compiled in unity batches.
namespace cltruth {

bool holds(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

using qs::test::shellWord;

// One tenant with the account "u"/"p" holding /a.txt, /dir and /dir/f.txt; @LOCAL in a word
// stands for a local folder holding up.txt, @ADDRESS for the service's address.
struct Site : qs::test::CliTenant {
    // The service's address: scheme, host and port (the tenant's path is no part of it).
    std::string address() const {
        const std::string base = cloud.baseUrl();
        return base.substr(0, base.find('/', base.find("://") + 3));
    }

    std::string expand(std::string word) const {
        for (const auto& [mark, value] : {std::pair<std::string, std::string>{"@LOCAL", local.path().string()},
                                          std::pair<std::string, std::string>{"@ADDRESS", address()},
                                          std::pair<std::string, std::string>{"@BASE", cloud.baseUrl()}}) {
            for (size_t at = word.find(mark); at != std::string::npos; at = word.find(mark)) {
                word.replace(at, mark.size(), value);
            }
        }
        return word;
    }
};

enum class Stream { Out, Err };
// Where the run's standard output goes.
enum class Output { Captured, DevFull, Closed };

struct Row {
    // The reported fault the row checks ("77.6": the sixth of issue 77).
    const char* item;
    std::vector<std::string> words;
    Stream stream;
    std::string text;
    int exitCode;
    // The run ends within this time (it gives up, it does not wait on).
    std::chrono::seconds giveUpWithin{120};
    // Run as "<engine> <words>" without the account's settings and "cli".
    bool bare = false;
    std::function<void(const Site&)> prepare{};
    Output output = Output::Captured;
    // Standard output must parse as JSON.
    bool jsonOut = false;
    // An engine run: its standard output holds this line of its own and no log line, which go to
    // standard error.
    std::string ownOut{};
};

std::ostream& operator<<(std::ostream& out, const Row& row) {
    out << row.item << ":";
    for (const auto& word : row.words) {
        out << " " << word;
    }
    return out;
}

std::vector<std::string> accountSettings(const Site& site) {
    return {"ServiceBaseUrl=" + site.cloud.baseUrl(), "AppRoot=" + site.appRoot.path().string(), "UserName=u", "Password=p"};
}

// Every request of the tenant whose path matches answers as a web server's page would.
std::function<void(const Site&)> answers(const std::string& method, const std::string& path, int status) {
    return [=](const Site& site) {
        site.cloud.injectFault({{"method", method}, {"path", path}, {"status", status},
                                {"text", "<html><body>Not here</body></html>"}, {"contentType", "text/html"},
                                {"times", nullptr}});
    };
}

// A run with -e of the tenant's account, giving up after `wait` seconds, its service at `service`
// ("@BASE" the tenant).
std::vector<std::string> exitOnIdleRun(const std::string& service, int wait) {
    return {"-e", "-c", "@LOCAL", "VarDir=@LOCAL/var", "LogDir=@LOCAL/log", "TmpDir=@LOCAL/tmp", "WebUIPort=0",
            "ServiceBaseUrl=" + service, "Auth=hmac", "ForceHostname=truthhost", "UserName=u", "Password=p",
            "ServiceWaitTimeout=" + std::to_string(wait)};
}

const std::vector<Row> rows = {
    // A run with -e gives up after its time-out on a service whose routes answer 404, naming it.
    {"77.5", exitOnIdleRun("@BASE", 6), Stream::Err,
     "Gave up waiting for the service at @ADDRESS to sign in (GET /account/session answered 404 without JSON", 1,
     std::chrono::seconds(60), true, answers("", "^/(?!service)", 404)},
    // A refused connection is said as such, not as a silence.
    {"77.5", exitOnIdleRun("http://127.0.0.1:1", 4), Stream::Err,
     "Gave up: the service at http://127.0.0.1:1 refused connections and gave no good answer for 4 s (ServiceWaitTimeout)\n",
     1, std::chrono::seconds(60), true},
    // Answers that are not the service's name the address; nothing made up is printed.
    {"77.6", {"stat", "qsfs:///"}, Stream::Err, "Can't look up qsfs:///: the service at @ADDRESS gave no record", 1,
     std::chrono::seconds(120), false, answers("GET", "^/files", 404)},
    {"77.6", {"stat", "qsfs:///"}, Stream::Err, "Can't look up qsfs:///: the service at @ADDRESS gave no record", 1,
     std::chrono::seconds(120), false, answers("GET", "^/files", 200)},
    {"77.6", {"du", "qsfs:///dir"}, Stream::Err, "Can't read the size of qsfs:///dir: GET /files/metadata/size at @ADDRESS", 1,
     std::chrono::seconds(120), false, answers("GET", "^/files/metadata/size", 404)},
    {"77.6", {"share", "qsfs:///a.txt"}, Stream::Err, "Can't share qsfs:///a.txt: POST /links at @ADDRESS gave no link", 1,
     std::chrono::seconds(120), false,
     [](const Site& site) {
         site.cloud.injectFault({{"method", "POST"}, {"path", "^/links"}, {"status", 201}, {"json", nlohmann::json::object()},
                                 {"times", nullptr}});
     }},
    // A closed port: what happened, without the networking library's source position.
    {"77.7", {"ServiceBaseUrl=http://127.0.0.1:1", "UserName=u", "Password=p", "cli", "ls", "qsfs:///"}, Stream::Err,
     "Can't reach the service at http://127.0.0.1:1: Connection error GET /service/status: connect: Connection refused\n", 1,
     std::chrono::seconds(120), true},
    // Log lines stay off standard output: the listing parses as JSON.
    {"77.8", {"-v", "@SETTINGS", "cli", "ls", "-d", "qsfs:///dir"}, Stream::Out, "\"f.txt\"", 0, std::chrono::seconds(120), true,
     {}, Output::Captured, true},
    // An engine run with -v keeps its own lines (the local server's port) on standard output and
    // puts its log lines on standard error only.
    {"77.8", [] {
         std::vector<std::string> words = exitOnIdleRun("@BASE", 60);
         words.insert(words.begin() + 1, "-v");
         return words;
     }(),
     Stream::Err, "| Scan complete. Exiting...\n", 0, std::chrono::seconds(120), true, {}, Output::Captured, false, "PORT="},
    // A lost write to standard output fails the command.
    {"77.9", {"ls", "qsfs:///dir"}, Stream::Err, "output could not all be written to standard output", 1,
     std::chrono::seconds(120), false, {}, Output::DevFull},
    {"77.9", {"df"}, Stream::Err, "output could not all be written to standard output", 1, std::chrono::seconds(120), false, {},
     Output::DevFull},
    {"77.9", {"cp", "-p", "qsfs:///a.txt", "@LOCAL/down.txt"}, Stream::Err, "output could not all be written to standard output",
     1, std::chrono::seconds(120), false, {}, Output::Closed},
    // The last yes/no setting is checked as the others are.
    {"77.10", {"CreateHashedPassword=maybe", "cli", "hash", "md5"}, Stream::Err,
     "WARNING: CreateHashedPassword=maybe is not yes or no; using yes\n", 0, std::chrono::seconds(120), true},
    // The special folders take nothing that rm and ren would refuse to touch there.
    {"77.11", {"cp", "@LOCAL/up.txt", "qsfs:///"}, Stream::Err, "Can't upload to qsfs:///up.txt: the account's root holds folders only",
     1},
    {"77.11", {"cp", "@LOCAL/up.txt", "qsfs:///Devices"}, Stream::Err,
     "Can't upload to qsfs:///Devices/up.txt: qsfs:///Devices holds only the folders of the account's computers", 1},
    {"77.11", {"mkdir", "qsfs:///Devices/newdev"}, Stream::Err,
     "Can't make the folder qsfs:///Devices/newdev: qsfs:///Devices holds only the folders", 1},
    {"77.11", {"cp", "@LOCAL/up.txt", "qsfs:///Trash"}, Stream::Err,
     "Can't upload to qsfs:///Trash/up.txt: qsfs:///Trash is the account's trash, which only rm -t fills", 1},
    {"77.11", {"mkdir", "qsfs:///Trash/x"}, Stream::Err, "Can't make the folder qsfs:///Trash/x: qsfs:///Trash is the account's trash",
     1},
    {"77.11", {"cp", "qsfs:///dir/f.txt", "qsfs:///Trash"}, Stream::Err, "Can't copy to qsfs:///Trash/f.txt: qsfs:///Trash is", 1},
    // Each failure gets its own reason.
    {"77.12", {"cp", "/dev/null", "qsfs:///dir"}, Stream::Err, "/dev/null is neither a file nor a folder", 1},
    {"77.12", {"cp", "qsfs:///a.txt", "/proc/x"}, Stream::Err, "Can't download into /proc: its file system holds no files", 1},
    {"77.12", {"ls", "qsfs://dir"}, Stream::Err, "'qsfs://dir' is not a cloud path: a cloud path starts at the account's root", 1},
    {"77.12", {"mkdir", "/dir/x"}, Stream::Err, "'/dir/x' is a local path; this command works on cloud paths", 1},
    {"77.12", {"ren", "/dir/f.txt", "g.txt"}, Stream::Err, "'/dir/f.txt' is a local path; this command works on cloud paths", 1},
    {"77.12", {"ServiceWaitTimeout=99999999999", "cli", "hash", "md5"}, Stream::Err,
     "WARNING: ServiceWaitTimeout=99999999999 is out of range (", 0, std::chrono::seconds(120), true},
    {"77.12", {"ls", "qsfs:///a.txt"}, Stream::Err, "qsfs:///a.txt is a file: ls lists a folder", 1},
    {"77.12", {"cp", "", "qsfs:///dir"}, Stream::Err, "the source path is empty: give one", 2},
    {"77.12", {"ls", "qsfs:///missing"}, Stream::Err, "Object not found: qsfs:///missing\n", 1},
    {"77.12", {"ls", "qsfs:///"}, Stream::Err,
     "Can't reach the service at @ADDRESS: GET /service/status answered 200 without the service's status", 1,
     std::chrono::seconds(120), false, answers("GET", "^/service/status", 200)},
};

qs::test::EngineCliResult run(const Site& site, const Row& row, std::chrono::seconds& took) {
    qs::test::TempDir folder;
    std::vector<std::string> words{qs::test::enginePath()};
    const auto add = [&](const std::string& word) {
        if (word == "@SETTINGS") {
            for (const auto& setting : accountSettings(site)) {
                words.push_back(setting);
            }
        } else {
            words.push_back(site.expand(word));
        }
    };
    if (!row.bare) {
        add("@SETTINGS");
        words.emplace_back("cli");
    }
    for (const auto& word : row.words) {
        add(word);
    }
    std::string line = "exec";
    for (const auto& word : words) {
        line += " " + shellWord(word);
    }
    line += " </dev/null 2>" + shellWord((folder / "stderr").string());
    if (row.output == Output::DevFull) {
        line += " >/dev/full";
    } else if (row.output == Output::Closed) {
        line += " >&-";
    } else {
        line += " >" + shellWord((folder / "stdout").string());
    }
    qs::test::ChildProcess child({"/bin/sh", "-c", line});
    const auto started = std::chrono::steady_clock::now();
    qs::test::EngineCliResult result;
    result.exitCode = child.wait(row.giveUpWithin);
    took = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started);
    result.out = row.output == Output::Captured ? qs::test::readFile(folder / "stdout") : std::string();
    result.err = qs::test::readFile(folder / "stderr");
    return result;
}

} // namespace cltruth

BOOST_AUTO_TEST_SUITE(CommandLineTruthTest)

using namespace cltruth;

BOOST_DATA_TEST_CASE(row, boost::unit_test::data::make(rows), r) {
    Site site;
    if (r.prepare) {
        r.prepare(site);
    }
    std::chrono::seconds took{};
    const qs::test::EngineCliResult result = run(site, r, took);
    // -1: still running when it should have given up.
    BOOST_TEST(result.exitCode == r.exitCode, r << " (within " << r.giveUpWithin.count() << " s, took " << took.count()
                                                << " s)\nout: " << result.out << "\nerr: " << result.err);
    const std::string& stream = r.stream == Stream::Out ? result.out : result.err;
    BOOST_TEST(holds(stream, site.expand(r.text)), r << "\nout: " << result.out << "\nerr: " << result.err);
    // No networking library's source position or template signature reaches a person.
    BOOST_TEST(!holds(result.err, "/usr/include/"), r << "\nerr: " << result.err);
    BOOST_TEST(!holds(result.err, "in function '"), r << "\nerr: " << result.err);
    if (r.exitCode != 0 && !r.bare) {
        BOOST_TEST(result.out.empty(), r << "\nout: " << result.out);
    }
    if (r.jsonOut) {
        BOOST_TEST(!nlohmann::json::parse(result.out, nullptr, false).is_discarded(), r << "\nout: " << result.out);
        // The log lines went to standard error instead.
        BOOST_TEST(holds(result.err, " | "), r << "\nerr: " << result.err);
    }
    if (!r.ownOut.empty()) {
        BOOST_TEST(holds(result.out, r.ownOut), r << "\nout: " << result.out);
        // Every log line has its fields between " | "; none is on standard output.
        BOOST_TEST(!holds(result.out, " | "), r << "\nout: " << result.out);
        BOOST_TEST(holds(result.err, "| INFO    | Dispatcher started\n"), r << "\nerr: " << result.err);
    }
}

// A start with -a waits for its engine as long as the service's configuration file says
// (ServiceWaitTimeout there), not the default 300 s; it says what the engine waits for.
BOOST_AUTO_TEST_CASE(startWaitsAsTheServiceConfigurationSays) {
    Site site;
    const qs::test::StandinService service;
    qs::test::writeFile(service.configFile(),
                        "UserName u\nPassword p\nAuth hmac\nServiceBaseUrl http://127.0.0.1:1\nForceHostname truthhost\n"
                        "WebUIPort 0\nServiceWaitTimeout 5\n");
    const auto engine = [&](const std::string& words) {
        qs::test::EngineCliResult result;
        result.out = qs::test::runCommand(shellWord(qs::test::enginePath()) + " " + words + " </dev/null 2>" +
                                              shellWord((service.dir / "stderr").string()),
                                          &result.exitCode);
        result.err = qs::test::readFile(service.dir / "stderr");
        return result;
    };
    BOOST_TEST_REQUIRE(engine("-i -c " + shellWord(service.conf.string())).exitCode == 0);
    qs::test::ChildProcess start({"/bin/sh", "-c",
                                  "exec " + shellWord(qs::test::enginePath()) + " -a </dev/null 2>" +
                                      shellWord((service.dir / "started").string())});
    // The default would keep it waiting for 300 s.
    const int exitCode = start.wait(std::chrono::seconds(120));
    const std::string err = qs::test::readFile(service.dir / "started");
    BOOST_TEST(exitCode == 1, err);
    BOOST_TEST(holds(err, "its engine did not report a start within 5 s (ServiceWaitTimeout)"), err);
    BOOST_TEST(engine("-k").exitCode == 0);
    BOOST_TEST(engine("-R").exitCode == 0);
}

BOOST_AUTO_TEST_SUITE_END()
