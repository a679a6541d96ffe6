#pragma once
// Resume records of unfinished multipart uploads: table MultipartUpload, one row per object being
// uploaded, bound to the object's CFSDATA row (which carries upload = 1) by a cascading foreign
// key, so deleting the object row deletes its record. The uploader writes a record when it starts
// a multipart upload and after every part, reads it before uploading a file and removes it when
// the upload is complete or unusable; the engine's start drops records older than 29 days.
//
// A service reached through qs::svc<qs::db::MultipartUploadDAO>(); creating it first makes sure
// the object cache (and so CFSDATA) exists, then creates the table, and does so again on every
// re-initialisation of the database service. The object-creation message (createMessage)
// carries storage credentials: it is bound with SQLStatement::bindSecret.
//
// Threads: any thread; insert, update and getUploadByLocalPath run their object and record work
// in one transaction. SQLite failures throw the connection's std::runtime_error; an unknown
// method name in a stored row throws std::runtime_error "Unknown TokenMethod"/"Unknown
// CryptoMethod" out of getUploadByLocalPath.

#include "core/CFSObject.h"
#include "core/RestMethods.h"
#include "utils/PImpl.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace qs::db {

// The ETags of the finished parts, in part order.
using Etags = std::vector<std::string>;

struct MultipartUploadRecord {
    using Opt = std::optional<MultipartUploadRecord>;

    // The object being uploaded (id, localPath, uploaded and the upload flag matter here).
    CFSObject object;
    rest::TokenMethod tokenMethod = rest::TokenNone;
    rest::CryptoMethod cryptoMethod = rest::CryptoNone;
    // Byte size of the upload stream.
    CfsSize size = 0;
    std::string createMessage;
    uint64_t uploadedSize = 0;
    std::string uploadId;
    Etags eTags;
};

// The stored text of a list of ETags: joined with ";".
std::string etagsToString(const Etags& eTags);
// Splits at ";"; empty parts (runs of ";") are dropped.
Etags etagsFromString(const std::string& text);

class MultipartUploadDAO {
public:
    MultipartUploadDAO();
    virtual ~MultipartUploadDAO();
    MultipartUploadDAO(const MultipartUploadDAO&) = delete;
    MultipartUploadDAO& operator=(const MultipartUploadDAO&) = delete;

    // Stores the object as an unfinished upload and its record; a record already kept for the
    // id is replaced.
    void insert(const MultipartUploadRecord& record);
    // Rewrites the record of the object's id (progress, renewed credentials).
    void update(const MultipartUploadRecord& record);
    // The record of the unfinished upload at the local path; absent when there is none.
    MultipartUploadRecord::Opt getUploadByLocalPath(Path_cref localPath);
    // Deletes the object's row while it is an unfinished upload; its record goes with it.
    void remove(const CFSObject& object);
    // Deletes the object's record only: its row stays an upload in flight, whose object a later
    // run can still take up.
    void removeRecord(const CFSObject& object);
    // Deletes unfinished uploads whose uploaded time lies more than 29 days before now.
    void removeExpired();

private:
    class Impl;
    PImpl<Impl> impl_;
};

} // namespace qs::db
