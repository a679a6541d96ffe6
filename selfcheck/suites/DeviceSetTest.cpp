// The device side of the job model: extension rules of a restore or sync job decide for cloud
// paths without regard to case, Cyrillic included.
#include "daemon/DeviceConfiguration.h"
#include "selfcheck/suites/SuiteSupport.h"
#include "utils/UUID.h"

#include <boost/test/unit_test.hpp>
#include <nlohmann/json.hpp>

BOOST_AUTO_TEST_CASE(DeviceSetIncludeExtensionsTest) {
    using namespace qs;
    selfcheck::defaultSettings();
    const nlohmann::json jobDocument = {
        {"drs",
         {{{"verb", 1}, {"predicate", 5}, {"path", "/remote_path"}},
          {{"verb", 1}, {"predicate", 0}, {"exts", {"txt", "рУс"}}}}},
        {"schedule", 0},
        {"enabled", true},
        {"iDirection", 2},
        {"overwriteDirective", 1},
        {"jobId", UUID().str()},
        {"name", "test"},
        {"strTargetPath", "/local_path"}};
    // A device configuration whose document holds the one job, and that job as it was built.
    DeviceConfiguration::Ptr conf = DeviceConfiguration::create({{"generation", 1}, {"drss", {jobDocument}}});
    const DeviceSet::Ptr ds = conf->jobs().front();
    BOOST_CHECK(ds->accepts("/remote_path/z.txt", true));
    BOOST_CHECK(ds->accepts("/remote_path/z.TXT", true));
    BOOST_CHECK(ds->accepts("/remote_path/z.рус", true));
    BOOST_CHECK(ds->accepts("/remote_path/z.РУС", true));
}
