/*
 * Stores and queries the rows of restore jobs in one SQLite table. store and storeAll write rows;
 * getPendingByParent and getNext pick those with download = 1 that are not listed in Downloads;
 * markTempUnavailabale moves a failed one to 2, where neither finds it until
 * clearAllTempUnavailabaleFlag sets it back to 1. restoreComplete deletes the job's rows. The
 * methods go through Impl, which creates the table and its indexes and hands out statements by
 * name.
 */
#include "core/RestoreDAO.h"

#include "core/CFSDAO.h"
#include "core/DAOService.h"
#include "utils/InjectPtr.h"
#include "utils/SQLiteHelper.h"

#include <boost/signals2/connection.hpp>

namespace qs {

namespace {

// Fourteen columns, at indexes 0 to 13, so a column appended to the list is read at index 14, as
// getNext does with downloadTime. The prefix A requires each query to name its table A.
const std::string restoreSelect =
    "SELECT A.localPath, A.id, A.parentId, A.state,A.type, A.uploaded, A.lastModified, A.lastChanged,A.size, "
    "A.cloudPath, A.xShareToken, A.leaf, A.upload, A.download ";

// The order differs from the select list: id and parentId come first as ?1 and ?2, bound by store
// itself, and the remaining twelve are bound by bindObject from ?3 on. The job id follows as ?15.
const std::string restoreInsertColumns =
    "id, parentId, localPath, state, type, uploaded, lastModified, lastChanged, size, cloudPath, xShareToken, leaf, "
    "upload, download";

const std::string restorePlaceholders = "?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14";

const char* const restoreIndexStatements[] = {
    "CREATE INDEX if not exists RestoredObjects_jobId_key ON {} (jobId)",
    "CREATE INDEX if not exists RestoredObjects_download_key ON {} (download)",
    "CREATE INDEX if not exists RestoredObjects_downloadTime_key ON {} (downloadTime)",
    "CREATE INDEX if not exists RestoredObjects_parentId_key ON {} (parentId)",
    "CREATE INDEX if not exists RestoredObjects_id_key ON {} (id)",
    // The rows still to download, by folder: the next one under a folder is found without reading
    // the folder's rows that are done (a folder of n files would otherwise cost n^2 row reads).
    "CREATE INDEX if not exists RestoredObjects_pending_key ON {} (parentId) WHERE download = 1",
};

} // namespace

class RestoreDAO::Impl {
public:
    Impl() {
        createTable();
        // Runs createTable again on each notification. The callback holds this, so the connection
        // is a scoped one: it unsubscribes when Impl is destroyed, and being declared after table
        // it goes first.
        subscription = svc<db::DAOService>()->subscribe([this] { createTable(); });
    }

    static std::shared_ptr<db::SQLConnection> connection() { return svc<db::DAOService>()->getConnection(); }

    void createTable() {
        // The row queries skip ids listed in the object cache's temporary table Downloads.
        svc<db::CFSDAO>().operator->();
        // The key is the pair of job and object, so one object can have a row in several jobs, and
        // INSERT OR REPLACE finds the row to replace by it. The defaults for downloadTime and
        // attempt fill in what store's insert leaves out.
        connection()->exec(table, std::string("create table if not exists {} (") + db::cfsDataColumns +
                                      ", downloadTime BIGINT NOT NULL DEFAULT 0, jobId VARCHAR(1), attempt INT NOT "
                                      "NULL DEFAULT 1, PRIMARY KEY (jobId, id))");
        // The indexes need the table to exist, so they come after it; "if not exists" makes a
        // repeated run harmless.
        for (const char* index : restoreIndexStatements) {
            connection()->exec(table, index);
        }
    }

    db::SQLStatementPtr statement(const std::string& name, const std::string& sql) const {
        return connection()->getStatement(name, table, sql);
    }

    const std::string table = "RestoredObjects2";
    boost::signals2::scoped_connection subscription;
};

RestoreDAO::RestoreDAO() = default;
RestoreDAO::~RestoreDAO() = default;

void RestoreDAO::store(const std::string& jobId, const CFSObject& object) {
    // The usual case, a row that stays under its folder and was never retried, changes in place:
    // replacing it would rewrite every index of the table, only the changed ones are rewritten so.
    // The count of changed rows (read while the handle holds the connection) tells whether it did;
    // a RETURNING clause would build a result table for every call.
    {
        const auto connection = impl_->connection();
        static const std::string name = "storeInPlace";
        static const std::string sql =
            "UPDATE {} SET localPath = ?3, state = ?4, type = ?5, uploaded = ?6, lastModified = ?7, lastChanged = ?8, "
            "size = ?9, cloudPath = ?10, xShareToken = ?11, leaf = ?12, upload = ?13, download = ?14 WHERE jobId = ?15 "
            "AND id = ?1 AND parentId = ?2 AND downloadTime = 0 AND attempt = 1";
        auto update = impl_->statement(name, sql);
        update->bind(1, object.getId());
        update->bind(2, object.getParentId());
        db::CFSDAO::bindObject(*update, 3, object);
        update->bind(15, jobId);
        // No changed row means that the row is new, lies under another parent or was set aside
        // before. A row with attempt 3, for example, fails the WHERE clause and goes on to the
        // insert below.
        if (update->step() == db::sqliteDone && connection->changes() > 0) {
            return;
        }
    }
    static const std::string name = "store";
    static const std::string sql =
        "INSERT OR REPLACE INTO {} (" + restoreInsertColumns + ", jobId) VALUES (" + restorePlaceholders + ", ?15)";
    // The insert names neither downloadTime nor attempt, so a replaced row gets the table's
    // defaults, 0 and 1, and its retry history is gone.
    auto insert = impl_->statement(name, sql);
    insert->bind(1, object.getId());
    insert->bind(2, object.getParentId());
    db::CFSDAO::bindObject(*insert, 3, object);
    insert->bind(15, jobId);
    insert->step();
}

void RestoreDAO::storeAll(const std::string& jobId, const std::vector<CFSObject>& objects) {
    if (objects.empty()) {
        return;
    }
    const auto connection = impl_->connection();
    // Without a surrounding transaction SQLite would commit after every single statement, which is
    // slow for a long listing.
    db::SQLTransaction transaction(*connection);
    for (const CFSObject& object : objects) {
        store(jobId, object);
    }
}

CFSObject::Opt RestoreDAO::getNextByParent(const std::string& jobId, const CFSObject& folder) {
    auto rows = getPendingByParent(jobId, folder, 1);
    if (rows.empty()) {
        return std::nullopt;
    }
    return std::move(rows.front());
}

std::vector<CFSObject> RestoreDAO::getPendingByParent(const std::string& jobId, const CFSObject& folder, size_t limit) {
    static const std::string name = "getPendingByParent";
    // The literal download = 1 repeats the condition of the partial index on parentId, which lets
    // SQLite use that index; keep the two alike. There is no ORDER BY, so callers cannot count on
    // any order among the rows.
    static const std::string sql = restoreSelect +
                                   " FROM {} A where jobId = ?1 and parentId = ?2 and download = 1 and "
                                   "id not in (select id from Downloads) LIMIT ?3";
    std::vector<CFSObject> rows;
    auto select = impl_->statement(name, sql);
    select->bind(1, jobId);
    select->bind(2, folder.getId());
    select->bind(3, static_cast<int64_t>(limit));
    while (select->step() == db::sqliteRow) {
        rows.push_back(db::CFSDAO::readObject(*select));
    }
    return rows;
}

// The earliest downloadTime wins, so rows never set aside, with 0, come before retries. The time
// is not compared with the clock: a row may be returned before it is due, and the caller gets its
// time to decide whether to wait.
std::optional<std::pair<CFSObject, TimePoint>> RestoreDAO::getNext(const std::string& jobId) {
    static const std::string name = "getNext";
    static const std::string sql = restoreSelect +
                                   ", downloadTime FROM {} A where jobId = ?1 and download = 1 and id not "
                                   "in (select id from Downloads) order by downloadTime LIMIT 1";
    auto select = impl_->statement(name, sql);
    select->bind(1, jobId);
    if (select->step() != db::sqliteRow) {
        return std::nullopt;
    }
    return std::make_pair(db::CFSDAO::readObject(*select), select->column<TimePoint>(14));
}

// Finds the row in whatever download state it is, even while its id is listed in Downloads.
CFSObject::Opt RestoreDAO::getById(const std::string& jobId, CfsId id) {
    static const std::string name = "getById";
    static const std::string sql = restoreSelect + " FROM {} A where jobId = ?1 and id = ?2 LIMIT 1";
    auto select = impl_->statement(name, sql);
    select->bind(1, jobId);
    select->bind(2, id);
    if (select->step() != db::sqliteRow) {
        return std::nullopt;
    }
    return db::CFSDAO::readObject(*select);
}

std::optional<time_t> RestoreDAO::findLocalFileLastModified(const std::string& jobId, const CFSObject& object) {
    static const std::string name = "findLocalFileLastModified";
    static const std::string sql = "SELECT lastModified FROM {} WHERE id = ?1 AND jobId = ?2 and download = 0";
    auto select = impl_->statement(name, sql);
    select->bind(1, object.getId());
    select->bind(2, jobId);
    if (select->step() != db::sqliteRow) {
        return std::nullopt;
    }
    return static_cast<time_t>(select->column<int64_t>(0));
}

// Example without a wait: a row with attempt 2 and now = 1000 gets downloadTime 1000 + 5 * 60 =
// 1300 and attempt 3. Its next failure falls in the 3 to 6 range and adds 600 seconds, whatever
// wait is passed. When the job has no such row, nothing changes.
void RestoreDAO::markTempUnavailabale(const std::string& jobId, const CFSObject& object,
                                      std::optional<std::chrono::microseconds> wait, time_t now) {
    // SQLite evaluates the whole SET list with the row's old values: the delay follows the count
    // before its increment.
    auto update = impl_->statement("markTempUnavailabale",
                                   "UPDATE {} SET \n"
                                   "                download = 2 \n"
                                   "              , downloadTime = (?4 + (CASE \n"
                                   "                                                      WHEN attempt <= 2 THEN ?3\n"
                                   "                                                      WHEN attempt between 3 and 6 THEN 10\n"
                                   "                                                      ELSE 30\n"
                                   "                                                    END)*60)\n"
                                   "              , attempt = attempt + 1\n"
                                   "              where jobId = ?1 and id = ?2");
    // The cast drops fractions: a wait of 90 seconds counts as 1 minute, and one below 60 seconds
    // as 0, which makes the row due at once.
    const int64_t minutes = wait ? std::chrono::duration_cast<std::chrono::minutes>(*wait).count() : 5;
    update->bind(1, jobId);
    update->bind(2, object.getId());
    update->bind(3, minutes);
    update->bind(4, static_cast<int64_t>(now));
    update->step();
}

int RestoreDAO::getAttempts(const std::string& jobId, const CFSObject& object) {
    auto select = impl_->statement("getAttempts", "SELECT attempt FROM {} A where jobId = ?1 and id = ?2");
    select->bind(1, jobId);
    select->bind(2, object.getId());
    if (select->step() != db::sqliteRow) {
        // Cannot be mistaken for a stored count, since rows start at attempt 1 and the count only
        // goes up or back to 1.
        return 0;
    }
    return select->column<int>(0);
}

void RestoreDAO::clearAllTempUnavailabaleFlag(const std::string& jobId) {
    // Leaves downloadTime and attempt alone, so getNext still orders these rows by their retry
    // time and a further failure continues with the longer delays. Done rows, with download = 0,
    // are not touched.
    auto update = impl_->statement("clearAllTempUnavailabaleFlag",
                                   "UPDATE {} SET download = 1 where jobId = ?1 and download = 2");
    update->bind(1, jobId);
    update->step();
}

void RestoreDAO::restoreComplete(const std::string& jobId) {
    // Removes rows in every state, so a later run of the job finds no done rows and
    // findLocalFileLastModified returns nothing until new ones are stored.
    auto remove = impl_->statement("restoreComplete", "DELETE FROM {} where jobId = ?1");
    remove->bind(1, jobId);
    remove->step();
}

} // namespace qs
