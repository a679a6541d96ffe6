// Labels: sync engine
// Fixtures: fakecloud s3
// The engine keeps a sync folder in step with the account's cloud folder "Everywhere", run as a
// child process against the stand-in service (whose event stream the test feeds while the engine
// runs) with moto as its S3 storage. The first run brings the cloud folder down byte for byte and
// records the device's sync job and the stream's baseline; events then add, rename and delete
// files, keep a file changed locally, hold an event of an unknown type (taken again after a
// restart), bring down a tree another account shares and take it away once revoked; names that
// lead out of the folder change nothing outside it; a local file goes up; a folder renamed away
// deletes nothing in the cloud and is reported.
#include "tests/daemon/EngineSyncSite.h"

using namespace engine_sync_test;

BOOST_AUTO_TEST_SUITE(EngineSyncTest)

BOOST_AUTO_TEST_CASE(syncFolderFollowsTheCloudAndSendsLocalFiles) {
    // The baseline of the stream: the newest event before the engine first starts.
    SyncSite site;
    const Files encrypted = {{"a.txt", qs::test::looseText(20000, 1)}, {"sub/b.bin", qs::test::randomBytes(300000, 2)}};
    site.upload(encrypted);
    const Files plain = {{"ren.txt", "to be renamed"},
                         {"del.txt", "to be deleted"},
                         {"keep.txt", "deleted in the cloud"},
                         {"dots.txt", "renamed out of the folder"}};
    auto ids = site.seedFiles(kAda, site.syncRootId(), plain);
    const CfsId aId = site.cloudTree().at("a.txt")["objectId"].get<CfsId>();
    site.cloud.appendSyncEvents(kAda, json::array({site.event(10, aId, 1)}));
    // A tree of another account's sync folder, shared with this one later.
    const CfsId team = site.seedFolder(kBob, "sync", "Team");
    const Files teamFiles = {{"t1.txt", "team one"}, {"t2.txt", "team two"}};
    site.seedFiles(kBob, team, teamFiles);
    const std::set<std::string> besideTheFolder = entriesOf(site.dir.path());

    auto engine = std::make_unique<qs::test::ChildProcess>(site.arguments());
    Files local = encrypted;
    local.insert(plain.begin(), plain.end());
    waitWhileRunning(*engine, "the cloud folder is in the sync folder", [&] { return allHaveContent(site.folder, local); });
    waitWhileRunning(*engine, "the baseline event is recorded as done", [&] { return site.finished(10, aId) == 1; });

    // Changes another computer made in the cloud, and their events; the engine's uploads wait
    // meanwhile, so that the file changed here stays newer than its archived cloud copy.
    site.cloud.injectFault({{"method", "POST"}, {"path", "^/files$"}, {"hold", kUploadGate}, {"times", nullptr}});
    const auto added = site.seedFiles(kAda, site.syncRootId(), {{"new.txt", "new in the cloud"}});
    const auto escaping = site.seedFiles(kAda, site.syncRootId(), {{"../escape.txt", "must stay in the folder"}});
    site.cloud.changeObject(ids["ren.txt"], {{"name", "renamed.txt"}});
    site.cloud.changeObject(ids["dots.txt"], {{"name", "../renamed-out.txt"}});
    site.cloud.changeObject(ids["del.txt"], {{"state", CFSObject::LOCAL_DELETED}});
    const CfsId sub = site.cloudTree().at("sub")["objectId"].get<CfsId>();
    site.cloud.changeObject(sub, {{"state", CFSObject::LOCAL_DELETED}});
    qs::test::writeFile(site.folder / "keep.txt", "changed here since");
    site.cloud.changeObject(ids["keep.txt"], {{"state", CFSObject::LOCAL_DELETED}});
    const std::string token = site.cloud.share(kBob, kAda, team)["xShareToken"].get<std::string>();
    site.cloud.appendSyncEvents(kAda, json::array({site.event(11, added.at("new.txt"), 1),
                                                   site.event(12, ids["ren.txt"], 3),
                                                   site.event(13, ids["del.txt"], 0),
                                                   site.event(14, ids["keep.txt"], 0),
                                                   site.event(15, aId, 2),
                                                   site.event(16, escaping.at("../escape.txt"), 1),
                                                   site.event(17, ids["dots.txt"], 3),
                                                   site.event(17, sub, 0),
                                                   site.event(17, site.syncRootId(), 0),
                                                   site.event(18, team, 101, token)}));
    waitWhileRunning(*engine, "the shared tree is in the sync folder", [&] { return allHaveContent(site.folder / "Team", teamFiles); });
    waitWhileRunning(*engine, "every event is taken", [&] {
        const auto rows = site.eventRows();
        return !rows.empty() && std::none_of(rows.begin(), rows.end(), [](const EventRow& r) { return r.finished == 0; });
    });
    BOOST_TEST(hasContent(site.folder / "new.txt", "new in the cloud"));
    BOOST_TEST(hasContent(site.folder / "renamed.txt", "to be renamed"));
    BOOST_TEST(!fs::exists(site.folder / "ren.txt"));
    BOOST_TEST(!fs::exists(site.folder / "del.txt"));
    // A folder goes with what it holds; an event on the sync root itself touches nothing.
    BOOST_TEST(!fs::exists(site.folder / "sub"));
    BOOST_TEST(fs::is_directory(site.folder));
    BOOST_TEST(hasContent(site.folder / "keep.txt", "changed here since"));
    // The event of a type without a handler stays held.
    BOOST_TEST(site.finished(15, aId) == 2);
    // Nothing of the names leading out of the folder reached beside it.
    BOOST_TEST(entriesOf(site.dir.path()) == besideTheFolder, boost::test_tools::per_element());
    BOOST_TEST(!fs::exists(site.dir / "escape.txt"));
    BOOST_TEST(!fs::exists(site.dir / "renamed-out.txt"));
    site.cloud.clearFaults();

    waitWhileRunning(*engine, "the device configuration holds the sync job", [&] {
        for (const auto& set : site.deviceRuleSets()) {
            if (set.value("name", "") == "Sync Job") {
                return true;
            }
        }
        return false;
    });
    for (const auto& set : site.deviceRuleSets()) {
        if (set.value("name", "") == "Sync Job") {
            BOOST_TEST(set["iDirection"] == 4);
            BOOST_TEST(set["strTargetPath"] == "Everywhere");
            BOOST_TEST(set["drs"][0]["path"] == site.folder.string());
        }
    }

    // The share revoked: its tree goes.
    site.cloud.revokeShare(token);
    site.cloud.appendSyncEvents(kAda, json::array({site.event(19, team, 102, token)}));
    waitWhileRunning(*engine, "the revoked tree is gone", [&] { return !fs::exists(site.folder / "Team"); });

    // A file made here goes up through the sync backup job.
    const std::string made = qs::test::randomBytes(200000, 9);
    qs::test::writeFile(site.folder / "local.bin", made);
    waitWhileRunning(*engine, "the local file is in the cloud", [&] {
        const auto tree = site.cloudTree();
        const auto it = tree.find("local.bin");
        if (it == tree.end()) {
            return false;
        }
        const int state = it->second["state"].get<int>();
        return state == CFSObject::COMPLETE || state == CFSObject::SUPER_COMPLETE || state == CFSObject::SYNC;
    });
    CFSObject stored;
    stored.setId(site.cloudTree().at("local.bin")["objectId"].get<CfsId>());
    BOOST_TEST((qs::test::decodeStoredObject(stored) == made), "the uploaded file decodes to the original");

    // The folder renamed away: the job reports it, and nothing in the cloud is deleted or archived.
    const auto before = statesOf(site.cloudTree());
    site.cloud.clearRequests();
    const Path away = site.dir / "SyncFolder-away";
    fs::rename(site.folder, away);
    waitWhileRunning(*engine, "the sync job reports the missing folder", [&] { return !site.jobErrors("Sync Job").empty(); });
    stopEngine(*engine);
    BOOST_TEST(site.cloud.requests("^/files/metadata/state/", "PUT").empty());
    const auto after = statesOf(site.cloudTree());
    for (const auto& [path, state] : before) {
        BOOST_TEST(after.count(path) == 1u, path);
        BOOST_TEST(after.at(path) == state, path);
    }

    // A restart releases the held event (the folder is still away, so nothing takes it); once the
    // folder is back, it is taken and held again, before the event that follows it.
    engine = std::make_unique<qs::test::ChildProcess>(site.arguments());
    waitWhileRunning(*engine, "the held event waits again", [&] { return site.finished(15, aId) == 0; });
    fs::rename(away, site.folder);
    const auto later = site.seedFiles(kAda, site.syncRootId(), {{"later.txt", "after the restart"}});
    site.cloud.appendSyncEvents(kAda, json::array({site.event(20, later.at("later.txt"), 1)}));
    waitWhileRunning(*engine, "the next event is applied", [&] { return hasContent(site.folder / "later.txt", "after the restart"); });
    BOOST_TEST(site.finished(15, aId) == 2);
    stopEngine(*engine);
    const auto afterRestart = statesOf(site.cloudTree());
    for (const auto& [path, state] : before) {
        BOOST_TEST(afterRestart.at(path) == state, path);
    }
}

BOOST_AUTO_TEST_SUITE_END()
