// Labels: actions
// Fixtures: fakecloud
// One pass of the device actions in a child process against the stand-in service: restarts,
// database rebuild, disabled host, new settings, manual job start, unknown codes and bad invoke
// messages, and the upgrade of a verified bundle ending the engine with 0. In process: the
// configuration step after the actions takes a restore-side change even when the backup side
// changed in the same pass.
#include "daemon/BackupService.h"
#include "daemon/DeviceActions.h"
#include "daemon/RestoreService.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/FakeCloud.h"
#include "tests/support/ObjectTenant.h"
#include "tests/support/ScriptedHttpServer.h"
#include "tests/support/TestSupport.h"
#include "utils/HashInterface.h"

#include <boost/algorithm/string/predicate.hpp>
#include <boost/filesystem.hpp>
#include <boost/test/unit_test.hpp>
#include <nlohmann/json.hpp>

using namespace qs;
using namespace qs::test;

namespace {

const std::string kUser = "ada@example.com";
// Shared by the stored backup job and the manual start action, whose message must name an existing
// job.
const std::string kJobId = "11111111-1111-1111-1111-111111111111";

nlohmann::json backupDocument() {
    return {{"generation", 1},
            {"settingsMap", {{"Host", "this-pc"}}},
            {"backupRuleSets",
             nlohmann::json::array({{{"jobId", kJobId},
                                     {"name", "Documents"},
                                     {"enabled", true},
                                     {"scheduleType", 7},
                                     {"brs", nlohmann::json::array({{{"verb", 1}, {"predicate", 5}, {"path", "/nowhere"}}})}}})}};
}

// A device with queued actions and a backup job, and a child that runs one pass over them.
struct ActionsRun {
    // Members are destroyed in reverse order: the child handle first, then its folder, then the
    // service it talks to.
    FakeCloud cloud;
    TempDir folder;
    int64_t device = 0;
    // Null until run() is called; printed() and passEnded() dereference it, so they may be used
    // only afterwards.
    std::unique_ptr<ChildProcess> child;

    // Seeds the account with its queued actions before any child exists. extraSeed adds other
    // top-level sections; an "accounts" entry in it would be overwritten.
    explicit ActionsRun(const nlohmann::json& actions, nlohmann::json extraSeed = nlohmann::json::object()) {
        nlohmann::json account{{"userName", kUser},
                               {"password", "pw"},
                               {"devices", nlohmann::json::array({{{"deviceName", "this-pc"}}})},
                               {"actions", {{"this-pc", actions}}},
                               {"backupConfigurations", {{"this-pc", backupDocument()}}}};
        extraSeed["accounts"] = nlohmann::json::array({account});
        // Accounts and devices are sent as arrays but come back keyed by user name and device
        // name, which gives the id for the DeviceId argument.
        device = cloud.seed(extraSeed)["accounts"][kUser]["devices"]["this-pc"].get<int64_t>();
    }

    // Starts the child, blocks until it ends or patience runs out, and returns the result of the
    // wait, which the tests compare with the exit code. All its directories lie in the temporary
    // folder, so runs do not share state.
    int run(const std::vector<std::string>& extra = {}) {
        std::vector<std::string> arguments = {helperProgram("qs_actions_child").string(),
                                              "Auth=hmac",
                                              "ServiceBaseUrl=" + cloud.baseUrl(),
                                              "UserName=" + kUser,
                                              "Password=pw",
                                              "ForceHostname=this-pc",
                                              "DeviceId=" + std::to_string(device),
                                              "ConfigDir=" + folder.path().string(),
                                              "VarDir=" + (folder / "var").string(),
                                              "LogDir=" + (folder / "log").string(),
                                              "TmpDir=" + (folder / "tmp").string()};
        arguments.insert(arguments.end(), extra.begin(), extra.end());
        child = std::make_unique<ChildProcess>(arguments);
        return child->wait(patience);
    }

    bool printed(const std::string& text) const { return child->output().find(text) != std::string::npos; }
    // The child prints this marker when the pass runs to its end; it is missing when an action or
    // an upgrade ended the engine earlier.
    bool passEnded() const { return printed("PASS ENDED"); }
    // Looks through all levels below var and compares only the end of each file name, so the
    // caller needs neither the folder nor the full name.
    bool varFileEndingWith(const std::string& suffix) const {
        const Path var = folder / "var";
        // A child may end without creating var, and the directory iterator would throw on a
        // missing path.
        if (!boost::filesystem::exists(var)) {
            return false;
        }
        for (boost::filesystem::recursive_directory_iterator it(var), end; it != end; ++it) {
            if (boost::algorithm::ends_with(it->path().filename().string(), suffix)) {
                return true;
            }
        }
        return false;
    }
};

// The message is always a string, even when it holds JSON: the invoke actions carry their array as
// text.
nlohmann::json action(int code, const std::string& message) {
    return {{"actionType", code}, {"message", message}};
}

// The backup configuration and the device configuration (restore and sync jobs) of this-pc, each
// with one job of that name, stored in the service.
void storeBothConfigurations(const ObjectTenant& tenant, int generation, const std::string& jobName) {
    // The job id is the same on every call, so a second call with another name is a rename of one
    // job and not a second job.
    const nlohmann::json backup = {
        {"generation", generation},
        {"settingsMap", {{"Host", "this-pc"}}},
        {"backupRuleSets",
         nlohmann::json::array({{{"jobId", kJobId},
                                 {"name", jobName},
                                 {"enabled", true},
                                 {"scheduleType", 7},
                                 {"brs", nlohmann::json::array({{{"verb", 1}, {"predicate", 5}, {"path", "/nowhere"}}})}}})}};
    const nlohmann::json device = {
        {"generation", generation},
        {"drss", nlohmann::json::array({{{"id", "6b1f0b9e-4f4b-4c57-9c57-6f2d3c1e2a11"},
                                         {"name", jobName},
                                         {"enabled", true},
                                         {"schedule", 0},
                                         {"iDirection", 2},
                                         {"overwriteDirective", 1},
                                         {"strTargetPath", "/tmp/restored"},
                                         {"drs", nlohmann::json::array({{{"verb", 1}, {"predicate", 5}, {"path", "/My Computers/this-pc/x"}}})}}})}};
    // Seeds the existing account by its user name. The generation comes from the caller, so a
    // higher number plays the part of a change made by another client.
    tenant.cloud.seed({{"accounts",
                        {{{"userName", tenant.user},
                          {"backupConfigurations", {{"this-pc", backup}}},
                          {"deviceConfigurations", {{"this-pc", device}}}}}}});
}

} // namespace

BOOST_AUTO_TEST_SUITE(DeviceActionsTest)

BOOST_AUTO_TEST_CASE(restart_rebuild_and_disable_end_the_engine_with_their_codes) {
    struct Row {
        std::vector<int> codes;
        int exitCode;
        bool rebuild;
        bool disabled;
    };
    // Code 50 exits with 10 and leaves both the renamed database and the disabled marker; 11
    // leaves just the database; 100 leaves neither.
    const Row rows[] = {
        {{100}, 0, false, false},
        {{11}, 0, true, false},
        {{50}, 10, true, true},
        // A disabled host never reaches the restart.
        {{50, 100}, 10, true, true},
    };
    for (const auto& row : rows) {
        nlohmann::json actions = nlohmann::json::array();
        for (int code : row.codes) {
            actions.push_back(action(code, ""));
        }
        // A fresh service and folder for each row, so files left by one row cannot satisfy the
        // checks of the next.
        ActionsRun run(actions);
        const int exitCode = run.run();
        BOOST_TEST(exitCode == row.exitCode, run.child->output());
        BOOST_TEST(!run.passEnded());
        // Only the first code is looked for, because in the last row 50 ends the engine before 100
        // has its turn.
        BOOST_TEST(run.printed("Device action " + std::to_string(row.codes.front()) + "() received"));
        BOOST_TEST(run.varFileEndingWith(".baddatabase") == row.rebuild);
        BOOST_TEST(boost::filesystem::exists(run.folder / "var" / "disabled") == row.disabled);
        // For codes 50 and 100 together the exit code is 10, so this line must be missing, which
        // shows that the restart was not reached.
        BOOST_TEST(run.printed("Restarting...") == (row.exitCode == 0));
    }
}

BOOST_AUTO_TEST_CASE(settings_jobs_and_bad_actions_leave_the_pass_running) {
    // The valid SetSettings stands last, behind an unknown code and three bad invoke messages: an
    // object instead of an array, an array without arguments, and text that is not JSON. Its
    // effect proves that none of them stopped the pass.
    ActionsRun run(nlohmann::json::array({
        action(1, kJobId),
        action(7, ""),
        action(1100, R"({"command": "SetSettings"})"),
        action(1100, R"(["SetSettings"])"),
        action(1100, "not json"),
        action(1100, R"(["SetSettings", [{"key": "LogLevel", "value": "TRACE"}]])"),
    }));
    const int exitCode = run.run();
    BOOST_TEST(exitCode == 0, run.child->output());
    BOOST_TEST(run.passEnded());
    // The action carried just the job id; the name in the output shows that it was matched to the
    // stored job.
    BOOST_TEST(run.printed("Manual start job Documents"));
    BOOST_TEST(run.printed("Unknown device action event type: 7"));
    BOOST_TEST(run.printed(R"(Invoke '{"command": "SetSettings"}' failed: Unsupported message)"));
    BOOST_TEST(run.printed(R"(Invoke '["SetSettings"]' failed: Unsupported message)"));
    // The text after the colon is left unchecked here, unlike the two fixed messages above.
    BOOST_TEST(run.printed("Invoke 'not json' failed: "));
    BOOST_TEST(run.printed("PASS ENDED LogLevel=TRACE"));
    // The anchors limit the count to the device record itself: for device 7, neither /devices/71
    // nor /devices/7/x would match.
    BOOST_TEST(run.cloud.requests("^/devices/" + std::to_string(run.device) + "$", "PUT").size() == 1u);
}

BOOST_AUTO_TEST_CASE(verified_bundle_upgrades_and_ends_with_0) {
    ScriptedHttpServer bundles;
    const std::string bundle = "#!/bin/sh\nexit 0\n";
    // Computed from the same bytes the server hands out, so the check of the bundle succeeds
    // whenever its text is edited here.
    const auto digest = crypto::HashInterface::hash("SHA256", crypto::Vstring(bundle.begin(), bundle.end())).toHexString();
    // No actions are queued; the upgrade is requested through the child's arguments. The key
    // test-tag has to equal the EnvTag passed below.
    ActionsRun run(nlohmann::json::array(),
                   {{"upgrades", {{"test-tag", {{"version", "99.0.0"}, {"url", bundles.url("/dist/setup.sh")}, {"sha256", digest}}}}}});
    // Must be queued before run(), which does not return until the child has ended.
    bundles.pushReply(200, bundle);
    // The version given here, 2.0.3, is lower than the offered 99.0.0, and the bundle's address
    // lies below the distribution URL.
    const int exitCode =
        run.run({"Action=upgrade", "EnvTag=test-tag", "versionFinal=2.0.3", "UpgradeDistributionUrl=" + bundles.url("/dist/")});
    BOOST_TEST(exitCode == 0, run.child->output());
    BOOST_TEST(run.printed("The application has been upgraded. Restarting ..."));
    BOOST_TEST(!run.passEnded());
}

// Actions 20 and 80 in one pass, after another client changed both configurations: the restore and
// sync side merges its newer copy as well, not only the backup side.
BOOST_AUTO_TEST_CASE(one_pass_takes_both_changed_configurations) {
    ObjectTenant tenant;
    svc<AccountInfo>()->setDeviceName("this-pc");
    storeBothConfigurations(tenant, 1, "Documents");
    const auto& backup = svc<BackupService>();
    const auto& restore = svc<RestoreService>();
    // Both sides must hold generation 1 first; otherwise a first load of generation 2 could pass
    // for a merge.
    BOOST_TEST_REQUIRE(backup->retrieveConfiguration());
    restore->initConfiguration();
    BOOST_TEST_REQUIRE(restore->getConfiguration()->generation() == 1);

    storeBothConfigurations(tenant, 2, "Papers");
    tenant.cloud.seed({{"accounts",
                        {{{"userName", tenant.user}, {"actions", {{"this-pc", nlohmann::json::array({action(20, ""), action(80, "")})}}}}}}});
    // Takes the queued actions 20 and 80; the configuration step that follows brings in the
    // changed documents.
    actions::invokeActions();
    // One result covers both sides, so true alone would not show that the restore side was merged
    // after the backup side had changed. Each is therefore checked separately below.
    BOOST_TEST(actions::checkConfigurations());

    const auto backupJobs = backup->getConfiguration()->jobs();
    BOOST_TEST(backup->getConfiguration()->generation() == 2);
    // Stops the test here if the count is wrong, since front() on an empty list is undefined.
    BOOST_TEST_REQUIRE(backupJobs.size() == 1u);
    BOOST_TEST(backupJobs.front()->name() == "Papers");
    const auto restoreJobs = restore->getConfiguration()->jobs();
    BOOST_TEST(restore->getConfiguration()->generation() == 2);
    BOOST_TEST_REQUIRE(restoreJobs.size() == 1u);
    BOOST_TEST(restoreJobs.front()->name() == "Papers");
}

BOOST_AUTO_TEST_SUITE_END()
