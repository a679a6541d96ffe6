// A placeholder of the database service: it checks nothing else.
#include <boost/test/unit_test.hpp>

BOOST_AUTO_TEST_CASE(DAOServiceTest) {
    BOOST_CHECK(true);
}
