// Labels: ownground
// Fixtures: fakecloud
// The auto-upgrader when another local user owns the temporary folder it would download the bundle
// into: the bundle could be swapped there between its check and its run, so nothing is run.
#include "daemon/AutoUpgrader.h"

#include "tests/support/LogCapture.h"
#include "tests/support/ObjectTenant.h"
#include "tests/support/OtherUser.h"
#include "tests/support/ScriptedHttpServer.h"
#include "tests/support/TestSupport.h"
#include "utils/HashInterface.h"

#include <boost/filesystem.hpp>
#include <boost/test/unit_test.hpp>
#include <nlohmann/json.hpp>

using namespace qs;
using namespace qs::test;

BOOST_AUTO_TEST_SUITE(OwnGroundUpgradeTest)

BOOST_AUTO_TEST_CASE(noBundleRunsThroughAFolderOfAnotherUser, *qs::test::needsOtherUser()) {
    OtherUser other;
    QS_REQUIRE_OTHER_USER(other);
    ScriptedHttpServer bundles;
    ObjectTenant tenant{{"EnvTag=own-ground", "UpgradeDistributionUrl=" + bundles.url("/dist/"), "versionFinal=2.0.3"}};
    const Path marker = tenant.folders / "installer-ran";
    const std::string bundle = "#!/bin/sh\necho ran > '" + marker.string() + "'\nexit 0\n";
    const std::string digest =
        crypto::HashInterface::hash("SHA256", crypto::Vstring(bundle.begin(), bundle.end())).toHexString();
    tenant.cloud.seed({{"upgrades", {{"own-ground", {{"version", "99.0.0"}, {"url", bundles.url("/dist/setup.sh")}, {"sha256", digest}}}}}});

    // The other user made the temporary folder first.
    const Path tmp = tenant.folders / "tmp";
    boost::filesystem::create_directories(tmp);
    other.own(tmp);
    bundles.pushReply(200, bundle);
    LogCapture log;
    upgradeClientIfNeeded(true);
    BOOST_TEST(log.count(logs::ERROR, "No upgrade through the temporary folder " + tmp.string() + ": " + tmp.string() +
                                          " belongs to user " + other.name()) == 1u);
    BOOST_TEST(!boost::filesystem::exists(marker));
    BOOST_TEST(!boost::filesystem::exists(tmp / "upgrade"));
}

BOOST_AUTO_TEST_SUITE_END()
