/*
 * Records what last happened to a file in an SQLite table and answers questions about paths in
 * JSON: the recorded history, the state and icon of given paths, and the menu items that fit them.
 * Events enter through store, which keeps one row per pair of local and cloud path; getInfo adds
 * cached objects from CFSDATA for paths without history. Impl creates the tables and holds the
 * query helpers. The local-server probe has to be set before an Impl is built or an event is
 * stored, because asking without one throws.
 */
#include "core/FileAccessHistoryDAO.h"

#include "core/CFSDAO.h"
#include "core/DAOService.h"
#include "core/JobSet.h"
#include "core/MiscDAO.h"
#include "core/SettingsManager.h"
#include "utils/InjectPtr.h"
#include "utils/JsonUtil.h"
#include "utils/SQLiteHelper.h"
#include "utils/TimeUtil.h"
#include "utils/Util.h"

#include <boost/signals2/connection.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>

namespace qs::db {

namespace {

constexpr const char* kHistoryTable = "FileAccessHistory";
constexpr const char* kPathsTable = "Paths";
// cachedPart in getInfoFor spells the same text inside its SQL, so the two have to change
// together.
constexpr const char* kNoJob = "<none>";
constexpr size_t kRowsKept = 100;

// The same SELECT list for history rows and cached rows: time, job, jobType, localPath,
// cloudPath, event, details, type. History rows always read as files.
constexpr const char* kHistorySelect = "SELECT time, job, jobType, localPath, cloudPath, event, details, 200 ";

struct ProbeHolder {
    std::mutex mutex;
    std::function<bool()> probe;
};

ProbeHolder& probeHolder() {
    static ProbeHolder holder;
    return holder;
}

std::shared_ptr<SQLConnection> historyConnection() {
    return svc<DAOService>()->getConnection();
}

// The path less its last element, cut at the separator of the path's own style; empty when there
// is no parent.
std::string historyParentPath(const std::string& path) {
    // With "/" as separator, "/a/b/" gives "/a", "/a" gives "/", "a" gives an empty text and "/"
    // gives itself. The loop stops at one character so that a root is not trimmed away.
    const char separator = CFSObject::localPathSeparator(path);
    std::string trimmed = path;
    while (trimmed.size() > 1 && trimmed.back() == separator) {
        trimmed.pop_back();
    }
    const auto last = trimmed.rfind(separator);
    if (last == std::string::npos) {
        return {};
    }
    if (last == 0) {
        return trimmed.substr(0, 1);
    }
    return trimmed.substr(0, last);
}

bool isHistoryFileType(int64_t type) {
    return type >= CFSObject::FILE && type < CFSObject::TRASH_ROOT;
}

// Reads columns by position, so a SELECT passed here must keep the order of kHistorySelect.
// "stateInt" is a working value for getInfoFor; the callers erase it before the reply is written.
nlohmann::json historyRowObject(const SQLStatement& row) {
    const auto event = static_cast<CFSObject::Event>(row.column<int>(5));
    const int64_t type = row.column<int64_t>(7);
    return {
        {"lastStateChange", row.column<int64_t>(0)},
        {"job", row.column<std::string>(1)},
        {"jobType", row.column<std::string>(2)},
        {"localPath", row.column<std::string>(3)},
        {"cloudPath", row.column<std::string>(4)},
        {"state", CFSObject::eventToString(event)},
        {"stateInt", static_cast<int>(event)},
        {"details", row.column<std::string>(6)},
        {"type", type},
        {"isFile", isHistoryFileType(type)},
    };
}

} // namespace

class FileAccessHistoryDAO::Impl {
public:
    Impl() {
        // Without a local server there are no tables and no subscription, and the methods that
        // write return early on the same test.
        if (!FileAccessHistoryDAO::localServerExists()) {
            return;
        }
        createTables();
        subscription = svc<DAOService>()->subscribe([this] { createTables(); });
    }

    void createTables() {
        // CFSDATA is read by the queries below.
        svc<CFSDAO>().operator->();
        auto db = historyConnection();
        db->exec(tableName,
                 "create table if not exists {} (time BIGINT NOT NULL, job NVARCHAR(512) NOT NULL, jobType NVARCHAR(512) "
                 "NOT NULL, localPath NVARCHAR(512) NOT NULL COLLATE PATH, cloudPath NVARCHAR(512) NOT NULL COLLATE PATH, "
                 "event INTEGER NOT NULL DEFAULT 0, details NVARCHAR(512))");
        db->exec(tableName, "CREATE INDEX if not exists idx_{0}_time ON {0} (time)");
        // The column itself collates by PATH, which the path lookups override with BINARY. An
        // index serves a comparison only in its own collation, so this one is needed beside the
        // unique index.
        db->exec(tableName, "CREATE INDEX if not exists idx_{0}_localPath1 ON {0} (localPath COLLATE BINARY)");
        // This index is what makes INSERT OR REPLACE in store overwrite the earlier row of the
        // same path pair; without it a new row would be added for each event.
        db->exec(tableName, "CREATE UNIQUE INDEX if not exists idx_{0}_unique ON {0} (localPath, cloudPath)");
        db->exec(pathsTableName, "create temp table if not exists {} (path NVARCHAR(512) NOT NULL UNIQUE)");
        db->exec(pathsTableName, "CREATE INDEX if not exists temp.idx_{0}_path ON {0} (path)");
    }

    // Fills Paths with the texts of the array (one trailing separator removed); returns how many
    // elements the array has.
    size_t storePaths(SQLConnection& db, const nlohmann::json& paths) {
        if (!paths.is_array()) {
            throw std::runtime_error("Should be array of strings");
        }
        {
            // Leftovers of an earlier request would join into this one's result. SQLite ignores
            // case in table names, so "paths" is the table of kPathsTable.
            auto clear = db.getStatement("storePaths_delete", pathsTableName, "DELETE FROM paths");
            clear->step();
        }
        for (const auto& element : paths) {
            if (!element.is_string()) {
                throw std::runtime_error("Not a string in array");
            }
            std::string path = element.get<std::string>();
            // A lone "/" is kept. "/a/" and "/a" both become "/a", and OR IGNORE drops the second,
            // so the table can hold fewer rows than the returned count.
            if (path.size() > 1 && (path.back() == '/' || path.back() == '\\')) {
                path.pop_back();
            }
            auto insert = db.getStatement("storePaths_insert", pathsTableName, "INSERT OR IGNORE INTO {} VALUES (?)");
            insert->bind(1, path);
            insert->step();
        }
        return paths.size();
    }

    // The state a cached folder shows: the first of "queued for upload", "upload failed",
    // "queued for download", "download failed" found among the history rows below it.
    std::optional<CFSObject::Event> folderState(SQLConnection& db, const std::string& key, const std::string& folder) {
        const char separator = key == "localPath" ? CFSObject::localPathSeparator(folder) : '/';
        // The closing separator keeps siblings out: "/a/b" searches for "/a/b/", which "/a/bc"
        // does not start with. Comparing with substr instead of LIKE means "%" and "_" in a name
        // stand for themselves.
        const std::string prefix = !folder.empty() && folder.back() == separator ? folder : folder + separator;
        // Rows strictly below the folder: their path starts with the folder and a separator.
        auto select = db.getStatement("getInfoFor1_directory_select_" + key,
                                      fmt::format("SELECT DISTINCT CASE f.event WHEN 2 THEN 1 WHEN 11 THEN 1 WHEN 6 THEN 5 "
                                                  "WHEN 12 THEN 5 ELSE f.event END FROM FileAccessHistory f WHERE "
                                                  "substr(f.{0}, 1, length(?1)) = ?1 COLLATE BINARY",
                                                  key));
        select->bind(1, prefix);
        std::set<int> events;
        while (select->step() == sqliteRow) {
            events.insert(select->column<int>(0));
        }
        // The query has already folded events 2 and 11 into 1, and 6 and 12 into 5. The order of
        // this list, not that of the rows, decides: a folder with both a failed upload and a
        // queued download below it shows the failed upload.
        for (const auto event : {CFSObject::UploadQueue, CFSObject::UploadingError, CFSObject::DownloadQueue,
                                 CFSObject::DownloadingError}) {
            if (events.count(event) != 0) {
                return event;
            }
        }
        return std::nullopt;
    }

    // The row's type decides first; the rest depends on where the path lies relative to the sync
    // root. With the root at "/data/Sync", "/data" gets "root", and "/data/docs" gets "backup" if
    // it is among the include paths, while "/data/docs/x" gets "none" even when included, because
    // its parent is another folder. Call it with infoMutex held, as getInfo does: it reads
    // syncRoot and backupIncludePaths.
    std::string icon(const nlohmann::json& row) const {
        const int64_t type = row.at("type").get<int64_t>();
        if (type == CFSObject::SYNC_ROOT) {
            return "sync";
        }
        if (type == CFSObject::SYNC_SHAREE_ROOT) {
            return "sharee";
        }
        if (type == CFSObject::SYNC_SHARER_ROOT) {
            return "sharer";
        }
        if (!syncRoot) {
            return "none";
        }
        const std::string localPath = row.at("localPath").get<std::string>();
        const std::string syncParent = historyParentPath(syncRoot->getLocalPath().string());
        if (util::pathEquals(Path(syncParent), Path(localPath))) {
            return "root";
        }
        if (backupIncludePaths.is_array() && util::pathEquals(Path(syncParent), Path(historyParentPath(localPath)))) {
            for (const auto& include : backupIncludePaths) {
                if (include.is_string() && util::pathEquals(Path(include.get<std::string>()), Path(localPath))) {
                    return "backup";
                }
            }
        }
        return "none";
    }

    void getInfoFor(nlohmann::json& result, const std::string& key, const nlohmann::json& request) {
        const auto found = request.find(key);
        if (found == request.end()) {
            return;
        }
        const nlohmann::json& paths = *found;
        auto db = historyConnection();
        std::optional<SQLTransaction> transaction;
        std::optional<SQLStatementPtr> select;
        // The columns match kHistorySelect one for one, since UNION ALL pairs them by position.
        // The doubled braces in the texts below survive fmt::format as {0}, the place for the
        // column name in key.
        const std::string cachedPart =
            "\t\tSELECT lastModified, '<none>', '<none>', localPath, cloudPath \t\t\t\t\t\t\t, CASE state WHEN 175 THEN 9 "
            "\t\t\t\t\t\t\t\tELSE 3 \t\t\t\t\t\t\t\tEND as event \t\t\t\t\t\t\t, '' \t\t\t\t\t\t\t, type \t\tFROM CFSDATA a ";
        // One path is bound directly; more go through the Paths table inside a transaction. An
        // empty array also lands here, and at(0) throws. In both forms NOT IN leaves a path with
        // history out of the cached half, so it is not reported from both.
        if (paths.size() < 2) {
            select = db->getStatement(
                "getInfoFor1_select_Path" + key, key,
                fmt::format("{}\t\tFROM FileAccessHistory a where {{0}} = ?1 COLLATE BINARY \tUNION ALL {}\t\tWHERE {{0}} = ?1 "
                            "COLLATE BINARY AND state < 300 AND upload = 0 AND {{0}} COLLATE BINARY NOT IN (SELECT {{0}} "
                            "FROM FileAccessHistory) \t",
                            kHistorySelect, cachedPart));
            (*select)->bind(1, paths.at(0).get<std::string>());
        } else {
            transaction.emplace(*db);
            storePaths(*db, paths);
            select = db->getUncachedStatement(
                "getInfoFor1_select_Paths" + key, key,
                fmt::format("{}\t\tFROM FileAccessHistory a INNER JOIN Paths on {{0}} = path COLLATE BINARY \tUNION ALL "
                            "{}INNER JOIN Paths on {{0}} = path COLLATE BINARY \t\tWHERE state < 300 AND upload = 0 AND "
                            "{{0}} COLLATE BINARY NOT IN (SELECT {{0}} FROM FileAccessHistory) \t",
                            kHistorySelect, cachedPart));
        }
        std::vector<nlohmann::json> rows;
        while ((*select)->step() == sqliteRow) {
            rows.push_back(historyRowObject(**select));
        }
        // The rows are copied out and the statement released before folderState runs its own query
        // on the connection.
        select.reset();
        nlohmann::json objects = nlohmann::json::array();
        for (auto& row : rows) {
            // This concerns cached folders, since history rows count as files. Only the "state"
            // text is replaced; when folderState finds nothing, it remains as read.
            if (row.at("stateInt").get<int>() == static_cast<int>(CFSObject::Uploaded) && !row.at("isFile").get<bool>()) {
                if (const auto state = folderState(*db, key, row.at(key).get<std::string>())) {
                    row["state"] = CFSObject::eventToString(*state);
                }
            }
            row.erase("stateInt");
            row["icon"] = icon(row);
            objects.push_back(std::move(row));
        }
        if (!objects.empty()) {
            result[key] = std::move(objects);
        }
    }

    const std::string tableName = kHistoryTable;
    const std::string pathsTableName = kPathsTable;
    std::mutex infoMutex;
    CFSObject::Opt syncRoot;
    nlohmann::json backupIncludePaths;
    // The last member is destroyed first: the slot captures this and uses the table names, so it
    // must be disconnected before they go.
    boost::signals2::scoped_connection subscription;
};

void FileAccessHistoryDAO::setLocalServerProbe(std::function<bool()> probe) {
    auto& holder = probeHolder();
    std::lock_guard lock(holder.mutex);
    holder.probe = std::move(probe);
}

bool FileAccessHistoryDAO::localServerExists() {
    // Copied under the lock and called after its release, so a slow probe does not block
    // setLocalServerProbe, and one that uses the holder itself does not deadlock.
    std::function<bool()> probe;
    {
        auto& holder = probeHolder();
        std::lock_guard lock(holder.mutex);
        probe = holder.probe;
    }
    if (!probe) {
        throw std::logic_error(kLocalServerProbeUnwired);
    }
    return probe();
}

bool FileAccessHistoryDAO::localServerProbeWired() {
    auto& holder = probeHolder();
    std::lock_guard lock(holder.mutex);
    return static_cast<bool>(holder.probe);
}

FileAccessHistoryDAO::FileAccessHistoryDAO() = default;
FileAccessHistoryDAO::~FileAccessHistoryDAO() = default;

void FileAccessHistoryDAO::onFileEvent(const JobSetPtr& job, const CFSObject& object, CFSObject::Event event,
                                       const std::string& details) {
    if (job) {
        store(job->name(), job->jobType(), object, event, details);
    } else {
        store(kNoJob, kNoJob, object, event, details);
    }
}

void FileAccessHistoryDAO::removeDirectory(const JobSetPtr&, const CFSObject& folder, bool purged) {
    if (!localServerExists()) {
        return;
    }
    // The rows keep their job, and an UPDATE adds none, so children without history stay without.
    // The numbered parameters tie a value to its place in the text, which is why the time can be
    // bound last as ?4.
    auto update = historyConnection()->getStatement(
        "removeDirectory", impl_->tableName,
        "UPDATE {} SET time = ?4, event = ?1, details = ?2 where ischild(localPath, ?3)");
    update->bind(1, static_cast<int>(purged ? CFSObject::DeletedPurged : CFSObject::Deleted));
    update->bind(2, fmt::format("Deleted along with {}", folder.getLocalPath().string()));
    update->bind(3, folder.getLocalPath());
    update->bind(4, static_cast<int64_t>(currentTime()));
    update->step();
}

void FileAccessHistoryDAO::store(const std::string& job, const std::string& jobType, const CFSObject& object,
                                 CFSObject::Event event, const std::string& details) {
    if (!localServerExists()) {
        return;
    }
    auto insert = historyConnection()->getStatement(
        "store", impl_->tableName,
        "INSERT OR REPLACE INTO {} (time, job, jobType, localPath, cloudPath, event, details) VALUES (?, ?, ?, ?, ?, ?, ?)");
    insert->bind(1, static_cast<uint64_t>(currentTime()));
    insert->bind(2, job);
    insert->bind(3, jobType);
    insert->bind(4, object.getLocalPath());
    insert->bind(5, object.getTrunkPath().string());
    insert->bind(6, static_cast<int>(event));
    insert->bind(7, details);
    insert->step();
}

void FileAccessHistoryDAO::getAll(std::string& reply) {
    // There is no ORDER BY, so the order of the rows is not defined. An empty table gives an empty
    // "files" array.
    auto select = historyConnection()->getStatement("getAll", impl_->tableName, std::string(kHistorySelect) + " FROM {} a");
    nlohmann::json files = nlohmann::json::array();
    while (select->step() == sqliteRow) {
        auto row = historyRowObject(*select);
        row.erase("stateInt");
        files.push_back(std::move(row));
    }
    reply = jsonDump(nlohmann::json{{"files", std::move(files)}});
}

void FileAccessHistoryDAO::getInfo(std::string& reply, const std::string& request) {
    // The sync root and the include paths are shared by the listener threads that ask.
    std::lock_guard lock(impl_->infoMutex);
    // Looked up until a sync root is found, then kept; the include paths are read afresh on each
    // call.
    if (!impl_->syncRoot) {
        impl_->syncRoot = svc<CFSDAO>()->getSyncRoot();
    }
    impl_->backupIncludePaths = getMiscDAO()->getValue("BackupIncludePaths");
    const auto document = nlohmann::json::parse(request);
    if (!document.is_object()) {
        throw std::runtime_error("Top level node should be object");
    }
    nlohmann::json result = nlohmann::json::object();
    impl_->getInfoFor(result, "localPath", document);
    reply = jsonDump(result);
}

void FileAccessHistoryDAO::getMenuItemsFor(std::string& reply, const std::string& request) {
    // Starts from the full list and takes items away path by path, so an item survives if no path
    // rules it out. The set sorts the names, which fixes their order in the reply.
    std::set<std::string> items = {"ShowOnSite",      "ShowArchives",      "ShowVersions",      "Backup",
                                   "CreateBackupJob", "RestoreFromBackup", "SyncShareDirectory", "BackupThisFolder"};
    if (svc<SettingsManager>()->getBool("SharedLinksSupport", true)) {
        items.insert("GetSharedLink");
    }
    const auto document = nlohmann::json::parse(request);
    if (!document.is_array() || document.empty()) {
        throw std::runtime_error("Should be not empty array of strings");
    }
    auto db = historyConnection();
    std::optional<SQLTransaction> transaction;
    std::optional<SQLStatementPtr> select;
    // LEFT JOIN keeps a path without a matching CFSDATA row in the result, with NULL for type and
    // state.
    if (document.size() == 1) {
        select = db->getStatement("getMenuItemsFor_select_Path",
                                  "SELECT b.path, a.type, a.state, a.xShareToken \t\tFROM (SELECT ?1 as path, 0 as state) b "
                                  "LEFT JOIN CFSDATA a on a.state < 175 and a.localPath = b.path COLLATE BINARY \t");
        (*select)->bind(1, document.at(0).get<std::string>());
    } else {
        transaction.emplace(*db);
        impl_->storePaths(*db, document);
        select = db->getStatement("getMenuItemsFor_select_Paths",
                                  "SELECT b.path, a.type, a.state, a.xShareToken \t\tFROM Paths b LEFT JOIN CFSDATA a on "
                                  "a.state < 175 and a.localPath = b.path COLLATE BINARY \t");
    }
    auto drop = [&items](std::initializer_list<const char*> names) {
        for (const char* name : names) {
            items.erase(name);
        }
    };
    while ((*select)->step() == sqliteRow) {
        const SQLStatement& row = **select;
        const std::string path = row.column<std::string>(0);
        int type = 0;
        // A path without a cached row is judged on disk; what is not a directory there counts as a
        // file.
        if (row.columnType(1) == 5 /* NULL */) {
            type = isDirectoryNoThrow(Path(path)) ? CFSObject::DIR : CFSObject::FILE;
        } else {
            type = row.column<int>(1);
        }
        const int state = row.columnType(2) == 5 ? 0 : row.column<int>(2);
        const std::string shareToken = row.column<std::string>(3);
        const bool file = isHistoryFileType(type);
        if (state == CFSObject::INCOMPLETE) {
            drop({"ShowOnSite", "ShowArchives", "ShowVersions", "GetSharedLink", "RestoreFromBackup", "SyncShareDirectory"});
        }
        // Sharing fits a synced folder that is not the sync root and carries no share token yet;
        // one path that fails this removes the item for the whole selection.
        if (!(state == CFSObject::SYNC && !file && type != CFSObject::SYNC_ROOT && shareToken.empty())) {
            drop({"SyncShareDirectory"});
        }
        if (file) {
            drop({"ShowArchives", "BackupThisFolder"});
        } else {
            drop({"ShowVersions"});
        }
    }
    select.reset();
    // Counts the request, not the stored rows: the same path sent twice is still a multiple
    // selection. Two files, neither in state INCOMPLETE, end with Backup, CreateBackupJob,
    // RestoreFromBackup and, if the setting is on, GetSharedLink.
    if (document.size() > 1) {
        drop({"ShowOnSite", "ShowArchives", "ShowVersions", "SyncShareDirectory", "BackupThisFolder"});
    }
    reply = jsonDump(nlohmann::json(std::vector<std::string>(items.begin(), items.end())));
}

void FileAccessHistoryDAO::clearOld() {
    if (!localServerExists()) {
        return;
    }
    // Formatting turns {{0}} into {0} for the table name and fills in 100 as the limit. With 130
    // rows, the 30 with the oldest times go; among equal times the choice is SQLite's.
    auto remove = historyConnection()->getStatement(
        "clearOld", impl_->tableName,
        fmt::format("DELETE FROM {{0}} WHERE ROWID not IN (SELECT ROWID FROM {{0}} ORDER BY time desc LIMIT {});", kRowsKept));
    remove->step();
}

void FileAccessHistoryDAO::cleanUnfinished() {
    if (!localServerExists()) {
        return;
    }
    // These are the six event numbers that the query in folderState folds into 1 and 5. Rows with
    // other events stay.
    auto remove =
        historyConnection()->getStatement("cleanUnfinished", impl_->tableName, "DELETE FROM {0} WHERE event IN (1, 2, 5, 6, 11, 12);");
    remove->step();
}

} // namespace qs::db
