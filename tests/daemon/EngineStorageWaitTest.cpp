// Labels: storagewait backup engine
// Fixtures: fakecloud s3
// Timeout: 1200
// A run that gives up (a cli command, a run with -e) meets a storage or a service that fails it,
// and every failed exchange counts against that peer's wait:
//   - a storage that answers 500, one that trickles the heads or the bodies of its answers, one
//     that refuses connections, and a service whose bodies trickle: cli cp up (one PUT and a
//     multipart upload), cli cp down (a file and a folder) and -e each end within
//     ServiceWaitTimeout + LowSpeedSeconds + 10 s with exit code 1 and one sentence naming the
//     address and the reason (a 500 used to be taken for a lost connection and waited on for
//     ever, a trickle was never given up, a refused multipart upload ended at once with the
//     networking library's text);
//   - one reset of the list of open uploads costs that request a repeat, not the upload;
//   - an upload left open by a killed run is aborted by the next run that stores the file, also
//     when the state database is lost and the file changed (the open uploads of the object are
//     listed under its key stem, not only its new key);
//   - "Waiting for" is said once an exchange failed, never for a completion that is merely slow.
#include "tests/daemon/EngineBackupSite.h"
#include "tests/daemon/FaultyPeers.h"
#include "tests/support/CliTenant.h"
#include "tests/support/ScriptedHttpServer.h"

#include <boost/test/data/test_case.hpp>

#include <chrono>
#include <memory>
#include <optional>

namespace storage_wait_test {

using namespace engine_backup_test;
using qs::test::ScriptedHttpServer;
namespace bdata = boost::unit_test::data;

constexpr int kServiceWait = 4;
constexpr int kLowSpeedSeconds = 2;
// The bound of the issue: ServiceWaitTimeout + LowSpeedSeconds + 10 s, from the start of the run.
constexpr std::chrono::seconds kBound{kServiceWait + kLowSpeedSeconds + 10};
// Only a limit for a run that hangs; nothing waits for it to pass.
constexpr std::chrono::seconds kHangLimit{300};

const std::vector<std::string> kShortWaits{"ServiceWaitTimeout=" + std::to_string(kServiceWait),
                                           "LowSpeedSeconds=" + std::to_string(kLowSpeedSeconds)};

bool holds(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

enum class Fault { answers500, trickledHeads, trickledBodies, refuses };

std::ostream& operator<<(std::ostream& out, Fault fault) {
    switch (fault) {
    case Fault::answers500: return out << "answers 500";
    case Fault::trickledHeads: return out << "trickles heads";
    case Fault::trickledBodies: return out << "trickles bodies";
    case Fault::refuses: return out << "refuses";
    }
    return out;
}

// A server that fails every request the same way (or a port that refuses connections), and the
// words that name its failure.
class FaultyServer {
public:
    explicit FaultyServer(Fault fault) {
        if (fault == Fault::refuses) {
            refusing_.emplace();
            return;
        }
        server_ = std::make_unique<ScriptedHttpServer>();
        for (int i = 0; i < 400; ++i) {
            server_->push(answer(fault));
        }
    }
    std::string url() const { return refusing_ ? refusing_->url() : "http://127.0.0.1:" + std::to_string(server_->port()); }
    static std::string reason(Fault fault) {
        switch (fault) {
        case Fault::answers500: return "answered 500 Internal Server Error";
        case Fault::refuses: return "refused connections";
        default:
            return "sent less than LowSpeedBytes (1024 bytes) in LowSpeedSeconds (" + std::to_string(kLowSpeedSeconds) + " s)";
        }
    }

private:
    static ScriptedHttpServer::Answer answer(Fault fault) {
        ScriptedHttpServer::Answer answer;
        answer.close = true;
        if (fault == Fault::answers500) {
            const std::string body = "<?xml version=\"1.0\" encoding=\"UTF-8\"?><Error><Code>InternalError</Code>"
                                     "<Message>We encountered an internal error. Please try again.</Message></Error>";
            // Sent at once, before any body: a refusal of the body, or the answer of a request without one.
            answer.interim = "HTTP/1.1 500 Internal Server Error\r\nContent-Type: application/xml\r\nContent-Length: " +
                             std::to_string(body.size()) + "\r\n\r\n" + body;
            return answer;
        }
        // The body of the request is taken (after "100 Continue"), then the answer comes a byte at
        // a time, four bytes a second: far below LowSpeedBytes, never silent for a socket's limit.
        answer.interim = "HTTP/1.1 100 Continue\r\n\r\n";
        answer.pause = std::chrono::milliseconds(250);
        answer.pieces = {fault == Fault::trickledHeads ? "HTTP/1.1 200 OK\r\nX-Pad: "
                                                       : "HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n"};
        for (int i = 0; i < 600; ++i) {
            answer.pieces.emplace_back("a");
        }
        return answer;
    }

    std::unique_ptr<ScriptedHttpServer> server_;
    std::optional<qs::test::RefusingPort> refusing_;
};

// How a run ended: its exit code, its standard error and how long it took.
struct Ended {
    int code = -1;
    std::string err;
    std::chrono::steady_clock::duration took{};
};

Ended runToEnd(qs::test::ChildProcess& child, std::chrono::steady_clock::time_point started) {
    Ended ended;
    ended.code = child.wait(kHangLimit);
    ended.took = std::chrono::steady_clock::now() - started;
    ended.err = child.errors();
    return ended;
}

// The run gave up on `peer` ("the storage at http://...") as the issue asks: exit code 1 within
// the bound, one line of standard error giving up, naming the address and the reason, and the
// waiting line before it said what failed.
void expectGaveUp(const Ended& ended, const std::string& peer, const std::string& reason) {
    BOOST_TEST(ended.code == 1, ended.err);
    BOOST_TEST(ended.took <= kBound, std::chrono::duration<double>(ended.took).count() << " s");
    const std::string gaveUp = "Gave up: " + peer + " " + reason + " and gave no good answer for " +
                               std::to_string(kServiceWait) + " s (ServiceWaitTimeout)\n";
    const size_t at = ended.err.find(gaveUp);
    BOOST_TEST(at != std::string::npos, ended.err);
    // Said once (the log's copy of it, echoed on standard error by a run, is no second sentence).
    const std::string said = "\n" + ended.err;
    BOOST_TEST(said.find("\nGave up:") == said.rfind("\nGave up:"), ended.err);
    const size_t waiting = ended.err.find("Waiting for " + peer + ", which " + reason + "; giving up after ");
    BOOST_TEST((waiting != std::string::npos && waiting < at), ended.err);
    // No source path, function signature or category text of a library reaches the person.
    for (const char* internal : {"/usr/include", "[system:", "in function", "boost::"}) {
        BOOST_TEST(!holds(ended.err, internal), internal << " in: " << ended.err);
    }
}

const std::vector<Fault> kFaults{Fault::answers500, Fault::trickledHeads, Fault::trickledBodies, Fault::refuses};

} // namespace storage_wait_test

BOOST_AUTO_TEST_SUITE(EngineStorageWaitTest)

using namespace storage_wait_test;

// Each failing storage meets each command that gives up: a copy up of one PUT and of a multipart
// upload, a download of a file and of a folder stored before (the service then hands out the
// failing storage's address), and a backup run with -e.
BOOST_DATA_TEST_CASE(failingStorageEndsEveryRunOnTime, bdata::make(kFaults), fault) {
    const FaultyServer storage(fault);
    const std::string peer = "the storage at " + storage.url();
    const std::string reason = FaultyServer::reason(fault);
    const qs::test::CliS3Tenant tenant;
    qs::test::writeFile(tenant.work / "up.bin", qs::test::randomBytes(300000, 5));
    qs::test::writeFile(tenant.work / "big.bin", qs::test::randomBytes(6 * kMiB, 6));
    BOOST_TEST_REQUIRE(tenant.cli({"cp", (tenant.work / "up.bin").string(), "qsfs:///up/"}).exitCode == 0);
    // Stored in moto; from now on the service's download addresses name the failing storage.
    qs::test::attachS3StorageAt(tenant.cloud, storage.url());
    fs::create_directories(tenant.work / "down");
    fs::create_directories(tenant.work / "downfolder");

    std::vector<std::string> failing{"S3Endpoint=" + storage.url(), "UploadConnectionTestUrl=" + storage.url()};
    failing.insert(failing.end(), kShortWaits.begin(), kShortWaits.end());
    struct Case {
        const char* name;
        std::vector<std::string> words;
    };
    const Case cases[] = {
        {"cli cp up", {"cp", (tenant.work / "up.bin").string(), "qsfs:///new/"}},
        {"cli cp up, multipart", {"cp", (tenant.work / "big.bin").string(), "qsfs:///new/"}},
        {"cli cp down, a file", {"cp", "qsfs:///up/up.bin", (tenant.work / "down").string() + "/"}},
        {"cli cp down, a folder", {"cp", "-r", "qsfs:///up", (tenant.work / "downfolder").string() + "/"}},
    };
    for (const Case& c : cases) {
        BOOST_TEST_CONTEXT(fault << ", " << c.name) {
            const auto started = std::chrono::steady_clock::now();
            const auto child = tenant.start(c.words, failing);
            expectGaveUp(runToEnd(*child, started), peer, reason);
        }
    }
    BOOST_TEST_CONTEXT(fault << ", -e") {
        BackupSite site;
        site.write(smallTree());
        const auto started = std::chrono::steady_clock::now();
        qs::test::ChildProcess child(site.arguments(failing));
        expectGaveUp(runToEnd(child, started), peer, reason);
    }
}

// A service whose answers' bodies trickle: a copy up, a copy down and a run with -e give up on it
// within the bound, naming its address and what it did.
BOOST_AUTO_TEST_CASE(tricklingServiceEndsEveryRunOnTime) {
    ScriptedHttpServer service;
    for (int i = 0; i < 400; ++i) {
        ScriptedHttpServer::Answer answer;
        answer.close = true;
        answer.pause = std::chrono::milliseconds(250);
        answer.pieces = {"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 100000\r\n\r\n"};
        for (int b = 0; b < 600; ++b) {
            answer.pieces.emplace_back(" ");
        }
        service.push(answer);
    }
    const std::string address = "http://127.0.0.1:" + std::to_string(service.port());
    const std::string reason =
        "sent less than LowSpeedBytes (1024 bytes) in LowSpeedSeconds (" + std::to_string(kLowSpeedSeconds) + " s)";
    qs::test::TempDir dir;
    qs::test::writeFile(dir / "up.txt", "up");
    std::vector<std::string> cli{qs::test::enginePath(), "ServiceBaseUrl=" + address, "AppRoot=" + dir.path().string(),
                                 "UserName=u", "Password=p"};
    cli.insert(cli.end(), kShortWaits.begin(), kShortWaits.end());
    cli.emplace_back("cli");
    std::vector<std::string> run = qs::test::engineRunArguments("-e", dir / "run", address, "tricklehost");
    run.insert(run.end(), {"UserName=u", "Password=p"});
    run.insert(run.end(), kShortWaits.begin(), kShortWaits.end());
    struct Case {
        const char* name;
        std::vector<std::string> words;
    };
    std::vector<Case> cases{{"cli cp up", cli}, {"cli cp down", cli}, {"-e", run}};
    cases[0].words.insert(cases[0].words.end(), {"cp", (dir / "up.txt").string(), "qsfs:///up/"});
    cases[1].words.insert(cases[1].words.end(), {"cp", "qsfs:///a.txt", (dir / "down.txt").string()});
    for (const Case& c : cases) {
        BOOST_TEST_CONTEXT(c.name) {
            const auto started = std::chrono::steady_clock::now();
            qs::test::ChildProcess child(c.words);
            const Ended ended = runToEnd(child, started);
            BOOST_TEST(ended.code == 1, ended.err);
            BOOST_TEST(ended.took <= kBound, std::chrono::duration<double>(ended.took).count() << " s");
            // One sentence names the service's address and what it did.
            bool named = false;
            for (size_t at = 0; at < ended.err.size();) {
                const size_t end = std::min(ended.err.find('\n', at), ended.err.size());
                const std::string line = ended.err.substr(at, end - at);
                named = named || ((holds(line, "Gave up") || holds(line, "Can't reach")) &&
                                  holds(line, "the service at " + address) && holds(line, reason));
                at = end + 1;
            }
            BOOST_TEST(named, ended.err);
        }
    }
}

// One reset of the list of open uploads, the first request of a multipart upload: that request
// is sent again and the copy stores the file (it used to fail the whole upload at once).
BOOST_AUTO_TEST_CASE(aResetListOfOpenUploadsIsSentAgain) {
    const qs::test::CliS3Tenant tenant;
    const std::string content = qs::test::randomBytes(12 * kMiB, 9);
    qs::test::writeFile(tenant.work / "big.bin", content);
    qs::test::ResettingRelay relay(s3Port(), [resetOne = true](size_t, const std::string& head) mutable {
        const bool listing = head.rfind("GET ", 0) == 0 && holds(head.substr(0, head.find('\n')), "?uploads");
        return listing && std::exchange(resetOne, false);
    });
    const auto result = tenant.cli({"cp", (tenant.work / "big.bin").string(), "qsfs:///up/"},
                                   {"S3Endpoint=" + relay.url(), "UploadConnectionTestUrl=" + relay.url()});
    BOOST_TEST(relay.resets() == 1u);
    BOOST_TEST_REQUIRE(result.exitCode == 0, result.err);
    BOOST_TEST(tenant.cli({"cp", "qsfs:///up/big.bin", (tenant.work / "back.bin").string()}).exitCode == 0);
    BOOST_TEST((qs::test::readFile(tenant.work / "back.bin") == content));
    BOOST_TEST(qs::test::openMultipartUploads(tenant.storage) == 0);
}

// A run killed in the middle of a multipart upload; then the state database is lost and the file
// changes, so the next run knows nothing of the upload and makes the object again under a new
// key: it still finds and aborts the open upload of the object (listed under the object's key
// stem, not only the new key).
BOOST_AUTO_TEST_CASE(anUploadLeftOpenIsAbortedWithoutTheStateDatabase) {
    BackupSite site;
    Tree files{{"big/large.bin", qs::test::randomBytes(16 * kMiB, 51)}};
    site.write(files);
    qs::test::armS3Faults(site.storage, {{"PUT", "partNumber=2&", 1, "hold"}});
    killWhen(site, [&] { return qs::test::s3FaultCounts(site.storage).held > 0; });
    qs::test::armS3Faults(site.storage, {});
    BOOST_TEST_REQUIRE(qs::test::openMultipartUploads(site.storage) == 1);

    files["big/large.bin"] = qs::test::randomBytes(11 * kMiB, 52);
    site.write(files);
    const Path changed = site.tree / "big" / "large.bin";
    fs::last_write_time(changed, fs::last_write_time(changed) + 10);
    dropStateDatabase(site);
    BOOST_TEST_REQUIRE(site.run() == 0);
    site.checkStored(files);
    BOOST_TEST(qs::test::openMultipartUploads(site.storage) == 0);
}

// A multipart upload whose completion S3 holds back for 5 s says no "Waiting" line: nothing
// failed. One whose completion is answered 503 once says what failed, and goes on to store it.
BOOST_AUTO_TEST_CASE(waitingIsSaidOnlyAfterAFailure) {
    const qs::test::CliS3Tenant tenant;
    qs::test::writeFile(tenant.work / "big.bin", qs::test::randomBytes(12 * kMiB, 7));
    const std::string storage = "the storage at " + qs::test::s3ServerUrl();
    {
        qs::test::armS3Faults(tenant.storage, {{"POST", "^uploadId=", 1, "hold"}});
        const auto child = tenant.start({"cp", (tenant.work / "big.bin").string(), "qsfs:///slow/"});
        BOOST_TEST_REQUIRE(qs::test::waitUntil([&] { return qs::test::s3FaultCounts(tenant.storage).held > 0; },
                                               std::chrono::seconds(120)));
        // The storage takes 5 s to answer the completion: no line may say it is waited for.
        BOOST_TEST(!child->waitForErrors("Waiting for", std::chrono::seconds(5)), child->errors());
        qs::test::armS3Faults(tenant.storage, {});
        BOOST_TEST(child->wait(kHangLimit) == 0, child->errors());
        BOOST_TEST(!holds(child->errors(), "Waiting for"), child->errors());
    }
    {
        qs::test::armS3Faults(tenant.storage, {{"POST", "^uploadId=", 1, "503"}});
        const auto child = tenant.start({"cp", (tenant.work / "big.bin").string(), "qsfs:///failed/"});
        BOOST_TEST(child->wait(kHangLimit) == 0, child->errors());
        BOOST_TEST(holds(child->errors(), "Waiting for " + storage + ", which answered 503"), child->errors());
        qs::test::armS3Faults(tenant.storage, {});
    }
}

BOOST_AUTO_TEST_SUITE_END()
