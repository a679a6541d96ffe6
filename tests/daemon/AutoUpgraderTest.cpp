// Labels: actions
// Fixtures: fakecloud
// The auto-upgrader against the stand-in service and a loopback bundle server: which versions
// count as newer, offers without a bundle, bundles refused before they run (outside the
// distribution URL, without or with a wrong digest), a failing installer counted as an attempt,
// and the block once the attempts for a version are used up.
#include "daemon/AutoUpgrader.h"

#include "core/DAOService.h"
#include "core/MiscDAO.h"
#include "tests/support/LogCapture.h"
#include "tests/support/ObjectTenant.h"
#include "tests/support/ScriptedHttpServer.h"
#include "tests/support/TestSupport.h"
#include "utils/HashInterface.h"

#include <boost/filesystem.hpp>
#include <boost/test/unit_test.hpp>
#include <nlohmann/json.hpp>

using namespace qs;
using namespace qs::test;

namespace {

// Links two sides of the test: the tenant is set to this tag through EnvTag, and the release is
// seeded under the same key in "upgrades".
constexpr const char* kTag = "test-tag";

// Hashes the raw bytes of the script, so the digest belongs to exactly the body that the bundle
// server is told to send.
std::string sha256Hex(const std::string& bytes) {
    return crypto::HashInterface::hash("SHA256", crypto::Vstring(bytes.begin(), bytes.end())).toHexString();
}

// A tenant offering one release whose bundle a loopback server hands out.
struct Offer {
    // Must stay ahead of tenant: members are initialised in declaration order, and the tenant's
    // settings already ask this server for its URL.
    ScriptedHttpServer bundles;
    ObjectTenant tenant{{"EnvTag=" + std::string(kTag), "UpgradeDistributionUrl=" + bundles.url("/dist/"),
                         "versionFinal=2.0.3"}};
    // Lies below the tenant's folders, so it has to be declared after tenant.
    Path marker = tenant.folders / "installer-ran";

    // An installer that records that it ran, then ends with the code.
    std::string installer(int exitCode) const {
        // The marker is written before the exit, so a failing installer leaves it too. That lets a
        // test tell "ran and failed" from "never started".
        return "#!/bin/sh\necho ran > '" + marker.string() + "'\nexit " + std::to_string(exitCode) + "\n";
    }

    // An empty digest leaves the "sha256" key out of the release altogether, which is how the row
    // without a digest is made.
    void offer(const std::string& version, const std::string& url, const std::string& digest) const {
        nlohmann::json release{{"version", version}, {"url", url}};
        if (!digest.empty()) {
            release["sha256"] = digest;
        }
        tenant.cloud.seed({{"upgrades", {{kTag, release}}}});
    }

    // The marker is not removed between calls, so within one Offer this stays true once an
    // installer has run.
    bool installerRan() const { return boost::filesystem::exists(marker); }
    Path workingFolder() const { return tenant.folders / "tmp" / "upgrade"; }
    // Reads the stored counter itself; it is null as long as no attempt has been recorded.
    nlohmann::json attempts() const { return db::getMiscDAO()->getValue("AutoupgradeAttempt"); }
};

} // namespace

BOOST_AUTO_TEST_SUITE(AutoUpgraderTest)

BOOST_AUTO_TEST_CASE(versions_compare_by_significance) {
    struct Row {
        const char* current;
        const char* latest;
        bool newer;
    };
    // Parts compare as numbers: 10 beats 3 in 2.0.10, though as text "10" sorts before "3". A
    // "-45" or "(2.0)" suffix does not make a version newer or older. With two parts instead of
    // three on either side, as in "2.0" or "2.1", the answer is false.
    const Row rows[] = {
        {"2.0.3", "2.0.10", true},  {"2.0.5", "1.9.0", false}, {"1.2.3-45", "1.2.3", false},
        {"1.2.3 (2.0)", "1.2.4", true}, {"2.0", "3.0.0", false}, {"2.0.0", "2.1", false},
        {"2.0.0", "2.0.0", false},  {"1.9.9", "2.0.0", true},
    };
    for (const auto& row : rows) {
        BOOST_TEST(isNewerVersion(row.current, row.latest) == row.newer, row.current << " -> " << row.latest);
    }
}

BOOST_AUTO_TEST_CASE(offer_without_bundle_leaves_nothing_behind) {
    Offer offer;
    // The tag is present but its release is an empty object, so there is neither a version nor a
    // URL to act on.
    offer.tenant.cloud.seed({{"upgrades", {{kTag, nlohmann::json::object()}}}});
    LogCapture log;
    upgradeClientIfNeeded(true);
    BOOST_TEST(log.count(logs::INFO, "No versions to upgrade found") == 1u);
    BOOST_TEST(!boost::filesystem::exists(offer.workingFolder()));
}

BOOST_AUTO_TEST_CASE(unchecked_bundles_are_never_run) {
    Offer offer;
    // Exit code 0 means this installer would succeed if it were started, so the marker would give
    // it away.
    const std::string bundle = offer.installer(0);
    struct Row {
        const char* name;
        std::string url;
        std::string digest;
        const char* logged;
    };
    // Each row breaks one rule. The last two carry the correct digest, so the URL alone can be the
    // ground for refusal; the "/dist/../other/" row starts with the permitted prefix but leaves it
    // through "..".
    const Row rows[] = {
        {"no digest", offer.bundles.url("/dist/setup.sh"), "", "Download failed due: No SHA-256 digest for the bundle"},
        {"wrong digest", offer.bundles.url("/dist/setup.sh"), sha256Hex("something else"),
         "Download failed due: Checksum verification failed"},
        {"outside the distribution", offer.bundles.url("/other/setup.sh"), sha256Hex(bundle),
         "Download failed due: Bundle URL outside the distribution base URL"},
        {"escaping the distribution", offer.bundles.url("/dist/../other/setup.sh"), sha256Hex(bundle),
         "Download failed due: Bundle URL outside the distribution base URL"},
    };
    for (const auto& row : rows) {
        offer.offer("99.0.0", row.url, row.digest);
        // The real bundle is queued for every row, so a refusal cannot come from the server having
        // nothing to send.
        offer.bundles.pushReply(200, bundle);
        // A fresh capture per row is needed because the last two rows expect the same message,
        // each exactly once.
        LogCapture log;
        upgradeClientIfNeeded(true);
        BOOST_TEST(log.count(logs::INFO, row.logged) == 1u, row.name);
        BOOST_TEST(!offer.installerRan(), row.name);
        // Nothing counted: the installer never started.
        BOOST_TEST(offer.attempts().is_null(), row.name);
    }
}

BOOST_AUTO_TEST_CASE(failing_installer_counts_an_attempt_until_the_version_is_blocked) {
    Offer offer;
    const std::string bundle = offer.installer(3);
    // URL and digest are both right here, so the bundle passes the checks and the installer's own
    // exit code decides the outcome.
    offer.offer("99.0.0", offer.bundles.url("/dist/setup.sh"), sha256Hex(bundle));
    offer.bundles.pushReply(200, bundle);
    LogCapture log;
    upgradeClientIfNeeded(true);
    BOOST_TEST(offer.installerRan());
    BOOST_TEST(log.count(logs::INFO, "Upgrade failed. Result code 3. See ") == 1u);
    // One failed run for a version not seen before leaves 9 attempts.
    BOOST_TEST(offer.attempts() == (nlohmann::json{{"Version", "99.0.0"}, {"AttemptsLeft", 9}}));
    BOOST_TEST(!boost::filesystem::exists(offer.workingFolder()));

    // Writes the used-up state directly instead of failing nine more times.
    db::getMiscDAO()->setValue("AutoupgradeAttempt", {{"Version", "99.0.0"}, {"AttemptsLeft", 0}});
    // Taken after the first run, so the comparison below shows that a blocked version causes no
    // further request to the server.
    const auto downloads = offer.bundles.requests().size();
    upgradeClientIfNeeded(true);
    BOOST_TEST(log.count(logs::INFO, "Upgrade attempts to 99.0.0 blocked until new version will be published") == 1u);
    BOOST_TEST(offer.bundles.requests().size() == downloads);
}

// The script uses exec, so sleep takes over the shell's process and no child is left behind when
// that process is ended.
BOOST_AUTO_TEST_CASE(installer_past_its_time_limit_is_terminated) {
    Offer offer;
    upgrade::setInstallerTimeLimit(std::chrono::milliseconds(200));
    // It never ends by itself.
    const std::string bundle = "#!/bin/sh\nexec sleep 1000\n";
    offer.offer("99.0.0", offer.bundles.url("/dist/setup.sh"), sha256Hex(bundle));
    offer.bundles.pushReply(200, bundle);
    LogCapture log;
    upgradeClientIfNeeded(true);
    // The limit is set through a free function and outlasts this Offer, so it is raised again for
    // whatever runs next.
    upgrade::setInstallerTimeLimit(std::chrono::minutes(10));
    BOOST_TEST(log.count(logs::INFO, "Terminated because hasn't finished in 200 ms") == 1u);
}

BOOST_AUTO_TEST_CASE(explicit_upgrade_checks_its_url_first) {
    Offer offer;
    LogCapture log;
    // Both calls pass a well-formed digest, which leaves the URL as the thing to object to. The
    // two URLs draw different warnings, one each.
    upgradeClient("no-slash", sha256Hex("x"));
    upgradeClient("https://elsewhere.example/setup.sh", sha256Hex("x"));
    BOOST_TEST(log.count(logs::WARNING, "Bad URL") == 1u);
    BOOST_TEST(log.count(logs::WARNING, "Unacceptable URL") == 1u);
    BOOST_TEST(offer.bundles.requests().empty());
}

BOOST_AUTO_TEST_SUITE_END()
