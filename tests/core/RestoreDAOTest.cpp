// Labels: restore
// The progress rows of restore runs on a real SQLite file: one row per job and object, the
// pending-row queries that skip downloads under way, the retry delays by attempt count, and the
// table's return after the database is rebuilt.
#include "core/RestoreDAO.h"

#include "core/CFSDAO.h"
#include "core/DAOService.h"
#include "tests/support/DatabaseOwnerSupport.h"
#include "tests/support/QueryPlan.h"
#include "tests/support/SettingsSupport.h"
#include "tests/support/TestSupport.h"
#include "utils/InjectPtr.h"
#include "utils/SQLiteHelper.h"

#include <boost/test/data/test_case.hpp>
#include <boost/test/unit_test.hpp>

#include <chrono>
#include <optional>
#include <set>
#include <string>

using qs::CFSObject;
using qs::RestoreDAO;
namespace bdata = boost::unit_test::data;

namespace {

constexpr time_t now = 1700000000;

struct Progress {
    // A database file is kept for a known device only.
    qs::test::ScopedDatabaseOwner owner{qs::db::DatabaseOwner{"tester", "key", 42}};
    qs::test::TempDir folders;
    RestoreDAO& dao;

    Progress() : dao(prepare(folders)) {}

    static RestoreDAO& prepare(const qs::test::TempDir& folders) {
        qs::test::restartSettings({"UserName=tester", "PersistentCache=yes", "VarDir=" + (folders / "var").string(),
                                   "TmpDir=" + (folders / "tmp").string()});
        RestoreDAO& dao = *qs::svc<RestoreDAO>();
        qs::svc<qs::db::DAOService>()->initialize();
        return dao;
    }

    static CFSObject object(qs::CfsId id, qs::CfsId parent, int type = CFSObject::FILE, bool download = true) {
        CFSObject o;
        o.setId(id);
        o.setParentId(parent);
        o.setType(type);
        o.setState(CFSObject::COMPLETE);
        o.setTrunkPath("/Devices/pc/tree/f" + std::to_string(id));
        o.setLocalPath("/restore/tree/f" + std::to_string(id));
        o.setLastModified(qs::TimePoint(std::chrono::seconds(1000 + id)));
        o.setSize(static_cast<qs::CfsSize>(id) * 10);
        o.setDownload(download);
        return o;
    }

    int64_t number(const std::string& sql) {
        auto select = qs::svc<qs::db::DAOService>()->getConnection()->getUncachedStatement("number", sql);
        return select->step() == qs::db::sqliteRow ? select->column<int64_t>(0) : -1;
    }
    // Sets the download time of a row directly, as earlier runs would have left it.
    void setRow(const std::string& job, qs::CfsId id, int download, int64_t downloadTime, int attempt) {
        qs::svc<qs::db::DAOService>()->getConnection()->exec(
            "UPDATE RestoredObjects2 SET download = " + std::to_string(download) + ", downloadTime = " +
            std::to_string(downloadTime) + ", attempt = " + std::to_string(attempt) + " WHERE jobId = '" + job +
            "' AND id = " + std::to_string(id));
    }
};

} // namespace

BOOST_AUTO_TEST_SUITE(RestoreDAOTest)

// One row per job and object: storing again replaces it and restarts its retry state; another job
// keeps its own row; the done-row time lookup and the attempt counter see only their own job.
BOOST_AUTO_TEST_CASE(rowsArePerJobAndReplaced) {
    Progress p;
    CFSObject first = Progress::object(7, 1);
    p.dao.store("job-a", first);
    p.dao.markTempUnavailabale("job-a", first, std::nullopt, now);
    BOOST_TEST(p.dao.getAttempts("job-a", first) == 2);
    first.setSize(999);
    first.setDownload(false);
    p.dao.store("job-a", first);
    p.dao.store("job-b", Progress::object(7, 1));
    BOOST_TEST(p.number("select count(*) from RestoredObjects2") == 2);
    BOOST_TEST(p.number("select size from RestoredObjects2 where jobId = 'job-a'") == 999);
    BOOST_TEST(p.number("select downloadTime from RestoredObjects2 where jobId = 'job-a'") == 0);
    BOOST_TEST(p.dao.getAttempts("job-a", first) == 1);
    BOOST_TEST(p.dao.getAttempts("job-c", first) == 0);
    // Only a done row tells the time this job left the file with.
    BOOST_TEST(p.dao.findLocalFileLastModified("job-a", first).value_or(-1) == 1007);
    BOOST_TEST(!p.dao.findLocalFileLastModified("job-b", first));
    p.dao.markTempUnavailabale("job-b", first, std::nullopt, now);
    BOOST_TEST(!p.dao.findLocalFileLastModified("job-b", first));
    const auto read = p.dao.getById("job-a", 7);
    BOOST_REQUIRE(read);
    BOOST_TEST(read->getTrunkPath() == first.getTrunkPath());
    BOOST_TEST(read->getLocalPath() == first.getLocalPath());
    BOOST_TEST(read->getParentId() == 1);
    p.dao.restoreComplete("job-a");
    BOOST_TEST(p.number("select count(*) from RestoredObjects2") == 1);
    BOOST_TEST(!p.dao.getById("job-a", 7));
}

// The next pending row comes earliest retry time first; rows of downloads under way, rows set
// aside and rows of other folders or jobs are never handed out.
BOOST_AUTO_TEST_CASE(pendingRowsSkipDownloadsUnderWay) {
    Progress p;
    for (qs::CfsId id : {11, 12, 13, 14, 15}) {
        p.dao.store("job", Progress::object(id, 1));
    }
    p.dao.store("job", Progress::object(21, 2));
    p.dao.store("other", Progress::object(31, 1));
    p.setRow("job", 11, 1, 500, 1);
    p.setRow("job", 12, 1, 100, 1);
    p.setRow("job", 13, 2, 0, 2);
    p.setRow("job", 15, 0, 0, 1);
    // 14 has time 0 but is being downloaded.
    qs::svc<qs::db::CFSDAO>()->insertDownload(Progress::object(14, 1));
    auto next = p.dao.getNext("job");
    BOOST_REQUIRE(next);
    BOOST_TEST(next->first.getId() == 21);
    p.setRow("job", 21, 0, 0, 1);
    next = p.dao.getNext("job");
    BOOST_REQUIRE(next);
    BOOST_TEST(next->first.getId() == 12);
    BOOST_TEST((next->second == qs::TimePoint(std::chrono::seconds(100))));
    const auto byParent = p.dao.getNextByParent("job", Progress::object(1, 0, CFSObject::DIR));
    BOOST_REQUIRE(byParent);
    BOOST_TEST((byParent->getId() == 11 || byParent->getId() == 12));
    // A group of them in one query: all pending rows of the folder, none beyond the limit.
    std::set<qs::CfsId> group;
    for (const CFSObject& row : p.dao.getPendingByParent("job", Progress::object(1, 0, CFSObject::DIR), 10)) {
        group.insert(row.getId());
    }
    BOOST_TEST((group == std::set<qs::CfsId>{11, 12}));
    BOOST_TEST(p.dao.getPendingByParent("job", Progress::object(1, 0, CFSObject::DIR), 1).size() == 1U);
    // Set-aside rows come back pending with their retry time; other jobs are untouched.
    p.setRow("other", 31, 2, 50, 2);
    p.dao.clearAllTempUnavailabaleFlag("job");
    BOOST_TEST(p.number("select download from RestoredObjects2 where jobId = 'job' and id = 13") == 1);
    BOOST_TEST(p.number("select download from RestoredObjects2 where jobId = 'other'") == 2);
    p.setRow("job", 11, 0, 0, 1);
    p.setRow("job", 12, 0, 0, 1);
    next = p.dao.getNext("job");
    BOOST_REQUIRE(next);
    BOOST_TEST(next->first.getId() == 13);
    p.setRow("job", 13, 0, 0, 2);
    BOOST_TEST(!p.dao.getNext("job"));
    qs::svc<qs::db::CFSDAO>()->removeDownload(Progress::object(14, 1));
    next = p.dao.getNext("job");
    BOOST_REQUIRE(next);
    BOOST_TEST(next->first.getId() == 14);
}

// The retry delay follows the attempt count before the increment: the wait (whole minutes) or 5
// minutes for the first two, then 10 and 30 minutes.
BOOST_DATA_TEST_CASE(retryDelayByAttempt,
                     bdata::make({1, 2, 3, 6, 7, 20, 1, 2, 3}) ^ bdata::make({-1, -1, -1, -1, -1, -1, 125, 5400, 5400}) ^
                         bdata::make({300, 300, 600, 600, 1800, 1800, 120, 5400, 600}),
                     attempt, waitSeconds, delay) {
    Progress p;
    const CFSObject file = Progress::object(5, 1);
    p.dao.store("job", file);
    p.setRow("job", 5, 1, 0, attempt);
    std::optional<std::chrono::microseconds> wait;
    if (waitSeconds >= 0) {
        wait = std::chrono::seconds(waitSeconds);
    }
    p.dao.markTempUnavailabale("job", file, wait, now);
    BOOST_TEST(p.number("select download from RestoredObjects2") == 2);
    BOOST_TEST(p.number("select downloadTime from RestoredObjects2") == now + delay);
    BOOST_TEST(p.dao.getAttempts("job", file) == attempt + 1);
}

// A rebuilt database gets the table and its indexes back.
BOOST_AUTO_TEST_CASE(tableComesBackAfterRebuild) {
    Progress p;
    p.dao.store("job", Progress::object(3, 1));
    qs::svc<qs::db::DAOService>()->markBadDatabase();
    qs::svc<qs::db::DAOService>()->initialize();
    BOOST_TEST(p.number("select count(*) from sqlite_master where name like 'RestoredObjects%'") == 7);
    p.dao.store("job", Progress::object(3, 1));
    BOOST_TEST(p.number("select count(*) from RestoredObjects2") == 1);
}

// A folder's next pending row is sought among the pending rows only: were the folder's finished
// rows read one by one, restoring a folder of n files would read n^2 rows.
BOOST_AUTO_TEST_CASE(aFoldersNextRowIsSoughtAmongItsPendingRowsOnly) {
    Progress p;
    const CFSObject folder = Progress::object(1, 0, CFSObject::DIR);
    for (qs::CfsId id = 100; id < 300; ++id) {
        p.dao.store("job", Progress::object(id, 1, CFSObject::FILE, false));
    }
    p.dao.store("job", Progress::object(400, 1));
    p.dao.store("job", Progress::object(401, 2));
    const auto next = p.dao.getNextByParent("job", folder);
    BOOST_REQUIRE(next);
    BOOST_TEST(next->getId() == 400);
    // Done, the row leaves the pending ones.
    p.dao.store("job", Progress::object(400, 1, CFSObject::FILE, false));
    BOOST_TEST(!p.dao.getNextByParent("job", folder));
    const std::string plan = qs::test::queryPlan(
        *qs::svc<qs::db::DAOService>()->getConnection(),
        "SELECT id FROM RestoredObjects2 A where jobId = 'job' and parentId = 1 and download = 1 and id not in "
        "(select id from Downloads) LIMIT 1");
    BOOST_TEST(plan.find("RestoredObjects_pending_key") != std::string::npos, plan);
}

BOOST_AUTO_TEST_SUITE_END()
