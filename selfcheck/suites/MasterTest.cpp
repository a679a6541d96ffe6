// The head of the self-check module: it comes first in link order, so its objects exist before
// any suite registers.
#include <boost/test/unit_test.hpp>

namespace {

// The module's global configuration: made when a run starts, destroyed when it ends, and
// neither does anything.
class MyConfig {};

} // namespace

BOOST_TEST_GLOBAL_CONFIGURATION(MyConfig);
