// Labels: uploader
// The timer of the upload's timing lines reports when its scope ends, also by an exception, and
// never lets its callback's failure out of the destructor.
#include "transfer/ScopedTimer.h"

#include <boost/test/unit_test.hpp>

#include <optional>
#include <stdexcept>

BOOST_AUTO_TEST_SUITE(ScopedTimerTest)

BOOST_AUTO_TEST_CASE(reportsWhenTheScopeEndsByAnException) {
    std::optional<double> seconds;
    try {
        qs::ScopedTimer timer([&](std::chrono::duration<double> elapsed) { seconds = elapsed.count(); });
        throw std::runtime_error("step failed");
    } catch (const std::runtime_error&) {
    }
    BOOST_REQUIRE(seconds);
    BOOST_TEST(*seconds >= 0.0);
}

BOOST_AUTO_TEST_CASE(aThrowingCallbackIsSwallowed) {
    bool called = false;
    BOOST_CHECK_NO_THROW({
        qs::ScopedTimer timer([&](std::chrono::duration<double>) {
            called = true;
            throw std::runtime_error("log failed");
        });
    });
    BOOST_TEST(called);
}

BOOST_AUTO_TEST_SUITE_END()
