// Labels: sync
// The sync event queue on a real SQLite file: events stored once per (id, object), taken in id
// order and held as they are taken, done rows trimmed to the highest id, held rows released on a
// restart, the table's return after the database is rebuilt, and readers on several threads that
// never take the same event twice.
#include "daemon/SyncDAO.h"

#include "core/DAOService.h"
#include "tests/support/DatabaseOwnerSupport.h"
#include "tests/support/SettingsSupport.h"
#include "tests/support/TestSupport.h"
#include "utils/InjectPtr.h"
#include "utils/SQLiteHelper.h"

#include <boost/test/unit_test.hpp>

#include <algorithm>
#include <barrier>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

using qs::SyncEvent;

namespace {

SyncEvent event(qs::CfsId id, qs::CfsId objId, int32_t type = 1, const std::string& token = "") {
    SyncEvent e;
    e.id = id;
    e.objId = objId;
    e.parentId = objId + 1000;
    e.type = type;
    e.xShareToken = token;
    return e;
}

struct Queue {
    // A database file is kept for a known device only.
    qs::test::ScopedDatabaseOwner owner{qs::db::DatabaseOwner{"tester", "key", 42}};
    qs::test::TempDir folders;
    qs::sync::DAO& dao;

    Queue() : dao(prepare(folders)) {}

    static qs::sync::DAO& prepare(const qs::test::TempDir& folders) {
        qs::test::restartSettings({"UserName=tester", "PersistentCache=yes", "VarDir=" + (folders / "var").string(),
                                   "TmpDir=" + (folders / "tmp").string()});
        qs::sync::DAO& dao = *qs::svc<qs::sync::DAO>();
        qs::svc<qs::db::DAOService>()->initialize();
        return dao;
    }

    static std::shared_ptr<qs::db::SQLConnection> connection() {
        return qs::svc<qs::db::DAOService>()->getConnection();
    }

    // Every row as "id.objId=finished", in key order.
    static std::string rows() {
        auto select = connection()->getUncachedStatement(
            "rows", "select id, objId, finished from SyncEvents order by id, objId");
        std::string text;
        while (select->step() == qs::db::sqliteRow) {
            text += (text.empty() ? "" : " ") + std::to_string(select->column<int64_t>(0)) + "." +
                    std::to_string(select->column<int64_t>(1)) + "=" + std::to_string(select->column<int>(2));
        }
        return text;
    }

    static void setFinished(qs::CfsId id, qs::CfsId objId, int finished) {
        connection()->exec("UPDATE SyncEvents SET finished = " + std::to_string(finished) +
                           " WHERE id = " + std::to_string(id) + " AND objId = " + std::to_string(objId));
    }
};

} // namespace

BOOST_AUTO_TEST_SUITE(SyncDAOTest)

// Events sharing an id are all stored and handed out one after the other; a repeated (id, object)
// is stored once; the lowest waiting id comes first whatever the order of arrival, with every
// field as the service sent it.
BOOST_AUTO_TEST_CASE(eventsAreStoredOnceAndTakenInIdOrder) {
    Queue q;
    BOOST_TEST(q.dao.insertEvent(event(5, 2, 100, "share-token")));
    BOOST_TEST(q.dao.insertEvent(event(5, 1, 3)));
    BOOST_TEST(q.dao.insertEvent(event(3, 9, 0)));
    BOOST_TEST(q.dao.insertEvent(event(7, 1)));
    BOOST_TEST(!q.dao.insertEvent(event(5, 2, 0, "other")));
    BOOST_TEST(q.rows() == "3.9=0 5.1=0 5.2=0 7.1=0");
    BOOST_TEST(!q.dao.empty());

    // Only events past the given id are offered.
    const auto late = q.dao.peekEventAfter(5);
    BOOST_REQUIRE(late);
    BOOST_TEST(late->id == 7);
    BOOST_TEST(!q.dao.peekEventAfter(7));

    std::vector<SyncEvent> taken;
    while (auto next = q.dao.peekEventAfter(0)) {
        taken.push_back(*next);
    }
    BOOST_REQUIRE(taken.size() == 3u);
    BOOST_TEST(taken[0].id == 3);
    BOOST_TEST(taken[0].objId == 9);
    BOOST_TEST(taken[0].parentId == 1009);
    BOOST_TEST(taken[0].type == 0);
    BOOST_TEST(taken[1].id == 5);
    BOOST_TEST(taken[2].id == 5);
    std::map<qs::CfsId, SyncEvent> sameId{{taken[1].objId, taken[1]}, {taken[2].objId, taken[2]}};
    BOOST_REQUIRE(sameId.count(1) == 1u);
    BOOST_REQUIRE(sameId.count(2) == 1u);
    BOOST_TEST(sameId[1].type == 3);
    BOOST_TEST(sameId[1].xShareToken == "");
    BOOST_TEST(sameId[2].type == 100);
    BOOST_TEST(sameId[2].xShareToken == "share-token");
    BOOST_TEST(sameId[2].parentId == 1002);
    BOOST_TEST(q.rows() == "3.9=2 5.1=2 5.2=2 7.1=2");
    BOOST_TEST(q.dao.empty());
}

// Held and done rows are not waiting work; unHoldAll puts held rows back in the queue (an event
// no handler finished is retried), done rows stay done.
BOOST_AUTO_TEST_CASE(heldRowsWaitAgainOnlyWhenReleased) {
    Queue q;
    BOOST_TEST(q.dao.empty());
    q.dao.insertEvent(event(1, 1, 55));
    q.dao.insertEvent(event(2, 1));
    const auto unknown = q.dao.peekEventAfter(0);
    BOOST_REQUIRE(unknown);
    BOOST_TEST(unknown->type == 55);
    const auto second = q.dao.peekEventAfter(0);
    BOOST_REQUIRE(second);
    q.dao.deleteEvent(*second);
    BOOST_TEST(q.rows() == "1.1=2 2.1=1");
    BOOST_TEST(q.dao.empty());
    BOOST_TEST(!q.dao.peekEventAfter(0));

    q.dao.unHoldAll();
    BOOST_TEST(q.rows() == "1.1=0 2.1=1");
    BOOST_TEST(!q.dao.empty());
    const auto again = q.dao.peekEventAfter(0);
    BOOST_REQUIRE(again);
    BOOST_TEST(again->id == 1);
    BOOST_TEST(again->type == 55);
    BOOST_TEST(q.rows() == "1.1=2 2.1=1");

    // holdEvent on its own takes a row out of the queue as well.
    q.dao.insertEvent(event(3, 1));
    q.dao.holdEvent(event(3, 1));
    BOOST_TEST(q.dao.empty());
    BOOST_TEST(q.rows() == "1.1=2 2.1=1 3.1=2");
}

// The highest id survives as the start of the next poll: only done rows below it go, waiting and
// held rows stay whatever their id.
BOOST_AUTO_TEST_CASE(lastEventIdTrimsOlderDoneRows) {
    Queue q;
    BOOST_TEST(q.dao.getLastEventID() == 0);

    for (auto [id, objId, finished] : std::vector<std::tuple<qs::CfsId, qs::CfsId, int>>{
             {1, 1, 1}, {2, 1, 1}, {2, 2, 0}, {3, 1, 2}, {4, 1, 1}, {4, 2, 1}, {4, 3, 0}}) {
        q.dao.insertEvent(event(id, objId));
        q.setFinished(id, objId, finished);
    }
    BOOST_TEST(q.dao.getLastEventID() == 4);
    BOOST_TEST(q.rows() == "2.2=0 3.1=2 4.1=1 4.2=1 4.3=0");

    // When the highest id is still waiting, no done row is left.
    q.dao.insertEvent(event(9, 1));
    BOOST_TEST(q.dao.getLastEventID() == 9);
    BOOST_TEST(q.rows() == "2.2=0 3.1=2 4.3=0 9.1=0");
    BOOST_TEST(q.dao.getLastEventID() == 9);

    // The baseline of an initial run: stored and marked done, it alone tells where polls start.
    q.dao.deleteAllEvents();
    BOOST_TEST(q.rows() == "");
    BOOST_TEST(q.dao.getLastEventID() == 0);
    q.dao.insertEvent(event(1, 0, 0));
    q.dao.deleteEvent(event(1, 0, 0));
    BOOST_TEST(q.dao.getLastEventID() == 1);
    BOOST_TEST(q.rows() == "1.0=1");
    BOOST_TEST(q.dao.empty());
}

// A start of the engine on a kept database (a new service object on the same file) finds what
// the last run held waiting again; a rebuilt database gets the table back, empty and usable.
BOOST_AUTO_TEST_CASE(restartReleasesHeldRowsAndRebuildRecreatesTheTable) {
    Queue q;
    q.dao.insertEvent(event(1, 1));
    q.dao.insertEvent(event(2, 1));
    q.dao.insertEvent(event(3, 1));
    BOOST_REQUIRE(q.dao.peekEventAfter(0));
    BOOST_REQUIRE(q.dao.peekEventAfter(0));
    q.dao.deleteEvent(event(2, 1));
    BOOST_TEST(q.rows() == "1.1=2 2.1=1 3.1=0");
    {
        qs::sync::DAO restarted;
        BOOST_TEST(q.rows() == "1.1=0 2.1=1 3.1=0");
        BOOST_TEST(restarted.peekEventAfter(0).value_or(SyncEvent{}).id == 1);
    }

    q.dao.peekEventAfter(0);
    qs::svc<qs::db::DAOService>()->markBadDatabase();
    qs::svc<qs::db::DAOService>()->initialize();
    BOOST_TEST(q.rows() == "");
    BOOST_TEST(q.dao.empty());
    BOOST_TEST(q.dao.getLastEventID() == 0);
    BOOST_TEST(q.dao.insertEvent(event(4, 1)));
    BOOST_TEST(!q.dao.insertEvent(event(4, 1)));
    BOOST_TEST(q.dao.peekEventAfter(0).value_or(SyncEvent{}).id == 4);
    BOOST_TEST(q.rows() == "4.1=2");
}

// Readers on several threads drain the queue together, in rounds that start them at the same
// moment so that their reads meet: every event is taken exactly once, each reader in id order.
BOOST_AUTO_TEST_CASE(concurrentReadersNeverTakeTheSameEvent) {
    Queue q;
    constexpr int ids = 150;
    for (int id = 1; id <= ids; ++id) {
        q.dao.insertEvent(event(id, 1));
        q.dao.insertEvent(event(id, 2));
    }
    constexpr int readers = 6;
    // Enough rounds to drain the queue with one event per reader and round, and a few to spare.
    constexpr int rounds = 2 * ids / readers + 3;
    std::vector<std::vector<SyncEvent>> taken(readers);
    std::barrier round(readers);
    std::vector<std::thread> threads;
    for (int r = 0; r < readers; ++r) {
        threads.emplace_back([&, r] {
            for (int i = 0; i < rounds; ++i) {
                round.arrive_and_wait();
                if (auto next = q.dao.peekEventAfter(0)) {
                    taken[r].push_back(*next);
                }
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }

    std::map<std::pair<qs::CfsId, qs::CfsId>, int> seen;
    for (const auto& mine : taken) {
        BOOST_TEST(std::is_sorted(mine.begin(), mine.end(),
                                  [](const SyncEvent& a, const SyncEvent& b) { return a.id < b.id; }));
        for (const SyncEvent& e : mine) {
            ++seen[{e.id, e.objId}];
        }
    }
    BOOST_TEST(seen.size() == static_cast<size_t>(2 * ids));
    BOOST_TEST(std::all_of(seen.begin(), seen.end(), [](const auto& entry) { return entry.second == 1; }));
    BOOST_TEST(q.dao.empty());
}

BOOST_AUTO_TEST_SUITE_END()
