// Labels: sync engine
// Fixtures: fakecloud s3
// Runs of the engine with a sync folder, against the stand-in service and moto: a shared tree comes
// down with its subfolders and a share named ".." writes nothing beside the folder; a folder
// emptied while the engine was off is filled again; SyncStop leaves the sync side alone; and a
// tree of odd names another computer put into the cloud folder comes down with every name and
// byte as they were.
#include "tests/daemon/EngineSyncSite.h"
#include "tests/support/OddNames.h"

using namespace engine_sync_test;

BOOST_AUTO_TEST_SUITE(EngineSyncRunTest)

// A shared tree comes down with its subfolders: the accepted share is done only once they are in.
// A shared folder named ".." writes nothing beside the sync folder (its cloud-safe local name, if
// any, lies inside it).
BOOST_AUTO_TEST_CASE(sharedTreeComesDownWithItsSubfolders) {
    SyncSite site;
    const CfsId team = site.seedFolder(kBob, "sync", "Team");
    const CfsId deep = site.seedFolder(kBob, team, "deep");
    site.seedFiles(kBob, team, {{"t1.txt", "team one"}});
    site.seedFiles(kBob, deep, {{"t2.txt", "team two"}});
    const std::string token = site.cloud.share(kBob, kAda, team)["xShareToken"].get<std::string>();
    const CfsId dots = site.seedFolder(kBob, "sync", "..");
    site.seedFiles(kBob, dots, {{"escaped.txt", "must stay out"}});
    const std::string dotsToken = site.cloud.share(kBob, kAda, dots)["xShareToken"].get<std::string>();
    const std::set<std::string> besideTheFolder = entriesOf(site.dir.path());

    qs::test::ChildProcess engine(site.arguments());
    waitWhileRunning(engine, "the baseline event is recorded as done", [&] { return site.finished(1, 0) == 1; });
    site.cloud.appendSyncEvents(kAda, json::array({site.event(2, team, 101, token), site.event(3, dots, 101, dotsToken)}));
    // An accepted share's event is done once every download of its tree has ended.
    waitWhileRunning(engine, "the accepted share is done", [&] { return site.finished(2, team) == 1; });
    BOOST_TEST(hasContent(site.folder / "Team" / "t1.txt", "team one"));
    BOOST_TEST(hasContent(site.folder / "Team" / "deep" / "t2.txt", "team two"));
    waitWhileRunning(engine, "the share named \"..\" is done", [&] { return site.finished(3, dots) == 1; });
    BOOST_TEST(entriesOf(site.dir.path()) == besideTheFolder, boost::test_tools::per_element());
    BOOST_TEST(!fs::exists(site.dir / "escaped.txt"));
    stopEngine(engine);
}

// A sync folder emptied while the engine was off is filled again from the cloud at the next start;
// nothing in the cloud is deleted or archived for it.
BOOST_AUTO_TEST_CASE(emptiedFolderIsFilledAgainAtTheNextStart) {
    SyncSite site;
    const CfsId docs = site.seedFolder(kAda, "sync", "docs");
    site.seedFiles(kAda, site.syncRootId(), {{"a.txt", "alpha"}});
    site.seedFiles(kAda, docs, {{"b.txt", "beta"}});
    const Files files = {{"a.txt", "alpha"}, {"docs/b.txt", "beta"}};
    const auto runToIdle = [&site] {
        qs::test::ChildProcess engine(site.arguments({}, "-e"));
        BOOST_TEST(engine.wait(kHangLimit) == 0);
        return engine.errors();
    };
    runToIdle();
    BOOST_TEST_REQUIRE(allHaveContent(site.folder, files));
    const auto before = statesOf(site.cloudTree());

    for (const auto& name : entriesOf(site.folder)) {
        fs::remove_all(site.folder / name);
    }
    site.cloud.clearRequests();
    const std::string output = runToIdle();
    BOOST_TEST(allHaveContent(site.folder, files), output.substr(output.size() > 20000 ? output.size() - 20000 : 0));
    BOOST_TEST(site.cloud.requests("^/files/metadata/state/", "PUT").empty());
    const auto after = statesOf(site.cloudTree());
    for (const auto& [path, state] : before) {
        BOOST_TEST(after.count(path) == 1u, path);
        BOOST_TEST(after.at(path) == state, path);
    }
}

// With SyncStop the engine neither makes a sync job nor reads events nor downloads; without it,
// the same installation brings the cloud folder down before it ends on idle.
BOOST_AUTO_TEST_CASE(syncStopLeavesTheSyncSideAlone) {
    SyncSite site;
    const auto ids = site.seedFiles(kAda, site.syncRootId(), {{"a.txt", "alpha"}});
    site.cloud.appendSyncEvents(kAda, json::array({site.event(5, ids.at("a.txt"), 1)}));

    {
        qs::test::ChildProcess engine(site.arguments({"SyncStop=yes"}, "-e"));
        BOOST_TEST(engine.wait(kHangLimit) == 0);
        BOOST_TEST_MESSAGE(engine.errors().substr(engine.errors().size() > 20000 ? engine.errors().size() - 20000 : 0));
    }
    BOOST_TEST(entriesOf(site.folder).empty());
    BOOST_TEST(site.cloud.requests("^/devices/events/sync").empty());
    for (const auto& set : site.deviceRuleSets()) {
        BOOST_TEST(set.value("name", "") != "Sync Job");
    }
    for (const auto& r : site.cloud.requests("^/devices/backupconfiguration/", "PUT")) {
        BOOST_TEST(r["text"].get<std::string>().find("Sync Job") == std::string::npos);
    }
    BOOST_TEST(site.eventRows().empty());

    qs::test::ChildProcess engine(site.arguments({}, "-e"));
    BOOST_TEST(engine.wait(kHangLimit) == 0);
    BOOST_TEST(hasContent(site.folder / "a.txt", "alpha"), engine.errors().substr(engine.errors().size() > 20000 ? engine.errors().size() - 20000 : 0));
}

// Names another computer backed up, odd on one system or another, come down into the sync folder
// of this one as they were: the same names, the same bytes, nothing beside them.
BOOST_AUTO_TEST_CASE(oddNamesComeDownAsTheyWere) {
    SyncSite site;
    const Files files = qs::test::oddNameTree();
    site.upload(files);

    qs::test::ChildProcess engine(site.arguments({}, "-e"));
    BOOST_TEST_REQUIRE(engine.wait(kHangLimit) == 0);
    int code = -1;
    const std::string differences = qs::test::runCommand(
        "diff -r " + qs::test::shellQuote(site.dir / "seed") + " " + qs::test::shellQuote(site.folder) + " 2>&1", &code);
    const std::string out = engine.errors();
    BOOST_TEST(code == 0, differences << "\n" << out.substr(out.size() > 20000 ? out.size() - 20000 : 0));
}

BOOST_AUTO_TEST_SUITE_END()
