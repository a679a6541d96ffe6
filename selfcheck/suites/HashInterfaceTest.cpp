// A placeholder of the digest interface: the stream suites exercise it.
#include <boost/test/unit_test.hpp>

BOOST_AUTO_TEST_CASE(HashInterfaceTest0) {
    BOOST_CHECK(true);
}
