// The SQL behind the cloud-object store's operations prepares against its own tables and runs on
// tables without matching rows.
#include "core/CFSDAO.h"
#include "selfcheck/suites/SuiteSupport.h"

#include <boost/test/unit_test.hpp>

#include <chrono>

BOOST_AUTO_TEST_CASE(CFSDAOCompileSQLTest) {
    using namespace qs;
    selfcheck::memoryStateDatabase();

    const auto& dao = svc<db::CFSDAO>();
    // The versions walk is lazy: ask it for its first batch so that its statement runs.
    dao->getOverlimitedVersions(0, "/foo")([](const CFSObject&) {});
    dao->forEachVersions(0, [](const CFSObject&) {});
    dao->getByTrunkPath("/foo", PreferDir);
    dao->getNextSyncDownload(CFSObject());
    dao->insertDownload(CFSObject());
    dao->removeDownload(CFSObject());
    dao->findTwin(CFSObject(), TimePoint());
    CFSObject a;
    a.setId(1);
    a.setParentId(2);
    a.setLocalPath("/foo");
    a.setTrunkPath("/foo");
    CFSObject b;
    b.setId(3);
    b.setParentId(4);
    b.setLocalPath("/bar");
    b.setTrunkPath("/bar");
    dao->move(a, b);
    BOOST_CHECK(true);
}
