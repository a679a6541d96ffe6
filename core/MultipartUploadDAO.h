#pragma once
// Resume records of unfinished multipart uploads: table MultipartUpload, one row per object being
// uploaded, bound to the object's CFSDATA row (which carries upload = 1) by a cascading foreign
// key, so deleting the object row deletes its record.
//
// A service reached through qs::svc<qs::db::MultipartUploadDAO>(); creating it first makes sure
// the object cache (and so CFSDATA) exists, then creates the table, and does so again on every
// re-initialisation of the database service. Writers of the record bind the content location
// text (createMessage), which carries storage credentials, with SQLStatement::bindSecret.

#include "utils/PImpl.h"

namespace qs::db {

class MultipartUploadDAO {
public:
    MultipartUploadDAO();
    virtual ~MultipartUploadDAO();
    MultipartUploadDAO(const MultipartUploadDAO&) = delete;
    MultipartUploadDAO& operator=(const MultipartUploadDAO&) = delete;

private:
    class Impl;
    PImpl<Impl> impl_;
};

} // namespace qs::db
