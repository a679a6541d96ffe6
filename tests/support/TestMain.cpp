// The one entry point of every test executable.
#define BOOST_TEST_MODULE QuillstoneTests
#include <boost/test/unit_test.hpp>
