// Labels: http
#include "http/HttpError.h"

#include <boost/exception/get_error_info.hpp>
#include <boost/exception/info.hpp>
#include <boost/test/unit_test.hpp>
#include <boost/throw_exception.hpp>

BOOST_AUTO_TEST_SUITE(HttpErrorTest)

BOOST_AUTO_TEST_CASE(httpErrorKeepsTheReplyAndDetail) {
    qs::http::reply notFound;
    notFound.status = 404;
    notFound.reason = " Not Found\r";
    notFound.headers = {{"Content-Type", "application/json"}};
    notFound.body = R"({"error":"missing"})";

    qs::http::HttpError error(notFound, "Get file metadata failed");
    error.setDetail("object was removed");
    const qs::http::HttpError copy = error;
    BOOST_TEST(std::string(copy.what()) == "Get file metadata failed");
    BOOST_TEST(copy.response().status == 404);
    BOOST_TEST(copy.response().body == notFound.body);
    BOOST_TEST((copy.response().headers == notFound.headers));
    BOOST_TEST(copy.detail() == "object was removed");
}

BOOST_AUTO_TEST_CASE(breakExecutionDetailFallsBackToTheMessage) {
    const qs::http::BreakExecution plain("Interrupt occurred", "", false);
    BOOST_TEST(plain.detail() == "Interrupt occurred");
    BOOST_TEST(!plain.flag());

    // Wrapped for Boost.Exception, it still carries its fields and is caught by its own type.
    try {
        boost::throw_exception(qs::http::BreakExecution("Upload stopped", "job paused", true));
    } catch (const qs::http::BreakExecution& caught) {
        BOOST_TEST(caught.detail() == "job paused");
        BOOST_TEST(caught.flag());
        BOOST_TEST(dynamic_cast<const boost::exception*>(&caught) != nullptr);
    }
}

BOOST_AUTO_TEST_SUITE_END()
