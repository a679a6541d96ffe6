// Labels: db
#include "core/CFSDAO.h"

#include "core/DAOService.h"
#include "core/MultipartUploadDAO.h"
#include "core/SettingsManager.h"
#include "tests/support/QueryPlan.h"
#include "tests/support/TestData.h"
#include "tests/support/TestSupport.h"
#include "utils/SQLiteHelper.h"
#include "utils/TimeUtil.h"

#include <boost/logic/tribool.hpp>
#include "tests/support/TestData.h"

#include <boost/test/unit_test.hpp>
#include <fmt/format.h>

#include <string>
#include <vector>

using qs::CFSObject;
using qs::Path;
using qs::db::CFSDAO;

using qs::test::at;

namespace {

// Id and parent share a type, and type and state are both plain int, so a swapped pair still
// compiles; keep the order id, parent, type, state. The upload time goes through at(), which lets
// the cases write small numbers such as 500 and 900 and compare them later. Without a value it is
// 1000, and the local path is empty.
CFSObject object(qs::CfsId id, qs::CfsId parent, int type, int state, const std::string& trunk,
                 const std::string& local = "", int64_t uploaded = 1000) {
    return qs::test::objectRecord(id, parent, type, state, trunk, local, at(uploaded));
}

// Keeps the order in which the objects came, so comparing the result with a list of ids checks
// both which rows a walk delivered and in what order.
std::vector<qs::CfsId> ids(const std::vector<CFSObject>& objects) {
    std::vector<qs::CfsId> result;
    for (const auto& o : objects) {
        result.push_back(o.getId());
    }
    return result;
}

// The object cache on a fresh in-memory database for every case.
struct Cache {
    // Refers to the service's object and owns nothing. It is bound through prepare(), so the
    // database has been set up again before a case body can touch the cache.
    CFSDAO& dao;

    Cache() : dao(prepare()) {}

    // Static because it runs in the constructor's initializer list, before any member exists. The
    // order counts: settings are cleared and filled first, the DAOs are fetched next, and
    // initialize() comes last, when both the settings and the DAOs are in place.
    static CFSDAO& prepare() {
        // Created on the first call and kept until the program ends, so all cases share it. A
        // plain local would end with this call while the settings still name paths inside it.
        static qs::test::TempDir folders;
        auto& settings = *qs::svc<qs::SettingsManager>();
        settings.clear();
        const std::string var = "VarDir=" + (folders / "var").string();
        const std::string tmp = "TmpDir=" + (folders / "tmp").string();
        // The array holds bare pointers into var and tmp, so both strings must be named variables
        // that live until fillRunArgs returns. The 5 passed below counts the program name and four
        // settings; raise it when adding one.
        const char* argv[] = {"tests_core", "UserName=tester", "PersistentCache=no", var.c_str(), tmp.c_str()};
        settings.fillRunArgs(5, argv);
        CFSDAO& cache = *qs::svc<CFSDAO>();
        // The pointer is thrown away: the call only makes sure this DAO has been reached before
        // initialize() runs. Later cases rely on its MultipartUpload table being there beside
        // CFSDATA.
        qs::svc<qs::db::MultipartUploadDAO>().operator->();
        qs::svc<qs::db::DAOService>()->initialize();
        return cache;
    }

    // Asked for on each call and not kept in a member, so it follows the service when a case calls
    // initialize() again midway.
    std::shared_ptr<qs::db::SQLConnection> connection() { return qs::svc<qs::db::DAOService>()->getConnection(); }

    std::string text(const std::string& sql) {
        auto select = connection()->getUncachedStatement("text", sql);
        return select->step() == qs::db::sqliteRow ? select->column<std::string>(0) : "<none>";
    }
    int count(const std::string& where) { return std::stoi(text("select count(*) from CFSDATA where " + where)); }

    // A missing row ends the case here, before the empty result could be dereferenced. Use the
    // DAO's own look-up where absence is the expected answer.
    CFSObject get(qs::CfsId id) {
        auto found = dao.getCFSDataByObjID(id);
        BOOST_REQUIRE(found);
        return *found;
    }
    // Copies each object out of the callback, so the list stays valid after the walk ends. An
    // order of true walks from the oldest modification time to the newest, false the other way
    // round.
    std::vector<CFSObject> children(const CFSObject& parent, boost::logic::tribool order) {
        std::vector<CFSObject> seen;
        dao.forEachDirectChildrenOrdered(parent, order, [&](const CFSObject& o) { seen.push_back(o); });
        return seen;
    }
};

} // namespace

// Boost builds a new Cache for each case and the case body is a member of a class derived from it,
// so dao, get, count and text are used without a prefix. Cases may reuse ids, as 40 is, since no
// rows carry over.
BOOST_FIXTURE_TEST_SUITE(CFSDAOTest, Cache)

BOOST_AUTO_TEST_CASE(storeInsertsThenUpdatesAndKeepsEveryField) {
    // Parent 3 has no row of its own: a record may be stored before, or without, its parent.
    CFSObject file = object(7, 3, CFSObject::FILE, CFSObject::SUPER_COMPLETE, "/pc/C-drive/a.txt", "C:\\a.txt", 1700);
    file.setLastModified(at(1600));
    file.setLastChanged(at(1650));
    // Two to the 40th needs more than 32 bits; cut to 32 it would read back as 0, so a narrowed
    // column, binding or getter shows at once.
    file.setSize(uint64_t{1} << 40);
    file.setShareToken("tok");
    file.setShareOwner(true);
    file.setDownload(true);
    dao.store(file);
    CFSObject read = get(7);
    BOOST_TEST(read.getParentId() == 3);
    BOOST_TEST(read.getType() == CFSObject::FILE);
    BOOST_TEST(read.getState() == CFSObject::SUPER_COMPLETE);
    BOOST_TEST(read.getTrunkPath().string() == "/pc/C-drive/a.txt");
    BOOST_TEST(read.getLocalPath().string() == "C:\\a.txt");
    // The inner parentheses make the comparison a plain bool. Without them BOOST_TEST would take
    // both time points apart and need a way to print them.
    BOOST_TEST((read.getUploaded() == at(1700)));
    BOOST_TEST((read.getLastModified() == at(1600)));
    BOOST_TEST((read.getLastChanged() == at(1650)));
    BOOST_TEST(read.getSize() == uint64_t{1} << 40);
    BOOST_TEST(read.getShareToken() == "tok");
    BOOST_TEST(read.isShareOwner());
    BOOST_TEST(read.isDownload());
    BOOST_TEST(!read.isUpload());
    BOOST_TEST(text("select leaf from CFSDATA where id = 7") == "1");
    // One column holds both the token and the ownership: a leading plus for the owner, a minus for
    // anyone else. The token "tok" is thus stored as "+tok" here and as "-tok" after
    // setShareOwner(false) below.
    BOOST_TEST(text("select xShareToken from CFSDATA where id = 7") == "+tok");

    file.setSize(5);
    file.setShareOwner(false);
    // The id is already known, so this store has to change the row in place; the count that
    // follows would be 2 if it added another.
    dao.store(file);
    BOOST_TEST(count("id = 7") == 1);
    BOOST_TEST(get(7).getSize() == 5u);
    BOOST_TEST(!get(7).isShareOwner());
    BOOST_TEST(text("select xShareToken from CFSDATA where id = 7") == "-tok");
    // Without a token the column becomes an empty string, not a lone minus sign, although the
    // owner flag is still false.
    file.setShareToken("");
    dao.store(file);
    BOOST_TEST(text("select xShareToken from CFSDATA where id = 7") == "");
    BOOST_TEST(get(7).getShareToken().empty());
}

BOOST_AUTO_TEST_CASE(storeRefusesARelativeCloudPath) {
    BOOST_CHECK_EXCEPTION(dao.store(object(8, 1, CFSObject::DIR, CFSObject::COMPLETE, "a/b")), std::runtime_error,
                          [](const std::runtime_error& e) {
                              return std::string(e.what()) == "Exact cloud path required (\"a/b\")";
                          });
    // Counts the whole table: the refusal must come before anything is written, not after a
    // partial insert.
    BOOST_TEST(count("1") == 0);
    // An empty cloud path is accepted, unlike "a/b". The check turns down paths that have text but
    // do not start at the root.
    dao.store(object(9, 1, CFSObject::DIR, CFSObject::COMPLETE, ""));
    BOOST_TEST(count("id = 9") == 1);
}

BOOST_AUTO_TEST_CASE(theParentsLeafFlagFollowsInsertsAndDeletes) {
    dao.store(object(1, 1, CFSObject::DIR, CFSObject::COMPLETE, "/d"));
    BOOST_TEST(text("select leaf from CFSDATA where id = 1") == "0");  // its own parent
    // A folder is written with its own flag; its children's inserts and deletes recompute it.
    CFSObject folder = object(2, 1, CFSObject::DIR, CFSObject::COMPLETE, "/d/e");
    folder.setLeaf(true);
    dao.store(folder);
    BOOST_TEST(text("select leaf from CFSDATA where id = 2") == "1");
    // Row 2 is not stored again here. Inserting child 3 alone has to turn its parent's flag from 1
    // to 0.
    dao.store(object(3, 2, CFSObject::FILE, CFSObject::COMPLETE, "/d/e/f"));
    BOOST_TEST(text("select leaf from CFSDATA where id = 2") == "0");
    // A record in the DEL_TRASH state is not kept: storing it removes the row with that id. Folder
    // 2 then has no child left, so its flag returns to 1.
    dao.store(object(3, 2, CFSObject::FILE, CFSObject::DEL_TRASH, "/d/e/f"));
    BOOST_TEST(count("id = 3") == 0);
    BOOST_TEST(text("select leaf from CFSDATA where id = 2") == "1");
}

// Versions below a deleted folder stay versions: only the folder's own tree becomes archived.
BOOST_AUTO_TEST_CASE(aDeletedFolderTakesItsLocalTreeAlong) {
    dao.store(object(10, 1, CFSObject::DIR, CFSObject::SUPER_COMPLETE, "/pc/data", "C:\\data"));
    dao.store(object(11, 10, CFSObject::FILE, CFSObject::SUPER_COMPLETE, "/pc/data/f", "C:\\data\\f"));
    dao.store(object(12, 10, CFSObject::FILE, CFSObject::VERSION, "/pc/data/f", "C:\\data\\f", 900));
    dao.store(object(13, 10, CFSObject::DIR, CFSObject::SUPER_COMPLETE, "/pc/data/sub", "C:\\data\\sub"));
    // Shares the leading letters of "/pc/data" and "C:\data" without lying below them. A match on
    // the bare prefix, with no separator after it, would archive this folder too.
    dao.store(object(14, 1, CFSObject::DIR, CFSObject::SUPER_COMPLETE, "/pc/database", "C:\\database"));
    // Another folder to the local file system, whose names differ only in case.
    dao.store(object(15, 1, CFSObject::DIR, CFSObject::SUPER_COMPLETE, "/pc/DATA2", "C:\\DATA"));
    dao.store(object(16, 15, CFSObject::FILE, CFSObject::SUPER_COMPLETE, "/pc/DATA2/f", "C:\\DATA\\f"));

    // Taken before the deletion, so row 11's modification time can be shown to come from the
    // archiving itself. The record was built without such a time, and the child is not stored
    // again by the test.
    const auto before = qs::currentTime();
    // Only the folder's record is stored. The store carries the new state down the local tree to
    // file 11 and subfolder 13, while version 12 keeps its state.
    dao.store(object(10, 1, CFSObject::DIR, CFSObject::LOCAL_DELETED, "/pc/data", "C:\\data"));
    // This check limits the change to three rows in the whole table and the next one names them;
    // either alone would let a wrong row slip through.
    BOOST_TEST(count("state = 175") == 3);
    BOOST_TEST(count("id in (10, 11, 13) and state = 175") == 3);
    BOOST_TEST(get(12).getState() == CFSObject::VERSION);
    BOOST_TEST(get(14).getState() == CFSObject::SUPER_COMPLETE);
    BOOST_TEST(get(15).getState() == CFSObject::SUPER_COMPLETE);
    BOOST_TEST(get(16).getState() == CFSObject::SUPER_COMPLETE);
    BOOST_TEST(std::chrono::system_clock::to_time_t(get(11).getLastModified()) >= before);

    // The purged state goes further than the archived one: it deletes the folder's rows, version
    // 12 included. The neighbours 14, 15 and 16 must all survive.
    dao.store(object(10, 1, CFSObject::DIR, CFSObject::LOCAL_DELETED_PURGED, "/pc/data", "C:\\data"));
    BOOST_TEST(count("id in (10, 11, 12, 13)") == 0);
    BOOST_TEST(count("id in (14, 15, 16)") == 3);
}

// Two records of one file (a state that sorts the older one first in the path's index): the
// look-up by local path takes the newest upload, for both kinds and whichever order the
// rows are stored in.
BOOST_AUTO_TEST_CASE(lookupByLocalPathTakesTheNewestUpload) {
    // The two passes use separate ids and paths, so the rows of the first cannot answer the
    // look-ups of the second. In the first the upload of 900 is stored before that of 500, in the
    // second after it, so row order cannot decide the result.
    for (const bool newerFirst : {true, false}) {
        const std::string local = newerFirst ? "C:\\data\\n1" : "C:\\data\\n2";
        const CFSObject older = object(newerFirst ? 41 : 43, 1, CFSObject::FILE, CFSObject::SUPER_COMPLETE, "/pc/o", local, 500);
        const CFSObject newer =
            object(newerFirst ? 42 : 44, 1, CFSObject::FILE, CFSObject::SYNC, "/pc/n", local, 900);
        dao.store(newerFirst ? newer : older);
        dao.store(newerFirst ? older : newer);
        BOOST_TEST(dao.getByLocalPath(local, qs::FileOnly, true)->getId() == newer.getId());
        // No folder lies at this path, so PreferDir falls back to the files and must pick the same
        // newest one as FileOnly.
        BOOST_TEST(dao.getByLocalPath(local, qs::PreferDir, true)->getId() == newer.getId());
    }
}

BOOST_AUTO_TEST_CASE(lookupsByPathChooseByStateAndKind) {
    const std::string local = "C:\\data\\x";
    dao.store(object(20, 1, CFSObject::DIR, CFSObject::SUPER_COMPLETE, "/pc/x", local, 100));
    dao.store(object(21, 1, CFSObject::FILE, CFSObject::SUPER_COMPLETE, "/pc/x", local, 200));
    // Has the newest upload at this path, 300 against 200 and 100, yet no look-up below may return
    // it: versions are left out before upload times are compared.
    dao.store(object(22, 1, CFSObject::FILE, CFSObject::VERSION, "/pc/x", local, 300));
    dao.store(object(23, 1, CFSObject::FILE, CFSObject::LOCAL_DELETED, "/pc/y", "C:\\data\\y"));
    dao.store(object(24, 1, CFSObject::FILE, CFSObject::COMPLETE, "/pc/z", "C:\\data\\z"));
    CFSObject upload = object(25, 1, CFSObject::FILE, CFSObject::SUPER_COMPLETE, "/pc/u", "C:\\data\\u");
    upload.setUpload(true);
    dao.store(upload);

    // The path has both a folder and a file, so a preference and its strict form agree. PreferFile
    // and FileOnly give 21, PreferDir and DirOnly give 20.
    const std::vector<std::pair<qs::ObjectKind, qs::CfsId>> byKind = {
        {qs::PreferFile, 21}, {qs::PreferDir, 20}, {qs::FileOnly, 21}, {qs::DirOnly, 20}};
    for (const auto& [kind, expected] : byKind) {
        BOOST_TEST(dao.getByLocalPath(local, kind, true)->getId() == expected, "kind " << kind);
        BOOST_TEST(dao.getByTrunkPath("/pc/x", kind)->getId() == expected, "kind " << kind);
        // A path that differs only in case names another file: it has no row here.
        BOOST_TEST(!dao.getByLocalPath("C:\\DATA\\X", kind, true), "kind " << kind);
        BOOST_TEST(!dao.getByTrunkPath("/PC/x", kind), "kind " << kind);
    }
    // The last argument decides about files deleted locally: with true row 23 stays hidden, with
    // false it is found. It does not open the look-up to the rest, since the COMPLETE row 24 and
    // the upload 25 are not found even with false.
    BOOST_TEST(!dao.getByLocalPath("C:\\data\\y", qs::PreferFile, true));
    BOOST_TEST(dao.getByLocalPath("C:\\data\\y", qs::PreferFile, false)->getId() == 23);
    BOOST_TEST(!dao.getByLocalPath("C:\\data\\z", qs::PreferFile, false));
    BOOST_TEST(!dao.getByLocalPath("C:\\data\\u", qs::PreferFile, false));
    BOOST_TEST(!dao.getByTrunkPath("/pc/u", qs::PreferFile));
    // A cloud path is looked up in an index in the path's own order, not by reading every row.
    const std::string plan = qs::test::queryPlan(
        *connection(),
        "SELECT id FROM CFSDATA A WHERE A.cloudPath = '/pc/x' and A.cloudPath = '/pc/x' COLLATE BINARY and A.state <> 300 and "
        "A.upload = 0");
    // The query compares the path twice: the plain comparison matches the index's collation and
    // finds the candidates, the binary one then drops those that differ in case. The plan belongs
    // to the SQL text written above, so a change to the look-up's query has to be repeated there.
    BOOST_TEST(plan.find("USING INDEX id_cloudPath_CFSDATA (cloudPath=?)") != std::string::npos, plan);
    // The row in flight that the ordinary look-ups passed over is reachable through this one,
    // which in turn finds nothing at a path that has only finished rows.
    BOOST_TEST(dao.getUploadByLocalPath("C:\\data\\u")->getId() == 25);
    BOOST_TEST(!dao.getUploadByLocalPath(local));
    BOOST_TEST(dao.getFirstByObjType(CFSObject::DIR)->getId() == 20);
    BOOST_TEST(!dao.getFirstByObjType(CFSObject::HOST));
    BOOST_TEST(!dao.getSyncRoot());
    BOOST_TEST(!dao.getCFSDataByObjID(99));
}

// The upload decision's look-up reads the row the file look-up by local path finds: the newest
// upload of an actual file at exactly that path, nothing of folders, versions, uploads in flight
// or files deleted locally.
BOOST_AUTO_TEST_CASE(cachedFileFactsAreThoseOfTheFileLookupsRow) {
    // Derives the cloud path and modification time from the id, so 51 gives "/pc/f51" and at(151).
    // With distinct sizes as well, facts taken from a wrong row cannot match by accident.
    const auto file = [](qs::CfsId id, int type, int state, const std::string& local, int64_t uploaded,
                         qs::CfsSize size) {
        CFSObject o = object(id, 1, type, state, "/pc/f" + std::to_string(id), local, uploaded);
        o.setSize(size);
        o.setLastModified(at(100 + id));
        return o;
    };
    CFSObject inFlight = file(58, CFSObject::FILE, CFSObject::SUPER_COMPLETE, "/d/flight", 2000, 8);
    inFlight.setUpload(true);
    // At "/d/a" only rows 50, 51 and 52 qualify, uploaded at 500, 900 and 700, so 51 must win.
    // Rows 53 to 55 are newer but are a version, a folder and a deleted file, and 56 lies at
    // "/d/A", which is another path.
    const std::vector<CFSObject> rows{
        file(50, CFSObject::FILE, CFSObject::SUPER_COMPLETE, "/d/a", 500, 1),
        file(51, CFSObject::FILE, CFSObject::SYNC, "/d/a", 900, 2),
        file(52, CFSObject::FILE, CFSObject::SUPER_COMPLETE, "/d/a", 700, 3),
        file(53, CFSObject::FILE, CFSObject::VERSION, "/d/a", 1500, 4),
        file(54, CFSObject::DIR, CFSObject::SUPER_COMPLETE, "/d/a", 1600, 5),
        file(55, CFSObject::FILE, CFSObject::LOCAL_DELETED, "/d/a", 1700, 6),
        file(56, CFSObject::FILE, CFSObject::SUPER_COMPLETE, "/d/A", 1800, 7),
        file(57, CFSObject::FILE, CFSObject::LOCAL_DELETED, "/d/gone", 900, 9),
        inFlight,
        file(59, CFSObject::DIR, CFSObject::SUPER_COMPLETE, "/d/folder", 900, 0),
    };
    for (const CFSObject& row : rows) {
        dao.store(row);
    }
    // An id of 0 means that nothing may be found. That covers a path whose one row is deleted, in
    // flight or a folder, a path without rows, and "/D/a", which differs from stored paths only in
    // case.
    const std::vector<std::pair<std::string, qs::CfsId>> expected{
        {"/d/a", 51}, {"/d/A", 56}, {"/d/gone", 0}, {"/d/flight", 0}, {"/d/folder", 0}, {"/d/none", 0}, {"/D/a", 0}};
    for (const auto& [local, id] : expected) {
        const auto facts = dao.getCachedFile(local);
        const auto row = dao.getByLocalPath(local, qs::FileOnly, true);
        // Both look-ups are first held to the same expectation about presence; their values are
        // compared only when both found a row, so a failure here does not lead to reading an empty
        // optional.
        BOOST_TEST(facts.has_value() == (id != 0), local);
        BOOST_TEST(row.has_value() == (id != 0), local);
        if (facts && row) {
            BOOST_TEST(row->getId() == id, local);
            BOOST_TEST((facts->uploaded == row->getUploaded()), local);
            BOOST_TEST(facts->size == row->getSize(), local);
            BOOST_TEST((facts->lastModified == row->getLastModified()), local);
        }
    }
    // Answered from the local path's index alone, without reading the table's rows, and without
    // a temporary table of the state list.
    const std::string plan = qs::test::queryPlan(
        *connection(), "SELECT A.uploaded, A.size, A.lastModified FROM CFSDATA A INDEXED BY localPathState_CFSDATA WHERE "
                       "A.localPath = '/d/a' and A.localPath = '/d/a' COLLATE BINARY and +A.state in (110, 125) and "
                       "A.upload = 0 and (A.type >= 200 and A.type < 400)");
    // Compared whole, because any further step, such as reading a list or sorting, would add text
    // to the plan. The unary plus before A.state in the query keeps SQLite from using that term
    // for the index search, so localPath is the one search key.
    BOOST_TEST(plan == "SEARCH A USING COVERING INDEX localPathState_CFSDATA (localPath=?)\n");
}

BOOST_AUTO_TEST_CASE(childrenComeInTheAskedOrderAndTheTrunkRootIsFoundByItsOwnParent) {
    // A default-built object stands for the trunk root as parent. It finds nothing until row 1,
    // which is its own parent, is stored; after that the same object leads to the root's children.
    const CFSObject trunkRoot;
    BOOST_TEST(children(trunkRoot, boost::logic::indeterminate).empty());

    dao.store(object(1, 1, CFSObject::TRUNK_ROOT, CFSObject::COMPLETE, "/"));
    CFSObject a = object(2, 1, CFSObject::DIR, CFSObject::COMPLETE, "/a");
    a.setLastModified(at(50));
    CFSObject b = object(3, 1, CFSObject::DIR, CFSObject::COMPLETE, "/b");
    b.setLastModified(at(10));
    CFSObject pending = object(4, 1, CFSObject::FILE, CFSObject::COMPLETE, "/p");
    pending.setUpload(true);
    dao.store(a);
    dao.store(b);
    dao.store(pending);
    // The root is listed among its own children, because its parent id is its own id. Rows 3 and 2
    // follow by modification time, 10 before 50, and the upload 4 is missing from both orders.
    const std::vector<qs::CfsId> ascending = {1, 3, 2};
    const std::vector<qs::CfsId> descending = {2, 3, 1};
    BOOST_TEST(ids(children(trunkRoot, true)) == ascending, boost::test_tools::per_element());
    BOOST_TEST(ids(children(trunkRoot, false)) == descending, boost::test_tools::per_element());
    BOOST_TEST(children(a, boost::logic::indeterminate).empty());

    // A callback may use the cache while a child walk runs, and its exception reaches the caller.
    std::vector<qs::CfsId> nested;
    // get() runs a second query while the walk's statement is still open. Three ids must arrive,
    // so the inner query neither ends nor restarts the outer walk.
    dao.forEachDirectChildren(trunkRoot, [&](const CFSObject& child) { nested.push_back(get(child.getId()).getId()); });
    BOOST_TEST(nested.size() == 3u);
    BOOST_CHECK_THROW(dao.forEachDirectChildren(trunkRoot, [](const CFSObject&) { throw std::logic_error("stop"); }),
                      std::logic_error);
}

// Every field a row gives, in one text.
std::string fields(const CFSObject& o) {
    // Times are written as raw tick counts, so they are compared exactly. A field that is not
    // listed here is not checked by the walk comparison below; the upload flag is one of those.
    return fmt::format("{} {} {} {} {} {} {} {} {} {} {} {} {} {}", o.getLocalPath().string(), o.getId(),
                       o.getParentId(), o.getState(), o.getType(), o.getUploaded().time_since_epoch().count(),
                       o.getLastModified().time_since_epoch().count(), o.getLastChanged().time_since_epoch().count(),
                       o.getSize(), o.getTrunkPath().string(), o.getShareToken(), o.isShareOwner(), o.isLeaf(),
                       o.isDownload());
}

BOOST_AUTO_TEST_CASE(aWalksRowsCarryNothingOverFromTheRowBeforeNorFromANestedWalk) {
    const CFSObject parent = object(1, 1, CFSObject::TRUNK_ROOT, CFSObject::COMPLETE, "/");
    dao.store(parent);
    // Filled with long strings, a token and set flags, and sorted just before the plain row. If a
    // walk reuses one object, whatever the next row fails to overwrite shows up in that row's
    // text.
    CFSObject shared = object(2, 1, CFSObject::FILE, CFSObject::SUPER_COMPLETE, "/a/rather/long/cloud/path/of/the/first",
                              "/a/rather/long/local/path/of/the/first/file", 1700);
    shared.setLastModified(at(10));
    shared.setLastChanged(at(11));
    shared.setSize(12345);
    shared.setShareToken("a-share-token-longer-than-a-short-string");
    shared.setShareOwner(true);
    shared.setDownload(true);
    CFSObject plain = object(3, 1, CFSObject::DIR, CFSObject::COMPLETE, "/b", "/b", 1800);
    plain.setLastModified(at(20));
    CFSObject drive = object(4, 1, CFSObject::DIR, CFSObject::COMPLETE, "/pc/C:", "C:", 1900);
    drive.setLastModified(at(30));
    for (const CFSObject& each : {shared, plain, drive}) {
        dao.store(each);
    }
    // The expected texts come from single look-ups by id, not from a walk. The ids 1 to 4 are also
    // the order by modification time, so one list serves for content and order.
    std::vector<std::string> expected;
    for (const qs::CfsId id : {1, 2, 3, 4}) {
        expected.push_back(fields(get(id)));
    }
    // The bare drive "C:" was stored and reads back with its backslash.
    BOOST_TEST(get(4).getLocalPath().string() == "C:\\");

    std::vector<std::string> outer;
    std::vector<std::vector<std::string>> inner;
    // The walk over four rows starts a full walk of the same parent from each callback. Each inner
    // walk must deliver all four rows, and the outer one must still go on to its next row.
    dao.forEachDirectChildrenOrdered(parent, true, [&](const CFSObject& child) {
        std::vector<std::string> nested;
        dao.forEachDirectChildrenOrdered(parent, true, [&](const CFSObject& o) { nested.push_back(fields(o)); });
        inner.push_back(std::move(nested));
        // Read after the nested walk of the same statement key.
        outer.push_back(fields(child));
    });
    BOOST_TEST(outer == expected, boost::test_tools::per_element());
    BOOST_TEST(inner == std::vector<std::vector<std::string>>(4, expected));
}

BOOST_AUTO_TEST_CASE(versionWalksKeepTheNewestOfEachPath) {
    dao.store(object(30, 5, CFSObject::FILE, CFSObject::VERSION, "/pc/f", "C:\\f", 100));
    dao.store(object(31, 5, CFSObject::FILE, CFSObject::VERSION, "/pc/f", "C:\\f", 300));
    dao.store(object(32, 5, CFSObject::FILE, CFSObject::VERSION, "/pc/f", "C:\\f", 200));
    dao.store(object(33, 6, CFSObject::FILE, CFSObject::VERSION, "/pc/g", "C:\\g", 100));
    std::vector<CFSObject> beyond;
    // Keeps two versions for each path, across all folders as no parent is given. Of the uploads
    // 100, 300 and 200 at "/pc/f" the oldest, row 30, is left over; "/pc/g" has one version and
    // stays within the limit.
    dao.forEachVersionsNumber(2, std::nullopt, [&](const CFSObject& o) { beyond.push_back(o); });
    BOOST_TEST(ids(beyond) == std::vector<qs::CfsId>{30}, boost::test_tools::per_element());

    beyond.clear();
    // With a limit of 0 every version counts as beyond it, but the parent narrows the walk to
    // folder 6, so the rows of folder 5 stay out.
    dao.forEachVersionsNumber(0, object(6, 1, CFSObject::DIR, CFSObject::COMPLETE, "/pc"),
                              [&](const CFSObject& o) { beyond.push_back(o); });
    BOOST_TEST(ids(beyond) == std::vector<qs::CfsId>{33}, boost::test_tools::per_element());

    CFSObject changed = object(34, 5, CFSObject::FILE, CFSObject::VERSION, "/pc/h", "C:\\h");
    changed.setLastChanged(at(500));
    dao.store(changed);
    // The cutoff is compared with the time of last change and is exclusive: row 34, changed at
    // 500, is counted for 501 but not for 500.
    const auto olderThan = [&](time_t cutoff) {
        size_t seen = 0;
        dao.forEachVersions(cutoff, [&](const CFSObject&) { ++seen; });
        return seen;
    };
    BOOST_TEST(olderThan(501) == 5u);
    BOOST_TEST(olderThan(500) == 4u);
    BOOST_TEST(olderThan(0) == 0u);
}

BOOST_AUTO_TEST_CASE(overLimitVersionsArriveInBatchesOfAHundred) {
    const std::string local = "C:\\big";
    {
        // One transaction covers all the inserts and ends with the block, before the batches are
        // read. Upload times fall as ids rise, so id 1000 is the newest version.
        qs::db::SQLTransaction transaction(*connection());
        for (int i = 0; i < 253; ++i) {
            dao.store(object(1000 + i, 5, CFSObject::FILE, CFSObject::VERSION, "/pc/big", local, 10000 - i));
        }
    }
    // The returned function remembers its position: each call delivers the next batch and a call
    // past the end delivers nothing. Of 253 versions 3 are kept, which leaves 250, or 100, 100 and
    // 50. The callback deletes nothing, so the progress does not depend on rows disappearing.
    auto producer = dao.getOverlimitedVersions(3, local);
    BOOST_REQUIRE(producer);
    std::vector<size_t> batches;
    qs::CfsId first = 0;
    for (int call = 0; call < 4; ++call) {
        size_t delivered = 0;
        producer([&](const CFSObject& o) {
            if (first == 0) {
                first = o.getId();
            }
            ++delivered;
        });
        batches.push_back(delivered);
    }
    BOOST_TEST(batches == (std::vector<size_t>{100, 100, 50, 0}), boost::test_tools::per_element());
    // Newest first, after the three kept.
    BOOST_TEST(first == 1003);

    size_t none = 0;
    // A limit equal to the number of versions still gives a function that can be called, it just
    // delivers nothing. An empty path gives an empty function instead, so callers have to test the
    // result before calling it.
    dao.getOverlimitedVersions(253, local)([&](const CFSObject&) { ++none; });
    BOOST_TEST(none == 0u);
    BOOST_TEST(!dao.getOverlimitedVersions(3, Path()));
}

BOOST_AUTO_TEST_CASE(archiveWalksAndTheSyncRoot) {
    CFSObject archived = object(40, 5, CFSObject::FILE, CFSObject::LOCAL_DELETED, "/sync/a", "C:\\sync\\a");
    archived.setLastChanged(at(100));
    dao.store(archived);
    CFSObject elsewhere = object(41, 5, CFSObject::FILE, CFSObject::LOCAL_DELETED, "/pc/b", "C:\\b");
    elsewhere.setLastChanged(at(300));
    dao.store(elsewhere);
    std::vector<CFSObject> seen;
    dao.forEachSyncArchives([&](const CFSObject& o) { seen.push_back(o); });
    // Row 40 is already stored, but without a sync root there is no folder to look below, so the
    // walk delivers nothing and does not fail.
    BOOST_TEST(seen.empty());
    dao.store(object(42, 1, CFSObject::SYNC_ROOT, CFSObject::SYNC, "/sync", "C:\\sync"));
    dao.forEachSyncArchives([&](const CFSObject& o) { seen.push_back(o); });
    BOOST_TEST(ids(seen) == std::vector<qs::CfsId>{40}, boost::test_tools::per_element());
    seen.clear();
    // This walk goes by time of last change instead of by place: 100 lies before the cutoff of 200
    // and 300 does not. Row 41 is therefore left out for its time, not for lying outside the sync
    // folder.
    dao.forEachArchives(200, [&](const CFSObject& o) { seen.push_back(o); });
    BOOST_TEST(ids(seen) == std::vector<qs::CfsId>{40}, boost::test_tools::per_element());
    BOOST_TEST(dao.getSyncRoot()->getId() == 42);
}

BOOST_AUTO_TEST_CASE(moveRewritesTheSubtreesPrefixes) {
    dao.store(object(50, 1, CFSObject::DIR, CFSObject::COMPLETE, "/pc/old", "C:\\old"));
    dao.store(object(51, 50, CFSObject::DIR, CFSObject::COMPLETE, "/pc/old/sub", "C:\\old\\sub"));
    dao.store(object(52, 51, CFSObject::FILE, CFSObject::COMPLETE, "/pc/old/sub/f", "C:\\old\\sub\\f"));
    // Begins with the same letters as "/pc/old" but is not below it; the checks after the move
    // make sure it keeps both of its paths.
    dao.store(object(53, 1, CFSObject::DIR, CFSObject::COMPLETE, "/pc/older", "C:\\older"));
    const CFSObject from = get(50);
    CFSObject to = object(50, 2, CFSObject::DIR, CFSObject::COMPLETE, "/pc/new", "C:\\Новая");
    // The moved row takes its new parent and both paths from the target record. The rows below it
    // have just the leading part of their paths replaced, so "/pc/old/sub/f" becomes
    // "/pc/new/sub/f".
    dao.move(from, to);
    BOOST_TEST(get(50).getParentId() == 2);
    BOOST_TEST(get(50).getTrunkPath().string() == "/pc/new");
    BOOST_TEST(get(52).getTrunkPath().string() == "/pc/new/sub/f");
    BOOST_TEST(get(52).getLocalPath().string() == "C:\\Новая\\sub\\f");
    BOOST_TEST(get(51).getLocalPath().string() == "C:\\Новая\\sub");
    BOOST_TEST(get(53).getTrunkPath().string() == "/pc/older");
    BOOST_TEST(get(53).getLocalPath().string() == "C:\\older");

    // A move back works on the multi-byte prefix.
    dao.move(get(50), object(50, 1, CFSObject::DIR, CFSObject::COMPLETE, "/pc/old", "C:\\old"));
    // The prefix "C:\Новая" has 8 characters but 13 bytes in UTF-8, so its length must be in the
    // unit the cut uses. Cutting 13 characters from "C:\Новая\sub\f" would leave only "f" to
    // append to the new prefix.
    BOOST_TEST(get(52).getLocalPath().string() == "C:\\old\\sub\\f");

    dao.store(object(60, 59, CFSObject::HOST, CFSObject::COMPLETE, "/Devices/laptop", "/", 10));
    dao.store(object(61, 60, CFSObject::DIR, CFSObject::COMPLETE, "/Devices/laptop/C-drive", "C:\\", 10));
    // Takes only the new name; the old one is found from the stored rows. The cloud paths of the
    // host and of the folder below it change, while their ids stay the same.
    dao.renameHost("desktop");
    BOOST_TEST(get(60).getTrunkPath().string() == "/Devices/desktop");
    BOOST_TEST(get(61).getTrunkPath().string() == "/Devices/desktop/C-drive");
}

BOOST_AUTO_TEST_CASE(queuedDownloadsSmallestFirstSkippingStartedOnes) {
    const CFSObject parent = object(70, 1, CFSObject::DIR, CFSObject::SYNC, "/sync");
    for (int i = 0; i < 3; ++i) {
        CFSObject child = object(71 + i, 70, CFSObject::FILE, CFSObject::SYNC, "/sync/" + std::to_string(i));
        // Sizes fall as ids rise: 71 has 30, 72 has 20 and 73 has 10. Smallest first is therefore
        // the reverse of the order of storing.
        child.setSize(static_cast<uint64_t>(30 - i * 10));
        child.setDownload(true);
        dao.store(child);
    }
    BOOST_TEST(dao.hasDownloads());
    std::vector<CFSObject> order;
    dao.forEachDownload([&](const CFSObject& o) { order.push_back(o); });
    BOOST_TEST(ids(order) == (std::vector<qs::CfsId>{73, 72, 71}), boost::test_tools::per_element());

    std::vector<qs::CfsId> started;
    // The loop ends only because insertDownload takes a row out of the next answer; without that
    // the same row would come back for ever. The second insert of the same object shows that a
    // repeat is harmless.
    while (auto next = dao.getNextSyncDownload(parent)) {
        started.push_back(next->getId());
        dao.insertDownload(*next);
        dao.insertDownload(*next);
    }
    BOOST_TEST(started.size() == 3u);
    // Takes the object off the started list but leaves its row queued, so it is offered again as
    // the next download.
    dao.removeDownload(get(72));
    BOOST_TEST(dao.getNextSyncDownload(parent)->getId() == 72);
    // The next queued row of a folder is sought among the queued rows only, not among all the
    // folder's rows (a folder of n files would cost n^2 row reads).
    const std::string plan = qs::test::queryPlan(
        *connection(), "SELECT id FROM CFSDATA WHERE download = 1 and parentId = 70 and id not in (select id from Downloads) LIMIT 1");
    BOOST_TEST(plan.find("id_pending_CFSDATA") != std::string::npos, plan);

    // A new database starts with no download in progress.
    qs::svc<qs::db::DAOService>()->initialize();
    // Both halves of the state are gone after the second initialize(): the started list in
    // Downloads and the queued rows themselves.
    BOOST_TEST(text("select count(*) from Downloads") == "0");
    BOOST_TEST(!dao.hasDownloads());
}

BOOST_AUTO_TEST_CASE(findTwinMatchesNameParentTimeAndSize) {
    dao.store(object(80, 81, CFSObject::FILE, CFSObject::SUPER_COMPLETE, "/pc/docs/report.pdf", "C:\\docs\\report.pdf",
                     5000));
    dao.store(object(81, 1, CFSObject::DIR, CFSObject::SUPER_COMPLETE, "/pc/docs", "C:\\docs"));
    CFSObject stored = get(80);
    stored.setLastModified(at(4000));
    stored.setSize(10);
    dao.store(stored);

    // Has no usable id or parent and lies under another root. What it shares with row 80 is the
    // file name and the name of the folder around it, "docs/report.pdf".
    CFSObject candidate = object(0, 0, CFSObject::FILE, CFSObject::INCOMPLETE, "/other/docs/report.pdf");
    candidate.setLastModified(at(4000));
    candidate.setSize(10);
    BOOST_TEST(dao.findTwin(candidate, at(0))->getId() == 80);
    candidate.setSize(11);
    // Size 11 no longer matches the stored 10. The time passed in then decides: row 80 was
    // uploaded at 5000, which is not before 5000 but is before 5001, so only the second call
    // accepts it despite its size.
    BOOST_TEST(!dao.findTwin(candidate, at(5000)));
    BOOST_TEST(dao.findTwin(candidate, at(5001))->getId() == 80);
    // With the folder named "papers" instead of "docs" there is no twin, even with the later time
    // that made up for the different size.
    candidate.setTrunkPath("/other/papers/report.pdf");
    BOOST_TEST(!dao.findTwin(candidate, at(5001)));
}

BOOST_AUTO_TEST_CASE(revokingAShareClearsTokensOfTheLocalTree) {
    CFSObject shared = object(90, 1, CFSObject::SYNC_SHARER_ROOT, CFSObject::SYNC, "/sync/s", "C:\\sync\\s");
    shared.setShareToken("t1");
    dao.store(shared);
    CFSObject inside = object(91, 90, CFSObject::FILE, CFSObject::SYNC, "/sync/s/f", "C:\\sync\\s\\f");
    inside.setShareToken("t2");
    dao.store(inside);
    CFSObject outside = object(92, 1, CFSObject::FILE, CFSObject::SYNC, "/sync/t", "C:\\sync\\t");
    outside.setShareToken("t3");
    dao.store(outside);
    // Works on the share's folder and what lies below it on the local side. "C:\sync\t" is a
    // neighbour of "C:\sync\s", so row 92 keeps its token.
    dao.revokeOwnSyncShare(shared);
    BOOST_TEST(get(90).getShareToken().empty());
    BOOST_TEST(get(91).getShareToken().empty());
    BOOST_TEST(get(92).getShareToken() == "t3");
}

BOOST_AUTO_TEST_CASE(resumeRecordsBelongToTheirObjectRow) {
    // Written as plain SQL so that the table's own constraint is tested, without a DAO in between.
    // The one parameter is the id, which must be that of a stored object.
    const std::string insert = "insert into MultipartUpload (id, uploadId, tokenMethod, cryptoMethod, size, "
                               "createMessage, uploadedSize, eTags) values (?, 'u', 'TokenNone', 'CryptoNone', 1, 'm', 0, '')";
    {
        auto orphan = connection()->getUncachedStatement("orphan", insert);
        orphan->bind(1, 500);
        // No object 500 exists yet, so the database itself refuses the record. The same insert
        // succeeds below once the row is there.
        BOOST_TEST(orphan->step() == qs::db::sqliteConstraint);
    }
    CFSObject uploading = object(500, 1, CFSObject::FILE, CFSObject::INCOMPLETE, "/pc/up");
    uploading.setUpload(true);
    dao.store(uploading);
    {
        auto record = connection()->getUncachedStatement("record", insert);
        record->bind(1, 500);
        BOOST_TEST(record->step() == qs::db::sqliteDone);
    }
    BOOST_TEST(text("select count(*) from MultipartUpload") == "1");
    // Deletes the object's row only; the resume record has to go with it through the link between
    // the tables, with no second statement.
    connection()->exec("DELETE FROM CFSDATA where id = 500 and upload = 1");
    BOOST_TEST(text("select count(*) from MultipartUpload") == "0");
}

// The row of an upload in flight outlives a record of the same object read from the cloud in the
// meantime (a folder listing stores what it lists): only the uploader ends it.
BOOST_AUTO_TEST_CASE(uploadInFlightIsNotOverwrittenByAPlainRecord) {
    CFSObject uploading = object(600, 1, CFSObject::FILE, CFSObject::INCOMPLETE, "/pc/big", "C:\\data\\big");
    uploading.setUpload(true);
    dao.store(uploading);
    // The same object without the upload flag. The store has to leave the existing row as it is:
    // clearing the flag would make the running upload impossible to find by its local path.
    dao.store(object(600, 1, CFSObject::FILE, CFSObject::INCOMPLETE, "/pc/big", "C:\\data\\big"));
    BOOST_TEST(dao.getUploadByLocalPath("C:\\data\\big")->getId() == 600);
    BOOST_TEST(text("select count(*) from CFSDATA where id = 600") == "1");
    // An in-flight record rewrites it; the uploader's remove ends it and the plain row follows.
    uploading.setSize(77);
    dao.store(uploading);
    BOOST_TEST(dao.getUploadByLocalPath("C:\\data\\big")->getSize() == 77);
    qs::svc<qs::db::MultipartUploadDAO>()->remove(uploading);
    dao.store(object(600, 1, CFSObject::FILE, CFSObject::SUPER_COMPLETE, "/pc/big", "C:\\data\\big"));
    BOOST_TEST(!dao.getUploadByLocalPath("C:\\data\\big"));
    BOOST_TEST(dao.getByLocalPath("C:\\data\\big", qs::FileOnly, true)->getId() == 600);
}

// An update writes only the columns that change; a path that differs only in case is another
// value, although the path collation finds both.
BOOST_AUTO_TEST_CASE(anUpdateTellsPathsApartByTheirExactBytes) {
    CFSObject file = object(40, 1, CFSObject::FILE, CFSObject::COMPLETE, "/pc/Report.txt", "/home/u/Report.txt");
    dao.store(file);
    file.setLocalPath("/home/u/report.txt");
    file.setTrunkPath("/pc/report.txt");
    dao.store(file);
    // Both columns are read as stored and joined into one text. An update that compared old and
    // new values with the path collation would see no difference and keep the capital R.
    BOOST_TEST(text("select localPath || ' ' || cloudPath from CFSDATA where id = 40") ==
               "/home/u/report.txt /pc/report.txt");
    // Storing an unchanged record leaves no column to write and must neither fail nor add a row.
    dao.store(file);
    BOOST_TEST(count("id = 40") == 1);
}

// The uploader's end of an upload: the in-flight row becomes the object's row in place, the
// resume record goes with the uploader's own removal.
BOOST_AUTO_TEST_CASE(finishUploadEndsTheRowInFlight) {
    dao.store(object(1, 1, CFSObject::DIR, CFSObject::COMPLETE, "/pc"));
    CFSObject uploading = object(610, 1, CFSObject::FILE, CFSObject::SUPER_COMPLETE, "/pc/f", "/data/f", 1000);
    uploading.setUpload(true);
    dao.store(uploading);
    CFSObject done = uploading;
    done.setUpload(false);
    done.setUploaded(at(2000));
    done.setLastChanged(at(2000));
    dao.store(done);
    BOOST_TEST(dao.getUploadByLocalPath("/data/f")->getId() == 610);  // a plain store leaves it
    // Gets the same record that the plain store just passed over, and this time it is written: the
    // row loses its upload flag and its times move from 1000 to 2000. From then on the file
    // look-up finds it and the upload look-up does not.
    dao.finishUpload(done);
    BOOST_TEST(!dao.getUploadByLocalPath("/data/f"));
    const CFSObject read = get(610);
    BOOST_TEST((read.getUploaded() == at(2000)));
    BOOST_TEST((read.getLastChanged() == at(2000)));
    BOOST_TEST(dao.getByLocalPath("/data/f", qs::FileOnly, true)->getId() == 610);
    BOOST_TEST(text("select leaf from CFSDATA where id = 1") == "0");
    // Without a row it inserts, as store does.
    CFSObject other = object(611, 1, CFSObject::FILE, CFSObject::SUPER_COMPLETE, "/pc/g", "/data/g");
    dao.finishUpload(other);
    BOOST_TEST(count("id = 611 and upload = 0") == 1);
}

// The placeholder row of an upload that the service has not answered yet becomes the row of the
// created object: its id, its parent and every changed column.
BOOST_AUTO_TEST_CASE(takeOverUploadMovesThePlaceholderRowToTheCreatedObject) {
    dao.store(object(1, 1, CFSObject::DIR, CFSObject::COMPLETE, "/pc"));
    dao.store(object(2, 1, CFSObject::DIR, CFSObject::COMPLETE, "/pc/sub"));
    // The negative id fills in until a real one is known. The parent is 1 although the path lies
    // in "/pc/sub", so the takeover has to correct the parent as well.
    CFSObject placeholder = object(-77, 1, CFSObject::FILE, CFSObject::SUPER_COMPLETE, "/pc/sub/h", "/data/h", 1000);
    placeholder.setUpload(true);
    dao.store(placeholder);
    CFSObject created = placeholder;
    created.setId(620);
    created.setParentId(2);
    created.setUploaded(at(1001));
    created.setShareToken("tok");
    // The first argument names the row to take over, the record gives its new content, id
    // included. The row stays an upload in flight: this replaces its identity and does not finish
    // it.
    BOOST_TEST(dao.takeOverUpload(-77, created));
    BOOST_TEST(count("id = -77") == 0);
    const CFSObject read = get(620);
    BOOST_TEST(read.isUpload());
    BOOST_TEST(read.getParentId() == 2);
    BOOST_TEST((read.getUploaded() == at(1001)));
    BOOST_TEST(read.getShareToken() == "tok");
    BOOST_TEST(dao.getUploadByLocalPath("/data/h")->getId() == 620);
    // The new parent's flag has to follow the move too, since folder 2 gained its first child
    // without an insert.
    BOOST_TEST(text("select leaf from CFSDATA where id = 2") == "0");

    // Nothing moves without a placeholder row, onto an id that has a row, or for a plain record.
    BOOST_TEST(!dao.takeOverUpload(-78, created));
    placeholder.setId(-79);
    dao.store(placeholder);
    // Row 620 already exists, so placeholder -79 cannot take its id. A refusal is reported by
    // returning false, and the counts below show that it leaves the placeholder and creates no
    // row.
    BOOST_TEST(!dao.takeOverUpload(-79, created));
    CFSObject plain = created;
    plain.setId(621);
    plain.setUpload(false);
    BOOST_TEST(!dao.takeOverUpload(-79, plain));
    BOOST_TEST(count("id = -79") == 1);
    BOOST_TEST(count("id = 621") == 0);
}

BOOST_AUTO_TEST_CASE(reinitialisationRecreatesTheTablesInSubscriptionOrder) {
    // Stored so that the later count of 0 proves the tables were made anew and not just left in
    // place.
    dao.store(object(1, 1, CFSObject::DIR, CFSObject::COMPLETE, "/d"));
    std::string seenBySlot;
    // Signals2 calls slots in the order they were connected, so this one runs after those
    // connected during the setup and can already see both tables. The scoped connection removes
    // the slot when the case ends; otherwise it would still refer to this fixture and to the local
    // string.
    boost::signals2::scoped_connection slot = qs::svc<qs::db::DAOService>()->subscribe(
        [&] { seenBySlot = text("select count(*) from sqlite_master where name in ('CFSDATA', 'MultipartUpload')"); });
    qs::svc<qs::db::DAOService>()->initialize();
    BOOST_TEST(seenBySlot == "2");
    BOOST_TEST(count("1") == 0);
    // Indexes that SQLite creates by itself for keys are filtered out, so 13 counts the declared
    // ones. Adding or dropping an index on CFSDATA means changing this number.
    BOOST_TEST(text("select count(*) from sqlite_master where type = 'index' and tbl_name = 'CFSDATA' and name not like 'sqlite_autoindex%'") == "13");
    BOOST_TEST(text("select count(*) from MiscTable") == "6");
}

BOOST_AUTO_TEST_SUITE_END()
