// A placeholder of the key/value store: it checks nothing else.
#include <boost/test/unit_test.hpp>

BOOST_AUTO_TEST_CASE(MiscDAOTest) {
    BOOST_CHECK(true);
}
