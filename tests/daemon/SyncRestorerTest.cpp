// Labels: sync
// Fixtures: fakecloud s3
// The sync restorer of the engine's sync service, driven as the service drives it: the sync job
// handed over, the sync root cached with the sync folder as its local path, events stored in the
// queue and a pass run on a thread of the test, against the stand-in service (content served by
// it or, uploaded by the real uploader, encrypted in moto) and a real state database. Downloads
// end on workers: the tests wait for the event rows to be done.
//
// The sync service is one per process and keeps the first sync root it finds, so every case
// uses the same sync folder path and the stand-in gives every tenant the same sync root id.
#include "daemon/SyncRestorer.h"

#include "cloud/RestFiles.h"
#include "core/DAOService.h"
#include "core/Signals.h"
#include "daemon/DeviceConfiguration.h"
#include "daemon/RestoreTask.h"
#include "daemon/SyncDAO.h"
#include "daemon/SyncService.h"
#include "tests/support/LogCapture.h"
#include "tests/support/LogGate.h"
#include "tests/support/ObjectTenant.h"
#include "tests/support/S3TestStorage.h"
#include "tests/support/TestClock.h"
#include "transfer/Uploader.h"
#include "utils/Base64.h"
#include "utils/TimeUtil.h"
#include "utils/Util.h"

#include <boost/filesystem/directory.hpp>
#include <boost/filesystem/operations.hpp>
#include <boost/test/unit_test.hpp>
#include <fmt/ranges.h>

#include <atomic>
#include <ctime>
#include <future>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace fs = boost::filesystem;
using nlohmann::json;
using qs::CfsId;
using qs::CFSObject;
using qs::Path;
using qs::Path_cref;
using qs::SyncEvent;
using qs::test::readFile;
using qs::test::writeFile;

// Named: the test files of a folder are compiled together.
namespace sync_restorer_test {

constexpr std::chrono::minutes waitLimit{3};

// The one sync folder of the process (see above), with room beside it to see that nothing is
// written next to it.
const Path& syncFolder() {
    static const qs::test::TempDir area;
    static const Path folder = area / "Sync";
    return folder;
}

const std::string cloudTimeText = "2024-05-06T07:08:09Z";

qs::TimePoint timeOf(const std::string& iso) {
    return std::chrono::system_clock::from_time_t(qs::fromIsoString(iso));
}

const qs::TimePoint cloudTime = timeOf(cloudTimeText);

// A stand-in object spec: a file with content the service serves itself, in state SYNC below
// the sync root unless told otherwise.
json fileSpec(const std::string& name, const std::string& content, const std::string& ref, const json& parent = "sync",
              int state = CFSObject::SYNC) {
    return {{"parent", parent},
            {"name", name},
            {"type", CFSObject::FILE},
            {"state", state},
            {"ref", ref},
            {"size", content.size()},
            {"lastModified", cloudTimeText},
            {"content", qs::util::base64Encode(content)}};
}

json folderSpec(const std::string& name, const std::string& ref, const json& parent = "sync") {
    return {{"parent", parent},         {"name", name}, {"type", CFSObject::DIR},
            {"state", CFSObject::SYNC}, {"ref", ref},   {"lastModified", cloudTimeText}};
}

SyncEvent makeEvent(CfsId id, CfsId objId, CfsId parentId, int32_t type) {
    SyncEvent e;
    e.id = id;
    e.objId = objId;
    e.parentId = parentId;
    e.type = type;
    return e;
}

// A path as log lines show it.
std::string quoted(Path_cref path) {
    return "\"" + path.string() + "\"";
}

// Every entry below the folder (relative generic path), folders with a trailing "/".
std::set<std::string> entriesOf(Path_cref root) {
    std::set<std::string> entries;
    if (!fs::exists(root)) {
        return entries;
    }
    for (fs::recursive_directory_iterator it(root), end; it != end; ++it) {
        const std::string rel = it->path().lexically_relative(root).generic_string();
        entries.insert(fs::is_directory(it->symlink_status()) ? rel + "/" : rel);
    }
    return entries;
}

// A tenant whose sync job is the restorer's job, with its sync root cached at the sync folder.
struct SyncTenant : qs::test::ObjectTenant {
    qs::test::S3Storage storage;
    const Path folder = syncFolder();
    CFSObject root;
    qs::DeviceConfiguration::Ptr configuration;
    qs::DeviceSet::Ptr job;
    qs::sync::Restorer& restorer = qs::svc<qs::sync::Service>()->restorer();

    static std::vector<std::string> settings() {
        return {"S3Endpoint=" + qs::test::s3ServerUrl(), "UploadConnectionTestUrl=" + qs::test::s3ServerUrl(),
                "MultipartPartSize=5", "QuickSearchDuplicates=no", "LogLevel=TRACE"};
    }

    SyncTenant() : ObjectTenant(settings()), storage(qs::test::attachS3Storage(cloud)) {
        json acc = json::object();
        acc["userName"] = user;
        acc["keychain"] = {{"defaultKey", "5eed5eed5eed5eed5eed5eed5eed5eed"}};
        cloud.seed({{"accounts", json::array({acc})}});
        fs::remove_all(folder);
        fs::create_directories(folder);
        root = cacheSyncRoot(folder);
        configuration = qs::DeviceConfiguration::create({{"generation", 1}, {"drss", json::array()}});
        job = configuration->addSyncJob("Sync Job", folder.string(), "Everywhere");
        restorer.setJob(job);
        restorer.resetCounters();
        restorer.releaseFirstPassHold();
        const CFSObject::Opt& known = qs::svc<qs::sync::Service>()->prepareAndGetSyncRoot();
        BOOST_REQUIRE(known);
        BOOST_REQUIRE_EQUAL(known->getId(), root.getId());
        BOOST_REQUIRE(qs::util::pathEquals(known->getLocalPath(), folder));
    }
    ~SyncTenant() {
        restorer.setJob(nullptr);
        restorer.resetCounters();
    }

    // The sync root's cloud path, as text.
    std::string trunk() const { return root.getTrunkPath().generic_string(); }
    // Seeds the objects and returns their ids by "ref".
    std::map<std::string, CfsId> seedObjects(const json& objects) const {
        std::map<std::string, CfsId> ids;
        const json answer = seed(objects);
        for (const auto& [ref, id] : answer["refs"].items()) {
            ids[ref] = id.get<CfsId>();
        }
        return ids;
    }
    // The object as the service describes it as a child of the parent, stored in the cache.
    CFSObject cacheFromCloud(CfsId id, const CFSObject& parent, std::optional<int> state = std::nullopt) const {
        CFSObject::Opt object = qs::rest::getFileMetadataByParentShareToken(id, parent);
        BOOST_REQUIRE(object);
        if (state) {
            object->setState(*state);
        }
        cache().store(*object);
        return *object;
    }

    void add(const SyncEvent& e) const { BOOST_REQUIRE(qs::svc<qs::sync::DAO>()->insertEvent(e)); }
    SyncEvent add(CfsId id, CfsId objId, CfsId parentId, int32_t type) const {
        const SyncEvent e = makeEvent(id, objId, parentId, type);
        add(e);
        return e;
    }
    // The event row's finished column, -1 when there is no row.
    static int finished(const SyncEvent& e) {
        auto select = qs::svc<qs::db::DAOService>()->getConnection()->getUncachedStatement(
            "syncEventFinished", "select finished from SyncEvents where id = " + std::to_string(e.id) +
                                     " and objId = " + std::to_string(e.objId));
        return select->step() == qs::db::sqliteRow ? select->column<int>(0) : -1;
    }
    static bool waitDone(const std::vector<SyncEvent>& events) {
        return qs::test::waitUntil(
            [&] {
                for (const SyncEvent& e : events) {
                    if (finished(e) != 1) {
                        return false;
                    }
                }
                return true;
            },
            waitLimit);
    }
    // One pass of the queue, as the service's restorer thread runs it.
    void pass() {
        std::thread thread([this] { restorer.run(); });
        thread.join();
    }

    // Uploads the local file into the sync root with the real uploader (encrypted content in
    // moto), gives the cloud object state SYNC, and returns it.
    CFSObject uploadIntoSyncRoot(Path_cref local) const {
        std::promise<bool> done;
        auto uploader = qs::Uploader::create(qs::test::seedingUploadJob().ptr());
        uploader->finished.connect([&](const qs::Uploader::Ptr& u) { done.set_value(!u->error()); });
        uploader->upload(local, root);
        BOOST_REQUIRE(done.get_future().get());
        const auto uploaded = cache().getByLocalPath(local, qs::FileOnly, false);
        BOOST_REQUIRE(uploaded);
        CFSObject synced = *uploaded;
        synced.setState(CFSObject::SYNC);
        qs::rest::putFileMetadataState(synced);
        return synced;
    }
};

BOOST_AUTO_TEST_SUITE(SyncRestorerTest)

// Objects the cache does not know yet: a file whose encrypted content lies in moto and a file of
// a cached subfolder are downloaded byte for byte; an object of the service that is not in sync
// state, and an id the service does not know, download nothing. Every event ends done.
BOOST_AUTO_TEST_CASE(downloadEventBringsUncachedObjects) {
    SyncTenant t;
    const std::string secret = qs::test::randomBytes(300000, 7);
    const Path uploadedAt = t.folder / "report.bin";
    writeFile(uploadedAt, secret);
    const CFSObject uploaded = t.uploadIntoSyncRoot(uploadedAt);
    // Forgotten locally: the download event is all that brings it back.
    t.cache().deleteTreeLocal(uploadedAt, true);
    fs::remove(uploadedAt);
    BOOST_REQUIRE(!t.cache().getCFSDataByObjID(uploaded.getId()));

    const auto ids =
        t.seedObjects(json::array({folderSpec("docs", "docs"), fileSpec("note.txt", "a note", "note", "docs"),
                                   fileSpec("plain.txt", "not synced", "plain", "sync", CFSObject::COMPLETE)}));
    fs::create_directories(t.folder / "docs");
    const CFSObject docs = t.cacheFromCloud(ids.at("docs"), t.root);

    qs::test::LogCapture log;
    const std::vector<SyncEvent> events = {
        t.add(1, uploaded.getId(), t.root.getId(), 1),
        t.add(2, ids.at("note"), docs.getId(), 1),
        t.add(3, ids.at("plain"), t.root.getId(), 1),
        t.add(4, 987654, t.root.getId(), 1),
    };
    t.pass();
    BOOST_REQUIRE(t.waitDone(events));

    BOOST_TEST((readFile(uploadedAt) == secret));
    BOOST_TEST(readFile(t.folder / "docs/note.txt") == "a note");
    BOOST_TEST(!fs::exists(t.folder / "plain.txt"));
    BOOST_TEST(log.count(qs::logs::WARNING, "Download sync event failed: Could not find object Id 987654") == 1u);
    BOOST_TEST(log.count(qs::logs::TRACE, "Download sync event " + quoted(uploadedAt) + " - Downloading") == 1u);
    // The downloaded file is cached in sync and no longer queued.
    const CFSObject note = t.cached(ids.at("note"));
    BOOST_TEST(note.getState() == CFSObject::SYNC);
    BOOST_TEST(!note.isDownload());
    BOOST_TEST(t.cache().getByLocalPath(uploadedAt, qs::FileOnly, false).has_value());
    BOOST_TEST((entriesOf(t.folder) == std::set<std::string>{"docs/", "docs/note.txt", "report.bin"}));
}

// The cases of the download handler that depend on the local copy and the cached row, all in one
// pass: each event ends done, and only the cases that should fetch do.
BOOST_AUTO_TEST_CASE(downloadEventFollowsLocalCopyAndCachedState) {
    SyncTenant t;
    const auto ids = t.seedObjects(json::array({
        fileSpec("same.txt", "cloud same", "same"),
        fileSpec("gone.txt", "cloud gone", "gone"),
        folderSpec("lost", "lost"),
        fileSpec("orphan.txt", "cloud orphan", "orphan", "lost"),
        fileSpec("back.txt", "cloud back", "back"),
        fileSpec("archived.txt", "cloud archived", "archived", "sync", CFSObject::LOCAL_DELETED),
    }));

    // Uncached, with a local file as new as the cloud copy: kept as it is.
    writeFile(t.folder / "same.txt", "local same");
    qs::util::setLastWriteTime(t.folder / "same.txt", cloudTime);
    // Cached in sync, deleted locally: fetched again while its folder exists...
    t.cacheFromCloud(ids.at("gone"), t.root);
    // ...and not when its folder went too.
    const CFSObject lost = t.cacheFromCloud(ids.at("lost"), t.root);
    t.cacheFromCloud(ids.at("orphan"), lost);
    // Archived in the cache: back only when the service reports it current.
    t.cacheFromCloud(ids.at("back"), t.root, CFSObject::LOCAL_DELETED);
    t.cacheFromCloud(ids.at("archived"), t.root, CFSObject::LOCAL_DELETED);

    qs::test::LogCapture log;
    const std::vector<SyncEvent> events = {
        t.add(1, ids.at("same"), t.root.getId(), 1),     t.add(2, ids.at("gone"), t.root.getId(), 1),
        t.add(3, ids.at("orphan"), lost.getId(), 1),     t.add(4, ids.at("back"), t.root.getId(), 1),
        t.add(5, ids.at("archived"), t.root.getId(), 1),
    };
    t.pass();
    BOOST_REQUIRE(t.waitDone(events));

    BOOST_TEST(readFile(t.folder / "same.txt") == "local same");
    BOOST_TEST(readFile(t.folder / "gone.txt") == "cloud gone");
    BOOST_TEST(log.count(qs::logs::TRACE, quoted(t.folder / "gone.txt") + " - Downloading first time") == 1u);
    BOOST_TEST(!fs::exists(t.folder / "lost"));
    BOOST_TEST(readFile(t.folder / "back.txt") == "cloud back");
    BOOST_TEST(log.count(qs::logs::TRACE, quoted(t.folder / "back.txt") + " - Restoring from archived state") == 1u);
    BOOST_TEST(!fs::exists(t.folder / "archived.txt"));
    BOOST_TEST((entriesOf(t.folder) == std::set<std::string>{"back.txt", "gone.txt", "same.txt"}));
    BOOST_TEST(t.cached(ids.at("archived")).getState() == CFSObject::LOCAL_DELETED);
}

// The delete handler: a file the service still knows is removed and its row archived (175); one
// it no longer knows is removed with its row; a folder takes its cached children along; a file
// changed locally after the cloud copy is kept with its row; the sync folder itself and paths
// outside it are left alone.
BOOST_AUTO_TEST_CASE(deleteEventRemovesOnlyWhatItShould) {
    SyncTenant t;
    const Path outside = t.folders / "outside";
    const auto ids = t.seedObjects(json::array({
        fileSpec("known.txt", "k", "known"),
        fileSpec("newer.txt", "n", "newer"),
        folderSpec("album", "album"),
        fileSpec("a.jpg", "a", "a", "album"),
    }));
    const auto placed = [&](const CFSObject& row, const std::string& content) {
        writeFile(row.getLocalPath(), content);
        qs::util::setLastWriteTime(row.getLocalPath(), cloudTime);
        return row;
    };
    const CFSObject known = placed(t.cacheFromCloud(ids.at("known"), t.root), "k");
    const CFSObject newer = t.cacheFromCloud(ids.at("newer"), t.root);
    writeFile(newer.getLocalPath(), "changed here");
    qs::util::setLastWriteTime(newer.getLocalPath(), cloudTime + std::chrono::seconds(5));
    const CFSObject album = t.cacheFromCloud(ids.at("album"), t.root);
    const CFSObject a = placed(t.cacheFromCloud(ids.at("a"), album), "a");
    // Rows the service does not know.
    const CFSObject forgotten = t.cacheRow(880001, t.root.getId(), CFSObject::FILE, CFSObject::SYNC,
                                           t.trunk() + "/forgotten.txt", t.folder / "forgotten.txt");
    writeFile(forgotten.getLocalPath(), "f");
    const CFSObject itself =
        t.cacheRow(880002, t.root.getId(), CFSObject::DIR, CFSObject::SYNC, t.trunk() + "/itself", t.folder);
    const CFSObject away = t.cacheRow(880003, t.root.getId(), CFSObject::FILE, CFSObject::SYNC, t.trunk() + "/away.txt",
                                      outside / "away.txt");
    writeFile(away.getLocalPath(), "away");
    const CFSObject climbing = t.cacheRow(880004, t.root.getId(), CFSObject::FILE, CFSObject::SYNC,
                                          t.trunk() + "/up.txt", t.folder / ".." / "outside" / "up.txt");
    writeFile(outside / "up.txt", "up");
    writeFile(t.folder / "keep.txt", "keep");

    std::vector<SyncEvent> events;
    CfsId id = 0;
    for (const CFSObject& row : {known, newer, album, forgotten, itself, away, climbing}) {
        events.push_back(t.add(++id, row.getId(), t.root.getId(), 0));
    }
    t.pass();
    BOOST_REQUIRE(t.waitDone(events));

    BOOST_TEST(!fs::exists(known.getLocalPath()));
    BOOST_TEST(t.cached(known.getId()).getState() == CFSObject::LOCAL_DELETED);
    BOOST_TEST(!fs::exists(t.folder / "album"));
    BOOST_TEST(t.cached(album.getId()).getState() == CFSObject::LOCAL_DELETED);
    BOOST_TEST(t.cached(a.getId()).getState() == CFSObject::LOCAL_DELETED);
    BOOST_TEST(!fs::exists(forgotten.getLocalPath()));
    BOOST_TEST(t.countRows("id = 880001") == 0);

    BOOST_TEST(readFile(newer.getLocalPath()) == "changed here");
    BOOST_TEST(t.cached(newer.getId()).getState() == CFSObject::SYNC);
    BOOST_TEST(readFile(t.folder / "keep.txt") == "keep");
    BOOST_TEST(t.cached(itself.getId()).getState() == CFSObject::SYNC);
    BOOST_TEST(readFile(outside / "away.txt") == "away");
    BOOST_TEST(t.cached(away.getId()).getState() == CFSObject::SYNC);
    BOOST_TEST(readFile(outside / "up.txt") == "up");
    BOOST_TEST(t.cached(climbing.getId()).getState() == CFSObject::SYNC);
}

// The rename handler moves a file and a folder with its children to the cloud's new names, on
// disk and in the cache, keeping the ids; cloud names that are not one plain name write nothing
// outside the sync folder.
BOOST_AUTO_TEST_CASE(renameEventMovesFileAndFolder) {
    SyncTenant t;
    const auto ids = t.seedObjects(json::array({
        fileSpec("after.txt", "r", "file"),
        folderSpec("photos", "folder"),
        fileSpec("a.jpg", "a", "child", "folder"),
        fileSpec("..", "dots", "dots"),
        fileSpec("a/b", "slash", "slash"),
    }));
    // Cached and on disk under the old names.
    const auto oldRow = [&](CfsId id, const std::string& name, int type, const std::string& content) {
        CFSObject row = t.cacheRow(id, t.root.getId(), type, CFSObject::SYNC, t.trunk() + "/" + name, t.folder / name);
        if (type == CFSObject::DIR) {
            fs::create_directories(row.getLocalPath());
        } else {
            writeFile(row.getLocalPath(), content);
        }
        return row;
    };
    oldRow(ids.at("file"), "before.txt", CFSObject::FILE, "r");
    const CFSObject album = oldRow(ids.at("folder"), "album", CFSObject::DIR, "");
    t.cacheRow(ids.at("child"), album.getId(), CFSObject::FILE, CFSObject::SYNC, t.trunk() + "/album/a.jpg",
               t.folder / "album" / "a.jpg");
    writeFile(t.folder / "album" / "a.jpg", "a");
    oldRow(ids.at("dots"), "dots.txt", CFSObject::FILE, "dots");
    oldRow(ids.at("slash"), "slash.txt", CFSObject::FILE, "slash");
    const auto beside = entriesOf(t.folder.parent_path());
    const auto tenantFiles = entriesOf(t.folders.path());

    const std::vector<SyncEvent> events = {
        t.add(1, ids.at("file"), t.root.getId(), 3), t.add(2, ids.at("folder"), t.root.getId(), 3),
        t.add(3, ids.at("dots"), t.root.getId(), 3), t.add(4, ids.at("slash"), t.root.getId(), 3)};
    t.pass();
    BOOST_REQUIRE(t.waitDone(events));

    BOOST_TEST(readFile(t.folder / "after.txt") == "r");
    BOOST_TEST(!fs::exists(t.folder / "before.txt"));
    const CFSObject file = t.cached(ids.at("file"));
    BOOST_TEST(file.getLocalPath() == t.folder / "after.txt");
    BOOST_TEST(file.getTrunkPath() == Path(t.trunk() + "/after.txt"));
    BOOST_TEST(t.countRows("localPath like '%before.txt%'") == 0);

    BOOST_TEST(readFile(t.folder / "photos" / "a.jpg") == "a");
    BOOST_TEST(!fs::exists(t.folder / "album"));
    BOOST_TEST(t.cached(ids.at("folder")).getLocalPath() == t.folder / "photos");
    const CFSObject child = t.cached(ids.at("child"));
    BOOST_TEST(child.getLocalPath() == t.folder / "photos" / "a.jpg");
    BOOST_TEST(child.getTrunkPath() == Path(t.trunk() + "/photos/a.jpg"));

    // Nothing appeared beside the sync folder or in the tenant's other folders.
    for (const auto& entry : entriesOf(t.folder.parent_path())) {
        BOOST_TEST((entry.starts_with("Sync/") || entry == "Sync/" || beside.contains(entry)), entry);
    }
    BOOST_TEST((entriesOf(t.folders.path()) == tenantFiles));
    // Whatever became of the two, their content is still inside the sync folder.
    std::multiset<std::string> contents;
    for (const auto& entry : entriesOf(t.folder)) {
        if (fs::is_regular_file(t.folder / entry)) {
            contents.insert(readFile(t.folder / entry));
        }
    }
    BOOST_TEST(contents.count("dots") == 1u);
    BOOST_TEST(contents.count("slash") == 1u);
    BOOST_TEST_MESSAGE("after odd renames: " << fmt::format("{}", fmt::join(entriesOf(t.folder), " ")));
}

// A rename onto a name a local file already has keeps both files: the event stays held and the
// pass ends, as for any rename that fails on disk.
BOOST_AUTO_TEST_CASE(renameOntoATakenNameKeepsBothFiles) {
    SyncTenant t;
    const auto ids = t.seedObjects(json::array({fileSpec("taken.txt", "cloud", "file")}));
    t.cacheRow(ids.at("file"), t.root.getId(), CFSObject::FILE, CFSObject::SYNC, t.trunk() + "/old.txt",
               t.folder / "old.txt");
    writeFile(t.folder / "old.txt", "old");
    writeFile(t.folder / "taken.txt", "changed here, not uploaded yet");
    const CFSObject later = t.cacheRow(440001, t.root.getId(), CFSObject::FILE, CFSObject::SYNC,
                                       t.trunk() + "/later.txt", t.folder / "later.txt");
    writeFile(later.getLocalPath(), "later");

    qs::test::LogCapture log;
    const SyncEvent rename = t.add(1, ids.at("file"), t.root.getId(), 3);
    const SyncEvent next = t.add(2, later.getId(), t.root.getId(), 0);
    t.pass();
    BOOST_TEST(readFile(t.folder / "taken.txt") == "changed here, not uploaded yet");
    BOOST_TEST(readFile(t.folder / "old.txt") == "old");
    BOOST_TEST(qs::util::pathEquals(t.cached(ids.at("file")).getLocalPath(), t.folder / "old.txt"));
    BOOST_TEST(t.finished(rename) == 2);
    BOOST_TEST(t.finished(next) == 0);
    BOOST_TEST(log.count(qs::logs::WARNING, "the new name is taken") == 1u);
}

// The queue: events taken in ascending id order, both rows of one id before the next id; an
// event on the sync root itself done without touching the disk; an unknown type held while the
// next event is still taken in the same pass.
BOOST_AUTO_TEST_CASE(eventsAreTakenInIdOrder) {
    SyncTenant t;
    const auto row = [&](CfsId id, const std::string& name) {
        const CFSObject o =
            t.cacheRow(id, t.root.getId(), CFSObject::FILE, CFSObject::SYNC, t.trunk() + "/" + name, t.folder / name);
        writeFile(o.getLocalPath(), name);
        return o;
    };
    row(770001, "d.txt");
    row(770002, "b1.txt");
    row(770003, "b2.txt");
    row(770004, "a.txt");
    row(770005, "c.txt");
    const SyncEvent unknown = makeEvent(15, 770005, t.root.getId(), 2);
    const SyncEvent onRoot = makeEvent(5, t.root.getId(), t.root.getId(), 0);
    std::vector<SyncEvent> deletes = {
        makeEvent(40, 770001, t.root.getId(), 0), makeEvent(20, 770003, t.root.getId(), 0),
        makeEvent(10, 770004, t.root.getId(), 0), makeEvent(20, 770002, t.root.getId(), 0)};
    for (const SyncEvent& e : deletes) {
        t.add(e);
    }
    t.add(unknown);
    t.add(onRoot);

    qs::test::LogCapture log;
    t.pass();
    std::vector<std::string> order;
    for (const std::string& message : log.find(qs::logs::INFO, "Delete sync event ")) {
        std::string path = message.substr(std::string("Delete sync event ").size());
        std::erase(path, '"');
        order.push_back(Path(path).filename().string());
    }
    BOOST_REQUIRE_EQUAL(order.size(), 4u);
    BOOST_TEST(order[0] == "a.txt");
    BOOST_TEST(((order[1] == "b1.txt" && order[2] == "b2.txt") || (order[1] == "b2.txt" && order[2] == "b1.txt")));
    BOOST_TEST(order[3] == "d.txt");
    for (const SyncEvent& e : deletes) {
        BOOST_TEST(t.finished(e) == 1, "event " << e.id << "/" << e.objId);
    }
    BOOST_TEST(t.finished(onRoot) == 1);
    BOOST_TEST(t.finished(unknown) == 2);
    BOOST_TEST(fs::is_directory(t.folder));
    BOOST_TEST(readFile(t.folder / "c.txt") == "c.txt");
    BOOST_TEST((entriesOf(t.folder) == std::set<std::string>{"c.txt"}));

    // The held event is not offered again in this process.
    t.pass();
    BOOST_TEST(t.finished(unknown) == 2);
}

// A stop request on the job ends the loop before the next event is taken: that one stays
// waiting.
BOOST_AUTO_TEST_CASE(stopRequestEndsThePass) {
    SyncTenant t;
    for (CfsId id : {660001, 660002}) {
        const CFSObject o = t.cacheRow(id, t.root.getId(), CFSObject::FILE, CFSObject::SYNC,
                                       t.trunk() + "/" + std::to_string(id), t.folder / std::to_string(id));
        writeFile(o.getLocalPath(), "x");
    }
    const SyncEvent first = t.add(1, 660001, t.root.getId(), 0);
    const SyncEvent second = t.add(2, 660002, t.root.getId(), 0);
    boost::signals2::scoped_connection stopper = qs::logs::logSignal.connect([&](const qs::LogEntry& entry) {
        if (entry.message.starts_with("Delete sync event ")) {
            t.job->requestStop(true);
        }
    });
    t.pass();
    stopper.disconnect();
    BOOST_TEST(t.finished(first) == 1);
    BOOST_TEST(t.finished(second) == 0);
    BOOST_TEST(fs::exists(t.folder / "660002"));
    BOOST_TEST(!t.restorer.isBusy());
}

// A pass counts as busy from its start, not only once its thread runs: the end-on-idle check of
// the main loop comes right after the start, and an engine that ended there had downloaded
// nothing. Each round holds the pass at its first event until the look is done.
BOOST_AUTO_TEST_CASE(aStartedPassIsBusyAtOnce) {
    SyncTenant t;
    for (CfsId id = 770001; id <= 770010; ++id) {
        const CFSObject o = t.cacheRow(id, t.root.getId(), CFSObject::FILE, CFSObject::SYNC,
                                       t.trunk() + "/" + std::to_string(id), t.folder / std::to_string(id));
        writeFile(o.getLocalPath(), "x");
        const SyncEvent event = t.add(id - 770000, id, t.root.getId(), 0);
        qs::test::LogGate gate("Delete sync event ");
        t.restorer.startPass();
        const bool busy = t.restorer.isBusy();
        BOOST_REQUIRE(gate.waitReached(waitLimit));
        gate.open();
        t.restorer.waitForPass();
        BOOST_TEST(busy, "round " << id);
        BOOST_TEST(t.finished(event) == 1);
        BOOST_TEST(!t.restorer.isBusy());
    }
}

// With the sync folder gone (renamed away, an unmounted disk), a pass takes no event and creates
// nothing at the folder's place; once the folder is back, the next pass applies them.
BOOST_AUTO_TEST_CASE(missingSyncFolderHoldsTheQueue) {
    SyncTenant t;
    const auto ids = t.seedObjects(json::array({fileSpec("later.txt", "later", "later")}));
    const CFSObject doomed = t.cacheRow(550001, t.root.getId(), CFSObject::FILE, CFSObject::SYNC,
                                        t.trunk() + "/doomed.txt", t.folder / "doomed.txt");
    writeFile(doomed.getLocalPath(), "doomed");
    const Path away = t.folders / "moved-away";
    fs::rename(t.folder, away);

    const std::vector<SyncEvent> events = {t.add(1, ids.at("later"), t.root.getId(), 1),
                                           t.add(2, doomed.getId(), t.root.getId(), 0)};
    t.pass();
    for (const SyncEvent& e : events) {
        BOOST_TEST(t.finished(e) == 0);
    }
    BOOST_TEST(!fs::exists(t.folder));
    BOOST_TEST(readFile(away / "doomed.txt") == "doomed");
    BOOST_TEST(t.cached(doomed.getId()).getState() == CFSObject::SYNC);
    BOOST_TEST(!t.restorer.isBusy());

    fs::rename(away, t.folder);
    t.pass();
    BOOST_REQUIRE(t.waitDone(events));
    BOOST_TEST(readFile(t.folder / "later.txt") == "later");
    BOOST_TEST(!fs::exists(t.folder / "doomed.txt"));
}

// An initial run keeps the restorer busy and the sync backup job held until it has ended (the
// index pass releases the backup hold), brings the sync tree down and records its baseline
// event as done; a stopped one leaves the restorer free and records nothing.
BOOST_AUTO_TEST_CASE(initialRunHoldsCountersAndRecordsBaseline) {
    SyncTenant t;
    const CfsId inner = t.seedObjects(json::array({fileSpec("top.txt", "top", "top"), folderSpec("sub", "sub"),
                                                   fileSpec("inner.txt", "inner", "inner", "sub")}))
                            .at("inner");
    BOOST_TEST(!t.restorer.isBusy());
    BOOST_TEST(t.restorer.allowsBackup());

    // The run is held where it has found the sync root and lists nothing yet.
    const SyncEvent baseline = makeEvent(42, 0, 0, 0);
    {
        qs::test::LogGate gate("Sync restore path ");
        t.restorer.initialRun(baseline);
        BOOST_REQUIRE(gate.waitReached(waitLimit));
        BOOST_TEST(t.restorer.isBusy());
        BOOST_TEST(!t.restorer.allowsBackup());
        gate.open();
        BOOST_REQUIRE(qs::test::waitUntil([&] { return !t.restorer.isBusy(); }, waitLimit));
    }
    BOOST_TEST(t.restorer.allowsBackup());
    BOOST_TEST(t.finished(baseline) == 1);
    BOOST_TEST(readFile(t.folder / "top.txt") == "top");
    BOOST_TEST(readFile(t.folder / "sub" / "inner.txt") == "inner");
    BOOST_TEST(!t.cached(inner).isDownload());

    // Stopped while held: free again, nothing recorded, nothing more fetched.
    qs::svc<qs::sync::DAO>()->deleteAllEvents();
    fs::remove_all(t.folder / "sub");
    {
        qs::test::LogGate gate("Sync restore path ");
        t.restorer.initialRun(baseline);
        BOOST_REQUIRE(gate.waitReached(waitLimit));
        BOOST_TEST(t.restorer.isBusy());
        t.job->requestStop(true);
        gate.open();
        BOOST_REQUIRE(qs::test::waitUntil([&] { return !t.restorer.isBusy(); }, waitLimit));
    }
    BOOST_TEST(t.restorer.allowsBackup());
    BOOST_TEST(t.finished(baseline) == -1);
    BOOST_TEST(!fs::exists(t.folder / "sub"));
}

// Share events: an offered share is announced; a revoked foreign share leaves the sync folder
// with its cached rows, an own one only loses its share token; a share still listed for this
// account, and a cached share outside the sync folder, stay as they are.
BOOST_AUTO_TEST_CASE(shareAddedAndRevoked) {
    SyncTenant t;
    const auto share = [](CfsId objectId, const std::string& token) {
        return json{{"id", objectId + 1},   {"sharedObjectId", objectId},       {"permissions", 1},
                    {"state", 1},           {"shareeEmail", "bob@example.com"}, {"message", ""},
                    {"xShareToken", token}, {"objectName", "listed"},           {"updated", cloudTimeText},
                    {"isOwner", false}};
    };
    json acc = json::object();
    acc["userName"] = t.user;
    acc["shares"] = json::array({share(330003, "tok3")});
    t.cloud.seed({{"accounts", json::array({acc})}});

    const auto shareRow = [&](CfsId id, Path_cref local, const std::string& token, bool owner, CfsId parent) {
        CFSObject row = qs::test::objectRecord(id, parent, CFSObject::DIR, CFSObject::SYNC,
                                               t.trunk() + "/" + local.filename().string(), local, {});
        row.setShareToken(token);
        row.setShareOwner(owner);
        t.cache().store(row);
        fs::create_directories(local);
        CFSObject child = qs::test::objectRecord(id + 100, id, CFSObject::FILE, CFSObject::SYNC,
                                                 row.getTrunkPath().string() + "/f.txt", local / "f.txt", {});
        child.setShareToken(token);
        child.setShareOwner(owner);
        t.cache().store(child);
        writeFile(local / "f.txt", local.filename().string());
        return row;
    };
    shareRow(330001, t.folder / "theirs", "tok1", false, t.root.getId());
    shareRow(330002, t.folder / "mine", "tok2", true, t.root.getId());
    shareRow(330003, t.folder / "listed", "tok3", false, t.root.getId());
    shareRow(330004, t.folders / "elsewhere", "tok4", false, t.root.getId());

    std::vector<std::pair<std::string, std::string>> published;
    boost::signals2::scoped_connection listen = qs::eventSignal.connect(
        [&](const std::string& source, const std::string& details) { published.emplace_back(source, details); });
    qs::test::LogCapture log;
    std::vector<SyncEvent> events = {t.add(1, 330003, t.root.getId(), 100)};
    CfsId id = 1;
    for (CfsId objId : {330001, 330002, 330003, 330004}) {
        events.push_back(t.add(++id, objId, t.root.getId(), 102));
    }
    t.pass();
    listen.disconnect();
    for (const SyncEvent& e : events) {
        BOOST_TEST(t.finished(e) == 1, "event " << e.id);
    }

    BOOST_TEST(!fs::exists(t.folder / "theirs"));
    BOOST_TEST(t.countRows("id in (330001, 330101)") == 0);
    BOOST_TEST(readFile(t.folder / "mine" / "f.txt") == "mine");
    BOOST_TEST(t.cached(330002).getShareToken().empty());
    BOOST_TEST(t.cached(330102).getShareToken().empty());
    BOOST_TEST(readFile(t.folder / "listed" / "f.txt") == "listed");
    BOOST_TEST(t.cached(330003).getShareToken() == "tok3");
    BOOST_TEST(log.count(qs::logs::TRACE, "Sync Share revoke doesn't relates this client") == 1u);
    BOOST_TEST(readFile(t.folders / "elsewhere" / "f.txt") == "elsewhere");
    BOOST_TEST(t.countRows("id = 330004") == 1);

    const auto publishedAs = [&](const std::string& source) {
        std::vector<std::string> details;
        for (const auto& [s, d] : published) {
            if (s == source) {
                details.push_back(d);
            }
        }
        return details;
    };
    BOOST_TEST((publishedAs("syncShareAdded") == std::vector<std::string>{"Added new Sync Share"}));
    BOOST_TEST((publishedAs("syncShareRevoked") ==
                std::vector<std::string>{(t.folder / "theirs").string(), (t.folder / "mine").string()}));
}

// Bob's share "From Bob" (token "tokA") with one.txt and two.txt; its acceptance as event 1.
std::map<std::string, CfsId> seedBobsShare(const SyncTenant& t) {
    const auto shared = [](json spec) {
        spec["xShareToken"] = "tokA";
        return spec;
    };
    return t.seedObjects(json::array({shared(folderSpec("From Bob", "share", "root")),
                                      shared(fileSpec("one.txt", "one", "one", "share")),
                                      shared(fileSpec("two.txt", "two", "two", "share"))}));
}

SyncEvent acceptBobsShare(const SyncTenant& t, CfsId share) {
    SyncEvent accept = makeEvent(1, share, t.root.getId(), 101);
    accept.xShareToken = "tokA";
    t.add(accept);
    return accept;
}

// An accepted foreign share is downloaded as a folder of the sync folder; the restorer stays busy
// until its downloads have ended, and the pass ends after it even with more events waiting.
BOOST_AUTO_TEST_CASE(acceptedForeignShareIsDownloaded) {
    SyncTenant t;
    const auto ids = seedBobsShare(t);
    const CFSObject waiting =
        t.cacheRow(220001, t.root.getId(), CFSObject::FILE, CFSObject::SYNC, t.trunk() + "/w.txt", t.folder / "w.txt");
    writeFile(waiting.getLocalPath(), "w");

    // Held while the first file is fetched.
    qs::test::LogGate gate("Starting download file");
    qs::test::LogCapture log;
    const SyncEvent accept = acceptBobsShare(t, ids.at("share"));
    const SyncEvent after = t.add(2, waiting.getId(), t.root.getId(), 0);
    t.pass();
    BOOST_REQUIRE(gate.waitReached(waitLimit));
    BOOST_TEST(t.restorer.isBusy());
    BOOST_TEST(t.finished(accept) == 2);
    gate.open();
    BOOST_REQUIRE(t.waitDone({accept}));
    BOOST_REQUIRE(qs::test::waitUntil([&] { return !t.restorer.isBusy(); }, waitLimit));
    BOOST_TEST(t.restorer.allowsBackup());
    BOOST_TEST(readFile(t.folder / "From Bob" / "one.txt") == "one");
    BOOST_TEST(readFile(t.folder / "From Bob" / "two.txt") == "two");
    BOOST_TEST(t.finished(after) == 0);
    BOOST_TEST(readFile(waiting.getLocalPath()) == "w");
    BOOST_TEST(log.count(qs::logs::INFO, "Restored foreign Sync Share") == 1u);
}

// A share with a file that could not be fetched is not logged as restored.
BOOST_AUTO_TEST_CASE(aShareWithAFileMissingIsRestoredInPart) {
    SyncTenant t;
    const auto ids = seedBobsShare(t);
    // The storage fails the second file for now; the retry pauses take no time.
    qs::test::TestClock clock(qs::toIsoString(std::time(nullptr)));
    clock.sleepsTakeNoTime();
    t.cloud.setClockTolerance(std::nullopt);
    t.cloud.injectFault({{"method", "GET"},
                         {"path", "/_storage/objects/" + std::to_string(ids.at("two")) + "$"},
                         {"status", 503},
                         {"times", nullptr}});

    qs::test::LogCapture log;
    const SyncEvent accept = acceptBobsShare(t, ids.at("share"));
    t.pass();
    BOOST_REQUIRE(t.waitDone({accept}));
    BOOST_TEST(readFile(t.folder / "From Bob" / "one.txt") == "one");
    BOOST_TEST(!fs::exists(t.folder / "From Bob" / "two.txt"));
    BOOST_TEST(log.count(qs::logs::INFO, "Restored foreign Sync Share") == 0u);
    BOOST_TEST(log.count(qs::logs::WARNING, "restored in part") == 1u);
}

// The scan of an accepted share's folder may look for the folder's files before its listing has
// written them; the event is still done only once the file the listing found is in place. The
// listing starts only after the scan's first look, and the scan goes on only once the listing has
// ended.
BOOST_AUTO_TEST_CASE(acceptedShareTakesFilesListedAfterTheScanLooked) {
    SyncTenant t;
    const auto shared = [](json spec) {
        spec["xShareToken"] = "tokL";
        return spec;
    };
    const auto ids = t.seedObjects(json::array(
        {shared(folderSpec("From Ann", "share", "root")), shared(fileSpec("late.txt", "late", "late", "share"))}));
    const CfsId share = ids.at("share");
    using Point = qs::RestoreTask::PassPoint;
    struct Order {
        std::promise<void> looked;
        std::promise<void> listed;
        std::shared_future<void> lookedDone = looked.get_future().share();
        std::shared_future<void> listedDone = listed.get_future().share();
        std::atomic<bool> firstLook{true};
        std::atomic<bool> listingEnded{false};
        std::atomic<bool> listingWaited{false};
        std::atomic<bool> scanWaited{false};
    };
    const auto order = std::make_shared<Order>();
    const struct HookReset {
        ~HookReset() { qs::RestoreTask::setPassHook({}); }
    } hookReset;
    qs::RestoreTask::setPassHook([order, share](Point point, CfsId folder) {
        if (folder != share) {
            return;
        }
        if (point == Point::IndexStarts) {
            order->listingWaited = order->lookedDone.wait_for(waitLimit) == std::future_status::ready;
        } else if (point == Point::ScanFoundNothing && order->firstLook.exchange(false)) {
            order->looked.set_value();
            order->scanWaited = order->listedDone.wait_for(waitLimit) == std::future_status::ready;
        } else if (point == Point::IndexEnded && !order->listingEnded.exchange(true)) {
            order->listed.set_value();
        }
    });

    SyncEvent accept = makeEvent(1, share, t.root.getId(), 101);
    accept.xShareToken = "tokL";
    t.add(accept);
    t.pass();
    BOOST_REQUIRE(t.waitDone({accept}));
    // The passes met in the order the case is about.
    BOOST_TEST(order->listingWaited);
    BOOST_TEST(order->scanWaited);
    const Path late = t.folder / "From Ann" / "late.txt";
    BOOST_TEST_REQUIRE(fs::exists(late));
    BOOST_TEST(readFile(late) == "late");
}

// A file whose download by a sync event failed for now (the storage answered 503): it waits in
// the cache's download queue. The service checks request times against its own clock: the check
// is off while the test clock moves on; the retry pauses of the failing requests take no time.
struct FailedForNow {
    explicit FailedForNow(SyncTenant& t)
        : flaky(t.seedObjects(json::array({fileSpec("flaky.txt", "flaky", "flaky")})).at("flaky")),
          local(t.folder / "flaky.txt"), start(std::time(nullptr)), clock(qs::toIsoString(start)) {
        BOOST_REQUIRE(!t.cacheFromCloud(flaky, t.root).isDownload());
        clock.sleepsTakeNoTime();
        t.cloud.setClockTolerance(std::nullopt);
        failAgain(t);
        const SyncEvent first = t.add(1, flaky, t.root.getId(), 1);
        t.pass();
        BOOST_REQUIRE(t.waitDone({first}));
        BOOST_REQUIRE(t.cached(flaky).isDownload());
        t.cloud.clearFaults();
    }
    // Moves the test clock past the queue's retry time after the given number of failures.
    void letRetryTimeCome(int failures = 1) { clock.setSystemNow(qs::toIsoString(start + 181 * failures)); }
    void failAgain(SyncTenant& t) {
        t.cloud.injectFault(
            {{"method", "GET"}, {"path", "/_storage/objects/" + std::to_string(flaky) + "$"}, {"status", 503}, {"times", nullptr}});
    }

    const CfsId flaky;
    const Path local;
    const time_t start;
    qs::test::TestClock clock;
};

// A download that fails for now is not forgotten: the file stays queued in the cache, and a pass
// once the queue's retry time has come fetches it.
BOOST_AUTO_TEST_CASE(aDownloadThatFailsForNowIsFetchedByALaterPass) {
    SyncTenant t;
    qs::test::LogCapture log;
    FailedForNow queued(t);
    BOOST_TEST(log.count(qs::logs::INFO, "\"/Everywhere/flaky.txt\" download attempt") == 1u);
    BOOST_TEST(log.count(qs::logs::INFO, "attempts limit is reached") == 0u);
    BOOST_TEST(!fs::exists(queued.local));

    // Before its retry time a pass leaves the queue alone; after it, the file comes.
    t.pass();
    BOOST_TEST(!fs::exists(queued.local));
    queued.letRetryTimeCome();
    t.pass();
    BOOST_REQUIRE(qs::test::waitUntil([&] { return fs::exists(queued.local) && !t.cached(queued.flaky).isDownload(); },
                                      waitLimit));
    BOOST_TEST(readFile(queued.local) == "flaky");
}

// A file that fails again at each retry is counted up from its first attempt, as a restore
// job's row is.
BOOST_AUTO_TEST_CASE(aFileThatKeepsFailingCountsItsAttempts) {
    SyncTenant t;
    qs::test::LogCapture log;
    FailedForNow queued(t);
    const std::string attempt = "\"/Everywhere/flaky.txt\" download attempt ";
    BOOST_TEST(log.count(qs::logs::INFO, attempt + "1 failed") == 1u);
    for (int failures = 1; failures <= 2; ++failures) {
        queued.failAgain(t);
        queued.letRetryTimeCome(failures);
        t.pass();
        BOOST_REQUIRE(log.waitFor(qs::logs::INFO, attempt + std::to_string(failures + 1) + " failed", 1, waitLimit));
        BOOST_TEST(qs::test::waitUntil([&] { return t.cached(queued.flaky).isDownload(); }, waitLimit));
        t.cloud.clearFaults();
    }
    queued.letRetryTimeCome(3);
    t.pass();
    BOOST_REQUIRE(qs::test::waitUntil([&] { return fs::exists(queued.local) && !t.cached(queued.flaky).isDownload(); },
                                      waitLimit));

    BOOST_TEST(readFile(queued.local) == "flaky");
    BOOST_TEST(log.count(qs::logs::INFO, attempt + "0") == 0u);
}

// The queue's retry of a file meets the download of a newer event for it: the retry follows that
// download instead of being refused as a second download of its target and reported as the
// job's error.
BOOST_AUTO_TEST_CASE(aQueueRetryFollowsADownloadOfTheFileUnderWay) {
    SyncTenant t;
    qs::test::LogCapture log;
    FailedForNow queued(t);
    const CfsId flaky = queued.flaky;

    // The next event's download waits at the service until the test lets it go.
    t.cloud.injectFault({{"method", "GET"}, {"path", "/files/downloadinfo/" + std::to_string(flaky) + "$"}, {"hold", "info"}});
    const SyncEvent second = t.add(2, flaky, t.root.getId(), 1);
    t.pass();
    BOOST_REQUIRE(log.waitFor(qs::logs::INFO, "Starting download file", 2, waitLimit));

    // The queue's retry time has come while that download is under way.
    queued.letRetryTimeCome();
    t.pass();
    BOOST_TEST(log.count(qs::logs::TRACE, "\"/Everywhere/flaky.txt\" is being downloaded already") == 1u);
    BOOST_TEST(log.count(qs::logs::INFO, "Starting download file") == 2u);

    t.cloud.openGate("info");
    BOOST_REQUIRE(t.waitDone({second}));
    BOOST_REQUIRE(log.waitFor(qs::logs::INFO, "Downloaded file", 2, waitLimit));
    BOOST_REQUIRE(qs::test::waitUntil([&] { return !t.cached(flaky).isDownload(); }, waitLimit));
    BOOST_TEST(readFile(queued.local) == "flaky");
    BOOST_TEST(log.count(qs::logs::ERROR, "Second entrance") == 0u);
    BOOST_TEST(log.count(qs::logs::INFO, "Starting download file") == 3u);
}

// Cloud objects named "../x" and ".." with download events write nothing outside the sync
// folder.
BOOST_AUTO_TEST_CASE(dotDotNamesStayInsideTheSyncFolder) {
    SyncTenant t;
    const auto ids =
        t.seedObjects(json::array({fileSpec("../x", "escape", "up"), fileSpec("..", "dots", "dots"),
                                   folderSpec("..", "dotdir"), fileSpec("y", "deeper", "deeper", "dotdir")}));
    const auto beside = entriesOf(t.folder.parent_path());
    const auto tenantFiles = entriesOf(t.folders.path());
    const std::vector<SyncEvent> events = {t.add(1, ids.at("up"), t.root.getId(), 1),
                                           t.add(2, ids.at("dots"), t.root.getId(), 1),
                                           t.add(3, ids.at("dotdir"), t.root.getId(), 1)};
    t.pass();
    BOOST_REQUIRE(t.waitDone(events));
    for (const auto& entry : entriesOf(t.folder.parent_path())) {
        BOOST_TEST((entry == "Sync/" || entry.starts_with("Sync/") || beside.contains(entry)), entry);
    }
    BOOST_TEST((entriesOf(t.folders.path()) == tenantFiles));
    BOOST_TEST_MESSAGE("inside the sync folder: " << fmt::format("{}", fmt::join(entriesOf(t.folder), " ")));
}

BOOST_AUTO_TEST_SUITE_END()

} // namespace sync_restorer_test
