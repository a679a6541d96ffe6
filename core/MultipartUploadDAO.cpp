#include "core/MultipartUploadDAO.h"

#include "core/CFSDAO.h"
#include "core/DAOService.h"
#include "utils/InjectPtr.h"
#include "utils/SQLiteHelper.h"

#include <boost/signals2/connection.hpp>

namespace qs::db {

class MultipartUploadDAO::Impl {
public:
    Impl() {
        createTable();
        subscription = svc<DAOService>()->subscribe([this] { createTable(); });
    }

    void createTable() {
        // The referenced table must exist first.
        svc<CFSDAO>().operator->();
        svc<DAOService>()->getConnection()->exec(
            table, "create table if not exists {0} (id BIGINT NOT NULL, uploadId VARCHAR(130) NOT NULL, tokenMethod "
                   "VARCHAR(20) NOT NULL, cryptoMethod VARCHAR(20) NOT NULL, size BIGINT NOT NULL, createMessage "
                   "VARCHAR(1000) NOT NULL, uploadedSize BIGINT NOT NULL, eTags VARCHAR(1000), PRIMARY KEY (id), "
                   "FOREIGN KEY(id) REFERENCES CFSDATA(id) ON DELETE CASCADE)");
    }

    const std::string table = "MultipartUpload";
    boost::signals2::scoped_connection subscription;
};

MultipartUploadDAO::MultipartUploadDAO() = default;
MultipartUploadDAO::~MultipartUploadDAO() = default;

} // namespace qs::db
