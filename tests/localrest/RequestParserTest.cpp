// Labels: localrest
#include "localrest/RequestParser.h"

#include <boost/test/data/test_case.hpp>
#include <boost/test/unit_test.hpp>

#include <map>
#include <optional>
#include <ostream>
#include <vector>

namespace {

using qs::http::request;
using qs::http::server3::RequestParser;
using Result = RequestParser::Result;

// Runs RequestParser over a table of raw request texts, then over a few sequences where the state
// between calls matters. Each row is parsed in one piece and checked against the table, and parsed
// again byte by byte and checked against the one-piece result. Progress is kept between calls, so
// the same parser and request must be passed until the answer is complete or bad, and reset()
// comes before the next request.
struct ParseCase {
    const char* name;
    std::string input;
    Result result;
    // Checked only for complete requests, and only when set.
    std::optional<std::string> method = std::nullopt;
    // The target as it was sent, with its escapes, query and fragment still in it.
    std::optional<std::string> url = std::nullopt;
    // Split first and unescaped afterwards: "/a%2Fb/c" gives "a/b" and "c", not three segments. An
    // empty segment in the middle is kept, while a trailing slash adds none.
    std::optional<std::vector<std::string>> segments = std::nullopt;
    // Names and values are unescaped. A repeated name ends with its last value, so "a=1&a=2" gives
    // 2, and a name without "=" gets itself as its value.
    std::optional<std::map<std::string, std::string>> query = std::nullopt;
    // The content alone: for a chunked request the sizes, extensions and trailer are gone and the
    // chunks are joined.
    std::optional<std::string> body = std::nullopt;
    std::optional<std::pair<int, int>> version = std::nullopt;
};

// Boost prints the sample of a data test through this operator. Printing the name alone keeps
// control bytes and the megabyte body out of the test log.
std::ostream& operator<<(std::ostream& out, const ParseCase& c) {
    return out << c.name;
}

// Each header passed in must bring its own CRLF; the last "\r\n" here is the empty line that ends
// the head.
std::string get(const std::string& target, const std::string& headers = "") {
    return "GET " + target + " HTTP/1.1\r\n" + headers + "\r\n";
}

// No length is added, so a row can announce a length that its body doesn't have.
std::string post(const std::string& headers, const std::string& body) {
    return "POST /rest/user HTTP/1.1\r\n" + headers + "\r\n" + body;
}

using Segments = std::vector<std::string>;
using Query = std::map<std::string, std::string>;

// Columns left out at the end of a row are not checked. The limit rows sit right at the edge:
// 1048576 bytes pass and 1048577 don't. In hexadecimal the latter is 100001, and 80000 + 80001
// gives the same sum, so chunks that are each small enough are refused together. The text with a
// NUL needs its length of 4, or it would end after "/a". "\x01" and "b" are joined at run time
// because "\x01b" in one literal would be the single byte 0x1b.
const ParseCase parseCases[] = {
    // Request line and target.
    {"root", get("/"), Result::complete, "GET", "/", Segments{}, std::nullopt, "", std::pair{1, 1}},
    {"trailing slash", get("/rest/jobs/"), Result::complete, std::nullopt, "/rest/jobs/", Segments{"rest", "jobs"}},
    {"empty middle segment", get("/a//b"), Result::complete, std::nullopt, std::nullopt, Segments{"a", "", "b"}},
    {"escaped last segment", get("/rest/a%20b"), Result::complete, std::nullopt, "/rest/a%20b", Segments{"rest", "a b"}},
    {"escaped earlier segment", get("/a%2Fb/c"), Result::complete, std::nullopt, std::nullopt, Segments{"a/b", "c"}},
    {"escape cut short", get("/rest/a%2"), Result::bad},
    {"escaped letter", get("/x/%41%62"), Result::complete, std::nullopt, std::nullopt, Segments{"x", "Ab"}},
    {"query and fragment", get("/e?a=1&a=2&b=x%20y#top"), Result::complete, std::nullopt, "/e?a=1&a=2&b=x%20y#top",
     Segments{"e"}, Query{{"a", "2"}, {"b", "x y"}}},
    {"query flag without value", get("/e?delete&x="), Result::complete, std::nullopt, std::nullopt, std::nullopt,
     Query{{"delete", "delete"}, {"x", ""}}},
    {"malformed query escape", get("/e?a=x%zz"), Result::bad},
    {"second question mark in value", get("/e?a=1?b"), Result::bad},
    {"high bytes in path and query", get("/\xC3\xA9?k\xC3\xA9=v\xC3\xA9"), Result::complete, std::nullopt, std::nullopt,
     Segments{"\xC3\xA9"}, Query{{"k\xC3\xA9", "v\xC3\xA9"}}},
    {"control byte in path", get(std::string("/a\x01") + "b"), Result::bad},
    {"NUL in path", get(std::string("/a\0b", 4)), Result::bad},
    {"target without slash", get("rest"), Result::bad},
    {"asterisk target", "OPTIONS * HTTP/1.1\r\n\r\n", Result::bad},
    {"lower-case method kept", "get / HTTP/1.1\r\n\r\n", Result::complete, "get"},
    {"separator in method", "GE(T / HTTP/1.1\r\n\r\n", Result::bad},
    {"high byte in method", "G\xC3\xA9T / HTTP/1.1\r\n\r\n", Result::bad},
    {"empty line before request", "\r\nGET / HTTP/1.1\r\n\r\n", Result::bad},
    {"HTTP/1.0", "GET / HTTP/1.0\r\n\r\n", Result::complete, std::nullopt, std::nullopt, std::nullopt, std::nullopt,
     std::nullopt, std::pair{1, 0}},
    {"two-digit major", "GET / HTTP/10.4\r\n\r\n", Result::complete, std::nullopt, std::nullopt, std::nullopt, std::nullopt,
     std::nullopt, std::pair{10, 4}},
    {"oversized version", "GET / HTTP/1.99999999999\r\n\r\n", Result::bad},
    {"no version", "GET /\r\n\r\n", Result::bad},
    {"bad protocol name", "GET / HTTQ/1.1\r\n\r\n", Result::bad},
    {"bare LF line end", "GET / HTTP/1.1\n\n", Result::bad},
    // Headers.
    {"no space after colon", get("/", "Host:x\r\n"), Result::bad},
    {"tab in value", get("/", "Host: a\tb\r\n"), Result::bad},
    {"second blank kept", get("/", "Host:  x\r\n"), Result::complete},
    {"folded first line", get("/", " folded\r\n"), Result::bad},
    {"space in header name", get("/", "Bad Name: x\r\n"), Result::bad},
    {"high byte in header name", get("/", "N\xC3\xA9: x\r\n"), Result::bad},
    {"head too large", get("/", "X: " + std::string(RequestParser::kMaxHeadSize, 'a') + "\r\n"), Result::bad},
    // Bodies.
    {"length body", post("Content-Length: 5\r\n", "hello"), Result::complete, "POST", std::nullopt, std::nullopt, std::nullopt,
     "hello"},
    {"lower-case length header", post("content-length: 2\r\n", "ok"), Result::complete, std::nullopt, std::nullopt,
     std::nullopt, std::nullopt, "ok"},
    {"zero length", post("Content-Length: 0\r\n", ""), Result::complete, std::nullopt, std::nullopt, std::nullopt,
     std::nullopt, ""},
    {"largest body", post("Content-Length: 1048576\r\n", std::string(1048576, 'b')), Result::complete},
    {"body one byte too large", post("Content-Length: 1048577\r\n", ""), Result::bad},
    {"huge length", post("Content-Length: 99999999999999999999999\r\n", ""), Result::bad},
    {"negative length", post("Content-Length: -1\r\n", ""), Result::bad},
    {"length with letters", post("Content-Length: 12abc\r\n", ""), Result::bad},
    {"length with blank", post("Content-Length: 1 2\r\n", ""), Result::bad},
    {"conflicting lengths", post("Content-Length: 2\r\nContent-Length: 3\r\n", "abc"), Result::bad},
    {"repeated equal lengths", post("Content-Length: 2\r\nContent-Length: 2\r\n", "ab"), Result::complete},
    {"chunked body", post("Transfer-Encoding: chunked\r\n", "5\r\nhello\r\n6;ext=1\r\n world\r\n0\r\nTrailer: x\r\n\r\n"),
     Result::complete, std::nullopt, std::nullopt, std::nullopt, std::nullopt, "hello world"},
    {"chunked upper-case size", post("Transfer-Encoding: Chunked\r\n", "A\r\n0123456789\r\n0\r\n\r\n"), Result::complete,
     std::nullopt, std::nullopt, std::nullopt, std::nullopt, "0123456789"},
    {"chunk size not hexadecimal", post("Transfer-Encoding: chunked\r\n", "x\r\n"), Result::bad},
    {"chunk without its line end", post("Transfer-Encoding: chunked\r\n", "2\r\nabX"), Result::bad},
    {"chunked body too large", post("Transfer-Encoding: chunked\r\n", "100001\r\n"), Result::bad},
    {"chunks adding up too large",
     post("Transfer-Encoding: chunked\r\n", "80000\r\n" + std::string(0x80000, 'a') + "\r\n80001\r\n"), Result::bad},
    {"chunked and length", post("Transfer-Encoding: chunked\r\nContent-Length: 3\r\n", "abc"), Result::bad},
    {"unknown transfer coding", post("Transfer-Encoding: gzip\r\n", ""), Result::bad},
};

} // namespace

BOOST_AUTO_TEST_SUITE(RequestParserTest)

BOOST_DATA_TEST_CASE(whole_requests_parse_as_the_table_says, boost::unit_test::data::make(parseCases), c) {
    RequestParser parser;
    request req;
    const auto outcome = parser.parse(req, c.input.data(), c.input.data() + c.input.size());
    // The casts give Boost a number to print, since a scoped enum has no stream output of its own.
    // A wrong result ends the case here, because the fields below mean something only for a
    // complete request.
    BOOST_TEST_REQUIRE(static_cast<int>(outcome.result) == static_cast<int>(c.result));
    if (c.result != Result::complete) {
        return;
    }
    // A complete row must be used up to its last byte, so don't add rows with bytes after the
    // request; a later test covers those.
    BOOST_TEST(outcome.position == c.input.data() + c.input.size());
    if (c.method) {
        BOOST_TEST(req.method == *c.method);
    }
    if (c.url) {
        BOOST_TEST(req.url == *c.url);
    }
    if (c.segments) {
        BOOST_TEST(req.pathSegments == *c.segments, boost::test_tools::per_element());
    }
    if (c.query) {
        // Copied into a map so that the comparison doesn't depend on the order in which the parser
        // stores the parameters.
        BOOST_TEST(Query(req.queryParameters.begin(), req.queryParameters.end()) == *c.query);
    }
    if (c.body) {
        BOOST_TEST(req.body == *c.body);
    }
    if (c.version) {
        BOOST_TEST(req.versionMajor == c.version->first);
        BOOST_TEST(req.versionMinor == c.version->second);
    }
}

// Bytes arrive in whatever pieces the network makes: a request fed one byte at a time must come
// out exactly as one fed whole.
BOOST_DATA_TEST_CASE(byte_by_byte_feeding_gives_the_same_result, boost::unit_test::data::make(parseCases), c) {
    RequestParser whole;
    request wholeRequest;
    // The expected result comes from the one-piece parse and not from the table, so this test
    // checks only that the two ways agree.
    const auto expected = whole.parse(wholeRequest, c.input.data(), c.input.data() + c.input.size()).result;
    RequestParser parser;
    request req;
    Result result = Result::needMore;
    // Feeding stops at the first verdict, as a caller would: a refused length ends the loop before
    // any later byte is offered.
    for (size_t i = 0; i < c.input.size() && result == Result::needMore; ++i) {
        result = parser.parse(req, c.input.data() + i, c.input.data() + i + 1).result;
    }
    BOOST_TEST(static_cast<int>(result) == static_cast<int>(expected));
    // Compared for refused requests too, so whatever was stored before the refusal must also be
    // the same both ways.
    BOOST_TEST(req.body == wholeRequest.body);
    BOOST_TEST(req.url == wholeRequest.url);
}

BOOST_AUTO_TEST_CASE(parts_of_a_request_need_more_and_bytes_after_it_stay_unread) {
    RequestParser parser;
    request req;
    // Two of the four announced body bytes are here, so the parser has to remember that two are
    // still due.
    const std::string head = "POST /x HTTP/1.1\r\nContent-Length: 4\r\n\r\nab";
    BOOST_TEST(static_cast<int>(parser.parse(req, head.data(), head.data() + head.size()).result) ==
               static_cast<int>(Result::needMore));
    const std::string rest = "cdGET / HTTP/1.1\r\n\r\n";
    const auto outcome = parser.parse(req, rest.data(), rest.data() + rest.size());
    BOOST_TEST(static_cast<int>(outcome.result) == static_cast<int>(Result::complete));
    // "cd" completes the body, and the position points at the "G" of the following GET, where a
    // caller would go on reading.
    BOOST_TEST(outcome.position == rest.data() + 2);
    BOOST_TEST(req.body == "abcd");
}

BOOST_AUTO_TEST_CASE(headers_keep_arrival_order_and_repeats) {
    RequestParser parser;
    request req;
    const std::string text = get("/", "A: 1\r\nB: xy\r\nA: 2\r\n");
    BOOST_TEST_REQUIRE(static_cast<int>(parser.parse(req, text.data(), text.data() + text.size()).result) ==
                       static_cast<int>(Result::complete));
    BOOST_TEST_REQUIRE(req.headers.size() == 3u);
    BOOST_TEST(req.headers[1].second == "xy");
    // Asked for in lower case, both "A" headers are found, so the lookup ignores case and keeps
    // repeats.
    BOOST_TEST(req.headerValues("a").size() == 2u);
}

BOOST_AUTO_TEST_CASE(reset_parser_reads_the_next_request) {
    RequestParser parser;
    request first;
    const std::string text = get("/a");
    parser.parse(first, text.data(), text.data() + text.size());
    // The parser has finished "/a" and must be set back to the start of a request. reset() isn't
    // given the request, so it can't empty it; the next parse therefore fills a new one.
    parser.reset();
    request second;
    const std::string next = post("Content-Length: 1\r\n", "z");
    BOOST_TEST(static_cast<int>(parser.parse(second, next.data(), next.data() + next.size()).result) ==
               static_cast<int>(Result::complete));
    BOOST_TEST(second.body == "z");
}

BOOST_AUTO_TEST_SUITE_END()
