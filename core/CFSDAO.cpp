#include "core/CFSDAO.h"

#include "core/DAOService.h"
#include "utils/InjectPtr.h"
#include "utils/LogEntry.h"
#include "utils/SQLiteHelper.h"
#include "utils/TimeUtil.h"

#include <boost/algorithm/string/replace.hpp>
#include <boost/logic/tribool.hpp>
#include <boost/signals2/connection.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <iterator>
#include <string_view>
#include <stdexcept>
#include <unordered_map>
#include <vector>

namespace qs::db {

const char* const cfsDataColumns =
    "localPath NVARCHAR(512) COLLATE PATH, id BIGINT NOT NULL, parentId BIGINT NOT NULL, state INTEGER, type"
    "\t"
    "INTEGER, uploaded BIGINT, lastModified BIGINT, lastChanged BIGINT, size BIGINT, cloudPath NVARCHAR(512) NOT "
    "NULL COLLATE PATH, xShareToken VARCHAR(70), leaf INTEGER NOT NULL, upload INTEGER NOT NULL, download INTEGER "
    "NOT NULL";

namespace {

const std::string standardSelect =
    "SELECT A.localPath, A.id, A.parentId, A.state,A.type, A.uploaded, A.lastModified, A.lastChanged,A.size, "
    "A.cloudPath, A.xShareToken, A.leaf, A.upload, A.download FROM CFSDATA A ";

constexpr const char* fileClause = "(A.type >= 200 and A.type < 400)";

// Indexes of earlier versions that one of the indexes below replaces: an existing database
// drops them, so that no write keeps them up to date any more.
const char* const replacedIndexes[] = {
    "getByLocalPath_CFSDATA",
    "id_localPath_1x",
};

const char* const indexStatements[] = {
    "CREATE INDEX if not exists id_key_file_path_1x ON {} (parentId)",
    "CREATE INDEX if not exists id_date_uploaded_1x ON {} (uploaded desc)",
    "CREATE INDEX if not exists id_download_CFSDATA ON {} (download)",
    "CREATE INDEX if not exists id_size_CFSDATA ON {} (size)",
    "CREATE INDEX if not exists id_lastModified_CFSDATA ON {} (lastModified)",
    "CREATE INDEX if not exists id_basename_cloudpath_CFSDATA ON {} (basename(cloudpath))",
    "CREATE INDEX if not exists idx_localPath_CFSDATA_coll_bin ON {} (localPath COLLATE BINARY)",
    // The look-ups by local path, and the upload decision of every file of every scan, which
    // reads its few columns from this index alone, without a look at the table's row.
    "CREATE INDEX if not exists localPathState_CFSDATA ON {} (localPath, state, type, upload, uploaded, size, "
    "lastModified)",
    // The rows still to download, by folder: the next one under a folder is found without reading
    // the folder's rows that are done, which would make a folder of n files cost n^2 row reads.
    // Rows that are not queued (all of a backup's) stay out of it and cost it nothing.
    "CREATE INDEX if not exists id_pending_CFSDATA ON {} (parentId) WHERE download = 1",
    // Lookups by cloud path (a folder's row, each time a file's folder is made sure of): without it
    // every lookup reads the whole table, and a tree costs its folders times its files.
    "CREATE INDEX if not exists id_cloudPath_CFSDATA ON {} (cloudPath)",
    // The rows of unfinished uploads, which every start looks through for expired ones
    // (MultipartUploadDAO::removeExpired): without it that look reads the whole table.
    "CREATE INDEX if not exists id_upload_CFSDATA ON {} (uploaded) WHERE upload = 1",
    // The trunk root (the row that is its own parent) and the few rows of a special type (the
    // device, the sync root), looked up at every start and by every sync path test: without
    // them each of those looks reads the whole table.
    "CREATE INDEX if not exists id_trunkRoot_CFSDATA ON {} (id) WHERE parentId = id",
    "CREATE INDEX if not exists id_type_CFSDATA ON {} (type)",
};

// The path columns compare without regard to case, as their indexes are ordered; a local path is
// the file system's, where names that differ only in case are two files. The first term finds the
// rows through the index, this one keeps the exact ones.
std::string exactly(const char* column, int parameter) {
    return fmt::format("{0} = ?{1} COLLATE BINARY", column, parameter);
}

// The row of the path and the rows below it, the path compared exactly.
std::string inTree(const char* column, int parameter) {
    return fmt::format("(ischild({0}, ?{1}) and substr({0}, 1, length(?{1})) = ?{1} COLLATE BINARY) or "
                       "({0} = ?{1} and {0} = ?{1} COLLATE BINARY)",
                       column, parameter);
}

std::string kindClause(ObjectKind kind) {
    if (kind == FileOnly) {
        return std::string("and ") + fileClause;
    }
    if (kind == DirOnly) {
        return std::string("and not ") + fileClause;
    }
    return {};
}

// The name and text of one statement in its four kinds' forms.
class KindStatements {
public:
    template <typename MakeSql>
    KindStatements(const std::string& name, MakeSql makeSql) {
        for (const ObjectKind kind : {PreferFile, PreferDir, FileOnly, DirOnly}) {
            names_[kind] = name + std::to_string(kind);
            texts_[kind] = makeSql(kind);
        }
    }
    const std::string& name(ObjectKind kind) const { return names_.at(kind); }
    const std::string& sql(ObjectKind kind) const { return texts_.at(kind); }

private:
    std::array<std::string, 4> names_;
    std::array<std::string, 4> texts_;
};

// Rows come newest upload first: the first row is taken, and under a preference every later row
// of the preferred kind replaces it.
CFSObject::Opt chooseByKind(SQLStatement& statement, ObjectKind kind) {
    CFSObject::Opt chosen;
    while (statement.step() == sqliteRow) {
        CFSObject row = CFSDAO::readObject(statement);
        if (!chosen || (kind == PreferFile && row.isFile()) || (kind == PreferDir && !row.isFile())) {
            chosen = std::move(row);
        }
    }
    return chosen;
}

// As chooseByKind, for rows that come in any order: SQLite would sort them in a sorter of its own
// for each look-up (set up and torn down every time), where there are mostly one or two. Rows of
// the same upload time keep the order they came in.
CFSObject::Opt chooseNewestByKind(SQLStatement& statement, ObjectKind kind) {
    if (statement.step() != sqliteRow) {
        return std::nullopt;
    }
    CFSObject first = CFSDAO::readObject(statement);
    if (statement.step() != sqliteRow) {
        return first;
    }
    std::vector<CFSObject> rows;
    rows.push_back(std::move(first));
    do {
        rows.push_back(CFSDAO::readObject(statement));
    } while (statement.step() == sqliteRow);
    std::stable_sort(rows.begin(), rows.end(),
                     [](const CFSObject& a, const CFSObject& b) { return a.getUploaded() > b.getUploaded(); });
    CFSObject::Opt chosen;
    for (CFSObject& row : rows) {
        if (!chosen || (kind == PreferFile && row.isFile()) || (kind == PreferDir && !row.isFile())) {
            chosen = std::move(row);
        }
    }
    return chosen;
}

CFSObject::Opt lastRow(SQLStatement& statement) {
    CFSObject::Opt found;
    while (statement.step() == sqliteRow) {
        found = CFSDAO::readObject(statement);
    }
    return found;
}

// Reads the rows of a standard select into one record and one path buffer, whose memory serves
// every row: a walk's row then costs no allocation unless it holds a longer text than any before
// (or a share token).
class RowReader {
public:
    CFSObject& read(const SQLStatement& statement) {
        object_.setLocalPath(readPath(statement, 0));
        object_.setId(statement.column<int64_t>(1));
        object_.setParentId(statement.column<int64_t>(2));
        object_.setState(statement.column<int>(3));
        object_.setType(statement.column<int>(4));
        object_.setUploaded(statement.column<TimePoint>(5));
        object_.setLastModified(statement.column<TimePoint>(6));
        object_.setLastChanged(statement.column<TimePoint>(7));
        object_.setSize(static_cast<CfsSize>(statement.column<int64_t>(8)));
        object_.setTrunkPath(readPath(statement, 9));
        const auto token = statement.column<std::string_view>(10);
        object_.setShareOwner(!token.empty() && token.front() == '+');
        object_.setShareToken(token.empty() ? std::string() : std::string(token.substr(1)));
        object_.setLeaf(statement.column<int>(11) != 0);
        object_.setUpload(statement.column<int>(12) != 0);
        object_.setDownload(statement.column<int>(13) != 0);
        return object_;
    }

private:
    const Path& readPath(const SQLStatement& statement, int column) {
        const auto text = statement.column<std::string_view>(column);
        return path_.assign(text.data(), text.data() + text.size());
    }

    CFSObject object_;
    Path path_;
};

// The callback sees each row in the reader's record, valid for the call only.
void visitRows(SQLStatement& statement, const CFSObject::Callback& callback) {
    RowReader reader;
    while (statement.step() == sqliteRow) {
        callback(reader.read(statement));
    }
}

// The columns bindObject binds, in its order: placeholder ?n is column n - 1 here.
constexpr const char* boundColumns[] = {"localPath",  "state", "type",        "uploaded", "lastModified", "lastChanged",
                                        "size",       "cloudPath", "xShareToken", "leaf", "upload",       "download"};
constexpr int boundColumnCount = static_cast<int>(std::size(boundColumns));

// Which of the bound columns the row holds other values in, compared byte for byte (a path
// that differs only in case is another value): bit n - 1 stands for ?n.
// With the parent, its id bound to ?15 is bit 12.
std::string differingColumnsSql(const std::string& where, bool withParent) {
    std::string sql = "SELECT ";
    for (int i = 0; i < boundColumnCount; ++i) {
        sql += fmt::format("{}{} IS ?{} COLLATE BINARY", i == 0 ? "" : ", ", boundColumns[i], i + 1);
    }
    return sql + (withParent ? ", parentId IS ?15" : "") + " FROM {} WHERE " + where;
}

constexpr uint32_t parentBit = 1U << boundColumnCount;

// SQLite rewrites every index that holds a column an UPDATE sets, even to the value it had: an
// update names only the columns whose values change, so that finishing an upload rewrites the
// row and the one index of its time instead of all nine.
uint32_t differingColumns(SQLStatement& compare, bool withParent) {
    uint32_t mask = 0;
    for (int i = 0; i < boundColumnCount + (withParent ? 1 : 0); ++i) {
        if (compare.column<int>(i) == 0) {
            mask |= 1U << i;
        }
    }
    return mask;
}

// The name and text of the update that writes the columns of the mask, made once per mask:
// a store builds neither again. Keyed by the mask; kept per thread, so no lock guards it.
struct MaskedUpdate {
    std::string name;
    std::string sql;
};

template <typename Make>
const MaskedUpdate& maskedUpdate(std::unordered_map<uint32_t, MaskedUpdate>& made, uint32_t mask, Make make) {
    auto found = made.find(mask);
    if (found == made.end()) {
        found = made.emplace(mask, make(mask)).first;
    }
    return found->second;
}

std::string setClause(uint32_t mask) {
    std::string clause;
    for (int i = 0; i < boundColumnCount; ++i) {
        if ((mask & (1U << i)) != 0) {
            clause += fmt::format("{}{} = ?{}", clause.empty() ? "" : ", ", boundColumns[i], i + 1);
        }
    }
    if ((mask & parentBit) != 0) {
        clause += std::string(clause.empty() ? "" : ", ") + "parentId = ?15";
    }
    return clause;
}

// SQLite's substr counts characters, not bytes.
int64_t characterCount(const std::string& text) {
    int64_t count = 0;
    for (char c : text) {
        count += (static_cast<unsigned char>(c) & 0xC0) != 0x80 ? 1 : 0;
    }
    return count;
}

} // namespace

class CFSDAO::Impl {
public:
    explicit Impl(CFSDAO* owner) : owner(owner) {
        createTables();
        subscription = svc<DAOService>()->subscribe([this] { createTables(); });
    }

    std::shared_ptr<SQLConnection> connection() const { return svc<DAOService>()->getConnection(); }

    void createTables() {
        connection()->exec(table, std::string("create table if not exists {} ( ") + cfsDataColumns +
                                      ", PRIMARY KEY (id))");
        for (const char* index : replacedIndexes) {
            connection()->exec(fmt::format("DROP INDEX if exists {}", index));
        }
        for (const char* index : indexStatements) {
            connection()->exec(table, index);
        }
        connection()->exec("create temp table if not exists Downloads (id BIGINT NOT NULL, PRIMARY KEY (id))");
        connection()->exec("CREATE INDEX if not exists temp.idx_Downloads_is ON Downloads (id)");
    }

    SQLStatementPtr statement(const std::string& name, const std::string& sql) const {
        return connection()->getStatement(name, table, sql);
    }
    // A walk's statement: its callback may call back into this service, even into the same walk.
    SQLStatementPtr ownStatement(const std::string& name, const std::string& sql) const {
        return connection()->getWalkStatement(name, table, sql);
    }

    void recomputeParentLeaf(CfsId parentId) {
        // A parent that keeps its leaf value keeps its row as it is.
        static const std::string name = "update parent isLeaf ";
        static const std::string sql =
            "Update {} set leaf = id not in (select parentId from CFSDATA) WHERE id = ?1 and "
            "leaf IS NOT (id not in (select parentId from CFSDATA))";
        auto update = statement(name, sql);
        update->bind(1, parentId);
        update->step();
    }

    // Writes the bound columns of the object into the row the guard selects, naming only the
    // columns whose values change (none: no write). The guard may use ?13 (the id) and ?14 (1
    // when an in-flight row may be ended). False when the guard selects no row.
    bool updateChangedColumns(const CFSObject& object, bool endsUpload) {
        static const std::string name = "store_differs";
        static const std::string sql = differingColumnsSql("id = ?13 and (upload = 0 or ?11 = 1 or ?14 = 1)", false);
        auto compare = statement(name, sql);
        CFSDAO::bindObject(*compare, 1, object);
        compare->bind(13, object.getId());
        compare->bind(14, endsUpload ? 1 : 0);
        if (compare->step() != sqliteRow) {
            return false;
        }
        const uint32_t mask = differingColumns(*compare, false);
        compare->reset();
        if (mask == 0) {
            return true;
        }
        thread_local std::unordered_map<uint32_t, MaskedUpdate> updates;
        const MaskedUpdate& texts = maskedUpdate(updates, mask, [](uint32_t m) {
            return MaskedUpdate{fmt::format("store_update {}", m), "Update {} set " + setClause(m) + " WHERE id = ?13"};
        });
        auto update = statement(texts.name, texts.sql);
        CFSDAO::bindObject(*update, 1, object);
        update->bind(13, object.getId());
        update->step();
        return true;
    }

    // The row at the old prefix and every row below it get the new prefix.
    void replacePrefix(const Path& oldPrefix, const Path& newPrefix, const std::string& column,
                       const std::string& separator) {
        if (oldPrefix.empty() || oldPrefix == newPrefix) {
            return;
        }
        std::string sql = "Update CFSDATA set {path} = (?2 || substr({path}, ?3 + 1)) where {path}=?1 or "
                          "substr({path}, 1, ?3 + 1) = (?1 || ?4)";
        boost::algorithm::replace_all(sql, "{path}", column);
        auto update = connection()->getUncachedStatement("operator()_Update", sql);
        update->bind(1, oldPrefix);
        update->bind(2, newPrefix);
        update->bind(3, characterCount(oldPrefix.string()));
        update->bind(4, separator);
        update->step();
    }

    // Rows of the state that have a local path and were last changed before the cut-off.
    void forEachChangedBefore(const std::string& name, int state, time_t cutoff, const CFSObject::Callback& callback) {
        auto select = ownStatement(name, standardSelect + "WHERE state = " + std::to_string(state) +
                                             " and A.localPath <> '' and A.lastChanged < ?");
        select->bind(1, static_cast<int64_t>(cutoff));
        visitRows(*select, callback);
    }

    CFSDAO* owner;
    const std::string table = "CFSDATA";
    boost::signals2::scoped_connection subscription;
};

CFSDAO::CFSDAO() : impl_(this) {}
CFSDAO::~CFSDAO() = default;

CFSObject CFSDAO::readObject(const SQLStatement& statement) {
    RowReader reader;
    return std::move(reader.read(statement));
}

int CFSDAO::bindObject(SQLStatement& statement, int index, const CFSObject& object) {
    statement.bind(index++, object.getLocalPath());
    statement.bind(index++, object.getState());
    statement.bind(index++, object.getType());
    statement.bind(index++, object.getUploaded());
    statement.bind(index++, object.getLastModified());
    statement.bind(index++, object.getLastChanged());
    statement.bind(index++, object.getSize());
    statement.bind(index++, object.getTrunkPath());
    const std::string token = object.getShareToken();
    // A share token opens the shared objects to whoever holds it: never in a trace.
    statement.bindSecret(index++, token.empty() ? token : (object.isShareOwner() ? "+" : "-") + token);
    statement.bind(index++, object.isLeaf() ? 1 : 0);
    statement.bind(index++, object.isUpload() ? 1 : 0);
    statement.bind(index++, object.isDownload() ? 1 : 0);
    return index;
}

void CFSDAO::store(const CFSObject& object) {
    write(object, false);
}

void CFSDAO::finishUpload(const CFSObject& object) {
    write(object, true);
}

bool CFSDAO::takeOverUpload(CfsId placeholder, const CFSObject& object) {
    requireExactTrunkPath(object);
    if (!object.isFile() || !object.isUpload() || object.getState() >= CFSObject::DEL_TRASH ||
        object.getState() == CFSObject::SYNC) {
        return false;
    }
    auto connection = impl_->connection();
    SQLTransaction transaction(*connection);
    // One read: the placeholder row, found only while the created id has no row of its own.
    static const std::string compareName = "takeOver_differs";
    static const std::string compareSql =
        differingColumnsSql("id = ?13 and upload = 1 and not exists (SELECT 1 FROM CFSDATA WHERE id = ?14)", true);
    auto compare = impl_->statement(compareName, compareSql);
    bindObject(*compare, 1, object);
    compare->bind(13, placeholder);
    compare->bind(14, object.getId());
    compare->bind(15, object.getParentId());
    if (compare->step() != sqliteRow) {
        return false;
    }
    const uint32_t mask = differingColumns(*compare, true);
    compare->reset();
    thread_local std::unordered_map<uint32_t, MaskedUpdate> updates;
    const MaskedUpdate& texts = maskedUpdate(updates, mask, [](uint32_t m) {
        const std::string changed = setClause(m);
        return MaskedUpdate{fmt::format("takeOver_update {}", m),
                            "Update {} set id = ?14" + (changed.empty() ? "" : ", " + changed) + " WHERE id = ?13"};
    });
    auto update = impl_->statement(texts.name, texts.sql);
    bindObject(*update, 1, object);
    update->bind(13, placeholder);
    update->bind(14, object.getId());
    if ((mask & parentBit) != 0) {
        update->bind(15, object.getParentId());
    }
    update->step();
    // The placeholder row was already the parent's child: only a new parent may change its leaf.
    if ((mask & parentBit) != 0) {
        impl_->recomputeParentLeaf(object.getParentId());
    }
    return true;
}

void CFSDAO::requireExactTrunkPath(const CFSObject& object) {
    const std::string trunk = object.getTrunkPath().string();
    if (!trunk.empty() && trunk.front() != '/') {
        throw std::runtime_error(fmt::format("Exact cloud path required ({})", object.getTrunkPath()));
    }
}

void CFSDAO::write(const CFSObject& object, bool endsUpload) {
    requireExactTrunkPath(object);
    auto connection = impl_->connection();
    SQLTransaction transaction(*connection);
    const int32_t state = object.getState();
    bool updated = false;
    if (state >= CFSObject::DEL_TRASH) {
        static const std::string name = "store_Delete";
        static const std::string sql = "DELETE FROM {} where id = ? or ischild(cloudPath, ?)";
        auto remove = impl_->statement(name, sql);
        remove->bind(1, object.getId());
        remove->bind(2, object.getTrunkPath());
        remove->step();
    } else {
        updated = impl_->updateChangedColumns(object, endsUpload);
        if (!updated && !object.isUpload()) {
            // The row of an upload in flight stays until its uploader ends it: a record of the
            // same object read from the cloud meanwhile (a folder listing) must not hide it.
            static const std::string name = "store_inFlight";
            static const std::string sql = "SELECT 1 FROM {} WHERE id = ? and upload = 1 LIMIT 1";
            auto inFlight = impl_->statement(name, sql);
            inFlight->bind(1, object.getId());
            const bool kept = inFlight->step() == sqliteRow;
            inFlight->reset();
            if (kept) {
                return;
            }
        }
    }
    if (!object.isFile()) {
        if (state == CFSObject::LOCAL_DELETED) {
            deleteTreeLocal(object.getLocalPath(), false);
        } else if (state == CFSObject::LOCAL_DELETED_PURGED) {
            deleteTreeLocal(object.getLocalPath(), true);
        }
    }
    if (state >= CFSObject::DEL_TRASH) {
        impl_->recomputeParentLeaf(object.getParentId());
        return;
    }
    if (!updated) {
        {
            static const std::string name = "insert ";
            static const std::string sql =
                "INSERT INTO {} (id, parentId, localPath, state, type, uploaded, lastModified, "
                "lastChanged, size, cloudPath, xShareToken, leaf, upload, download) VALUES (?1, ?2, ?3, "
                "?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14)";
            auto insert = impl_->statement(name, sql);
            insert->bind(1, object.getId());
            insert->bind(2, object.getParentId());
            bindObject(*insert, 3, object);
            insert->step();
        }
        if (state != CFSObject::SYNC) {
            impl_->recomputeParentLeaf(object.getParentId());
        }
    }
}

CFSObject::Opt CFSDAO::getFirstByObjType(int type) {
    auto select = impl_->statement("getFirstByObjType",
                                   standardSelect + "WHERE A.type = ? order by A.uploaded desc LIMIT 1");
    select->bind(1, type);
    return lastRow(*select);
}

CFSObject::Opt CFSDAO::getSyncRoot() {
    auto select = impl_->statement("getSyncRoot", standardSelect + "WHERE type = ? LIMIT 1");
    select->bind(1, static_cast<int>(CFSObject::SYNC_ROOT));
    return lastRow(*select);
}

CFSObject::Opt CFSDAO::getCFSDataByObjID(CfsId id) {
    static const std::string name = "getCFSDataByObjID";
    static const std::string sql = standardSelect + "WHERE A.id = ?";
    auto select = impl_->statement(name, sql);
    select->bind(1, id);
    return lastRow(*select);
}

CFSObject::Opt CFSDAO::getByLocalPath(Path_cref localPath, ObjectKind kind, bool onlyActual) {
    // Asked for every file of every scan: name and text are made once per kind. A list that
    // holds a bound value is built into a temporary table at every run; a constant list and a
    // comparison are tested on the path's few index entries as they are read, in the same order.
    static const KindStatements statements("getByLocalPath", [](ObjectKind each) {
        return standardSelect + "WHERE A.localPath = ?1 and " + exactly("A.localPath", 1) +
               " and (A.state in (110, 125) or A.state = ?2) and A.upload = 0 " + kindClause(each);
    });
    SQLConnection* reader = ThreadReader::current();
    auto select = reader ? reader->getStatement(statements.name(kind), impl_->table, statements.sql(kind))
                         : impl_->statement(statements.name(kind), statements.sql(kind));
    select->bind(1, localPath);
    select->bind(2, onlyActual ? -1 : static_cast<int>(CFSObject::LOCAL_DELETED));
    return chooseNewestByKind(*select, kind);
}

std::optional<CFSDAO::CachedFile> CFSDAO::getCachedFile(Path_cref localPath) {
    // The rows getByLocalPath(localPath, FileOnly, true) reads, from the columns of the local
    // path's index alone; the newest upload is chosen as it chooses (the first of equal times).
    // The state list is tested on the path's entries ("+" keeps it out of the index search, which
    // would build the list into a temporary table at every run).
    static const std::string name = "getCachedFile";
    static const std::string sql = "SELECT A.uploaded, A.size, A.lastModified FROM {} A INDEXED BY localPathState_CFSDATA "
                                   "WHERE A.localPath = ?1 and " +
                                   exactly("A.localPath", 1) + " and +A.state in (110, 125) and A.upload = 0 " +
                                   kindClause(FileOnly);
    SQLConnection* reader = ThreadReader::current();
    auto select = reader ? reader->getStatement(name, impl_->table, sql) : impl_->statement(name, sql);
    select->bind(1, localPath);
    std::optional<CachedFile> chosen;
    while (select->step() == sqliteRow) {
        const TimePoint uploaded = select->column<TimePoint>(0);
        if (!chosen || uploaded > chosen->uploaded) {
            chosen = CachedFile{uploaded, static_cast<CfsSize>(select->column<int64_t>(1)), select->column<TimePoint>(2)};
        }
    }
    return chosen;
}

CFSObject::Opt CFSDAO::getByTrunkPath(Path_cref trunkPath, ObjectKind kind) {
    static const KindStatements statements("getByTrunkPath", [](ObjectKind each) {
        return standardSelect + "WHERE A.cloudPath = ?1 and " + exactly("A.cloudPath", 1) +
               " and A.state <> 300 and A.upload = 0 " + kindClause(each) + " order by A.uploaded desc";
    });
    auto select = impl_->statement(statements.name(kind), statements.sql(kind));
    select->bind(1, trunkPath);
    return chooseByKind(*select, kind);
}

CFSObject::Opt CFSDAO::getUploadByLocalPath(Path_cref localPath) {
    static const std::string name = "getUploadByLocalPath";
    static const std::string sql =
        standardSelect + "WHERE A.localPath = ?1 and " + exactly("A.localPath", 1) + " and A.upload = 1";
    auto select = impl_->statement(name, sql);
    select->bind(1, localPath);
    return lastRow(*select);
}

CFSObject::Opt CFSDAO::findTwin(const CFSObject& object, TimePoint cutoff) {
    static const std::string name = "findTwin";
    static const std::string sql = standardSelect +
                                   " JOIN CFSDATA P ON P.id = A.parentId WHERE A.lastModified = ?1 and (A.type >= 200 and "
                                   "A.type < 400) and basename(A.cloudpath) = ?2 and basename(P.cloudpath) = ?3 and (A.size = "
                                   "?4 or A.uploaded < ?5) and A.upload = 0 LIMIT 1";
    auto select = impl_->statement(name, sql);
    const Path& trunk = object.getTrunkPath();
    select->bind(1, object.getLastModified());
    select->bind(2, trunk.filename().string());
    select->bind(3, trunk.parent_path().filename().string());
    select->bind(4, object.getSize());
    select->bind(5, cutoff);
    return lastRow(*select);
}

void CFSDAO::forEachDirectChildrenOrdered(const CFSObject& parent, boost::logic::tribool ascending,
                                          const CFSObject::Callback& callback) {
    CfsId parentId = parent.getId();
    if (parent.getType() == CFSObject::TRUNK_ROOT) {
        parentId = 0;
        auto root = impl_->statement("trunk root id ", "SELECT id FROM CFSDATA WHERE parentId = id");
        while (root->step() == sqliteRow) {
            parentId = root->column<int64_t>(0);
        }
    }
    if (parentId == 0 && parent.getType() == CFSObject::TRUNK_ROOT) {
        return;
    }
    // Asked at every folder's end of every scan: names and texts are made once.
    struct Ordered {
        std::string name;
        std::string sql;
        explicit Ordered(const std::string& order)
            : name("forEachDirectChildrenOrdered_" + order),
              sql(fmt::format("{} WHERE A.parentId = ? and A.upload = 0 {}", standardSelect, order)) {}
    };
    static const Ordered unordered(""), oldestFirst(" ORDER BY A.lastModified"),
        newestFirst(" ORDER BY A.lastModified desc");
    const Ordered& chosen = ascending ? oldestFirst : !ascending ? newestFirst : unordered;
    auto children = impl_->ownStatement(chosen.name, chosen.sql);
    children->bind(1, parentId);
    visitRows(*children, callback);
}

void CFSDAO::forEachDirectChildren(const CFSObject& parent, const CFSObject::Callback& callback) {
    forEachDirectChildrenOrdered(parent, boost::logic::indeterminate, callback);
}

void CFSDAO::forEachArchives(time_t cutoff, const CFSObject::Callback& callback) {
    impl_->forEachChangedBefore("forEachArchives", CFSObject::LOCAL_DELETED, cutoff, callback);
}

void CFSDAO::forEachSyncArchives(const CFSObject::Callback& callback) {
    const auto root = getSyncRoot();
    if (!root) {
        return;
    }
    auto select = impl_->ownStatement("forEachSyncArchives",
                                      standardSelect + "WHERE state = 175 and ischild(cloudPath, ?1)");
    select->bind(1, root->getTrunkPath());
    visitRows(*select, callback);
}

void CFSDAO::forEachVersions(time_t cutoff, const CFSObject::Callback& callback) {
    impl_->forEachChangedBefore("forEachVersions", CFSObject::VERSION, cutoff, callback);
}

void CFSDAO::forEachVersionsNumber(int64_t keep, const CFSObject::Opt& parent, const CFSObject::Callback& callback) {
    auto select = impl_->ownStatement("forEachVersionsNumber",
                                      standardSelect +
                                          "WHERE state = 300 and A.localPath <> '' and (A.parentId = ?1 or ?1 = 0) "
                                          "order by A.localPath asc, A.uploaded desc");
    select->bind(1, parent ? parent->getId() : CfsId{0});
    RowReader reader;
    std::string previous;
    int64_t counter = 0;
    bool first = true;
    while (select->step() == sqliteRow) {
        const auto localPath = select->column<std::string_view>(0);
        if (first || localPath != previous) {
            counter = 1;
            previous.assign(localPath);
            first = false;
        } else {
            ++counter;
        }
        if (counter > keep) {
            callback(reader.read(*select));
        }
    }
}

CFSDAO::Producer CFSDAO::getOverlimitedVersions(int64_t keep, Path_cref localPath) {
    if (localPath.empty()) {
        return {};
    }
    auto select = impl_->ownStatement("getOverlimitedVersions",
                                      standardSelect + "WHERE state = 300 and A.localPath = ?1 and " + exactly("A.localPath", 1) +
                                          " order by A.uploaded desc");
    select->bind(1, localPath);
    // Stand on the newest version beyond the kept ones.
    int64_t rows = 0;
    while (select->step() == sqliteRow && ++rows <= keep) {
    }
    return [select](const CFSObject::Callback& consumer) {
        for (int delivered = 0; delivered < 100 && select->getStatus() == sqliteRow; ++delivered) {
            consumer(readObject(*select));
            select->step();
        }
    };
}

void CFSDAO::deleteTreeLocal(Path_cref localPath, bool purge) {
    if (localPath.empty()) {
        return;
    }
    if (purge) {
        auto remove = impl_->statement("deleteTreeLocal_Delete",
                                       "DELETE FROM {} where " + inTree("localPath", 1));
        remove->bind(1, localPath);
        remove->step();
        return;
    }
    // Versions inside the tree stay versions; only current objects become archived copies.
    auto update = impl_->statement("deleteTreeLocal_Update",
                                   "Update {0} set state = ?3, lastModified=?1 where (" + inTree("localPath", 2) + ") and state != 300");
    update->bind(1, static_cast<int64_t>(currentTime()));
    update->bind(2, localPath);
    update->bind(3, static_cast<int>(CFSObject::LOCAL_DELETED));
    update->step();
}

void CFSDAO::revokeOwnSyncShare(const CFSObject& object) {
    if (object.getLocalPath().empty()) {
        return;
    }
    auto update = impl_->statement("revokeOwnSyncShare",
                                   "Update {0} set xShareToken = '' where " + inTree("localPath", 1));
    update->bind(1, object.getLocalPath());
    update->step();
}

void CFSDAO::move(const CFSObject& from, const CFSObject& to) {
    if (from.getId() != to.getId()) {
        return;
    }
    auto connection = impl_->connection();
    SQLTransaction transaction(*connection);
    if (from.getParentId() != to.getParentId()) {
        auto update =
            connection->getUncachedStatement("move", "Update CFSDATA set parentId = ?2 where id=?1 and cloudPath=?3");
        update->bind(1, from.getId());
        update->bind(2, to.getParentId());
        update->bind(3, from.getTrunkPath());
        update->step();
    }
    const std::string separator(1, CFSObject::localPathSeparator(from.getLocalPath().string()));
    impl_->replacePrefix(from.getLocalPath(), to.getLocalPath(), "localPath", separator);
    if (to.getTrunkPath() != Path("/")) {
        impl_->replacePrefix(from.getTrunkPath(), to.getTrunkPath(), "cloudPath", "/");
    }
}

void CFSDAO::renameHost(const std::string& newName) {
    const auto host = getFirstByObjType(CFSObject::HOST);
    if (!host) {
        return;
    }
    CFSObject renamed = *host;
    renamed.setTrunkPath(host->getTrunkPath().parent_path() / newName);
    move(*host, renamed);
}

void CFSDAO::forEachDownload(const CFSObject::Callback& callback) {
    auto select = impl_->statement("forEachDownload", standardSelect + "WHERE download = 1 order by size");
    visitRows(*select, callback);
}

bool CFSDAO::hasDownloads() {
    auto select = impl_->statement("hasDownloads", "SELECT count(*) FROM CFSDATA WHERE download = 1");
    int64_t count = 0;
    while (select->step() == sqliteRow) {
        count = select->column<int64_t>(0);
    }
    return count > 0;
}

CFSObject::Opt CFSDAO::getNextSyncDownload(const CFSObject& parent) {
    static const std::string name = "getNextSyncDownload";
    static const std::string sql =
        standardSelect + "WHERE download = 1 and parentId = ? and id not in (select id from Downloads) LIMIT 1";
    auto select = impl_->statement(name, sql);
    select->bind(1, parent.getId());
    return lastRow(*select);
}

void CFSDAO::insertDownload(const CFSObject& object) {
    static const std::string key = "insertDownload";
    static const std::string sql = "INSERT OR IGNORE INTO Downloads (id) VALUES (?1)";
    auto insert = impl_->connection()->getStatement(key, sql);
    insert->bind(1, object.getId());
    insert->step();
}

void CFSDAO::removeDownload(const CFSObject& object) {
    static const std::string key = "removeDownload";
    static const std::string sql = "DELETE FROM Downloads WHERE id=?1";
    auto remove = impl_->connection()->getStatement(key, sql);
    remove->bind(1, object.getId());
    remove->step();
}

} // namespace qs::db
