// Labels: objects
// Fixtures: fakecloud
// Creating and changing cloud objects against the stand-in service: folders with their missing
// parents, archive / delete / revive with their events, a job's rules for vanished files and
// surplus versions, moves and renames, copies inside the cloud, and the records and paths of
// local files.
#include "cloud/CFSObjectSource.h"

#include "core/Signals.h"
#include "tests/support/LogCapture.h"
#include "tests/support/ObjectTenant.h"
#include "utils/LogEntry.h"

#include <boost/filesystem/operations.hpp>
#include <boost/signals2/connection.hpp>
#include <boost/test/data/test_case.hpp>
#include <boost/test/unit_test.hpp>

#include <map>
#include <string>
#include <tuple>
#include <vector>

namespace fs = boost::filesystem;
using nlohmann::json;
using qs::CFSObject;
using qs::CfsId;
using qs::Path;
using qs::Path_cref;

namespace {

// Fixture of the suite. Boost.Test builds a new one for each case and each data sample, so a case
// may change the job double without setting it back. The cases follow one pattern: fill the cloud
// with seed() and the cache with cacheRow(), drop the requests of the setup, make one call on
// source(), then compare the requests, the cloud's objects and the cached rows.
struct Changes : qs::test::ObjectTenant {
    qs::test::JobDouble jobDouble;
    // Has to stay below jobDouble, because members are initialised in the order of their
    // declaration and this one calls ptr() on it. Cases set fields on jobDouble and hand job to
    // the calls, which then see the new values.
    qs::BackupSet::Ptr job = jobDouble.ptr();
    CFSObject device;
    // A local folder below which the cases put their files.
    Path base = folders / "files";

    Changes() {
        device = qs::svc<qs::AccountInfo>()->getDeviceRoot();
        // The seeds hang their objects below thisDevice while the calls start from the device
        // root, so the two must be the same folder or no later check would mean anything.
        BOOST_REQUIRE(device.getId() == thisDevice);
        // Stores the device row only when none is there, so an existing row is not overwritten.
        if (!cache().getCFSDataByObjID(device.getId())) {
            cache().store(device);
        }
        fs::create_directories(base);
    }

    qs::CFSObjectSource& source() const { return *qs::svc<qs::CFSObjectSource>(); }

    std::vector<json> bodies(const std::string& pathRegex, const std::string& method) const {
        std::vector<json> seen;
        for (const auto& r : cloud.requests(pathRegex, method)) {
            seen.push_back(r["body"]);
        }
        return seen;
    }
    std::vector<std::string> createdNames() const {
        std::vector<std::string> names;
        // The pattern is anchored at both ends so that only creations count; a POST to /files/copy
        // does not match.
        for (const auto& body : bodies("^/files$", "POST")) {
            names.push_back(body["cfsObject"]["name"].get<std::string>());
        }
        return names;
    }
    // Reads the state held by the service. Use cached() for the local row, since the two can
    // differ, for example after a failed change.
    int cloudState(CfsId id) const { return object(id)["state"].get<int>(); }
};

// The file events and folder flags published while it lives.
struct ObjectEvents {
    // Id, event and job id, in the order of arrival. The job id is an empty string when the signal
    // came without a job.
    std::vector<std::tuple<CfsId, CFSObject::Event, std::string>> files;
    std::vector<std::pair<CfsId, bool>> flags;
    // The slot captures this, so an instance must stay where it was built. The connections are
    // declared after the vectors they fill and are therefore cut before those vectors are
    // destroyed.
    boost::signals2::scoped_connection fileConnection = qs::fileEventSignal.connect(
        [this](qs::JobSetPtr job, const CFSObject& o, CFSObject::Event e, std::string) {
            files.emplace_back(o.getId(), e, job ? job->jobId().str() : "");
        });
    boost::signals2::scoped_connection flagConnection = qs::fileFlagSignal.connect(
        [this](qs::JobSetPtr, const CFSObject& o, bool purged) { flags.emplace_back(o.getId(), purged); });
};

// Seeds the components of a local path as folders below this computer's folder.
std::map<std::string, CfsId> seedChain(const Changes& c, Path_cref local) {
    // Builds one spec per path component, each naming the one before it as its parent. For /tmp/a
    // this gives c0 with the name "tmp" below the device and c1 with the name "a" below "c0".
    json specs = json::array();
    // Held as json because its type changes: a numeric id for the first component, a ref string
    // for the ones after it.
    json parent = c.thisDevice;
    int i = 0;
    // relative_path() drops the leading "/", which would otherwise be seeded as a folder of its
    // own.
    for (const auto& part : local.relative_path()) {
        const std::string ref = "c" + std::to_string(i++);
        specs.push_back({{"parent", parent}, {"name", part.string()}, {"state", CFSObject::SUPER_COMPLETE}, {"ref", ref}});
        parent = ref;
    }
    std::map<std::string, CfsId> ids;
    // The whole chain goes out in a single call, so the refs between its entries can be resolved.
    // The answer maps each ref to the id it was given.
    const json seeded = c.seed(specs);
    for (const auto& [ref, id] : seeded["refs"].items()) {
        ids[ref] = id.get<CfsId>();
    }
    return ids;
}

} // namespace

BOOST_FIXTURE_TEST_SUITE(CloudObjectChangeTest, Changes)

BOOST_AUTO_TEST_CASE(only_the_missing_folders_of_a_local_path_are_created) {
    fs::create_directories(base / "a" / "b" / "c");
    // Only the chain down to "a" exists in the cloud, while "b" and "c" exist on disk alone, so
    // exactly these two must be created, parent first.
    seedChain(*this, base / "a");
    cloud.clearRequests();

    bool created = false;
    // The empty last part leaves a slash at the end of the path. It must neither lead to an extra
    // folder nor show up in the paths of the result, as the checks on both paths below confirm.
    const CFSObject::Opt folder = source().createDirectoryAndParents(base / "a" / "b" / "c" / "", false, job, created);
    BOOST_REQUIRE(folder);
    BOOST_TEST(created);
    BOOST_TEST(createdNames() == std::vector<std::string>({"b", "c"}));
    // The trunk path is the device's path followed by the whole absolute local path, so
    // /tmp/t/files/a/b/c would become /Devices/this-pc/tmp/t/files/a/b/c.
    BOOST_TEST(folder->getTrunkPath().string() == "/Devices/this-pc" + (base / "a/b/c").string());
    BOOST_TEST(folder->getLocalPath().string() == (base / "a/b/c").string());
    const CFSObject b = *cache().getByLocalPath(base / "a" / "b", qs::DirOnly, true);
    BOOST_TEST(cached(folder->getId()).getParentId() == b.getId());
    BOOST_TEST(b.getState() == CFSObject::SUPER_COMPLETE);
    // Compares the parent held by the service as well, as the row checked above could be right
    // while the request carried another parent.
    BOOST_TEST(object(folder->getId())["parentId"].get<CfsId>() == b.getId());

    // Known now: nothing is asked or created again.
    cloud.clearRequests();
    bool createdAgain = false;
    const CFSObject::Opt again = source().createDirectoryAndParents(base / "a" / "b" / "c", false, job, createdAgain);
    BOOST_REQUIRE(again);
    BOOST_TEST(again->getId() == folder->getId());
    BOOST_TEST(!createdAgain);
    // No filter is given, so this rules out lookups as well as creations: the second call has to
    // be answered from the cache.
    BOOST_TEST(cloud.requests().empty());
}

BOOST_AUTO_TEST_CASE(folders_of_a_cloud_path_are_created_below_the_existing_ones) {
    const CfsId docs = seed(json::array({{{"parent", thisDevice}, {"name", "docs"}, {"ref", "docs"}}}))["refs"]["docs"];
    cloud.clearRequests();
    bool created = false;
    // The second argument tells what kind of path is given: true for a cloud path as here, false
    // for a local one as in the case before. Nothing has to exist on disk for a cloud path.
    const CFSObject::Opt folder =
        source().createDirectoryAndParents("/Devices/this-pc/docs/new/deeper/", true, job, created);
    BOOST_REQUIRE(folder);
    BOOST_TEST(created);
    BOOST_TEST(folder->getTrunkPath().string() == "/Devices/this-pc/docs/new/deeper");
    const auto posted = bodies("^/files$", "POST");
    BOOST_REQUIRE(posted.size() == 2u);
    BOOST_TEST(posted[0]["cfsObject"]["name"] == "new");
    BOOST_TEST(posted[0]["cfsObject"]["parentId"] == docs);
    BOOST_TEST(posted[1]["cfsObject"]["name"] == "deeper");
    // The id of "new" is not handed back to the case, so it is read from the parent of the
    // finished folder. The second request can only carry it if it was built from the answer to the
    // first.
    BOOST_TEST(posted[1]["cfsObject"]["parentId"] == object(folder->getId())["parentId"]);
}

BOOST_AUTO_TEST_CASE(a_folder_the_cloud_refuses_gives_no_folder) {
    fs::create_directories(base / "refused");
    // Seeds everything down to base, which leaves "refused" as the only folder to create and the
    // refusal as the only possible reason for the result.
    seedChain(*this, base);
    // The fault covers POST /files alone, so lookups still work and the call gets as far as the
    // creation.
    cloud.injectFault({{"method", "POST"}, {"path", "^/files$"}, {"status", 404},
                       {"json", {{"errorMessage", "Parent object not found"}}}});
    cloud.clearRequests();
    bool created = false;
    BOOST_TEST(!source().createDirectoryAndParents(base / "refused", false, job, created));
    BOOST_TEST(!created);
    // Asked once, not again after the refusal.
    BOOST_TEST(createdNames() == std::vector<std::string>({"refused"}));
    // A row left behind would make a later call take the folder for an existing one and return it
    // without asking the cloud.
    BOOST_TEST(!cache().getByLocalPath(base / "refused", qs::PreferDir, false));
}

BOOST_AUTO_TEST_CASE(a_file_where_the_folder_now_stands_is_archived_first) {
    fs::create_directories(base / "x");
    const CfsId file = seed(json::array({{{"parent", thisDevice}, {"name", "x"}, {"size", 7}, {"ref", "x"}}}))["refs"]["x"];
    // Ties a cloud file directly below the device to the local path base / "x", where a directory
    // stands now. The trunk path worked out for that directory is a longer one, so only the local
    // path links the two.
    cacheRow(file, thisDevice, CFSObject::FILE, CFSObject::SUPER_COMPLETE, "/Devices/this-pc/x", base / "x");
    seedChain(*this, base);
    cloud.clearRequests();

    const CFSObject::Opt folder = source().createDirectoryAndParents(base / "x", false, job);
    BOOST_REQUIRE(folder);
    BOOST_TEST(!folder->isFile());
    // One pattern for creations and state changes, so both land in one list and their order can be
    // checked: the file has to be archived before the folder of the same name is posted.
    const auto changes = cloud.requests("^/files(/metadata/state/[0-9]+)?$");
    BOOST_REQUIRE(changes.size() == 2u);
    BOOST_TEST(changes[0]["path"] == "/files/metadata/state/" + std::to_string(file));
    BOOST_TEST(changes[0]["body"] == json({{"newState", CFSObject::LOCAL_DELETED}}));
    BOOST_TEST(changes[1]["body"]["cfsObject"]["name"] == "x");
    BOOST_TEST(cached(file).getState() == CFSObject::LOCAL_DELETED);
}

BOOST_AUTO_TEST_CASE(a_file_that_stays_where_a_folder_is_asked_for_gives_no_folder) {
    // Here the file is still a file on disk, unlike in the case before. It has not vanished, so it
    // must not be archived to make room, and the call gives up without any request.
    qs::test::writeFile(base / "kept.txt", "kept");
    const CfsId file =
        seed(json::array({{{"parent", thisDevice}, {"name", "kept.txt"}, {"size", 4}, {"ref", "f"}}}))["refs"]["f"];
    cacheRow(file, thisDevice, CFSObject::FILE, CFSObject::SUPER_COMPLETE, "/Devices/this-pc/kept.txt", base / "kept.txt");
    cloud.clearRequests();
    BOOST_TEST(!source().createDirectoryAndParents("/Devices/this-pc/kept.txt", true, job));
    BOOST_TEST(cloud.requests().empty());
}

// A job's limit for archived files and what it must lead to when a local file vanishes. Only 0
// deletes the object at once; 30 and -1 both archive it.
struct VanishedCase {
    int64_t archivedDays;
    CFSObject::State state;
    CFSObject::Event event;
    const char* line;
};
// Boost.Test prints the sample when a data case fails, so each sample type here needs an output
// operator.
std::ostream& operator<<(std::ostream& out, const VanishedCase& c) { return out << "archivedMaxAge " << c.archivedDays; }
const VanishedCase vanishedCases[] = {
    {30, CFSObject::LOCAL_DELETED, CFSObject::Deleted, "archived in the cloud"},
    {-1, CFSObject::LOCAL_DELETED, CFSObject::Deleted, "archived in the cloud"},
    {0, CFSObject::LOCAL_DELETED_PURGED, CFSObject::DeletedPurged, "deleted in the cloud"},
};

BOOST_DATA_TEST_CASE(a_vanished_local_file_is_archived_or_deleted, boost::unit_test::data::make(vanishedCases), c) {
    jobDouble.archivedDays = c.archivedDays;
    const auto refs = seed(json::array({{{"parent", thisDevice}, {"name", "docs"}, {"ref", "docs"}},
                                        {{"parent", "docs"}, {"name", "gone.txt"}, {"size", 7}, {"ref", "gone"}},
                                        {{"parent", "docs"}, {"name", "kept.txt"}, {"size", 7}, {"ref", "kept"}}}))["refs"];
    const CfsId gone = refs["gone"], kept = refs["kept"];
    // The rows link the cloud objects to local paths. The walk starts from this record and looks
    // for children whose file is missing on disk.
    const CFSObject docs = cacheRow(refs["docs"], thisDevice, CFSObject::DIR, CFSObject::SUPER_COMPLETE,
                                    "/Devices/this-pc/docs", base / "docs");
    cacheRow(gone, docs.getId(), CFSObject::FILE, CFSObject::SUPER_COMPLETE, "/Devices/this-pc/docs/gone.txt",
             base / "docs" / "gone.txt");
    cacheRow(kept, docs.getId(), CFSObject::FILE, CFSObject::SUPER_COMPLETE, "/Devices/this-pc/docs/kept.txt",
             base / "docs" / "kept.txt");
    // Puts kept.txt on disk and leaves gone.txt as a row without a file. The folder itself has to
    // be there, since files whose local parent is missing are left alone.
    qs::test::writeFile(base / "docs" / "kept.txt", "kept");
    cloud.clearRequests();
    // Has to be connected before the call, because a signal does not repeat what it sent earlier.
    ObjectEvents events;
    qs::test::LogCapture log;

    source().handleDeletedChildren(job, docs);

    const auto changes = cloud.requests("^/files/metadata/state/", "PUT");
    BOOST_REQUIRE(changes.size() == 1u);
    BOOST_TEST(changes[0]["path"] == "/files/metadata/state/" + std::to_string(gone));
    BOOST_TEST(changes[0]["body"] == json({{"newState", c.state}}));
    // Compares the whole list, so this also shows that kept.txt caused no event and that gone.txt
    // caused just one.
    BOOST_TEST(events.files == (std::vector<std::tuple<CfsId, CFSObject::Event, std::string>>{{gone, c.event, "job-7"}}));
    // The flag is true for an object that leaves the job's count; reviving one reports false.
    BOOST_TEST((jobDouble.transferred == std::vector<std::pair<CfsId, bool>>{{gone, true}}));
    const std::string quoted = "\"" + (base / "docs" / "gone.txt").string() + "\"";
    BOOST_TEST(log.count(qs::logs::INFO, "File " + quoted + " " + c.line) == 1u);
    const auto extras = log.extras(qs::logs::INFO, c.line);
    BOOST_REQUIRE(extras.size() == 1u);
    BOOST_TEST(extras[0] == json({{"jobId", "job-7"}, {"jobName", "Documents"}}));
    // Archiving keeps the row and changes its state. Deleting removes the row, while the service
    // still knows the object under its purged state.
    if (c.state == CFSObject::LOCAL_DELETED) {
        BOOST_TEST(cached(gone).getState() == CFSObject::LOCAL_DELETED);
        BOOST_TEST(cloudState(gone) == CFSObject::LOCAL_DELETED);
    } else {
        BOOST_TEST(countRows("id = " + std::to_string(gone)) == 0);
        BOOST_TEST(object(gone)["state"] == CFSObject::LOCAL_DELETED_PURGED);
    }
    BOOST_TEST(cached(kept).getState() == CFSObject::SUPER_COMPLETE);
}

BOOST_AUTO_TEST_CASE(objects_whose_local_parent_is_gone_or_that_are_not_actual_are_left_alone) {
    // Each of the three rows has its own reason to be skipped: a parent folder missing on disk, a
    // state that marks an old version, and a pending download. None of the files exists, so
    // without these reasons they would count as vanished.
    const CFSObject onLostDrive = cacheRow(424201, thisDevice, CFSObject::FILE, CFSObject::SUPER_COMPLETE,
                                           "/Devices/this-pc/lost/f.txt", base / "lost" / "f.txt");
    const CFSObject version = cacheRow(424202, thisDevice, CFSObject::FILE, CFSObject::VERSION,
                                       "/Devices/this-pc/files/v.txt", base / "v.txt");
    CFSObject queued = cacheRow(424203, thisDevice, CFSObject::FILE, CFSObject::SUPER_COMPLETE,
                                "/Devices/this-pc/files/q.txt", base / "q.txt");
    // Set on the record after its row was stored, so it is the record passed in that carries the
    // flag.
    queued.setDownload(true);
    cloud.clearRequests();
    for (CFSObject o : {onLostDrive, version, queued}) {
        // The result is also false after a folder was really archived, as in
        // a_vanished_folder_archives_its_cached_tree. Only the unchanged state and the empty
        // request list show that nothing was done.
        BOOST_TEST(!source().handleDeletedObject(job, o));
        BOOST_TEST(cached(o.getId()).getState() == o.getState());
    }
    BOOST_TEST(cloud.requests().empty());
}

BOOST_AUTO_TEST_CASE(a_stop_request_ends_the_walk_over_vanished_children) {
    const CFSObject docs = cacheRow(424210, thisDevice, CFSObject::DIR, CFSObject::SUPER_COMPLETE,
                                    "/Devices/this-pc/docs", base / "docs");
    cacheRow(424211, docs.getId(), CFSObject::FILE, CFSObject::SUPER_COMPLETE, "/Devices/this-pc/docs/g.txt",
             base / "docs" / "g.txt");
    // With the folder on disk and g.txt missing, the walk would have a file to archive. The empty
    // request list therefore comes from the stop and not from a lack of work.
    fs::create_directories(base / "docs");
    jobDouble.stopRequested = true;
    cloud.clearRequests();
    // The stop leaves the walk as an exception, so a caller can't mistake it for a finished walk.
    BOOST_CHECK_THROW(source().handleDeletedChildren(job, docs), qs::thread_interrupted);
    BOOST_TEST(cloud.requests().empty());
}

BOOST_AUTO_TEST_CASE(a_vanished_folder_archives_its_cached_tree) {
    const auto refs = seed(json::array({{{"parent", thisDevice}, {"name", "old"}, {"ref", "old"}},
                                        {{"parent", "old"}, {"name", "f.txt"}, {"size", 7}, {"ref", "f"}}}))["refs"];
    CFSObject folder = cacheRow(refs["old"], thisDevice, CFSObject::DIR, CFSObject::SUPER_COMPLETE,
                                "/Devices/this-pc/old", base / "old");
    cacheRow(refs["f"], folder.getId(), CFSObject::FILE, CFSObject::SUPER_COMPLETE, "/Devices/this-pc/old/f.txt",
             base / "old" / "f.txt");
    ObjectEvents events;
    // base exists and base / "old" does not, so the folder counts as vanished rather than as lying
    // on a missing drive.
    BOOST_TEST(!source().handleDeletedObject(job, folder));
    BOOST_TEST(cloudState(refs["old"]) == CFSObject::LOCAL_DELETED);
    BOOST_TEST(cached(refs["old"]).getState() == CFSObject::LOCAL_DELETED);
    BOOST_TEST(cached(refs["f"]).getState() == CFSObject::LOCAL_DELETED);
    // A folder is reported through the flag signal, once for the whole tree, with false because it
    // was archived and not purged. The file inside changes its row but sends no event of its own.
    BOOST_TEST((events.flags == std::vector<std::pair<CfsId, bool>>{{refs["old"].get<CfsId>(), false}}));
    BOOST_TEST(events.files.empty());
}

// A job's version limit, its rule's answer and the number of versions expected to go. v.txt has
// five versions, so a limit of 2 removes 3 and a limit of 3 removes 2. A limit of -1 removes none,
// and neither does a rule that refuses the file.
struct VersionCase {
    int64_t keep;
    bool ruleAccepts;
    bool oneFile;  // deleteOverlimitedVersions instead of the folder's walk
    size_t deleted;
};
std::ostream& operator<<(std::ostream& out, const VersionCase& c) {
    return out << "keep " << c.keep << (c.ruleAccepts ? " accepted" : " refused") << (c.oneFile ? " file" : " folder");
}
const VersionCase versionCases[] = {
    {2, true, false, 3}, {3, true, true, 2}, {2, true, true, 3}, {-1, true, false, 0}, {2, false, false, 0},
};

BOOST_DATA_TEST_CASE(versions_beyond_the_jobs_limit_are_deleted_oldest_first, boost::unit_test::data::make(versionCases),
                     c) {
    const auto refs = seed(json::array({{{"parent", thisDevice}, {"name", "docs"}, {"ref", "docs"}},
                                        {{"parent", "docs"}, {"name", "v.txt"}, {"size", 7}, {"versions", 5}, {"ref", "v"}},
                                        {{"parent", "docs"}, {"name", "w.txt"}, {"size", 7}, {"versions", 1}}}))["refs"];
    CFSObject root = device;
    // The callback is empty because the walk is made for its side effect: it brings rows for the
    // seeded objects and their versions into the cache.
    source().forEachAllChildren(root, false, [](const CFSObject&) {});
    std::vector<CfsId> newestFirst;
    // Kept in a variable because a range-for over a member of the temporary would read it after
    // its destruction.
    const json versioned = object(refs["v"]);
    for (const auto& v : versioned["versions"]) {
        // The list is taken to run from the newest version to the oldest, so the ones beyond the
        // limit are at its end.
        newestFirst.push_back(v["objectId"].get<CfsId>());
    }
    BOOST_REQUIRE(newestFirst.size() == 5u);
    // Five versions of v.txt and one of w.txt. The single version of w.txt is below each limit
    // tried here and must survive in all samples.
    BOOST_REQUIRE(countRows("state = 300") == 6);
    jobDouble.maxVersions = c.keep;
    // Refuses folders in every sample, so versions are deleted only if the rule is asked about the
    // file itself.
    jobDouble.rule = [&](Path_cref, bool isFile) { return c.ruleAccepts && isFile; };
    cloud.clearRequests();

    if (c.oneFile) {
        source().deleteOverlimitedVersions(job, cached(refs["v"]).getLocalPath());
    } else {
        source().handleChildrenVersionsNumber(job, cached(refs["docs"]));
    }

    std::vector<std::string> expected;
    // Takes the last c.deleted entries. With 2 to delete, i runs over 3 and 4; with 0 it starts at
    // 5 and the loop is skipped.
    for (size_t i = newestFirst.size() - c.deleted; i < newestFirst.size(); ++i) {
        expected.push_back("/files/metadata/state/" + std::to_string(newestFirst[i]));
        BOOST_TEST(countRows("id = " + std::to_string(newestFirst[i])) == 0);
    }
    auto sent = paths("^/files/metadata/state/", "PUT");
    // Both lists are sorted before they are compared, so the check covers which versions were
    // deleted and not the order of the requests.
    std::sort(sent.begin(), sent.end());
    std::sort(expected.begin(), expected.end());
    BOOST_TEST(sent == expected);
    for (const auto& body : bodies("^/files/metadata/state/", "PUT")) {
        BOOST_TEST(body == json({{"newState", CFSObject::LOCAL_DELETED_PURGED}}));
    }
    BOOST_TEST(object(refs["v"])["versions"].size() == 5 - c.deleted);
    BOOST_TEST(countRows("state = 300") == static_cast<int>(6 - c.deleted));
}

BOOST_AUTO_TEST_CASE(a_failed_state_change_is_returned_and_the_cache_keeps_its_row) {
    // The row has no counterpart in the cloud, so the service answers the state change with an
    // error.
    CFSObject missing = cacheRow(424242, thisDevice, CFSObject::FILE, CFSObject::SUPER_COMPLETE,
                                 "/Devices/this-pc/missing.txt", base / "missing.txt");
    qs::test::LogCapture log;
    ObjectEvents events;
    const std::error_code result = source().changeObjectState(job, missing, CFSObject::LOCAL_DELETED);
    BOOST_TEST(result.value() == 1);
    BOOST_TEST(result.message() == "Object not found in cloud");
    // The record passed in already carries the new state although the change failed, while the row
    // keeps the old one. After an error, read the state from the cache and not from this record.
    BOOST_TEST(missing.getState() == CFSObject::LOCAL_DELETED);
    BOOST_TEST(cached(424242).getState() == CFSObject::SUPER_COMPLETE);
    BOOST_TEST(log.count(qs::logs::ERROR, "Post File Metadata State for \"" + (base / "missing.txt").string() +
                                              "\" failed: Object not found in cloud") == 1u);
    BOOST_TEST(events.files.empty());
}

BOOST_AUTO_TEST_CASE(an_archived_object_is_revived_and_counted_again) {
    const CfsId id = seed(json::array({{{"parent", thisDevice}, {"name", "back.txt"}, {"size", 7},
                                        {"state", CFSObject::LOCAL_DELETED}, {"ref", "b"}}}))["refs"]["b"];
    CFSObject archived = cacheRow(id, thisDevice, CFSObject::FILE, CFSObject::LOCAL_DELETED,
                                  "/Devices/this-pc/back.txt", base / "back.txt");
    BOOST_TEST(!source().reviveObject(job, archived));
    BOOST_TEST(cloudState(id) == CFSObject::SUPER_COMPLETE);
    BOOST_TEST(cached(id).getState() == CFSObject::SUPER_COMPLETE);
    // The counterpart of the true reported for a vanished file: the object counts for the job
    // again.
    BOOST_TEST((jobDouble.transferred == std::vector<std::pair<CfsId, bool>>{{id, false}}));

    // An actual object is left as it is.
    cloud.clearRequests();
    // Passes the same record the first call worked on, not a new copy of the row, and no further
    // request may follow.
    BOOST_TEST(!source().reviveObject(job, archived));
    BOOST_TEST(cloud.requests().empty());
}

// A target below base, whether it lies in another folder, and the requests expected in their
// order. A new name in the same folder takes a rename alone, the same name elsewhere a change of
// parent alone, and a change of both takes the parent first and the name second.
struct MoveCase {
    const char* target;  // below base
    bool newParent;
    std::vector<std::string> routes;
};
std::ostream& operator<<(std::ostream& out, const MoveCase& c) { return out << c.target; }
const MoveCase moveCases[] = {
    {"docs/n.txt", false, {"name"}},
    {"other/m.txt", true, {"parent"}},
    {"other/z.txt", true, {"parent", "name"}},
};

BOOST_DATA_TEST_CASE(a_local_move_moves_or_renames_the_object, boost::unit_test::data::make(moveCases), c) {
    const auto refs = seed(json::array({{{"parent", thisDevice}, {"name", "docs"}, {"ref", "docs"}},
                                        {{"parent", thisDevice}, {"name", "other"}, {"ref", "other"}},
                                        {{"parent", "docs"}, {"name", "m.txt"}, {"size", 7}, {"ref", "m"}}}))["refs"];
    const CFSObject docs = cacheRow(refs["docs"], thisDevice, CFSObject::DIR, CFSObject::SUPER_COMPLETE,
                                    "/Devices/this-pc/docs", base / "docs");
    const CFSObject other = cacheRow(refs["other"], thisDevice, CFSObject::DIR, CFSObject::SUPER_COMPLETE,
                                     "/Devices/this-pc/other", base / "other");
    cacheRow(refs["m"], docs.getId(), CFSObject::FILE, CFSObject::SUPER_COMPLETE, "/Devices/this-pc/docs/m.txt",
             base / "docs" / "m.txt");
    cloud.clearRequests();

    const Path target = base / c.target;
    // The third argument is the record of the folder the target lies in, so it has to agree with
    // the target path: other for a new parent, docs otherwise.
    source().moveObject(base / "docs" / "m.txt", target, c.newParent ? other : docs);

    std::vector<std::string> routes;
    for (const auto& r : cloud.requests("^/files/metadata/(name|parent)/", "PUT")) {
        // Reduces each request to the kind of change, so that the lists in moveCases need no ids.
        routes.push_back(r["path"].get<std::string>().find("/name/") != std::string::npos ? "name" : "parent");
    }
    BOOST_TEST(routes == c.routes);
    const json moved = object(refs["m"]);
    BOOST_TEST(moved["name"] == target.filename().string());
    BOOST_TEST(moved["parentId"] == (c.newParent ? other : docs).getId());
    const CFSObject row = cached(refs["m"]);
    // The row has to follow with its local path, trunk path and parent together, since later
    // lookups go by these paths.
    BOOST_TEST(row.getLocalPath().string() == target.string());
    BOOST_TEST(row.getTrunkPath().string() == "/Devices/this-pc/" + std::string(c.target));
    BOOST_TEST(row.getParentId() == (c.newParent ? other : docs).getId());
}

BOOST_AUTO_TEST_CASE(moving_an_unknown_object_fails) {
    // An unknown source is reported by an exception, whereas changeObjectState returns its failure
    // as an error code.
    BOOST_CHECK_EXCEPTION(source().moveObject(base / "nothing", base / "else", device), std::runtime_error,
                          [](const std::runtime_error& e) { return std::string(e.what()) == "old object not found"; });
}

struct CopyCase {
    const char* source;
    const char* target;
    const char* error;  // empty: copied
    const char* folder;
    const char* name;
};
std::ostream& operator<<(std::ostream& out, const CopyCase& c) { return out << c.source << " -> " << c.target; }
// The target is read in two ways. An existing folder receives the copy under the name of the
// source; a path that does not exist yet gives the new name, and its parent has to be a folder
// that exists and is actual. An archived folder is turned down both as target and as parent, with
// the same message.
const CopyCase copyCases[] = {
    {"/Devices/this-pc/docs/a.txt", "/Devices/this-pc/other", "", "other", "a.txt"},
    {"/Devices/this-pc/docs/a.txt", "/Devices/this-pc/other/b.txt", "", "other", "b.txt"},
    {"/Devices/this-pc/docs/none.txt", "/Devices/this-pc/other", "Source object not found", "", ""},
    {"/Devices/this-pc/docs", "/Devices/this-pc/other", "Cloud to cloud copy is allowed only for files", "", ""},
    {"/Devices/this-pc/docs/a.txt", "/Devices/this-pc/docs/a.txt", "An object with same name already exists", "", ""},
    {"/Devices/this-pc/docs/a.txt", "/Devices/this-pc/attic", "Target object is not actual", "", ""},
    {"/Devices/this-pc/docs/a.txt", "/Devices/this-pc/attic/b.txt", "Target object is not actual", "", ""},
    {"/Devices/this-pc/docs/a.txt", "/Devices/this-pc/none/b.txt", "Target object parent not found", "", ""},
    {"/Devices/this-pc/docs/a.txt", "/Devices/this-pc/docs/a.txt/b.txt", "Parent object is a file", "", ""},
};

BOOST_DATA_TEST_CASE(files_are_copied_inside_the_cloud, boost::unit_test::data::make(copyCases), c) {
    const auto refs = seed(json::array({{{"parent", thisDevice}, {"name", "docs"}, {"ref", "docs"}},
                                        {{"parent", thisDevice}, {"name", "other"}, {"ref", "other"}},
                                        {{"parent", thisDevice}, {"name", "attic"}, {"state", CFSObject::LOCAL_DELETED}},
                                        {{"parent", "docs"}, {"name", "a.txt"}, {"size", 7}, {"ref", "a"}}}))["refs"];
    if (*c.error != '\0') {
        BOOST_CHECK_EXCEPTION(source().copyInCloud(c.source, c.target), std::runtime_error,
                              [&](const std::runtime_error& e) { return std::string(e.what()) == c.error; });
        // The refusal has to come from the checks made before copying, so no copy request may have
        // been sent.
        BOOST_TEST(cloud.requests("^/files/copy$", "POST").empty());
        // The failing samples name no folder, so the lookup in refs below must not be reached:
        // operator[] on a const json needs an existing key.
        return;
    }
    const CFSObject copy = source().copyInCloud(c.source, c.target);
    const CfsId folder = refs[c.folder];
    BOOST_TEST(copy.getId() != refs["a"].get<CfsId>());
    BOOST_TEST(copy.getParentId() == folder);
    BOOST_TEST(copy.getTrunkPath().string() == "/Devices/this-pc/" + std::string(c.folder) + "/" + c.name);
    // The copy exists in the cloud only, so it has no local path, although its source may have
    // one.
    BOOST_TEST(copy.getLocalPath().empty());
    const json made = object(copy.getId());
    BOOST_TEST(made["name"] == c.name);
    BOOST_TEST(made["parentId"] == folder);
}

BOOST_AUTO_TEST_CASE(a_copy_beyond_the_storage_limit_fails) {
    // The file of 8 bytes fits the capacity of 10, but a copy would bring the total to 16. It is
    // also below the length limit of 10, so the capacity is what stops the copy.
    cloud.seed({{"accounts", {{{"userName", user}, {"limits", {{"capacityInBytes", 10}, {"maxFileLength", 10}}}}}}});
    const auto refs = seed(json::array({{{"parent", thisDevice}, {"name", "big.bin"}, {"size", 8}, {"ref", "big"}}}))["refs"];
    CFSObject big = cacheRow(refs["big"], thisDevice, CFSObject::FILE, CFSObject::SUPER_COMPLETE,
                             "/Devices/this-pc/big.bin", base / "big.bin");
    // Calls copyObject with records instead of copyInCloud with paths. The target is the folder
    // the file already lies in, and the error expected is still the storage limit and not a clash
    // of names.
    BOOST_CHECK_EXCEPTION(source().copyObject(big, device), std::runtime_error, [](const std::runtime_error& e) {
        return std::string(e.what()) == "copy file error Overlimit";
    });
}

BOOST_AUTO_TEST_CASE(local_paths_map_below_the_device_or_the_sync_root) {
    cacheSyncRoot("/home/ada/Sync");
    // An empty job pointer is allowed here. The path then maps below the device even though it
    // lies inside the sync root.
    const qs::BackupSet::Ptr none;
    BOOST_TEST(source().trunkPathForLocalPath("/home/ada/x.txt", job).string() == "/Devices/this-pc/home/ada/x.txt");
    BOOST_TEST(source().trunkPathForLocalPath("/home/ada/Sync/d/f.txt", none).string() ==
               "/Devices/this-pc/home/ada/Sync/d/f.txt");
    // From here on the same local path maps differently: for a sync job the sync root is cut off
    // and the rest, d/f.txt, is put below /Everywhere.
    jobDouble.syncJob = true;
    BOOST_TEST(source().trunkPathForLocalPath("/home/ada/Sync/d/f.txt", job).string() == "/Everywhere/d/f.txt");
    // The root itself leaves no rest and has to give the bare name without a slash at the end.
    BOOST_TEST(source().trunkPathForLocalPath("/home/ada/Sync", job).string() == "/Everywhere");
}

// A local object, the key kind of the job and its parent's state, with the type, state and trunk
// path expected in the record.
struct RecordCase {
    const char* local;  // below base; a name ending in "/" is a folder
    bool personalKey;
    // Decides the state of the record, and for SYNC the type too: with a personal key the file
    // becomes ENC_FILE below an ordinary parent but stays FILE below a SYNC one.
    int parentState;
    // Replaces the local name in the trunk path; nullptr keeps the local name. In the samples
    // "a/b:c" becomes /p/a/b(colon)c, with its slash kept and the colon spelled out, and two
    // leading backslashes before "srv" are dropped.
    const char* cloudName;
    int type;
    int state;
    const char* trunk;
};
std::ostream& operator<<(std::ostream& out, const RecordCase& c) { return out << c.local; }
const RecordCase recordCases[] = {
    {"d/", false, CFSObject::SUPER_COMPLETE, nullptr, CFSObject::DIR, CFSObject::SUPER_COMPLETE, "/p/d"},
    {"f.txt", false, CFSObject::SUPER_COMPLETE, nullptr, CFSObject::FILE, CFSObject::SUPER_COMPLETE, "/p/f.txt"},
    {"f.txt", true, CFSObject::SUPER_COMPLETE, nullptr, CFSObject::ENC_FILE, CFSObject::SUPER_COMPLETE, "/p/f.txt"},
    {"f.txt", true, CFSObject::SYNC, nullptr, CFSObject::FILE, CFSObject::SYNC, "/p/f.txt"},
    {"f.txt", false, CFSObject::SUPER_COMPLETE, "a/b:c", CFSObject::FILE, CFSObject::SUPER_COMPLETE, "/p/a/b(colon)c"},
    {"f.txt", false, CFSObject::SUPER_COMPLETE, "\\\\srv", CFSObject::FILE, CFSObject::SUPER_COMPLETE, "/p/srv"},
};

BOOST_DATA_TEST_CASE(records_of_local_files_about_to_be_uploaded, boost::unit_test::data::make(recordCases), c) {
    const std::string name = c.local;
    // Turns "d/" into "d", because the slash only marks a folder in the table and the record's
    // local path is compared with this one.
    const Path local = base / (name.back() == '/' ? name.substr(0, name.size() - 1) : name);
    if (name.back() == '/') {
        fs::create_directories(local);
    } else {
        // Five bytes, the size checked further down.
        qs::test::writeFile(local, "12345");
    }
    jobDouble.key = c.personalKey ? qs::Personal : qs::ServiceProvided;
    CFSObject parent;
    // The parent is built by hand and is neither seeded nor cached. Its id only has to show up
    // again as the parent of the record.
    parent.setId(77);
    parent.setTrunkPath("/p");
    parent.setState(c.parentState);
    const auto cloudName = c.cloudName ? std::optional<Path>(c.cloudName) : std::nullopt;
    const CFSObject record = source().createCfsObject(job, local, parent, cloudName);
    BOOST_TEST(record.getType() == c.type);
    BOOST_TEST(record.getState() == c.state);
    BOOST_TEST(record.getParentId() == 77);
    BOOST_TEST(record.getTrunkPath().string() == c.trunk);
    BOOST_TEST(record.getLocalPath().string() == local.string());
    BOOST_TEST(record.getSize() == (record.isFile() ? 5u : 0u));
    // The record carries no cloud id, as creating it does not create an object in the cloud.
    BOOST_TEST(record.getId() == 0);
}

BOOST_AUTO_TEST_CASE(records_need_a_local_object_and_a_parent_path) {
    CFSObject parent;
    parent.setTrunkPath("/p");
    // Builds the check for BOOST_CHECK_EXCEPTION and compares the whole message, so an error with
    // another text fails the case. The pointer is captured by value and stays valid because the
    // callers pass string literals.
    const auto fails = [](const char* text) {
        return [text](const std::runtime_error& e) { return std::string(e.what()) == text; };
    };
    // The parent has a path here, so the missing file is the only thing to complain about.
    BOOST_CHECK_EXCEPTION(source().createCfsObject(job, base / "none.txt", parent), std::runtime_error,
                          fails("File is lost"));
    qs::test::writeFile(base / "here.txt", "x");
    // The reverse: the file exists, and the parent is a default record without a trunk path to
    // build the new one from.
    BOOST_CHECK_EXCEPTION(source().createCfsObject(job, base / "here.txt", CFSObject()), std::runtime_error,
                          fails("Parent trunk path is empty"));
}

BOOST_AUTO_TEST_SUITE_END()
