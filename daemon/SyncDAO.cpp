#include "daemon/SyncDAO.h"

#include "core/CFSDAO.h"
#include "core/DAOService.h"
#include "utils/InjectPtr.h"
#include "utils/SQLiteHelper.h"

#include <boost/signals2/connection.hpp>

#include <memory>
#include <mutex>
#include <string>

namespace qs::sync {

class DAO::Impl {
public:
    Impl() {
        prepareTable();
        subscription = svc<db::DAOService>()->subscribe([this] { prepareTable(); });
    }

    static std::shared_ptr<db::SQLConnection> connection() { return svc<db::DAOService>()->getConnection(); }

    // Also on every re-initialisation: a rebuilt database has lost the table, and whatever a run
    // of this process held there no longer belongs to anyone.
    void prepareTable() {
        // The object cache's tables come first in a new database.
        svc<db::CFSDAO>().operator->();
        connection()->exec(table, "create table if not exists {} (id BIGINT NOT NULL, objId BIGINT NOT NULL, "
                                  "parentId BIGINT NOT NULL, type INTEGER NOT NULL, xShareToken VARCHAR(1), "
                                  "finished INTEGER NOT NULL DEFAULT 0, PRIMARY KEY (id, objId))");
        unHoldAll();
    }

    db::SQLStatementPtr statement(const std::string& name, const std::string& sql) const {
        return connection()->getStatement(name, table, sql);
    }

    void setFinished(const std::string& name, const std::string& sql, const SyncEvent& event) const {
        auto update = statement(name, sql);
        update->bind(1, event.id);
        update->bind(2, event.objId);
        update->step();
    }

    void holdEvent(const SyncEvent& event) const {
        setFinished("holdEvent", "UPDATE {0} SET finished = 2 where id = ? and objId = ?", event);
    }

    void unHoldAll() const { statement("unHoldAll", "UPDATE {0} SET finished = 0 where finished = 2")->step(); }

    const std::string table = "SyncEvents";
    boost::signals2::scoped_connection subscription;
};

DAO::DAO() = default;
DAO::~DAO() = default;

bool DAO::insertEvent(const SyncEvent& event) {
    auto insert = impl_->statement(
        "insertEvent", "INSERT OR IGNORE INTO {} (id, objId, parentId, type, xShareToken) VALUES (?, ?, ?, ?, ?)");
    insert->bind(1, event.id);
    insert->bind(2, event.objId);
    insert->bind(3, event.parentId);
    insert->bind(4, event.type);
    insert->bind(5, event.xShareToken);
    // The handle still holds the connection lock, so the change count is this insert's own.
    return insert->step() == db::sqliteDone && Impl::connection()->changes() > 0;
}

SyncEvent::Opt DAO::peekEventAfter(CfsId after) {
    // Reading and holding form one step under the connection lock: a second reader waits and then
    // no longer sees the row as waiting.
    auto select = impl_->statement(
        "peekEventAfter",
        "SELECT id, objId, parentId, type, xShareToken FROM {} where finished = 0 and id > ? order by id LIMIT 1");
    select->bind(1, after);
    if (select->step() != db::sqliteRow) {
        return std::nullopt;
    }
    SyncEvent event;
    event.id = select->column<int64_t>(0);
    event.objId = select->column<int64_t>(1);
    event.parentId = select->column<int64_t>(2);
    event.type = select->column<int>(3);
    event.xShareToken = select->column<std::string>(4);
    impl_->holdEvent(event);
    return event;
}

void DAO::holdEvent(const SyncEvent& event) {
    impl_->holdEvent(event);
}

void DAO::deleteEvent(const SyncEvent& event) {
    impl_->setFinished("deleteEvent", "UPDATE {0} SET finished = 1 where id = ? and objId = ?", event);
}

bool DAO::empty() {
    auto select = impl_->statement("empty", "SELECT count(*) FROM {} where finished = 0");
    return select->step() != db::sqliteRow || select->column<int64_t>(0) == 0;
}

CfsId DAO::getLastEventID() {
    // The read and its clean-up run as one step for the other threads of the engine.
    std::lock_guard lock(Impl::connection()->getMutex());
    CfsId last = 0;
    {
        auto select = impl_->statement("getLastEventID", "SELECT ifnull(max(id), 0) FROM {}");
        if (select->step() == db::sqliteRow) {
            last = select->column<int64_t>(0);
        }
    }
    impl_->statement("cleanDeletedEvents0",
                     "DELETE FROM {0} where finished = 1 and id not in (select max(id) from {0})")
        ->step();
    return last;
}

void DAO::deleteAllEvents() {
    impl_->statement("deleteAllEvents", "DELETE FROM {0}")->step();
}

void DAO::unHoldAll() {
    impl_->unHoldAll();
}

} // namespace qs::sync
