// Labels: s3
#include "transfer/S3Signer.h"

#include "utils/TimeUtil.h"

#include <boost/test/unit_test.hpp>

using qs::amazons3client::S3Credentials;
using qs::amazons3client::S3Signer;

namespace {

// The example credentials and time of the published S3 signing examples.
const S3Credentials exampleKeys{"AKIAIOSFODNN7EXAMPLE", "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY", ""};
const time_t exampleTime = qs::parseTime("20130524T000000Z", "%Y%m%dT%H%M%SZ");
const std::string emptyHash = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

std::string header(const qs::http::request& r, const std::string& name) {
    const auto values = r.headerValues(name);
    return values.empty() ? std::string() : values.front();
}

} // namespace

BOOST_AUTO_TEST_SUITE(S3SignerTest)

BOOST_AUTO_TEST_CASE(publishedGetObjectExample) {
    qs::http::request r;
    r.method = "GET";
    r.url = "https://examplebucket.s3.amazonaws.com/test.txt";
    r.setHeader("Range", "bytes=0-9");
    S3Signer("us-east-1").signHeaders(r, emptyHash, exampleTime, exampleKeys);
    BOOST_TEST(header(r, "x-amz-date") == "20130524T000000Z");
    BOOST_TEST(header(r, "Host") == "examplebucket.s3.amazonaws.com");
    BOOST_TEST(header(r, "Authorization") ==
               "AWS4-HMAC-SHA256 Credential=AKIAIOSFODNN7EXAMPLE/20130524/us-east-1/s3/aws4_request,"
               "SignedHeaders=host;range;x-amz-content-sha256;x-amz-date,"
               "Signature=f0e8bdb87c964420e857bd35b5d6ed310bd44f0170aba48dd91039c6036bdb41");
    BOOST_TEST(r.headerValues("x-amz-security-token").empty());
}

BOOST_AUTO_TEST_CASE(publishedPutObjectExample) {
    qs::http::request r;
    r.method = "PUT";
    r.url = "https://examplebucket.s3.amazonaws.com/" + S3Signer::uriEncode("test$file.text", false);
    r.setHeader("Date", "Fri, 24 May 2013 00:00:00 GMT");
    r.setHeader("x-amz-storage-class", "REDUCED_REDUNDANCY");
    const std::string payloadHash = S3Signer::sha256Hex("Welcome to Amazon S3.");
    BOOST_TEST(payloadHash == "44ce7dd67c959e0d3524ffac1771dfbba87d2b6b4b4e99e42034a8b803f8b072");
    S3Signer("us-east-1").signHeaders(r, payloadHash, exampleTime, exampleKeys);
    BOOST_TEST(r.path == "/test%24file.text");
    BOOST_TEST(header(r, "Authorization") ==
               "AWS4-HMAC-SHA256 Credential=AKIAIOSFODNN7EXAMPLE/20130524/us-east-1/s3/aws4_request,"
               "SignedHeaders=date;host;x-amz-content-sha256;x-amz-date;x-amz-storage-class,"
               "Signature=98ad721746da40c64f1a55b78f14c238d841ea1380cd77a1b5971af0ece108bd");
}

BOOST_AUTO_TEST_CASE(publishedPresignedUrlExample) {
    const std::string url = S3Signer("us-east-1").presignUrl("GET", "https://examplebucket.s3.amazonaws.com/test.txt",
                                                             86400, exampleTime, exampleKeys);
    BOOST_TEST(url ==
               "https://examplebucket.s3.amazonaws.com/test.txt?X-Amz-Algorithm=AWS4-HMAC-SHA256"
               "&X-Amz-Credential=AKIAIOSFODNN7EXAMPLE%2F20130524%2Fus-east-1%2Fs3%2Faws4_request"
               "&X-Amz-Date=20130524T000000Z&X-Amz-Expires=86400&X-Amz-SignedHeaders=host"
               "&X-Amz-Signature=aeeed9bbccd4d02ee5c0109b86d86835f995330da4c265957d157751f604d404");
}

// The published signing test suite's example of temporary credentials: the security token is one
// of the signed headers.
BOOST_AUTO_TEST_CASE(publishedSessionTokenExample) {
    const std::string token =
        "AQoDYXdzEPT//////////wEXAMPLEtc764bNrC9SAPBSM22wDOk4x4HIZ8j4FZTwdQWLWsKWHGBuFqwAeMicRXmxfpSPfIeoIYRqTflfKD8YUu"
        "wthAx7mSEI/qkPpKPi/kMcGdQrmGdeehM4IC1NtBmUpp2wUE8phUZampKsburEDy0KPkyQDYwT7WZ0wq5VSXDvp75YU9HFvlRd8Tx6q6fE8Y"
        "QcHNVXAkiY9q6d+xo0rKwT38xVqr7ZD0u0iPPkUL64lIZbqBAz+scqKmlzm8FDrypNC9Yjc8fPOLn9FX9KSYvKTr4rvx3iSIlTJabIQwj2ICCR/"
        "oLxBA==";
    const S3Credentials keys{"AKIDEXAMPLE", "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY", token};
    S3Signer::Canonical request;
    request.method = "POST";
    request.uri = "/";
    request.headers = {{"Host", "example.amazonaws.com"}, {"X-Amz-Date", "20150830T123600Z"}, {"X-Amz-Security-Token", token}};
    request.payloadHash = emptyHash;
    const time_t when = qs::parseTime("20150830T123600Z", "%Y%m%dT%H%M%SZ");
    BOOST_TEST(S3Signer("us-east-1", "service").authorization(request, when, keys) ==
               "AWS4-HMAC-SHA256 Credential=AKIDEXAMPLE/20150830/us-east-1/service/aws4_request,"
               "SignedHeaders=host;x-amz-date;x-amz-security-token,"
               "Signature=85d96828115b5dc0cfc3bd16ad9e210dd772bbebba041836c64533a82be05ead");
}

BOOST_AUTO_TEST_CASE(sessionTokenIsSignedInHeadersAndPresignedUrls) {
    const S3Credentials keys{"ASIAEXAMPLE", "secret/key+1", "tok/en+=="};
    qs::http::request r;
    r.method = "PUT";
    r.url = "http://127.0.0.1:9000/bucket/a/b.bin?partNumber=2&uploadId=u%2B1";
    S3Signer signer("us-east-1");
    signer.signHeaders(r, S3Signer::unsignedPayload, exampleTime, keys);
    BOOST_TEST(header(r, "Host") == "127.0.0.1:9000");
    BOOST_TEST(header(r, "x-amz-security-token") == "tok/en+==");
    BOOST_TEST(header(r, "Authorization").find("SignedHeaders=host;x-amz-content-sha256;x-amz-date;x-amz-security-token,") !=
               std::string::npos);
    // The canonical query sorts the parameters and encodes them once.
    S3Signer::Canonical canonical{"PUT", "/bucket/a/b.bin", {{"uploadId", "u+1"}, {"partNumber", "2"}}, {}, "UNSIGNED-PAYLOAD"};
    BOOST_TEST(signer.canonicalRequest(canonical).find("\npartNumber=2&uploadId=u%2B1\n") != std::string::npos);

    const std::string url = signer.presignUrl("GET", "http://127.0.0.1:9000/bucket/k", 60, exampleTime, keys);
    BOOST_TEST(url.find("&X-Amz-Security-Token=tok%2Fen%2B%3D%3D&X-Amz-SignedHeaders=host&X-Amz-Signature=") != std::string::npos);

    // Signing again without a token drops the header left from before.
    signer.signHeaders(r, S3Signer::unsignedPayload, exampleTime, {"AKIAEXAMPLE", "secret", ""});
    BOOST_TEST(r.headerValues("x-amz-security-token").empty());
}

BOOST_AUTO_TEST_CASE(uriEncodingKeepsUnreservedCharacters) {
    BOOST_TEST(S3Signer::uriEncode("Ab9-_.~", true) == "Ab9-_.~");
    BOOST_TEST(S3Signer::uriEncode("a b/c+d", true) == "a%20b%2Fc%2Bd");
    BOOST_TEST(S3Signer::uriEncode("a b/c+d", false) == "a%20b/c%2Bd");
    BOOST_TEST(S3Signer::uriEncode("\xC3\xA9", false) == "%C3%A9");
}

BOOST_AUTO_TEST_SUITE_END()
