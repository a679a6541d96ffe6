// Labels: http
#include "http/HttpMessage.h"

#include <boost/test/data/test_case.hpp>
#include <boost/test/unit_test.hpp>

#include <ostream>

namespace {

struct UrlCase {
    std::string url;
    int tls;
    std::string userInfo, host, port, path;
};

std::ostream& operator<<(std::ostream& out, const UrlCase& c) {
    return out << c.url;
}

const UrlCase urlCases[] = {
    {"https://api.example.com", 1, "", "api.example.com", "443", ""},
    {"http://example.com:8080/files/a?x=1&y=2", 0, "", "example.com", "8080", "/files/a?x=1&y=2"},
    {"HTTP://example.com/", 0, "", "example.com", "80", "/"},
    {"HtTpS://example.com:8443", 1, "", "example.com", "8443", ""},
    {"http://user:secret@proxy.local:3128", 0, "user:secret", "proxy.local", "3128", ""},
    {"http://127.0.0.1:9/a/b#frag", 0, "", "127.0.0.1", "9", "/a/b#frag"},
    // A ":" after the host (an ISO time in a signed address) stays in the path.
    {"https://s3.example.com/bucket/key?Expires=2021-10-26T00:00:00Z", 1, "", "s3.example.com", "443",
     "/bucket/key?Expires=2021-10-26T00:00:00Z"},
    // An "@" after the first "/" is part of the path, not user info.
    {"http://example.com/mail/a@b", 0, "", "example.com", "80", "/mail/a@b"},
};

} // namespace

BOOST_AUTO_TEST_SUITE(HttpMessageTest)

BOOST_DATA_TEST_CASE(parseUrlSplitsTheAddress, boost::unit_test::data::make(urlCases), c) {
    qs::http::request r;
    r.url = c.url;
    qs::http::parseUrl(r);
    BOOST_TEST(r.tls == c.tls);
    BOOST_TEST(r.userInfo == c.userInfo);
    BOOST_TEST(r.host == c.host);
    BOOST_TEST(r.port == c.port);
    BOOST_TEST(r.path == c.path);
}

BOOST_AUTO_TEST_CASE(parseUrlRejectsBadAddresses) {
    const std::pair<std::string, std::string> cases[] = {
        {"ftp://example.com/x", "Unsupported scheme URL: ftp://example.com/x"},
        {"example.com/x", "Bad URL: example.com/x"},
        {"://example.com", "Bad URL: ://example.com"},
        {"http://:80/x", "Bad URL: http://:80/x"},
    };
    for (const auto& [url, message] : cases) {
        qs::http::request r;
        r.url = url;
        try {
            qs::http::parseUrl(r);
            BOOST_ERROR("no error for " << url);
        } catch (const std::runtime_error& error) {
            BOOST_TEST(error.what() == message);
        }
    }
}

BOOST_AUTO_TEST_CASE(headersAreMatchedIgnoringCaseAndKeepTheirOrder) {
    qs::http::request r;
    r.headers = {{"Accept", "a"}, {"X-Two", "1"}, {"x-two", "2"}};
    r.setHeader("x-TWO", "replaced");
    r.setHeader("Host", "h");
    BOOST_TEST((r.headers == qs::http::Headers{{"Accept", "a"}, {"X-Two", "replaced"}, {"x-two", "2"}, {"Host", "h"}}));
    BOOST_TEST((r.headerValues("X-TWO") == std::vector<std::string>{"replaced", "2"}));
    BOOST_TEST(r.headerValues("missing").empty());

    // The whole record is a value: the local server's pass-through copies it.
    qs::http::request copy = r;
    copy.setHeader("Host", "other");
    BOOST_TEST(r.headerValues("host").front() == "h");
}

BOOST_AUTO_TEST_CASE(query_text_reads_into_parameters) {
    using qs::http::parseQuery;
    BOOST_TEST(parseQuery("/a/b").empty());
    const auto query = parseQuery("/x?a=1&a=2&&flag&v=x%20y+z&bad=%zz");
    BOOST_TEST(query.at("a") == "2");
    BOOST_TEST(query.at("") == "");
    BOOST_TEST(query.at("flag") == "flag");
    BOOST_TEST(query.at("v") == "x y z");
    BOOST_TEST(query.at("bad") == "%zz");
    BOOST_TEST(parseQuery("/x?").size() == 1u);
}

BOOST_AUTO_TEST_CASE(parameters_write_as_query_text) {
    BOOST_TEST(qs::http::encodeQuery({}) == "");
    BOOST_TEST(qs::http::encodeQuery({{"a", "x y/"}}) == "a=x%20y%2F");
}

BOOST_AUTO_TEST_CASE(headers_are_removed_by_name_ignoring_case) {
    qs::http::reply rep;
    rep.headers = {{"X-Frame-Options", "a"}, {"Other", "b"}, {"x-frame-options", "c"}};
    rep.removeHeader("X-FRAME-OPTIONS");
    BOOST_TEST(rep.headers.size() == 1u);
    BOOST_TEST(rep.headers.front().first == "Other");
}

BOOST_AUTO_TEST_SUITE_END()
