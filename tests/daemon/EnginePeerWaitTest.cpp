// Labels: backup engine fidelity5
// Fixtures: fakecloud s3
// Timeout: 900
// A storage the engine can't reach or that breaks connections, as a run meets it:
//   - a storage whose port refuses connections: a cli copy up and a run with -e say on standard
//     error which storage they wait for and why, and give up after ServiceWaitTimeout with exit
//     code 1 (they used to wait in silence and without end);
//   - a storage behind a relay that resets every 20th request: the backup ends with every file,
//     and no retry waits longer than one request's own second repeat (the pace of the connection
//     test was shared by every request and never started again while failures came, so that a few
//     resets stalled the whole run for minutes).
#include "tests/daemon/EngineBackupSite.h"
#include "tests/daemon/FaultyPeers.h"
#include "tests/support/CliTenant.h"

namespace peer_wait_test {

using namespace engine_backup_test;

// Only a limit for a run that hangs; nothing waits for it to pass.
constexpr std::chrono::seconds kWaitLimit{120};

bool holds(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

} // namespace peer_wait_test

BOOST_AUTO_TEST_SUITE(EnginePeerWaitTest)

using namespace peer_wait_test;

// With ServiceWaitTimeout 4 the waiting line is said after 3 s of refusals, before the giving up:
// both name the storage's address and the refusal, and the run ends with exit code 1.
BOOST_AUTO_TEST_CASE(refusingStorageIsNamedAndGivenUp) {
    const qs::test::RefusingPort refusing;
    const std::string storage = "the storage at " + refusing.url();
    const std::vector<std::string> refused{"S3Endpoint=" + refusing.url(), "UploadConnectionTestUrl=" + refusing.url(),
                                           "ServiceWaitTimeout=4"};
    const qs::test::CliS3Tenant tenant;
    qs::test::writeFile(tenant.work / "up.bin", qs::test::randomBytes(300000, 5));
    BackupSite site;
    site.write(smallTree());
    struct Case {
        const char* name;
        std::unique_ptr<qs::test::ChildProcess> child;
    };
    Case cases[] = {{"cli cp up", tenant.start({"cp", (tenant.work / "up.bin").string(), "qsfs:///up/"}, refused)},
                    {"-e", std::make_unique<qs::test::ChildProcess>(site.arguments(refused))}};
    for (Case& c : cases) {
        BOOST_TEST_CONTEXT(c.name) {
            const std::string waiting = "Waiting for " + storage + ", which refused connections; "
                                        "giving up after 4 s (ServiceWaitTimeout)\n";
            const std::string gaveUp =
                "Gave up: " + storage + " refused connections and gave no good answer for 4 s (ServiceWaitTimeout)\n";
            BOOST_TEST(c.child->waitForErrors(gaveUp, kWaitLimit), c.child->errors());
            BOOST_TEST(c.child->wait(kWaitLimit) == 1);
            const std::string err = c.child->errors();
            BOOST_TEST(holds(err, waiting), err);
            BOOST_TEST((holds(err, waiting) && err.find(waiting) < err.find(gaveUp)), err);
        }
    }
}

// Every 20th request to S3 is reset before it reaches S3: each costs that request a repeat, and
// the run stores every file without any wait longer than a request's second repeat (10 s).
BOOST_AUTO_TEST_CASE(resetConnectionsCostOneRequestEach) {
    BackupSite site;
    Tree files;
    for (int i = 0; i < 120; ++i) {
        files["d" + std::to_string(i % 6) + "/f" + std::to_string(i) + ".txt"] = qs::test::looseText(2000 + 37 * i, i);
    }
    files["big.bin"] = qs::test::fastRandomBytes(12 * kMiB, 3);
    site.write(files);
    qs::test::ResettingRelay relay(s3Port(), [](size_t number, const std::string&) { return number % 20 == 0; });
    qs::test::ChildProcess child(site.arguments({"S3Endpoint=" + relay.url(), "LogLevel=TRACE"}));
    const auto started = std::chrono::steady_clock::now();
    const int code = child.wait(kLimit);
    const auto took = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    const std::string err = child.errors();
    BOOST_TEST_MESSAGE("the run took " << took << " s for " << relay.requests() << " requests, " << relay.resets()
                                       << " of them reset");
    BOOST_TEST_REQUIRE(relay.resets() >= 3u, relay.requests() << " requests");
    BOOST_TEST_REQUIRE(code == 0, err.substr(err.size() > 20000 ? err.size() - 20000 : 0));
    site.checkStored(files);
    static const std::regex sleep(R"(Sleep before next attempt (\d+)s)");
    int longest = 0;
    int sleeps = 0;
    for (std::sregex_iterator it(err.begin(), err.end(), sleep), end; it != end; ++it) {
        longest = std::max(longest, std::stoi((*it)[1].str()));
        ++sleeps;
    }
    BOOST_TEST_MESSAGE(sleeps << " retry waits, the longest " << longest << " s");
    BOOST_TEST(longest <= 10, "a retry waited " << longest << " s");
}

BOOST_AUTO_TEST_SUITE_END()
