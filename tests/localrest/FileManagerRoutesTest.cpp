// Labels: localrest filemanager
// Fixtures: fakecloud s3
// The routes of the file-manager integrations on an engine child logged in at the stand-in cloud
// service, whose content storage is moto: file states and menu items with their timing header,
// share links, one-time backup and restore of local files, and posted UI events.
#include "localrest/FileRoutes.h"

#include "tests/support/ChildProcess.h"
#include "tests/support/FakeCloud.h"
#include "tests/support/LocalApi.h"
#include "tests/support/LogCapture.h"
#include "tests/support/S3TestStorage.h"
#include "tests/support/TestSupport.h"

#include <boost/filesystem/operations.hpp>
#include <boost/test/unit_test.hpp>
#include <nlohmann/json.hpp>

#include <regex>

namespace {

using nlohmann::json;
using qs::test::ChildProcess;
using qs::test::httpRequest;

// Bounds the start of the engine as well as each wait for an event; the waits end as soon as their
// condition holds, so a long limit costs time only on failure.
constexpr auto kFileManagerLimit = std::chrono::seconds(120);
const qs::test::HeaderList kFileManagerJson = {{"Content-Type", "application/json"}};

// An engine child logged in as an account of a fresh tenant, its device "this-pc" known and its
// state database open, with the file history on.
struct LoggedInEngine {
    // The child is declared after the cloud and the folder, so it is destroyed before them and
    // does not outlive the service and directories it works with.
    qs::test::FakeCloud cloud;
    qs::test::TempDir folder;
    json account;
    std::unique_ptr<ChildProcess> child;
    uint16_t port = 0;

    LoggedInEngine() {
        // The nested braces build an array holding one object. The device name has to equal the
        // ForceHostname passed to the child, which is how the engine finds itself as a known
        // device.
        const json devices = {{{"deviceName", "this-pc"}}};
        // The seeding reply lists the accounts by user name; the part kept here supplies ids such
        // as `rootId` to the tests.
        account = cloud.seed({{"accounts", {{{"userName", "ada@example.com"}, {"password", "pw"}, {"devices", devices}}}}})
                      ["accounts"]["ada@example.com"];
        // The storage is attached before the child starts, so the engine finds it from its first
        // request on.
        qs::test::attachS3Storage(cloud);
        const std::string s3 = qs::test::s3ServerUrl();
        // User name and password repeat those seeded above. Port 0 leaves the choice of a free
        // port to the system, so the real one must be read from the child's output. All
        // directories lie in the test's own folder, and the service and storage addresses point at
        // the test servers.
        child = std::make_unique<ChildProcess>(std::vector<std::string>{
            qs::test::helperProgram("qs_localrest_child").string(), "ConfigDir=" + folder.path().string(),
            "VarDir=" + (folder / "var").string(), "LogDir=" + (folder / "log").string(),
            "TmpDir=" + (folder / "tmp").string(), "WebUIPort=0", "RichUI=yes", "Auth=hmac",
            "ServiceBaseUrl=" + cloud.baseUrl(), "UserName=ada@example.com", "Password=pw", "ForceHostname=this-pc",
            "S3Endpoint=" + s3, "UploadConnectionTestUrl=" + s3, "QuickSearchDuplicates=no"});
        BOOST_TEST_REQUIRE(child->waitForOutput("DEVICE READY", kFileManagerLimit), child->output() + child->errors());
        std::smatch match;
        // The match holds iterators into the searched string, so the output is kept in a named
        // variable that lives as long as the match is read.
        const std::string output = child->output();
        // The output is searched once, without waiting, so the port must have been printed by the
        // time the device is ready. The line end in the pattern makes sure that the number is
        // complete.
        BOOST_TEST_REQUIRE(std::regex_search(output, match, std::regex("PORT=(\\d+)\n")));
        port = static_cast<uint16_t>(std::stoi(match[1]));
        // The log-in reached the UI state once its event is in the queue.
        BOOST_TEST_REQUIRE(!waitForEvent([](const json& e) { return e.value("sourceType", "") == "login"; }).is_null());
    }

    std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port) + path; }

    // The session is taken from the "var" folder, the same directory the child was given as
    // VarDir, so this works only with an engine that has started.
    qs::test::HttpResult post(const std::string& path, const json& body) const {
        return httpRequest("POST", url(path), qs::test::withSession(folder / "var", kFileManagerJson), body.dump());
    }

    // The first queued event the predicate takes (with its id under "id"); null at the limit.
    json waitForEvent(const std::function<bool(const json&)>& wanted) const {
        // Stays null unless an event matches. A time-out is not an error here: callers must check
        // for null before they read fields.
        json found;
        qs::test::waitUntil(
            [&]() {
                // Reading does not empty the queue, so an event found once can be found again by a
                // later wait. A test that expects a second event of the same kind has to delete
                // the queue first or match on more fields. The reply is held in a named variable
                // because `items()` refers to it.
                const auto events = httpRequest("GET", url("/rest/events"), qs::test::withSession(folder / "var")).json();
                for (const auto& [id, event] : events.items()) {
                    // The predicate sees the event as the engine stored it; the id is added to the
                    // copy afterwards. This is what allows predicates to compare a whole event for
                    // equality.
                    if (wanted(event)) {
                        found = event;
                        found["id"] = id;
                        return true;
                    }
                }
                return false;
            },
            kFileManagerLimit);
        return found;
    }
    // A missing field reads as empty text, so passing "" as `sourceType` finds events that have
    // none, as the wait for "showVersions" does.
    json waitForEvent(const std::string& type, const std::string& sourceType) const {
        return waitForEvent([&](const json& e) { return e.value("type", "") == type && e.value("sourceType", "") == sourceType; });
    }
};

// The whole text must match: digits, a point, exactly six decimals and "s". "0.001234s" passes;
// "1.5s" and an absent header, read as empty text, do not.
bool isRequestDuration(const std::string& value) {
    return std::regex_match(value, std::regex("[0-9]+\\.[0-9]{6}s"));
}

} // namespace

BOOST_AUTO_TEST_SUITE(FileManagerRoutesTest)

BOOST_AUTO_TEST_CASE(file_state_and_menu_routes_answer_with_their_duration) {
    LoggedInEngine engine;
    const qs::Path folder = engine.folder / "unknown";
    // The folder exists on disk but was never backed up, so the engine has no state for it. Its
    // menu therefore offers ways to back it up, and the file query further down answers with an
    // empty object.
    boost::filesystem::create_directories(folder);

    const auto jobs = httpRequest("GET", engine.url("/rest/jobs"), qs::test::withSession(engine.folder / "var"));
    BOOST_TEST(jobs.status == 200);
    BOOST_TEST(jobs.body == "[]");
    BOOST_TEST(httpRequest("GET", engine.url("/rest/files"), qs::test::withSession(engine.folder / "var")).body == R"({"files":[]})");

    const auto menu = engine.post("/rest/menuitems", json::array({folder.string()}));
    BOOST_TEST(menu.status == 200);
    // The comparison covers the order of the items as well as their names.
    BOOST_TEST(menu.json() == json({"Backup", "BackupThisFolder", "CreateBackupJob"}));
    BOOST_TEST(isRequestDuration(menu.header("Qs-Request-Duration")), menu.header("Qs-Request-Duration"));

    // Braces around a single string make an array of one element, the form for several paths.
    const auto files = engine.post("/rest/files", {{"localPath", {folder.string()}}});
    BOOST_TEST(files.status == 200);
    BOOST_TEST(files.body == "{}");
    BOOST_TEST(isRequestDuration(files.header("Qs-Request-Duration")));

    // A failed query still says how long it took; a refused content type never ran one.
    const auto notObject = engine.post("/rest/files", json::array());
    BOOST_TEST(notObject.status == 400);
    BOOST_TEST(notObject.json() == json({{"errorMessage", "Top level node should be object"}}));
    BOOST_TEST(isRequestDuration(notObject.header("Qs-Request-Duration")));
    const auto empty = engine.post("/rest/menuitems", json::array());
    BOOST_TEST(empty.json() == json({{"errorMessage", "Should be not empty array of strings"}}));
    // The body is valid JSON of the expected shape, so the content type alone is the reason for
    // the refusal.
    const auto plain = httpRequest("POST", engine.url("/rest/menuitems"), qs::test::withSession(engine.folder / "var", {{"Content-Type", "text/plain"}}), "[\"/x\"]");
    BOOST_TEST(plain.status == 400);
    BOOST_TEST(plain.json() == json({{"errorMessage", "Bad content type"}}));
    BOOST_TEST(plain.header("Qs-Request-Duration").empty());
}

BOOST_AUTO_TEST_CASE(share_creates_one_link_for_the_ids_in_order) {
    LoggedInEngine engine;
    // The account's root serves as an object that surely exists. Sending its id twice shows that
    // the list reaches the cloud unchanged, with duplicates kept.
    const int64_t root = engine.account["rootId"].get<int64_t>();
    // Forgets the traffic of the log-in, so that the requests counted below come from this share.
    engine.cloud.clearRequests();

    const auto accepted = engine.post("/rest/share", {{"objectIds", {root, root}}});
    // The reply says only that the work was taken on. The link is made afterwards, and its id
    // arrives in the success event, which is why the cloud's requests are read after that wait.
    BOOST_TEST(accepted.status == 202);
    BOOST_TEST(accepted.body.empty());
    const json success = engine.waitForEvent("success", "share");
    BOOST_TEST_REQUIRE(!success.is_null());
    BOOST_TEST(!success["linkId"].get<std::string>().empty());
    const auto links = engine.cloud.requests("/links", "POST");
    BOOST_TEST_REQUIRE(links.size() == 1u);
    BOOST_TEST(links[0]["body"]["objectIds"] == json({root, root}));
    BOOST_TEST(links[0]["body"]["passwordProtected"] == false);

    // Bodies that are refused at once, each with a piece of the expected message: an empty list,
    // an id given as text, a number in place of the list, and a missing field. Matching a part
    // leaves the rest of the wording free.
    const std::vector<std::pair<json, std::string>> refused = {
        {{{"objectIds", json::array()}}, "at least one Id required"},
        {{{"objectIds", {"5"}}}, "type must be number"},
        {{{"objectIds", 5}}, "type must be array"},
        {json::object(), "objectIds"},
    };
    for (const auto& [body, text] : refused) {
        const auto reply = engine.post("/rest/share", body);
        BOOST_TEST(reply.status == 400, body.dump());
        BOOST_TEST(reply.json()["errorMessage"].get<std::string>().find(text) != std::string::npos, reply.body);
    }
}

BOOST_AUTO_TEST_CASE(backup_stores_a_file_and_restore_keeps_the_original_beside_a_numbered_copy) {
    LoggedInEngine engine;
    const qs::Path data = engine.folder / "data";
    const qs::Path file = data / "f.txt";
    const std::string content = "what the user wanted kept, line after line\n";
    qs::test::writeFile(file, content);

    const auto backup = engine.post("/rest/backup", {{"localPaths", {file.string()}}});
    BOOST_TEST(backup.status == 204, backup.body);
    // The upload goes on after the 204, so the state, the menu and the later restore are asked for
    // only once this event has come.
    const json backedUp = engine.waitForEvent("success", "backup");
    BOOST_TEST_REQUIRE(!backedUp.is_null(), engine.child->output());
    BOOST_TEST(backedUp["localPath"] == file.string());

    // The history saw the upload: the file reads as uploaded, and its menu offers its versions.
    const auto state = engine.post("/rest/files", {{"localPath", {file.string()}}}).json();
    // The size is checked first because the next checks read element 0.
    BOOST_TEST_REQUIRE(state["localPath"].size() == 1u, state.dump());
    BOOST_TEST(state["localPath"][0]["state"] == "uploaded");
    // A one-time backup belongs to no backup job, and the state says so with this text.
    BOOST_TEST(state["localPath"][0]["job"] == "<none>");
    const auto items = engine.post("/rest/menuitems", json::array({file.string()})).json();
    // Looks for the one item that depends on stored versions and leaves the rest of the menu open.
    BOOST_TEST(std::count(items.begin(), items.end(), "ShowVersions") == 1, items.dump());

    // The local file now differs from the stored version, so the contents tell which file the
    // restore wrote and which it left alone.
    qs::test::writeFile(file, "changed since");
    const auto restore = engine.post("/rest/restore", {{"localPaths", {file.string()}}, {"keepOriginal", true}});
    BOOST_TEST(restore.status == 204, restore.body);
    const json restored = engine.waitForEvent("success", "restore");
    BOOST_TEST_REQUIRE(!restored.is_null(), engine.child->output());
    BOOST_TEST(restored["localPath"] == file.string());
    // With `keepOriginal` the stored content goes to a new file, f.txt becoming f(1).txt, and the
    // edited original keeps its text.
    BOOST_TEST(qs::test::readFile(data / "f(1).txt") == content);
    BOOST_TEST(qs::test::readFile(file) == "changed since");

    // A path without a cloud object ends the request; the restores started before it go on.
    httpRequest("GET", engine.url("/rest/events?delete=true"), qs::test::withSession(engine.folder / "var"));
    const auto partly =
        engine.post("/rest/restore", {{"localPaths", {file.string(), (data / "never.txt").string()}}, {"keepOriginal", true}});
    // The request as a whole is answered as failed although its first path is restored, so the
    // status alone does not tell that nothing was done.
    BOOST_TEST(partly.status == 400);
    // The queue was emptied before the request; otherwise the success event of the first restore
    // would satisfy this wait at once.
    BOOST_TEST_REQUIRE(!engine.waitForEvent("success", "restore").is_null());
    // The name f(1).txt is taken by the first restore, so the next free number is used.
    BOOST_TEST(qs::test::readFile(data / "f(2).txt") == content);

    // A single text names one path.
    const qs::Path other = data / "other.txt";
    qs::test::writeFile(other, "another");
    BOOST_TEST(engine.post("/rest/backup", {{"localPaths", other.string()}}).status == 204);
    // The path is part of the match, so a success reported for another file cannot end the wait.
    BOOST_TEST(!engine.waitForEvent([&](const json& e) {
                          return e.value("type", "") == "success" && e.value("sourceType", "") == "backup" &&
                                 e.value("localPath", "") == other.string();
                      })
                    .is_null());

    // The path has a cloud object, but `keepOriginal` is left out: the field is required and has
    // no default. The next request includes it and is refused for its unknown path instead.
    const auto missing = engine.post("/rest/restore", {{"localPaths", {file.string()}}});
    BOOST_TEST(missing.status == 400);
    const auto nowhere = engine.post("/rest/restore", {{"localPaths", {(data / "never.txt").string()}}, {"keepOriginal", false}});
    BOOST_TEST(nowhere.status == 400);
    BOOST_TEST(nowhere.json()["errorMessage"].get<std::string>().find("not found") != std::string::npos, nowhere.body);
    // null names no path: nothing to do.
    BOOST_TEST(engine.post("/rest/backup", {{"localPaths", nullptr}}).status == 204);
}

BOOST_AUTO_TEST_CASE(posted_events_are_stored_or_completed_by_kind) {
    LoggedInEngine engine;
    const qs::Path file = engine.folder / "data" / "g.txt";
    qs::test::writeFile(file, "shared content");
    // The later events that ask for versions and a share link look this file up by its local path,
    // so it must have a cloud object before they are posted.
    BOOST_TEST(engine.post("/rest/backup", {{"localPaths", {file.string()}}}).status == 204);
    BOOST_TEST_REQUIRE(!engine.waitForEvent("success", "backup").is_null());

    // A "success" event is stored just as it was posted. The extra field `n` shows that fields the
    // route does not know are kept.
    const auto success = engine.post("/rest/event", {{"type", "success"}, {"sourceType", "cloudfs"}, {"n", 1}});
    BOOST_TEST(success.status == 204);
    BOOST_TEST(success.header("Connection") == "close");
    BOOST_TEST(!engine.waitForEvent([](const json& e) { return e == json({{"type", "success"}, {"sourceType", "cloudfs"}, {"n", 1}}); })
                    .is_null());

    // A "forward" event is unwrapped: its `subType` becomes the type of the stored event, `args`
    // is carried over, and the wrapper's own type is gone.
    BOOST_TEST(engine.post("/rest/event", {{"type", "forward"}, {"subType", "cloudfs"}, {"args", {"a"}}}).status == 204);
    BOOST_TEST(!engine.waitForEvent([](const json& e) { return e == json({{"type", "cloudfs"}, {"args", {"a"}}}); }).is_null());

    // Differs from the accepted "show" request below by lacking `showArchived`, so that field is
    // required even when the path is known.
    BOOST_TEST(engine.post("/rest/event", {{"type", "show"}, {"localPath", file.string()}}).status == 400);
    BOOST_TEST(engine.post("/rest/event", {{"type", "error"}, {"sourceType", "x"}}).status == 400);

    // An unknown path is not refused in the reply. The request is accepted, the lookup runs
    // afterwards, and its failure arrives as an error event with "show" as its source.
    const auto show = engine.post("/rest/event", {{"type", "show"}, {"localPath", "/not/known"}, {"showArchived", false}});
    BOOST_TEST(show.status == 202);
    const json notFound = engine.waitForEvent("error", "show");
    BOOST_TEST_REQUIRE(!notFound.is_null());
    BOOST_TEST(notFound["errorKey"] == "ERROR_OBJECT_NOT_FOUND");
    BOOST_TEST(notFound["errorMessage"] == "Object /not/known not found in the cloud");

    const auto versions = engine.post("/rest/event", {{"type", "showVersions"}, {"localPath", file.string()}});
    BOOST_TEST(versions.status == 202);
    // The completed event keeps the posted type and has no `sourceType`, hence the empty text. It
    // adds what the UI needs to open the versions: the object id, a log-in token and the cloud
    // path.
    const json completed = engine.waitForEvent("showVersions", "");
    BOOST_TEST_REQUIRE(!completed.is_null());
    BOOST_TEST(completed["objectId"].get<int64_t>() > 0);
    BOOST_TEST(!completed["autologinToken"].get<std::string>().empty());
    BOOST_TEST(completed["cloudPath"].get<std::string>().find("g.txt") != std::string::npos);

    // Drops the requests recorded so far, so that exactly one link request can be expected.
    engine.cloud.clearRequests();
    BOOST_TEST(engine.post("/rest/event", {{"type", "share"}, {"localPaths", {file.string()}}}).status == 202);
    const json link = engine.waitForEvent("success", "share");
    BOOST_TEST_REQUIRE(!link.is_null());
    BOOST_TEST(!link["linkId"].get<std::string>().empty());
    const auto links = engine.cloud.requests("/links", "POST");
    BOOST_TEST_REQUIRE(links.size() == 1u);
    // The event named a local path, but the cloud received an object id, the same one that the
    // versions event reported for this file.
    BOOST_TEST(links[0]["body"]["objectIds"] == json({completed["objectId"]}));

    // Nothing was ever created under this name. Unlike the restore route, which answers 400, the
    // event is accepted and the failure is reported through the queue.
    BOOST_TEST(engine.post("/rest/event", {{"type", "restore"}, {"localPaths", {(engine.folder / "gone").string()}}}).status == 202);
    const json gone = engine.waitForEvent("error", "restore");
    BOOST_TEST_REQUIRE(!gone.is_null());
    BOOST_TEST(gone["errorMessage"] == "localPaths entries should exists");

    // A "backup" event is passed on unchanged. The comparison covers the whole event, so the
    // "success" event of the earlier backup, which has another type, cannot match.
    BOOST_TEST(engine.post("/rest/event", {{"type", "backup"}, {"localPaths", {file.string()}}}).status == 202);
    BOOST_TEST(!engine.waitForEvent([&](const json& e) { return e == json({{"type", "backup"}, {"localPaths", {file.string()}}}); })
                    .is_null());
}

BOOST_AUTO_TEST_SUITE_END()
