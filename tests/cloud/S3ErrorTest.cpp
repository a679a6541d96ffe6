// Labels: account
// The S3 storage exception: the description built from a reply or from an SDK adaptor result.
#include "cloud/S3Error.h"

#include <boost/exception/get_error_info.hpp>
#include <boost/test/unit_test.hpp>
#include <boost/throw_exception.hpp>
#include <nlohmann/json.hpp>

#include <tuple>

using qs::amazons3client::S3Error;

BOOST_AUTO_TEST_SUITE(S3ErrorTest)

BOOST_AUTO_TEST_CASE(reply_errors_name_status_code_and_message) {
    // status, body, what(), code, message
    const std::tuple<int, std::string, std::string, std::string, std::string> rows[] = {
        {403, "<Error><Code>SignatureDoesNotMatch</Code><Message>Bad</Message></Error>",
         "Put part. HTTP status 403. (SignatureDoesNotMatch) Bad", "SignatureDoesNotMatch", "Bad"},
        {200, "<Error><Code>InternalError</Code><Message>Later</Message></Error>", "Put part. (InternalError) Later",
         "InternalError", "Later"},
        {500, "", "Put part. HTTP status 500", "", ""},
        {404, "<Code>NoSuchUpload</Code>", "Put part. HTTP status 404", "NoSuchUpload", ""},
        // The last elements count; a closing tag before its opening one gives nothing.
        {400, "<Message>a</Message><Message>b</Message></Code>x<Code>", "Put part. HTTP status 400. () b", "", "b"},
    };
    // The status appears in the text unless it is 200, which can still carry an error body. The
    // part with code and message appears when there is a message: NoSuchUpload without one is kept
    // in code() but left out of what(), while a message without a code gives empty parentheses.
    for (const auto& [status, body, text, code, message] : rows) {
        qs::http::reply response;
        response.status = status;
        response.body = body;
        const S3Error error(response, "Put part");
        BOOST_TEST(error.what() == text);
        BOOST_TEST(error.code() == code);
        BOOST_TEST(error.message() == message);
        BOOST_TEST(error.response().status == status);
        // Exceptions may be copied on their way to a handler, so the built text has to survive the
        // copy.
        const S3Error copy(error);
        BOOST_TEST(copy.what() == text);
    }
}

BOOST_AUTO_TEST_CASE(sdk_results_name_the_exception) {
    // An adaptor result carries no HTTP reply, so the stored response keeps status 0 and the text
    // names no status.
    const S3Error error(nlohmann::json{{"ExceptionName", "RequestTimeTooSkewed"}, {"ExceptionMessage", "clock"}},
                        "AWS SDK Put part");
    BOOST_TEST(error.what() == std::string("AWS SDK Put part: (RequestTimeTooSkewed) clock"));
    BOOST_TEST(error.response().status == 0);
    // A name of the wrong type and a missing message both read as empty. Building the error must
    // not throw, as that would hide the original failure.
    const S3Error odd(nlohmann::json{{"ExceptionName", 5}}, "AWS SDK Put part");
    BOOST_TEST(odd.what() == std::string("AWS SDK Put part: () "));
}

BOOST_AUTO_TEST_CASE(thrown_with_location_and_caught_as_http_error) {
    qs::http::reply response;
    response.status = 503;
    try {
        // The macro throws a type derived from both S3Error and boost::exception, so a handler for
        // the HttpError base still catches it.
        BOOST_THROW_EXCEPTION(S3Error(response, "S3 presigned URL upload"));
    } catch (const qs::http::HttpError& e) {
        BOOST_TEST(e.what() == std::string("S3 presigned URL upload. HTTP status 503"));
        // The cast crosses from HttpError to the boost::exception side of the thrown object, where
        // the macro stored the line. Throwing without the macro would make this cast fail with
        // std::bad_cast.
        BOOST_TEST(boost::get_error_info<boost::throw_line>(dynamic_cast<const boost::exception&>(e)) != nullptr);
    }
}

BOOST_AUTO_TEST_SUITE_END()
