// Labels: foundation
#include "utils/AssertError.h"
#include "utils/ErrorInfo.h"
#include "utils/JsonUtil.h"

#include <boost/assert.hpp>
#include <boost/exception/get_error_info.hpp>
#include <boost/exception/info.hpp>
#include <boost/test/unit_test.hpp>
#include <boost/throw_exception.hpp>

namespace {

// Checks how exceptions are turned into text, and how error codes, JSON documents and time points
// convert. infoOf runs a callable and asks currentExceptionInfo for the text while the handler is
// still active, because that function takes no argument and depends on the exception being
// handled. A callable that returns normally yields "nothing thrown", so a missing throw shows up
// as a wrong text. The JSON dump case switches the global jsonPrettyPrint through a scope guard.
std::string infoOf(const std::function<void()>& thrower) {
    try {
        thrower();
    } catch (...) {
        return qs::currentExceptionInfo();
    }
    return "nothing thrown";
}

// The destructor sets the flag to false instead of restoring the earlier value, so these guards
// must not be nested: leaving the inner one would switch the outer one off.
struct PrettyPrint {
    explicit PrettyPrint(bool on) { qs::jsonPrettyPrint = on; }
    ~PrettyPrint() { qs::jsonPrettyPrint = false; }
};

} // namespace

BOOST_AUTO_TEST_SUITE(ErrorInfoTest)

BOOST_AUTO_TEST_CASE(assertionsThrowInsteadOfAborting) {
    try {
        BOOST_ASSERT_MSG(1 + 1 == 3, "arithmetic is broken");
        // BOOST_FAIL leaves the test with an exception of its own type, which the handler below
        // does not catch.
        BOOST_FAIL("assertion did not throw");
    } catch (const qs::AssertError& error) {
        BOOST_TEST(std::string(error.what()) == "arithmetic is broken");
        const auto* function = boost::get_error_info<boost::throw_function>(error);
        BOOST_REQUIRE(function);
        // Boost.Test places the body of a case in a member function called test_method, so the
        // recorded function name must contain it.
        BOOST_TEST(std::string(*function).find("test_method") != std::string::npos);
        BOOST_TEST(qs::currentExceptionInfo() == "arithmetic is broken");
    }
    BOOST_CHECK_THROW(BOOST_ASSERT(false), std::runtime_error);
    BOOST_CHECK_THROW(BOOST_ASSERT(false), boost::exception);
    // With no message given, the text is the asserted expression itself.
    BOOST_TEST(infoOf([] { BOOST_ASSERT(2 < 1); }) == "2 < 1");
}

BOOST_AUTO_TEST_CASE(exceptionTexts) {
    BOOST_TEST(infoOf([] { throw 42; }) == "Unknown exception type");
    BOOST_TEST(infoOf([] { throw std::runtime_error("plain"); }) == "plain");
    BOOST_TEST(infoOf([] {
        boost::throw_exception(boost::enable_error_info(std::runtime_error("stuck")) << qs::stacktrace_info("#0 f"), BOOST_CURRENT_LOCATION);
    }).starts_with("stuck.  assert in: "));
    // Only the two ends of the text are compared, since the function name between them is spelled
    // differently by different compilers.
    BOOST_TEST(infoOf([] {
        boost::throw_exception(boost::enable_error_info(std::runtime_error("stuck")) << qs::stacktrace_info("#0 f"), BOOST_CURRENT_LOCATION);
    }).ends_with("stacktrace: #0 f"));
    // Without a stack trace the throwing function is not shown.
    BOOST_TEST(infoOf([] { boost::throw_exception(std::runtime_error("x"), BOOST_CURRENT_LOCATION); }) == "x");

    // No exception is being handled here, so the text has to come from the stored pointer.
    const boost::exception_ptr stored = boost::copy_exception(std::logic_error("kept"));
    BOOST_TEST(qs::exceptionInfo(stored) == "kept");
}

BOOST_AUTO_TEST_CASE(customErrorCodesKeepTheirMessage) {
    std::error_code first = qs::custom_error_code("state change refused", 1);
    const std::error_code second = qs::custom_error_code("another text", 7);
    BOOST_TEST(first.value() == 1);
    BOOST_TEST(std::string(first.category().name()) == "custom");
    BOOST_TEST(first.message() == "state change refused");
    BOOST_TEST(second.message() == "another text");
    // A std::error_code holds just a number and a pointer to its category. The copy can therefore
    // keep its message only if the category outlives the reset of the first code.
    const std::error_code copy = first;
    first = {};
    BOOST_TEST(copy.message() == "state change refused");
}

BOOST_AUTO_TEST_CASE(jsonDumpForms) {
    const nlohmann::json doc = {{"name", "Grüße"}};
    {
        PrettyPrint off(false);
        BOOST_TEST(qs::jsonDump(doc) == "{\"name\":\"Grüße\"}");
        // The byte FF cannot occur in UTF-8. The dump replaces it with U+FFFD (EF BF BD) where
        // nlohmann's default handling would throw.
        BOOST_TEST(qs::jsonDump(nlohmann::json(std::string("bad \xff byte"))) == "\"bad \xEF\xBF\xBD byte\"");
    }
    {
        PrettyPrint on(true);
        BOOST_TEST(qs::jsonDump({{"a", 1}, {"b", 2}}) == "{\n    \"a\": 1,\n    \"b\": 2\n}");
    }
}

BOOST_AUTO_TEST_CASE(timePointJson) {
    const nlohmann::json written = qs::TimePoint{};
    BOOST_TEST(written.get<std::string>() == "1970-01-01T00:00:00Z");
    // The year 1 without a zone suffix reads as the epoch, not as a time far before it.
    const auto read = nlohmann::json("0001-01-01T00:00:00").get<qs::TimePoint>();
    BOOST_TEST(read.time_since_epoch().count() == 0);
    const auto later = nlohmann::json("2017-12-01T10:00:00Z").get<qs::TimePoint>();
    BOOST_TEST(std::chrono::system_clock::to_time_t(later) == 1512122400);
    BOOST_CHECK_THROW(nlohmann::json(12).get<qs::TimePoint>(), nlohmann::json::type_error);
}

BOOST_AUTO_TEST_SUITE_END()
