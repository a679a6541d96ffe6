// Labels: logging
#include "core/SecretMask.h"

#include <boost/test/data/test_case.hpp>
#include <boost/test/unit_test.hpp>

namespace {

struct MaskCase {
    const char* name;
    std::string text;
    std::string masked;
};

std::ostream& operator<<(std::ostream& out, const MaskCase& c) {
    return out << c.name;
}

const MaskCase maskCases[] = {
    {"session header", "GET /files HTTP/1.1\r\nAuthorization: 6f1c2a3e-1111-2222-3333-444455556666\r\nDate: x\r\n\r\n",
     "GET /files HTTP/1.1\r\nAuthorization: ********\r\nDate: x\r\n\r\n"},
    {"hmac header, any case", "authorization: hmac key:2024-01-01T00:00:00Z:c2lnbmF0dXJl\r\n",
     "authorization: ********\r\n"},
    {"proxy and cookies", "Proxy-Authorization: Basic dXNlcjpwYXNz\nSet-Cookie: sid=abc; Path=/\nCookie: sid=abc\n",
     "Proxy-Authorization: ********\nSet-Cookie: ********\nCookie: ********\n"},
    {"token headers", "X-Share-Token: tok1\r\nx-amz-security-token: tok2\r\nContent-Type: text/plain\r\n",
     "X-Share-Token: ********\r\nx-amz-security-token: ********\r\nContent-Type: text/plain\r\n"},
    {"empty header value stays empty", "Authorization: \r\n", "Authorization: \r\n"},
    {"json body", R"({"userName":"a@b.c","password":"p\"w","count":3})",
     R"({"userName":"a@b.c","password":"********","count":3})"},
    {"pretty json with session and tokens", "{\n    \"sessionId\": \"6f1c\",\n    \"refreshToken\" : \"r\",\n    \"user\": \"u\"\n}",
     "{\n    \"sessionId\": \"********\",\n    \"refreshToken\" : \"********\",\n    \"user\": \"u\"\n}"},
    {"secret names with non-text values are kept", R"({"passwordProtected":true,"sessionTimeout":30})",
     R"({"passwordProtected":true,"sessionTimeout":30})"},
    {"signed url in request line", "PUT /b/o?AWSAccessKeyId=AK&Expires=1&Signature=ab%2Bc= HTTP/1.1\r\n",
     "PUT /b/o?AWSAccessKeyId=AK&Expires=1&Signature=******** HTTP/1.1\r\n"},
    {"signed url inside json", R"({"url":"https://s3.example/o?X-Amz-Credential=c&X-Amz-Signature=f00d#frag"})",
     R"({"url":"https://s3.example/o?X-Amz-Credential=********&X-Amz-Signature=********#frag"})"},
    {"authorization code of a partner log-in", "GET /account/px?code=c0de&state=s7&lang=en HTTP/1.1",
     "GET /account/px?code=********&state=********&lang=en HTTP/1.1"},
    {"a json member named code stays", R"({"code":404,"state":"ok"})", R"({"code":404,"state":"ok"})"},
    {"signed url closing a bracketed trace line", "Request [https://s3.example/o?Signature=abc]",
     "Request [https://s3.example/o?Signature=********]"},
    {"form body", "user=a&password=secret%21&remember=1", "user=a&password=********&remember=1"},
    {"value cut short", R"({"password":"abc)", R"({"password":"********)"},
    {"ordinary exchange is unchanged", "HTTP/1.1 200  OK\r\nContent-Length: 2\r\n\r\n{}", "HTTP/1.1 200  OK\r\nContent-Length: 2\r\n\r\n{}"},
    {"equals sign inside words is not a parameter", "a==b x-password=1 q=password", "a==b x-password=******** q=password"},
    {"S3 signature header", "Authorization: AWS4-HMAC-SHA256 Credential=AK/20130524/us-east-1/s3/aws4_request,SignedHeaders=host,Signature=ab\r\n",
     "Authorization: ********\r\n"},
    {"S3 signature quoted in a message", "sent Authorization=AWS4-HMAC-SHA256 Credential=AK/x, SignedHeaders=host, Signature=f00",
     "sent Authorization=******** Credential=********, SignedHeaders=host, Signature=********"},
    {"presigned S3 url with a session token",
     "GET /b/k?X-Amz-Algorithm=AWS4-HMAC-SHA256&X-Amz-Credential=AK%2F2013&X-Amz-Security-Token=to%2Bk&X-Amz-SignedHeaders=host&X-Amz-Signature=ab HTTP/1.1",
     "GET /b/k?X-Amz-Algorithm=AWS4-HMAC-SHA256&X-Amz-Credential=********&X-Amz-Security-Token=********&X-Amz-SignedHeaders=host&X-Amz-Signature=******** HTTP/1.1"},
    {"S3 error reply quoting the token",
     "<Error><Code>ExpiredToken</Code><Message>The provided token has expired.</Message><Token-0>FQoGZX+/=</Token-0></Error>",
     "<Error><Code>ExpiredToken</Code><Message>The provided token has expired.</Message><Token-0>********</Token-0></Error>"},
    {"S3 error reply quoting the canonical request",
     "<SignatureProvided>ab12</SignatureProvided><CanonicalRequest>PUT\n/b/k\n\nhost:h\nx-amz-security-token:AQo+\n\nhost;x-amz-security-token\nUNSIGNED-PAYLOAD</CanonicalRequest>",
     "<SignatureProvided>********</SignatureProvided><CanonicalRequest>PUT\n/b/k\n\nhost:h\nx-amz-security-token:********\n\nhost;x-amz-security-token\nUNSIGNED-PAYLOAD</CanonicalRequest>"},
    {"temporary credentials reply",
     "<AccessKeyId>AKIA</AccessKeyId><SecretAccessKey>wJal/K7</SecretAccessKey><SessionToken>AQo+</SessionToken>",
     "<AccessKeyId>AKIA</AccessKeyId><SecretAccessKey>********</SecretAccessKey><SessionToken>********</SessionToken>"},
    {"content location header", "Content-Location: MULTI_PART|1001|bkt|objects/t/1001|AKIA|wJal/K7+x|QVFv==\r\nX: y\r\n",
     "Content-Location: MULTI_PART|1001|bkt|objects/t/1001|AKIA|********|********\r\nX: y\r\n"},
    {"content location quoted in a message", "Unrecognized ContentLocation format: 'MULTI_PART|1|b|k|AK|sec|tok|x'",
     "Unrecognized ContentLocation format: 'MULTI_PART|1|b|k|AK|********|********|x'"},
    {"short content location text is kept", "MULTI_PART|1|b|k", "MULTI_PART|1|b|k"},
    {"quoted environment assignment", "AWS_SECRET_ACCESS_KEY=\"wJal/K7\" AWS_ACCESS_KEY_ID=\"AK\"",
     "AWS_SECRET_ACCESS_KEY=\"********\" AWS_ACCESS_KEY_ID=\"AK\""},
};

struct SettingCase {
    const char* key;
    std::string value;
    std::string shown;
};

std::ostream& operator<<(std::ostream& out, const SettingCase& c) {
    return out << c.key << "=" << c.value;
}

const SettingCase settingCases[] = {
    {"Password", "pw", "***"},
    {"HashedPersonalKey", "abc", "***"},
    {"ApiKeyQuillstone", "7C0E", "***"},
    {"refreshTOKEN", "t", "***"},
    {"ClientSecret", "", ""},
    {"HttpProxy", "http://u:secret@127.0.0.1:1", "http://u:***@127.0.0.1:1"},
    {"HttpProxy", "u:secret@proxy:3128", "u:***@proxy:3128"},
    {"HttpProxy", "https://token@proxy/path@x", "https://***@proxy/path@x"},
    {"HttpProxy", "http://proxy:3128", "http://proxy:3128"},
    {"UserName", "ada@example.com", "ada@example.com"},
    {"DefaultJobDirs", "/home/a b/c@d;/srv", "/home/a b/c@d;/srv"},
    {"LogLevel", "TRACE", "TRACE"},
};

} // namespace

BOOST_AUTO_TEST_SUITE(SecretMaskTest)

BOOST_DATA_TEST_CASE(settingValuesHideCredentials, boost::unit_test::data::make(settingCases), c) {
    BOOST_TEST(qs::logs::maskSettingValue(c.key, c.value) == c.shown);
}

BOOST_DATA_TEST_CASE(credentialsAreMaskedAndTheRestKept, boost::unit_test::data::make(maskCases), c) {
    BOOST_TEST(qs::logs::maskSecrets(c.text) == c.masked);
    // Masking a masked text changes nothing.
    BOOST_TEST(qs::logs::maskSecrets(c.masked) == c.masked);
}

BOOST_AUTO_TEST_CASE(largeBodiesAreMaskedInOnePass) {
    std::string body = "{\"items\":[";
    for (int i = 0; i < 200000; ++i) {
        body += "{\"name\":\"file" + std::to_string(i) + "\",\"size\":1},";
    }
    body += "{\"sessionId\":\"s\"}]}";
    const std::string masked = qs::logs::maskSecrets(body);
    BOOST_TEST(masked.size() == body.size() + 7);
    BOOST_TEST(masked.find("\"sessionId\":\"********\"") != std::string::npos);
}

BOOST_AUTO_TEST_SUITE_END()
