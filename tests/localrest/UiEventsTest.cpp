// Labels: localrest
#include "localrest/UiEvents.h"

#include "daemon/BackupService.h"

#include "tests/support/LocalRestSupport.h"
#include "tests/support/BackupSetDouble.h"
#include "tests/support/SettingsSupport.h"
#include "utils/TimeUtil.h"

#include <boost/test/unit_test.hpp>
#include <nlohmann/json.hpp>

namespace {

using namespace qs::http;

// The queue, the id counter and the status are shared by the whole process and reached through
// free functions, so every case starts from this fixture. Listeners are connected first and the
// reset comes last, which also clears whatever the set-up queued. The cases then push events or
// raise signals and read the result back through the REST route or the status functions.
struct FreshQueue {
    qs::test::LocalChain local;
    FreshQueue() {
        qs::test::fillSettingsOnce();
        connectUiEventListeners();
        resetUiEvents();
    }
    // The shared state outlives the fixture, so it is reset again to keep one case's events and
    // failures out of whatever runs next in the process.
    ~FreshQueue() { resetUiEvents(); }

    // The query is appended as it stands, so it must bring its own "?". Without one the events
    // stay queued. An empty queue may answer null, which the JSON type treats as size 0, so
    // callers can still count.
    nlohmann::json events(const std::string& query = "") const {
        const auto rep = local.call("GET", "/rest/events" + query);
        BOOST_TEST(rep.status == 200);
        return nlohmann::json::parse(rep.body);
    }
};

// The events of that type, oldest id first.
std::vector<nlohmann::json> ofType(const nlohmann::json& events, const std::string& type) {
    // Ids arrive as JSON object keys and sort as text there, with "10" before "9". Turning them
    // into numbers gives the order in which the counter handed them out.
    std::map<uint64_t, nlohmann::json> byId;
    for (const auto& [id, event] : events.items()) {
        // An event without a type makes at() throw, which fails the calling test instead of
        // skipping the event.
        if (event.at("type") == type) {
            byId[std::stoull(id)] = event;
        }
    }
    std::vector<nlohmann::json> list;
    for (auto& [id, event] : byId) {
        list.push_back(std::move(event));
    }
    return list;
}

} // namespace

BOOST_FIXTURE_TEST_SUITE(UiEventsTest, FreshQueue)

BOOST_AUTO_TEST_CASE(events_route_reads_and_clears_the_queue) {
    // A freshly reset queue answers null, while one emptied by a delete answers {} at the end of
    // this case. The two texts are not interchangeable.
    BOOST_TEST(local.call("GET", "/rest/events").body == "null");
    pushEvent(++eventCounter, {{"type", "success"}, {"sourceType", "x"}});
    pushEvent(++eventCounter, {{"type", "success"}, {"sourceType", "y"}});
    // The flag is case-sensitive. "True" returns both events and leaves them, so the next read
    // still finds 2; "true" returns the same 2 and clears them.
    BOOST_TEST(events("?delete=True").size() == 2u);
    BOOST_TEST(events("?delete=true").size() == 2u);
    BOOST_TEST(local.call("GET", "/rest/events").body == "{}");
}

BOOST_AUTO_TEST_CASE(delete_route_removes_listed_ids) {
    // Explicit ids are used instead of the counter, so that the paths below can name them.
    for (uint64_t id : {3, 5, 7}) {
        pushEvent(id, {{"type", "t"}});
    }
    // The empty piece between the commas is skipped: 3 and 5 go, 7 stays, and the answer is still
    // 204.
    auto rep = local.call("DELETE", "/rest/event/3,,5");
    BOOST_TEST(rep.status == 204);
    BOOST_TEST(events().size() == 1u);

    pushEvent(3, {{"type", "t"}});
    // A 404 does not undo the rest. Id 3 is removed although 99 and 98 are unknown, and the
    // message lists the missing ids in the order they were asked for.
    rep = local.call("DELETE", "/rest/event/3,99,98");
    BOOST_TEST(rep.status == 404);
    BOOST_TEST(rep.body == R"({"errorMessage":"Events not found: 99,98"})");
    BOOST_TEST(events().count("3") == 0u);
    BOOST_TEST(events().count("7") == 1u);

    // A list of nothing but empty pieces names no id, so nothing can be missing and the answer is
    // 204.
    rep = local.call("DELETE", "/rest/event/,");
    BOOST_TEST(rep.status == 204);
}

BOOST_AUTO_TEST_CASE(queue_stops_accumulating_when_nobody_polls) {
    // The poll time is in seconds. Moving it back by 24 * 3600 = 86400 makes the last reader a day
    // old without any waiting.
    lastEventsPoll = static_cast<int64_t>(qs::currentTime()) - 24 * 3600;
    for (int i = 0; i < 100; ++i) {
        pushEvent(++eventCounter, {{"type", "t"}});
    }
    BOOST_TEST(!isAccumulatingEvents());
    pushEvent(++eventCounter, {{"type", "dropped"}});
    cleanupEventsQueue();
    // The poll itself makes the queue accumulate again; it is empty after the clean-up.
    BOOST_TEST(events().empty());
    pushEvent(++eventCounter, {{"type", "kept"}});
    BOOST_TEST(events().size() == 1u);
}

BOOST_AUTO_TEST_CASE(lifecycle_signals_become_events_and_status) {
    // Three different signals follow, and each must become one "success" event. Empty details
    // leave the member out, a JSON value stays structured and plain text stays a string.
    qs::eventSignal("readyForLogin", "");
    qs::jsonEventSignal("addRestoreJob", nlohmann::json{{"id", 1}});
    // A sign-in under way is not work: nothing is backed up before it ends.
    BOOST_TEST(computeAppStatus() == "check");
    qs::eventSignal("login", "ada@example.com");
    // One snapshot is taken and cleared, then filtered twice, so the successes and the status
    // announcements checked below come from the same stretch of events.
    const auto all = events("?delete=true");
    const auto successes = ofType(all, "success");
    BOOST_TEST_REQUIRE(successes.size() == 3u);
    BOOST_TEST(successes[0].contains("details") == false);
    BOOST_TEST(successes[1].at("details") == nlohmann::json({{"id", 1}}));
    BOOST_TEST(successes[2].at("details") == "ada@example.com");
    const auto info = getAppStatusInfo();
    BOOST_TEST(info.isAuthenticated);
    BOOST_TEST(info.authMessage == "AUTH_SUCCESS");
    BOOST_TEST(info.authStatus == "ada@example.com");
    // Logged in without running jobs: "check", and "sync" was never said on the way.
    BOOST_TEST(info.appStatus == "check");
    for (const auto& status : ofType(all, "appStatus")) {
        BOOST_TEST(status.at("value") != "sync");
    }
}

BOOST_AUTO_TEST_CASE(outstanding_failures_decide_the_status) {
    // Failures are settled one by one per success of the same source: two failures and one success
    // leave one outstanding, and the message shown is that of the first failure.
    qs::errorEventSignal("connection", "first down", "ERROR_CONNECTION");
    qs::errorEventSignal("connection", "second down", "ERROR_CONNECTION");
    qs::eventSignal("connection", "");
    auto info = getAppStatusInfo();
    BOOST_TEST(info.appStatus == "error");
    BOOST_TEST(info.errorMessage == "first down");
    // Settling a failure changes the status but not the history: both error events are still
    // queued.
    const auto errors = ofType(events(), "error");
    BOOST_TEST_REQUIRE(errors.size() == 2u);
    BOOST_TEST(errors[0].at("errorKey") == "ERROR_CONNECTION");
    BOOST_TEST(errors[0].at("sourceType") == "connection");

    // One failure is still outstanding here, so this shows that a pause outranks an error.
    setPaused(true);
    BOOST_TEST(computeAppStatus() == "pause");
    setPaused(false);
    // The second success settles the last failure, and the status leaves "error".
    qs::eventSignal("connection", "");
    // Nobody signed in: nothing is backed up.
    BOOST_TEST(computeAppStatus() == "check");
}

BOOST_AUTO_TEST_CASE(already_logged_in_outlives_later_login_failures) {
    // The key of the first failure is what authMessage keeps. The later wrong password must not
    // replace it, or the user would no longer see that somebody is already logged in.
    qs::errorEventSignal("login", "User 'a' already logged in", "AUTH_CODE_ALREADY_LOGGEDIN");
    qs::errorEventSignal("authenticate", "wrong", "AUTH_CODE_INVALID_PASSWORD");
    const auto info = getAppStatusInfo();
    BOOST_TEST(info.authMessage == "AUTH_CODE_ALREADY_LOGGEDIN");
    BOOST_TEST(!info.isAuthenticated);
}

BOOST_AUTO_TEST_CASE(running_jobs_make_the_status_sync) {
    // Signing in comes first because a running job does not count as work while signed out.
    qs::eventSignal("authenticate", "");
    setActiveJobsProbe([]() { return true; });
    BOOST_TEST(computeAppStatus() == "sync");
    setActiveJobsProbe({});
    BOOST_TEST(computeAppStatus() == "check");
}

// Uploads and downloads under way are work; signed out, neither they nor a running job are.
BOOST_AUTO_TEST_CASE(transfers_under_way_are_work_only_when_signed_in) {
    setActiveJobsProbe([]() { return true; });
    // Both kinds of work are present now, a running job and an upload, and the status still stays
    // at "check" because nobody has signed in.
    uploadActivityListener(true, "/home/ada/c.txt");
    BOOST_TEST(computeAppStatus() == "check");
    BOOST_TEST(getAppStatusInfo().appStatus == "check");
    qs::eventSignal("authenticate", "");
    // With the pretended job gone, the upload that began before the sign-in is the one reason left
    // for "sync".
    setActiveJobsProbe({});
    BOOST_TEST(computeAppStatus() == "sync");
    // The download starts before the upload ends, so the two overlap. The status may fall back to
    // "check" after the last of them ends, not after the first.
    downloadActivityListener(true, "/home/ada/d.txt");
    uploadActivityListener(false, "/home/ada/c.txt");
    BOOST_TEST(computeAppStatus() == "sync");
    downloadActivityListener(false, "/home/ada/d.txt");
    BOOST_TEST(computeAppStatus() == "check");
}

// The engine's own probe: a backup job in an active status makes the status "sync". It is there
// without wiring, and an empty probe puts it back in place of a test's.
BOOST_AUTO_TEST_CASE(a_running_backup_job_makes_the_status_sync) {
    qs::eventSignal("authenticate", "");
    // A test probe is set first, so that the empty one has something to replace. Had the false
    // probe stayed, the running job below would not give "sync".
    setActiveJobsProbe([]() { return false; });
    setActiveJobsProbe({});
    BOOST_TEST(computeAppStatus() == "check");
    const auto configuration = qs::svc<qs::BackupService>()->getConfiguration();
    // The job goes into the configuration of the shared service, which is why the case removes it
    // again at its end.
    const qs::BackupSet::Ptr job = configuration->addJob({{"name", "ui-status"}, {"includePath", "/ui-status"}});
    job->setStatus(qs::JobStatus::Running);
    BOOST_TEST(computeAppStatus() == "sync");
    job->setStatus(qs::JobStatus::Scheduled);
    BOOST_TEST(computeAppStatus() == "check");
    // A watching job whose watch holds a changed file, or sends one, has work.
    job->setStatus(qs::JobStatus::Monitoring);
    // The flag gives the direction: false adds and true takes back. Ten held makes work, and
    // taking the ten back while one upload is counted keeps "sync" until that upload is taken back
    // too.
    job->growWatchHeld(10, false);
    BOOST_TEST(computeAppStatus() == "sync");
    job->growWatchHeld(10, true);
    job->growWatchUploads(false);
    BOOST_TEST(computeAppStatus() == "sync");
    job->growWatchUploads(true);
    BOOST_TEST(computeAppStatus() == "check");
    BOOST_TEST(configuration->removeJobById(job->jobId()));
}

BOOST_AUTO_TEST_CASE(file_events_describe_the_object) {
    qs::CFSObject object;
    object.setLocalPath("/home/ada/a.txt");
    object.setTrunkPath("/My Computers/box/a.txt");
    object.setType(qs::CFSObject::FILE);
    cfsObjectChangedListener(nullptr, object, qs::CFSObject::Uploaded, "done");
    const auto files = ofType(events(), "fileChanged");
    BOOST_TEST_REQUIRE(files.size() == 1u);
    const auto& file = files.front().at("file");
    BOOST_TEST(file.at("job") == "<none>");
    BOOST_TEST(file.at("state") == "uploaded");
    BOOST_TEST(file.at("localPath") == "/home/ada/a.txt");
    BOOST_TEST(file.at("cloudPath") == "/My Computers/box/a.txt");
    BOOST_TEST(file.at("details") == "done");
    BOOST_TEST(file.at("isFile") == true);
    // Local wall-clock seconds: the current time shifted by the time zone.
    const int64_t expected = static_cast<int64_t>(qs::currentTime()) + qs::timezoneOffset();
    // The event's time and the expected one are read at different moments, so a few seconds of
    // difference are allowed. A forgotten time zone shift of an hour would still fail.
    BOOST_TEST(std::llabs(file.at("lastStateChange").get<int64_t>() - expected) <= 5);
}

BOOST_AUTO_TEST_CASE(file_events_and_activity_of_a_job) {
    qs::test::BackupSetDouble job;
    job.jobName = "Documents";
    qs::CFSObject object;
    object.setLocalPath("/home/ada/b.txt");
    cfsObjectChangedListener(qs::JobSetPtr(&job), object, qs::CFSObject::Uploading, "");
    // Reading with delete empties the queue, so the status events counted below start from zero.
    // at(0) throws if the file event did not arrive.
    const auto file = ofType(events("?delete=true"), "fileChanged").at(0).at("file");
    BOOST_TEST(file.at("job") == "Documents");
    BOOST_TEST(file.at("jobType") == "backup");

    // The status is announced when activity starts and when it ends, not in between.
    jobStatusListener(qs::JobStatus::Running, qs::JobStatus::Scanning, job);
    // This upload begins and ends while the job is running, so it adds no announcement and the
    // count stays at the one from the job's start.
    uploadActivityListener(true, "/home/ada/b.txt");
    uploadActivityListener(false, "/home/ada/b.txt");
    BOOST_TEST(ofType(events("?delete=true"), "appStatus").size() == 1u);
    // The new status comes first and the previous one second. The earlier announcement was already
    // deleted, so the 1 counted next is the one for the end of activity.
    jobStatusListener(qs::JobStatus::Finished, qs::JobStatus::Running, job);
    BOOST_TEST(ofType(events("?delete=true"), "appStatus").size() == 1u);
}

BOOST_AUTO_TEST_SUITE_END()
