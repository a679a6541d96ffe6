// Labels: localrest restoresvc
// Fixtures: fakecloud
// Adding and deleting restore jobs through the local routes: the 204 at once, the change on the
// main loop, and the outcome as a UI event.
#include "localrest/RestoreJobRoutes.h"

#include "core/Signals.h"
#include "daemon/RestoreService.h"
#include "localrest/UiEvents.h"
#include "tests/support/LocalRestSupport.h"
#include "tests/support/RestTenant.h"
#include "tests/support/TestSupport.h"

#include <boost/asio/io_context.hpp>
#include <boost/test/unit_test.hpp>
#include <nlohmann/json.hpp>

namespace {

using namespace qs;
using namespace qs::http;

// Sent with each add, since the route refuses a body that isn't declared as JSON.
const test::HeaderPairs kJsonType = {{"Content-Type", "application/json"}};

// A local chain over a seeded tenant, with a real folder to restore into. The cases drive the
// routes through it, run the main loop by hand and read the outcome from the event queue.
struct RestoreJobs {
    test::SeededTenant tenant;
    test::TempDir folder;
    test::LocalChain local;

    RestoreJobs() {
        connectUiEventListeners();
        // The event queue is shared by the whole process, so it is emptied before the login signal
        // and before the case adds its own events.
        resetUiEvents();
        coreLifecycleEventSuccessListener("login", "ada@example.com");
    }

    // Runs what the routes posted to the main loop, including what those steps post again.
    static void runMainLoop() {
        // run() returns once no work is left and leaves the context stopped; without restart() a
        // second call would return at once and run nothing.
        ioContext.restart();
        ioContext.run();
    }

    // Later matches overwrite earlier ones, so the newest outcome wins when a case adds several
    // jobs. With no match the result is a null value, on which at() throws and so ends the case.
    nlohmann::json lastEvent(const std::string& sourceType) const {
        nlohmann::json found;
        for (const auto& event : qs::test::eventsInOrder(takeEventsText(false))) {
            if (event.value("sourceType", "") == sourceType) {
                found = event;
            }
        }
        return found;
    }

    nlohmann::json add(const std::string& name, const std::string& localPath) const {
        const nlohmann::json body{{"name", name}, {"localPath", localPath}, {"cloudPath", "/My Computers/this-pc/Photos"}};
        // The 204 is expected even for input that will fail, since the checks run only in the main
        // loop below and answer through the event.
        BOOST_TEST(local.call("POST", "/rest/restorejob", kJsonType, body.dump()).status == 204);
        runMainLoop();
        return lastEvent("addRestoreJob");
    }

    static size_t jobsNamed(const std::string& name) {
        size_t count = 0;
        for (const auto& job : svc<RestoreService>()->getConfiguration()->jobs()) {
            count += job->name() == name ? 1 : 0;
        }
        return count;
    }
};

} // namespace

BOOST_AUTO_TEST_SUITE(RestoreJobRoutesTest)

BOOST_AUTO_TEST_CASE(add_checks_name_then_path_then_conflicts) {
    RestoreJobs jobs;
    const std::string target = jobs.folder.path().string();

    // Name and path are both bad here; the name error shows which check comes first.
    auto event = jobs.add("", "relative");
    BOOST_TEST(event.at("type") == "error");
    BOOST_TEST(event.at("errorKey") == "ERROR_EMPTY_NAME");

    event = jobs.add("Photos", "relative");
    BOOST_TEST(event.at("errorMessage") == "Local path is not exist");
    event = jobs.add("Photos", target + "/missing");
    BOOST_TEST(event.at("errorKey") == "ERROR_LOCAL_PATH_IS_NOT_EXIST");

    event = jobs.add("Photos", target);
    // Required, because the id read next exists only in a success event.
    BOOST_TEST_REQUIRE(event.at("type") == "success");
    const std::string id = event.at("details").get<std::string>();
    // The text form of a GUID: 32 hex digits and 4 hyphens.
    BOOST_TEST(id.size() == 36u);
    const auto document = svc<RestoreService>()->getConfiguration()->toSubmitJson();
    const auto entry = std::find_if(document["drss"].begin(), document["drss"].end(),
                                    [&](const nlohmann::json& e) { return e.value("id", "") == id; });
    // The second pair of parentheses hands Boost a plain bool, as it can't print the iterators.
    BOOST_TEST_REQUIRE((entry != document["drss"].end()));
    BOOST_TEST(entry->at("iDirection") == 2);
    BOOST_TEST(entry->at("strTargetPath") == target);

    event = jobs.add("Photos", target);
    BOOST_TEST(event.at("errorMessage") == "Device with same name already exist");
    BOOST_TEST(event.at("errorKey") == "ERROR_JOB_CONFLICT");
    // The refused second job must not have been stored next to the first.
    BOOST_TEST(RestoreJobs::jobsNamed("Photos") == 1u);

    // Not logged in, or not JSON: refused before anything is posted.
    BOOST_TEST(jobs.local.call("POST", "/rest/restorejob", {}, "{}").status == 400);
}

BOOST_AUTO_TEST_CASE(delete_takes_the_job_out_then_removes_it) {
    RestoreJobs jobs;
    // An unknown id is accepted as well; that it doesn't exist comes out only in the event.
    BOOST_TEST(jobs.local.call("DELETE", "/rest/restorejob/no-such-id").status == 204);
    RestoreJobs::runMainLoop();
    BOOST_TEST(jobs.lastEvent("deleteRestoreJob").at("errorKey") == "ERROR_NOT_FOUND");

    const auto added = jobs.add("Papers", jobs.folder.path().string());
    const std::string id = added.at("details").get<std::string>();
    // A new job is appended, so back() is the one just added. It is held here so that its stop
    // flag can still be read after the configuration has dropped it.
    auto job = svc<RestoreService>()->getConfiguration()->jobs().back();
    BOOST_TEST(jobs.local.call("DELETE", "/rest/restorejob/" + id).status == 204);
    RestoreJobs::runMainLoop();
    BOOST_TEST(job->isStopRequested());
    BOOST_TEST(RestoreJobs::jobsNamed("Papers") == 0u);
    const auto event = jobs.lastEvent("deleteRestoreJob");
    BOOST_TEST(event.at("type") == "success");
    BOOST_TEST(event.at("details") == id);
}

BOOST_AUTO_TEST_SUITE_END()
