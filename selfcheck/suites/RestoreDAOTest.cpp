// The SQL behind the restore progress table's operations prepares against its own tables
// (and the object cache's Downloads) and runs on tables without rows of the job.
#include "core/CFSObject.h"
#include "core/RestoreDAO.h"
#include "selfcheck/suites/SuiteSupport.h"
#include "utils/TimeUtil.h"
#include "utils/UUID.h"

#include <boost/test/unit_test.hpp>

#include <optional>

BOOST_AUTO_TEST_CASE(RestoreDAOCompileSQLTest) {
    using namespace qs;
    selfcheck::memoryStateDatabase();

    const UUID jobId;
    const auto& dao = svc<RestoreDAO>();
    dao->store(jobId, CFSObject());
    dao->findLocalFileLastModified(jobId, CFSObject());
    dao->restoreComplete(jobId);
    dao->getNextByParent(jobId, CFSObject());
    dao->getNext(jobId);
    dao->markTempUnavailabale(jobId, CFSObject(), std::nullopt, currentTime());
    dao->getAttempts(jobId, CFSObject());
    dao->clearAllTempUnavailabaleFlag(jobId);
    BOOST_CHECK(true);
}
