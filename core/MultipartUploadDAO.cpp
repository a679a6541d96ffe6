/*
 * Keeps the state needed to resume multipart uploads in SQLite, split over two tables: the
 * object's row in CFSDATA and a record row sharing its id. Both writing methods go through one
 * helper that stores the object first and then runs the caller's statement. Reading goes the same
 * way, from local path to object to record. Deletion relies on the foreign key: removing the
 * CFSDATA row takes the record along, so two of the three removal methods never name the record
 * table.
 */
#include "core/MultipartUploadDAO.h"

#include "core/CFSDAO.h"
#include "core/DAOService.h"
#include "utils/InjectPtr.h"
#include "utils/SQLiteHelper.h"
#include "utils/TimeUtil.h"

#include <boost/algorithm/string/join.hpp>
#include <boost/algorithm/string/split.hpp>
#include <boost/signals2/connection.hpp>

namespace qs::db {

std::string etagsToString(const Etags& eTags) {
    return boost::algorithm::join(eTags, ";");
}

// Splitting can still yield an empty part at either end, and the empty text yields one, so these
// are erased afterwards. "a;;b" gives {a, b}, and "" gives an empty list, which is what a record
// without finished parts stores. An empty ETag therefore does not survive the round trip, and the
// later ones move up one place.
Etags etagsFromString(const std::string& text) {
    Etags parts;
    boost::algorithm::split(parts, text, [](char c) { return c == ';'; }, boost::algorithm::token_compress_on);
    std::erase_if(parts, [](const std::string& part) { return part.empty(); });
    return parts;
}

class MultipartUploadDAO::Impl {
public:
    Impl() {
        createTable();
        // The slot captures this and reads the table name, so it must not outlive the object.
        subscription = svc<DAOService>()->subscribe([this] { createTable(); });
    }

    void createTable() {
        // The referenced table must exist first.
        svc<CFSDAO>().operator->();
        connection()->exec(table,
                           "create table if not exists {0} (id BIGINT NOT NULL, uploadId VARCHAR(130) NOT NULL, "
                           "tokenMethod VARCHAR(20) NOT NULL, cryptoMethod VARCHAR(20) NOT NULL, size BIGINT NOT "
                           "NULL, createMessage VARCHAR(1000) NOT NULL, uploadedSize BIGINT NOT NULL, eTags "
                           "VARCHAR(1000), PRIMARY KEY (id), FOREIGN KEY(id) REFERENCES CFSDATA(id) ON DELETE "
                           "CASCADE)");
    }

    static std::shared_ptr<SQLConnection> connection() { return svc<DAOService>()->getConnection(); }

    // Writes the object as an unfinished upload, then the record through the statement whose
    // placeholders are the record's columns with the id last.
    void write(const MultipartUploadRecord& record, const std::string& name, const std::string& sql) {
        auto db = connection();
        SQLTransaction transaction(*db);
        // A copy, because the caller's record is const and the upload flag has to be set whatever
        // it held.
        CFSObject object = record.object;
        object.setUpload(true);
        // Must come before the record's statement: the record's foreign key needs a CFSDATA row
        // with this id.
        svc<CFSDAO>()->store(object);
        auto statement = db->getStatement(name, table, sql);
        statement->bind(1, record.uploadId);
        statement->bind(2, rest::tokenMethodToString(record.tokenMethod));
        statement->bind(3, rest::cryptoMethodToString(record.cryptoMethod));
        statement->bind(4, record.size);
        statement->bindSecret(5, record.createMessage);
        statement->bind(6, record.uploadedSize);
        statement->bind(7, etagsToString(record.eTags));
        // The id is taken from the copy that was stored, and is eighth because both statements
        // name it last: as the final column of the insert and in the where clause of the update.
        statement->bind(8, object.getId());
        statement->step();
    }

    const std::string table = "MultipartUpload";
    // Declared last, so destroyed first: the slot is disconnected while the table name it uses
    // still exists.
    boost::signals2::scoped_connection subscription;
};

MultipartUploadDAO::MultipartUploadDAO() = default;
MultipartUploadDAO::~MultipartUploadDAO() = default;

void MultipartUploadDAO::insert(const MultipartUploadRecord& record) {
    // A stale record of an earlier attempt must give way: a plain insert would hit the primary
    // key, and SQLite's error log would mark the whole database bad.
    impl_->write(record, "insert",
                 "Insert or replace into {} (uploadId, tokenMethod, cryptoMethod, size, createMessage, uploadedSize, "
                 "eTags, id) values (?, ?, ?, ?, ?, ?, ?, ?)");
}

// When the id has no record, the statement changes no row and reports nothing, yet the object has
// been stored as an upload.
void MultipartUploadDAO::update(const MultipartUploadRecord& record) {
    impl_->write(record, "update",
                 "Update {} set uploadId = ?, tokenMethod = ?, cryptoMethod = ?, size = ?, createMessage = ?, "
                 "uploadedSize = ?, eTags = ? where id = ?");
}

MultipartUploadRecord::Opt MultipartUploadDAO::getUploadByLocalPath(Path_cref localPath) {
    auto db = Impl::connection();
    SQLTransaction transaction(*db);
    CFSObject::Opt object = svc<CFSDAO>()->getUploadByLocalPath(localPath);
    if (!object) {
        return std::nullopt;
    }
    auto select = db->getStatement("getUploadByLocalPath", impl_->table,
                                   "SELECT uploadId, tokenMethod, cryptoMethod, size, createMessage, uploadedSize, "
                                   "eTags FROM {} WHERE id = ?");
    select->bind(1, object->getId());
    MultipartUploadRecord::Opt result;
    // The id is the primary key, so at most one row comes back; with none, the result stays empty
    // although the object exists, as after removeRecord.
    while (select->step() == sqliteRow) {
        MultipartUploadRecord record;
        record.object = *object;
        record.uploadId = select->column<std::string>(0);
        record.tokenMethod = rest::stringToTokenMethod(select->column<std::string>(1));
        record.cryptoMethod = rest::stringToCryptoMethod(select->column<std::string>(2));
        record.size = static_cast<CfsSize>(select->column<int64_t>(3));
        record.createMessage = select->column<std::string>(4);
        record.uploadedSize = static_cast<uint64_t>(select->column<int64_t>(5));
        record.eTags = etagsFromString(select->column<std::string>(6));
        result = std::move(record);
    }
    return result;
}

void MultipartUploadDAO::remove(const CFSObject& object) {
    // The upload = 1 condition spares a row that is no longer an unfinished upload.
    auto statement = Impl::connection()->getStatement("removeUpload", "CFSDATA", "DELETE FROM {} where id = ? and upload = 1");
    statement->bind(1, object.getId());
    statement->step();
}

void MultipartUploadDAO::removeRecord(const CFSObject& object) {
    auto statement = Impl::connection()->getStatement("removeUploadRecord", impl_->table, "DELETE FROM {} where id = ?");
    statement->bind(1, object.getId());
    statement->step();
}

void MultipartUploadDAO::removeExpired() {
    // 29 days are 2505600 seconds. With now at 3000000, a row uploaded at 494399 gives -1 and
    // goes, while one at 494400 gives 0 and stays: exactly 29 days is not yet expired.
    auto statement = Impl::connection()->getStatement(
        "removeExpiredUploads", "CFSDATA", "DELETE FROM {} where upload = 1 and ((uploaded + 60 * 60 * 24 * 29) - ?1) < 0");
    statement->bind(1, static_cast<int64_t>(currentTime()));
    statement->step();
}

} // namespace qs::db
