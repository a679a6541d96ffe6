// No S3 adaptor of an SDK is built here: the case only marks its place.
#include <boost/test/unit_test.hpp>

BOOST_AUTO_TEST_CASE(aws_sdk_adaptor_InitTest) {
    BOOST_CHECK(true);
}
