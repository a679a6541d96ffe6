// Labels: db filemanager
// The file history on a real SQLite database: one row per path pair, trimming, unfinished rows,
// folder removal, the state of given paths (history, cache, folder state from the rows below,
// icons) and the context-menu items of a selection.
#include "core/FileAccessHistoryDAO.h"

#include "core/CFSDAO.h"
#include "core/DAOService.h"
#include "core/MiscDAO.h"
#include "core/SettingsManager.h"
#include "tests/support/TestData.h"
#include "tests/support/TestSupport.h"
#include "utils/SQLiteHelper.h"

#include <boost/filesystem/operations.hpp>
#include <boost/test/unit_test.hpp>
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

using nlohmann::json;
using qs::CFSObject;
using qs::db::FileAccessHistoryDAO;

namespace {

// Sets the shared services up afresh for one test and offers short ways to write history and cache
// rows and to read the answers back. dao refers to the shared service, so a test works on the same
// object that the fixture prepared.
struct HistoryFixture {
    qs::test::TempDir disk;
    FileAccessHistoryDAO& dao;

    explicit HistoryFixture(const std::vector<std::string>& extra = {}) : dao(prepare(extra)) {}

    static FileAccessHistoryDAO& prepare(const std::vector<std::string>& extra) {
        // Static, so the directory is created on the first call and VarDir and TmpDir stay the
        // same for all fixtures of the process.
        static qs::test::TempDir folders;
        auto& settings = *qs::svc<qs::SettingsManager>();
        // Settings are shared too: without the clearing, an extra argument such as
        // SharedLinksSupport=false could carry over into the next test.
        settings.clear();
        // The first entry takes the place of the program name, as in the argv of a main function.
        std::vector<std::string> arguments = {"tests_core", "UserName=tester", "PersistentCache=no",
                                              "VarDir=" + (folders / "var").string(), "TmpDir=" + (folders / "tmp").string()};
        arguments.insert(arguments.end(), extra.begin(), extra.end());
        std::vector<const char*> argv;
        for (const auto& a : arguments) {
            // These pointers refer into the strings of arguments, so that vector must be complete
            // before this loop and must not change until fillRunArgs has returned.
            argv.push_back(a.c_str());
        }
        settings.fillRunArgs(static_cast<int>(argv.size()), argv.data());
        // The probe decides whether the history is kept at all, so it is set before the DAO is
        // fetched and the database initialised.
        FileAccessHistoryDAO::setLocalServerProbe([] { return true; });
        // The returned pointer is dropped; what matters is that both DAOs have been asked for
        // before DAOService::initialize runs.
        qs::svc<qs::db::CFSDAO>().operator->();
        FileAccessHistoryDAO& history = *qs::svc<FileAccessHistoryDAO>();
        qs::svc<qs::db::DAOService>()->initialize();
        return history;
    }

    static std::shared_ptr<qs::db::SQLConnection> connection() { return qs::svc<qs::db::DAOService>()->getConnection(); }

    static void exec(const std::string& sql) { connection()->exec(sql); }

    // The condition goes into the SQL as it stands, so "1" counts the whole table. The -1 for a
    // missing result row keeps a failed query from passing as a count of zero.
    static int count(const std::string& where) {
        auto select = connection()->getUncachedStatement("count", "select count(*) from FileAccessHistory where " + where);
        return select->step() == qs::db::sqliteRow ? select->column<int>(0) : -1;
    }

    // Without an explicit cloud path it is derived from the local one: "/data/a.txt" gets
    // "/cloud/data/a.txt".
    static CFSObject file(const std::string& local, const std::string& trunk = "") {
        CFSObject o;
        o.setLocalPath(qs::Path(local));
        o.setTrunkPath(trunk.empty() ? "/cloud" + local : trunk);
        o.setType(CFSObject::FILE);
        return o;
    }

    // Stores with a fixed job name and type; a test that needs an event without a job calls
    // onFileEvent with a null job instead.
    void event(const std::string& local, CFSObject::Event code, const std::string& details = "") {
        dao.store("job A", "backup", file(local), code, details);
    }

    // A cached object at the local path.
    static void cache(qs::CfsId id, int type, int state, const std::string& local, const std::string& token = "") {
        CFSObject o = qs::test::objectRecord(id, 1, type, state, "/cloud" + local, qs::Path(local), qs::test::at(1000 + id));
        o.setLastModified(qs::test::at(5000 + id));
        o.setShareToken(token);
        qs::svc<qs::db::CFSDAO>()->store(o);
    }

    // Like info and menu, this parses the reply text, so a reply that is not valid JSON throws and
    // fails the test.
    json all() {
        std::string reply;
        dao.getAll(reply);
        return json::parse(reply);
    }
    json info(const json& request) {
        std::string reply;
        dao.getInfo(reply, request.dump());
        return json::parse(reply);
    }
    json menu(const json& request) {
        std::string reply;
        dao.getMenuItemsFor(reply, request.dump());
        return json::parse(reply);
    }
    // The row of the local path in a getInfo answer.
    json infoRow(const std::string& local) {
        const json answer = info({{"localPath", {local}}});
        // An unknown path is answered with "{}", and reading a missing key of a const JSON object
        // is undefined. Both checks must therefore stop the test before the row is read.
        BOOST_TEST_REQUIRE(answer.contains("localPath"), answer.dump());
        BOOST_TEST_REQUIRE(answer["localPath"].size() == 1u, answer.dump());
        return answer["localPath"][0];
    }
};

// Returns the exception's text, or an empty string if the call did not throw, so comparing with
// the expected message also proves that something was thrown.
std::string historyErrorOf(const std::function<void()>& call) {
    try {
        call();
    } catch (const std::exception& e) {
        return e.what();
    }
    return {};
}

} // namespace

BOOST_AUTO_TEST_SUITE(FileAccessHistoryDAOTest)

BOOST_AUTO_TEST_CASE(one_row_per_path_pair_with_the_latest_event_and_none_for_jobless_events) {
    HistoryFixture h;
    BOOST_TEST(h.all().dump() == R"({"files":[]})");

    h.event("/data/a.txt", CFSObject::Uploading);
    h.dao.onFileEvent(nullptr, HistoryFixture::file("/DATA/A.TXT", "/CLOUD/DATA/A.TXT"), CFSObject::Uploaded, "done");
    h.event("/data/b.txt", CFSObject::UploadingError, "refused");

    const json files = h.all()["files"];
    BOOST_TEST_REQUIRE(files.size() == 2u, files.dump());
    json a;
    for (const auto& row : files) {
        BOOST_TEST(row["isFile"] == true);
        BOOST_TEST(row["type"] == 200);
        BOOST_TEST(!row.contains("stateInt"));
        // The row is found by its details, so the test does not depend on the order in which
        // getAll lists the files.
        if (row["details"] == "done") {
            a = row;
        }
    }
    // Letter case does not make a new row: the later event replaced the earlier one.
    BOOST_TEST(a["localPath"] == "/DATA/A.TXT");
    BOOST_TEST(a["state"] == "uploaded");
    BOOST_TEST(a["job"] == "<none>");
    BOOST_TEST(a["jobType"] == "<none>");
    BOOST_TEST(a["lastStateChange"].get<int64_t>() > 0);
}

BOOST_AUTO_TEST_CASE(clear_old_keeps_the_hundred_newest_and_clean_unfinished_drops_transfer_steps) {
    HistoryFixture h;
    for (int i = 0; i < 150; ++i) {
        h.event("/data/f" + std::to_string(i), CFSObject::Uploaded);
    }
    // The rows are stored too quickly for their own times to tell them apart. SQLite counts
    // characters from 1 and "/data/f" has seven, so "/data/f123" gets time 123 and the rows run
    // from 0 to 149.
    HistoryFixture::exec("UPDATE FileAccessHistory SET time = CAST(substr(localPath, 8) AS INTEGER)");
    h.dao.clearOld();
    BOOST_TEST(HistoryFixture::count("1") == 100);
    // Together with the total of 100 this shows which rows went: 0 to 49 were removed, 50 to 149
    // stayed.
    BOOST_TEST(HistoryFixture::count("time >= 50") == 100);

    HistoryFixture::exec("DELETE FROM FileAccessHistory");
    // One row for each event code, each under its own path so that none replaces another.
    for (int code = 0; code <= 12; ++code) {
        h.event("/data/e" + std::to_string(code), static_cast<CFSObject::Event>(code));
    }
    h.dao.cleanUnfinished();
    std::vector<int> kept;
    auto select = HistoryFixture::connection()->getUncachedStatement("kept", "select event from FileAccessHistory order by event");
    while (select->step() == qs::db::sqliteRow) {
        kept.push_back(select->column<int>(0));
    }
    // Codes 1, 2, 5, 6, 11 and 12 are gone. The query sorts by event because the comparison goes
    // element by element.
    BOOST_TEST(kept == (std::vector<int>{0, 3, 4, 7, 8, 9, 10}), boost::test_tools::per_element());
}

BOOST_AUTO_TEST_CASE(folder_removal_marks_only_the_rows_below_it) {
    HistoryFixture h;
    // The folder itself, two files below it at different depths, and a neighbour whose path also
    // begins with "/data/d". Matching on that text without the separator would wrongly take in
    // "/data/dx.txt".
    for (const char* path : {"/data/d", "/data/d/x.txt", "/data/d/sub/y.txt", "/data/dx.txt"}) {
        h.event(path, CFSObject::Uploaded);
    }
    CFSObject folder = HistoryFixture::file("/data/d");
    folder.setType(CFSObject::DIR);
    h.dao.removeDirectory(nullptr, folder, true);
    BOOST_TEST(HistoryFixture::count("event = 10 and details = 'Deleted along with /data/d'") == 2);
    // The folder's own row and the neighbour still carry the Uploaded event they were stored with.
    BOOST_TEST(HistoryFixture::count("event = 3 and localPath in ('/data/d', '/data/dx.txt')") == 2);
    // The same two rows are marked again, now with event 9 in place of 10; the last argument makes
    // the difference.
    h.dao.removeDirectory(nullptr, folder, false);
    BOOST_TEST(HistoryFixture::count("event = 9") == 2);
}

BOOST_AUTO_TEST_CASE(without_a_local_server_nothing_is_created_or_stored) {
    HistoryFixture h;
    FileAccessHistoryDAO::setLocalServerProbe([] { return false; });
    // The fixture has already created the table, so it is dropped first; otherwise its presence
    // afterwards would say nothing about the detached DAO.
    HistoryFixture::exec("DROP TABLE FileAccessHistory");
    {
        // Constructed only after the probe says no. None of the calls may throw although the table
        // is missing, and the scope ends before the check so that destruction is covered as well.
        FileAccessHistoryDAO detached;
        detached.store("job", "backup", HistoryFixture::file("/data/a"), CFSObject::Uploaded, "");
        detached.clearOld();
        detached.cleanUnfinished();
    }
    // sqlite_master is SQLite's own list of tables; querying FileAccessHistory directly would fail
    // when it does not exist.
    auto select = HistoryFixture::connection()->getUncachedStatement(
        "tables", "select count(*) from sqlite_master where name = 'FileAccessHistory'");
    BOOST_TEST_REQUIRE(select->step() == qs::db::sqliteRow);
    BOOST_TEST(select->column<int>(0) == 0);
    // The probe is shared by all instances, so it is put back for whatever runs next.
    FileAccessHistoryDAO::setLocalServerProbe([] { return true; });
}

BOOST_AUTO_TEST_CASE(path_state_comes_from_history_first_then_from_the_cache) {
    HistoryFixture h;
    // The same path is complete in the cache and failed in the history; the answer below must show
    // the failure.
    HistoryFixture::cache(11, CFSObject::FILE, CFSObject::SUPER_COMPLETE, "/data/a.txt");
    h.event("/data/a.txt", CFSObject::UploadingError, "no space");
    HistoryFixture::cache(12, CFSObject::FILE, CFSObject::LOCAL_DELETED, "/data/gone.txt");
    HistoryFixture::cache(13, CFSObject::FILE, CFSObject::VERSION, "/data/old.txt");

    const json a = h.infoRow("/data/a.txt");
    BOOST_TEST(a["state"] == "uploadingError");
    BOOST_TEST(a["details"] == "no space");
    BOOST_TEST(a["job"] == "job A");
    BOOST_TEST(a["icon"] == "none");

    const json gone = h.infoRow("/data/gone.txt");
    BOOST_TEST(gone["state"] == "deleted");
    // Only the cache knows this file, so there is no job to name, and the time is the object's
    // last-modified one, 5000 + 12.
    BOOST_TEST(gone["job"] == "<none>");
    BOOST_TEST(gone["lastStateChange"] == 5012);

    // Versions, unknown paths and a request without "localPath" answer nothing.
    BOOST_TEST(h.info({{"localPath", {"/data/old.txt"}}}).dump() == "{}");
    BOOST_TEST(h.info({{"localPath", {"/nowhere"}}}).dump() == "{}");
    BOOST_TEST(h.info(json::object()).dump() == "{}");
    BOOST_TEST(h.info({{"cloudPath", {"/x"}}}).dump() == "{}");

    // Several paths in one joined query; each answers as it does alone.
    const json both = h.info({{"localPath", {"/data/a.txt", "/data/gone.txt", "/nowhere"}}});
    // Three paths asked, two answered: the unknown one is left out rather than returned as an
    // empty row.
    BOOST_TEST_REQUIRE(both["localPath"].size() == 2u, both.dump());

    BOOST_TEST(historyErrorOf([&] { h.info(json::array()); }) == "Top level node should be object");
    // Text that is not JSON at all must throw as well; the wording is left open, so only an empty
    // result fails.
    BOOST_TEST(historyErrorOf([&] {
                   std::string reply;
                   h.dao.getInfo(reply, "{");
               }) != "");
}

BOOST_AUTO_TEST_CASE(a_cached_folder_shows_the_state_of_the_history_rows_below_it) {
    struct Case {
        std::vector<std::pair<std::string, CFSObject::Event>> rows;
        std::string state;
    };
    // The pairs fix the precedence: a running upload wins over an upload error, an upload error
    // over a running download, and a running download over a download error. With no rows below,
    // the folder's cached state shows.
    const std::vector<Case> cases = {
        {{}, "uploaded"},
        {{{"/data/d/x.txt", CFSObject::Uploading}, {"/data/d/y.txt", CFSObject::UploadingError}}, "uploadQueue"},
        {{{"/data/d/sub/x.txt", CFSObject::UploadPreparation}}, "uploadQueue"},
        {{{"/data/d/x.txt", CFSObject::UploadingError}, {"/data/d/y.txt", CFSObject::Downloading}}, "uploadingError"},
        {{{"/data/d/x.txt", CFSObject::DownloadPreparation}, {"/data/d/y.txt", CFSObject::DownloadingError}}, "downloadQueue"},
        {{{"/data/d/x.txt", CFSObject::DownloadingError}}, "downloadingError"},
        // Rows above the folder, or beside it with a longer name, don't count.
        {{{"/data", CFSObject::UploadingError}, {"/data/dx/y.txt", CFSObject::UploadQueue}}, "uploaded"},
    };
    for (const auto& c : cases) {
        // A new fixture for each case, since history rows left over from the case before would
        // change the folder's state.
        HistoryFixture h;
        HistoryFixture::cache(20, CFSObject::DIR, CFSObject::SUPER_COMPLETE, "/data/d");
        for (const auto& [path, code] : c.rows) {
            h.event(path, code);
        }
        const json folder = h.infoRow("/data/d");
        BOOST_TEST(folder["isFile"] == false);
        // On failure the rows of the case are printed, as the cases have no names.
        BOOST_TEST(folder["state"] == c.state, json(c.rows).dump());
    }
}

BOOST_AUTO_TEST_CASE(icons_name_sync_roots_the_sync_root_parent_and_backup_include_paths) {
    HistoryFixture h;
    HistoryFixture::cache(30, CFSObject::SYNC_ROOT, CFSObject::SYNC, "/home/u/Sync");
    HistoryFixture::cache(31, CFSObject::SYNC_SHARER_ROOT, CFSObject::SYNC, "/home/u/Sync/mine");
    HistoryFixture::cache(32, CFSObject::SYNC_SHAREE_ROOT, CFSObject::SYNC, "/home/u/Sync/theirs");
    // A plain folder like docs and pics below. It gets "root" because the sync root lies directly
    // in it, docs gets "backup" from the include paths, and pics, with neither, gets "none".
    HistoryFixture::cache(33, CFSObject::DIR, CFSObject::SUPER_COMPLETE, "/home/u");
    HistoryFixture::cache(34, CFSObject::DIR, CFSObject::SUPER_COMPLETE, "/home/u/docs");
    HistoryFixture::cache(35, CFSObject::DIR, CFSObject::SUPER_COMPLETE, "/home/u/pics");
    // This stored value is the only thing that sets docs apart from pics, which has the same type
    // and state.
    qs::db::getMiscDAO()->setValue("BackupIncludePaths", json::array({"/home/u/docs"}));

    const std::vector<std::pair<std::string, std::string>> icons = {
        {"/home/u/Sync", "sync"}, {"/home/u/Sync/mine", "sharer"}, {"/home/u/Sync/theirs", "sharee"},
        {"/home/u", "root"},      {"/home/u/docs", "backup"},         {"/home/u/pics", "none"},
    };
    for (const auto& [path, icon] : icons) {
        BOOST_TEST(h.infoRow(path)["icon"] == icon, path);
    }
}

BOOST_AUTO_TEST_CASE(menu_items_fit_the_cache_state_of_the_selection) {
    HistoryFixture h;
    // These two exist on disk but not in the cache, so only the disk can tell that one is a
    // folder. The "/c/" paths are the reverse: known through their cache rows alone.
    const qs::Path folder = h.disk / "folder";
    boost::filesystem::create_directories(folder);
    qs::test::writeFile(h.disk / "file.txt", "x");
    const std::string unknownFolder = folder.string();
    const std::string unknownFile = (h.disk / "file.txt").string();
    HistoryFixture::cache(40, CFSObject::FILE, CFSObject::SUPER_COMPLETE, "/c/file.txt");
    HistoryFixture::cache(41, CFSObject::DIR, CFSObject::SUPER_COMPLETE, "/c/dir");
    HistoryFixture::cache(42, CFSObject::DIR, CFSObject::SYNC, "/c/synced");
    // Same type and state as "/c/synced" but with a share token, and for that SyncShareDirectory
    // is no longer offered.
    HistoryFixture::cache(43, CFSObject::DIR, CFSObject::SYNC, "/c/shared", "+token");
    HistoryFixture::cache(44, CFSObject::SYNC_ROOT, CFSObject::SYNC, "/c/syncroot");

    using Items = std::vector<std::string>;
    // The lists are compared exactly, order included, and are in alphabetical order. Files get
    // ShowVersions where folders get ShowArchives. A path missing from both disk and cache is
    // offered the same as an unknown file. BackupThisFolder, ShowArchives and ShowOnSite suit both
    // folders of the first pair, yet are left out because two paths are selected.
    const std::vector<std::pair<json, Items>> cases = {
        {{unknownFolder}, {"Backup", "BackupThisFolder", "CreateBackupJob"}},
        {{unknownFile}, {"Backup", "CreateBackupJob"}},
        {{"/does/not/exist"}, {"Backup", "CreateBackupJob"}},
        {{"/c/file.txt"}, {"Backup", "CreateBackupJob", "GetSharedLink", "RestoreFromBackup", "ShowOnSite", "ShowVersions"}},
        {{"/c/dir"},
         {"Backup", "BackupThisFolder", "CreateBackupJob", "GetSharedLink", "RestoreFromBackup", "ShowArchives", "ShowOnSite"}},
        {{"/c/synced"},
         {"Backup", "BackupThisFolder", "CreateBackupJob", "GetSharedLink", "RestoreFromBackup", "ShowArchives", "ShowOnSite",
          "SyncShareDirectory"}},
        {{"/c/shared"},
         {"Backup", "BackupThisFolder", "CreateBackupJob", "GetSharedLink", "RestoreFromBackup", "ShowArchives", "ShowOnSite"}},
        {{"/c/syncroot"},
         {"Backup", "BackupThisFolder", "CreateBackupJob", "GetSharedLink", "RestoreFromBackup", "ShowArchives", "ShowOnSite"}},
        // Several paths: only what fits all of them and the selection as a whole; a trailing
        // separator does not hide a cached folder.
        {{"/c/dir/", "/c/synced"}, {"Backup", "CreateBackupJob", "GetSharedLink", "RestoreFromBackup"}},
        {{"/c/dir", unknownFolder}, {"Backup", "CreateBackupJob"}},
    };
    for (const auto& [request, items] : cases) {
        BOOST_TEST(h.menu(request) == json(items), request.dump());
    }
    // An empty array, an object and a bare string are refused with the same message; a wrong
    // element inside an array has its own, checked below.
    for (const json& bad : {json::array(), json::object(), json("x")}) {
        BOOST_TEST(historyErrorOf([&] { h.menu(bad); }) == "Should be not empty array of strings");
    }
    BOOST_TEST(historyErrorOf([&] { h.menu({"/c/dir", 5}); }) == "Not a string in array");
}

BOOST_AUTO_TEST_CASE(shared_links_off_never_offers_a_link) {
    HistoryFixture h({"SharedLinksSupport=false"});
    HistoryFixture::cache(40, CFSObject::FILE, CFSObject::SUPER_COMPLETE, "/c/file.txt");
    // The same cached file as in the test above, with the same items except GetSharedLink.
    const json items = h.menu({"/c/file.txt"});
    BOOST_TEST(items == json({"Backup", "CreateBackupJob", "RestoreFromBackup", "ShowOnSite", "ShowVersions"}));
}

BOOST_AUTO_TEST_SUITE_END()
