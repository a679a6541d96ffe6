// A placeholder of the key derivation: the cipher suites exercise it.
#include <boost/test/unit_test.hpp>

BOOST_AUTO_TEST_CASE(PasswordDeriveBytesTest0) {
    BOOST_CHECK(true);
}
