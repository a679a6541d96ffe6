// The self-check's fmt suite as a program of its own: its cases, with the module's main. The
// engine's run works in a fresh scratch folder, where no "fmt" folder of programs can be; this
// program runs in the working folder its caller gives it (tests/app/SelfCheckTest.cpp).
#define BOOST_TEST_MODULE fmtSuite
#include <boost/test/unit_test.hpp>
