#pragma once
// The local cache of cloud objects: table CFSDATA, one row per qs::CFSObject, and the temporary
// table Downloads, the ids of objects whose download is under way. Every lookup of a cloud object
// asks here before the cloud is asked, and everything the engine learns of or changes is written
// back here.
//
// A service reached through qs::svc<qs::db::CFSDAO>(); creating it creates the tables and
// subscribes their creation to the database service's re-initialisation, so they come back on
// every rebuilt database.
//
// Threads: any thread. Lookups and store hold the connection lock while they run (store and move
// inside one transaction). Walks on the connection's walk statements (child walks, archive,
// version and over-limit walks), which their callbacks may enter again, run their callbacks
// without the lock unless the caller holds it;
// forEachDownload runs its callback under the lock. A walk hands its callback every row in one
// record that it reuses: the reference is valid for the call only (copy what must stay). An
// exception from a callback resets the statement and reaches the caller. SQLite failures throw
// the connection's std::runtime_error.

#include "core/CFSObject.h"
#include "utils/PImpl.h"

#include <boost/logic/tribool_fwd.hpp>

#include <ctime>
#include <functional>
#include <optional>
#include <string>

namespace qs {

// Kind filter of lookups: a preference chooses among the rows, the "Only" kinds filter in SQL.
enum ObjectKind : int { PreferFile = 0, PreferDir = 1, FileOnly = 2, DirOnly = 3 };

namespace db {

class SQLStatement;

// The column list of CFSDATA; the restore subsystem's table of restored objects starts with the
// same text. A tab, not a blank, stands between "type" and its type name.
extern const char* const cfsDataColumns;

class CFSDAO {
public:
    // Hands the consumer the next batch (at most 100 records) of a lazy walk; a call that
    // delivers nothing ends it.
    using Producer = std::function<void(const CFSObject::Callback&)>;

    CFSDAO();
    virtual ~CFSDAO();
    CFSDAO(const CFSDAO&) = delete;
    CFSDAO& operator=(const CFSDAO&) = delete;

    // Writes the record (update by id, else insert). The row of an upload in flight (upload = 1)
    // is only ever rewritten by a record that is one: a plain record of the same id is dropped,
    // and the uploader ends the upload through finishUpload (or
    // MultipartUploadDAO::remove). A record in state
    // DEL_TRASH or above is
    // deleted with everything below its cloud path; a folder in LOCAL_DELETED or
    // LOCAL_DELETED_PURGED takes its local tree along (deleteTreeLocal). Throws
    // std::runtime_error "Exact cloud path required ({})" for a trunk path not starting with "/".
    void store(const CFSObject& object);
    // store, except that the row of the same id may be an upload in flight, which the record
    // (upload = 0) ends in place.
    void finishUpload(const CFSObject& object);
    // The row of the placeholder id, an upload in flight, becomes the record's row (id included)
    // when the record is a file upload in flight whose id has no row yet; false, with nothing
    // written, otherwise. Moving the row keeps the indexes of the columns that stay as they are.
    bool takeOverUpload(CfsId placeholder, const CFSObject& object);

    CFSObject::Opt getFirstByObjType(int type);
    CFSObject::Opt getSyncRoot();
    CFSObject::Opt getCFSDataByObjID(CfsId id);
    // Rows in state SUPER_COMPLETE or SYNC, and LOCAL_DELETED unless only actual ones are wanted.
    CFSObject::Opt getByLocalPath(Path_cref localPath, ObjectKind kind, bool onlyActual);
    // What an upload decision reads of the row getByLocalPath(localPath, FileOnly, true) finds,
    // read from an index without the row itself: asked for every file of every scan.
    struct CachedFile {
        TimePoint uploaded;
        CfsSize size = 0;
        TimePoint lastModified;
    };
    std::optional<CachedFile> getCachedFile(Path_cref localPath);
    // Rows that are not versions.
    CFSObject::Opt getByTrunkPath(Path_cref trunkPath, ObjectKind kind);
    CFSObject::Opt getUploadByLocalPath(Path_cref localPath);
    // A stored file with the same name, parent folder name and modification time, and with the
    // same size or uploaded before the cut-off.
    CFSObject::Opt findTwin(const CFSObject& object, TimePoint cutoff);

    // Children of the parent (of the trunk root: of the row that is its own parent), ordered by
    // lastModified ascending (true), descending (false) or not at all.
    void forEachDirectChildrenOrdered(const CFSObject& parent, boost::logic::tribool ascending,
                                      const CFSObject::Callback& callback);
    void forEachDirectChildren(const CFSObject& parent, const CFSObject::Callback& callback);
    // Archived copies with a local path, last changed before the cut-off.
    void forEachArchives(time_t cutoff, const CFSObject::Callback& callback);
    // Archived copies below the sync root; nothing without a sync root.
    void forEachSyncArchives(const CFSObject::Callback& callback);
    // Versions with a local path, last changed before the cut-off.
    void forEachVersions(time_t cutoff, const CFSObject::Callback& callback);
    // Versions beyond the newest keep of each local path (below the parent when given).
    void forEachVersionsNumber(int64_t keep, const CFSObject::Opt& parent, const CFSObject::Callback& callback);
    // The versions of the local path beyond the newest keep, newest first, as a lazy producer
    // (empty for an empty path). The producer holds its own statement and no lock.
    Producer getOverlimitedVersions(int64_t keep, Path_cref localPath);

    // Marks the row at the local path and every row below it LOCAL_DELETED (versions stay
    // versions), or with purge deletes them.
    void deleteTreeLocal(Path_cref localPath, bool purge);
    void revokeOwnSyncShare(const CFSObject& object);
    // Moves a row (same id) to the new parent and rewrites the local and cloud path prefixes of it
    // and everything below it.
    void move(const CFSObject& from, const CFSObject& to);
    // Gives the newest HOST row a new last component.
    void renameHost(const std::string& newName);

    // Queued downloads, smallest first; the callback runs under the connection lock.
    void forEachDownload(const CFSObject::Callback& callback);
    bool hasDownloads();
    // The next queued child of the parent whose download has not started.
    CFSObject::Opt getNextSyncDownload(const CFSObject& parent);
    void insertDownload(const CFSObject& object);
    void removeDownload(const CFSObject& object);

    // The record of the current row of a standard select (columns 0 to 13).
    static CFSObject readObject(const SQLStatement& statement);
    // Binds localPath, state, type, uploaded, lastModified, lastChanged, size, cloudPath,
    // xShareToken, leaf, upload and download from index on; returns the next free index.
    static int bindObject(SQLStatement& statement, int index, const CFSObject& object);

private:
    void write(const CFSObject& object, bool endsUpload);
    static void requireExactTrunkPath(const CFSObject& object);

    class Impl;
    PImpl<Impl> impl_;
};

} // namespace db
} // namespace qs
