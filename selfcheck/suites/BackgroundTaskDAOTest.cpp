// A placeholder of the background-task store: it checks nothing else.
#include <boost/test/unit_test.hpp>

BOOST_AUTO_TEST_CASE(BackgroundTaskDAOTest) {
    BOOST_CHECK(true);
}
