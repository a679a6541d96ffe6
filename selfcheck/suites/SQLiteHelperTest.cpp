// A placeholder of the SQLite helper: it checks nothing else.
#include <boost/test/unit_test.hpp>

BOOST_AUTO_TEST_CASE(SQLiteHelperTest) {
    BOOST_CHECK(true);
}
