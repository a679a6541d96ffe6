// Two cases that always fail, off by default: they show how a failed check is reported.
#include <boost/test/unit_test.hpp>

BOOST_AUTO_TEST_SUITE(negativeTest, *boost::unit_test::disabled())

BOOST_AUTO_TEST_CASE(Fail) {
    BOOST_CHECK_EQUAL("3.14159", "zdetc");
}

BOOST_AUTO_TEST_CASE(Exception) {
    BOOST_CHECK_EQUAL(3.14159, 1);
}

BOOST_AUTO_TEST_SUITE_END()
