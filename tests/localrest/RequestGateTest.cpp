// Labels: localrest lockdown
// The checks every request passes before the handler chain: the Host of a rebound DNS name, a
// write from a foreign web page, a JSON body in disguise, a NUL in the target and a request
// without the session are refused; the engine's own clients pass.
#include "localrest/BaseHandler.h"
#include "localrest/RequestGate.h"
#include "localrest/ServerStart.h"
#include "tests/support/LocalRestSupport.h"
#include "tests/support/SettingsSupport.h"

#include <boost/test/unit_test.hpp>
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace {

using namespace qs::http;
using qs::test::HeaderPairs;

// Sends hand-built requests through screenRequest and checks the status, headers and body it
// leaves in the reply; it also checks the media type test and the parser's refusal of a NUL. Boost
// builds the fixture anew for each test case, so the settings are filled before a case asks for
// the session or screens a request. The helper that builds requests supplies a valid session
// unless a row gives its own Authorization, which is why rows without that header can expect 0.
struct Gate {
    Gate() { qs::test::fillSettingsOnce(); }

    // The status the gate gives (0: passed on), for a request on local port 4242.
    int32_t screen(const std::string& method, const std::string& target, const HeaderPairs& headers) const {
        // A new reply for each call keeps one row's refusal from being read as the status of the
        // next.
        reply rep;
        screenRequest(qs::test::parsedRequest(method, target, headers), rep);
        return rep.status;
    }
};

// The headers are a list of pairs, so a row can send one name twice, as the rows with two Host or
// two Origin headers do.
struct Row {
    std::string method;
    std::string target;
    HeaderPairs headers;
    int32_t status;
};

} // namespace

BOOST_FIXTURE_TEST_SUITE(RequestGateTest, Gate)

BOOST_AUTO_TEST_CASE(hosts_origins_and_sessions) {
    // Needed for the "Bearer" row: even the right GUID is refused with 401 when a scheme word
    // stands before it.
    const std::string session = sessionGuid();
    // Rows differ from a passing neighbour in as little as possible, so a change in the gate shows
    // which rule moved. "localhost:4242" passes while "localhost:4243" and plain "localhost" give
    // 403, so name and port must both match. Where a header comes twice, a good first value
    // doesn't excuse a foreign second one. OPTIONS with a wrong session passes for /rest/pause but
    // not for /index.html, so that exemption depends on the path as well as the method.
    const std::vector<Row> rows = {
        // The server's own names with its port; no Host at all is no browser.
        {"GET", "/rest/info", {}, 0},
        {"GET", "/rest/info", {{"Host", "127.0.0.1:4242"}}, 0},
        {"GET", "/rest/info", {{"Host", "localhost:4242"}}, 0},
        {"GET", "/rest/info", {{"Host", "LocalHost:4242"}}, 0},
        {"GET", "/rest/info", {{"Host", "[::1]:4242"}}, 0},
        // Rebound names, other ports, missing ports, two Host headers.
        {"GET", "/rest/info", {{"Host", "evil.example:4242"}}, 403},
        {"GET", "/rest/info", {{"Host", "localhost.evil.example:4242"}}, 403},
        {"GET", "/rest/info", {{"Host", "localhost:4243"}}, 403},
        {"GET", "/rest/info", {{"Host", "localhost"}}, 403},
        {"GET", "/rest/info", {{"Host", "[::1]"}}, 403},
        {"GET", "/rest/info", {{"Host", ":4242"}}, 403},
        {"GET", "/rest/info", {{"Host", "localhost:4242"}, {"Host", "evil.example:4242"}}, 403},
        {"GET", "/rest", {{"Host", "evil.example:4242"}}, 403},
        {"GET", "/index.html", {{"Host", "evil.example:4242"}}, 403},
        // Foreign origins may not write; reading is the browser's to withhold.
        {"PUT", "/rest/pause", {{"Origin", "http://evil.example"}}, 403},
        {"POST", "/rest/user", {{"Origin", "null"}}, 403},
        {"DELETE", "/rest/user", {{"Origin", "http://127.0.0.1:4243"}}, 403},
        {"POST", "/backend/devices", {{"Origin", "http://localhost.evil.example:4242"}}, 403},
        {"PUT", "/rest/pause", {{"Origin", "http://localhost:4242"}, {"Origin", "http://evil.example"}}, 403},
        {"GET", "/rest/info", {{"Origin", "http://evil.example"}}, 0},
        {"HEAD", "/rest/info", {{"Origin", "http://evil.example"}}, 0},
        {"PUT", "/rest/pause", {{"Origin", "http://localhost:4242"}}, 0},
        {"PUT", "/rest/pause", {{"Origin", "https://127.0.0.1:4242"}}, 0},
        {"PUT", "/rest/pause", {{"Origin", "http://[::1]:4242"}}, 0},
        // Without the session only the preflight and the documentation page pass.
        {"GET", "/rest/info", {{"Authorization", ""}}, 401},
        {"GET", "/rest/info", {{"Authorization", "Bearer " + session}}, 401},
        {"GET", "/backend/devices", {{"Authorization", "x"}}, 401},
        {"GET", "/log", {{"Authorization", "x"}}, 401},
        {"GET", "/diagnostics.zip", {{"Authorization", "x"}}, 401},
        {"GET", "/index.html", {{"Authorization", "x"}}, 401},
        {"OPTIONS", "/index.html", {{"Authorization", "x"}}, 401},
        {"OPTIONS", "/rest/pause", {{"Authorization", "x"}}, 0},
        {"GET", "/rest", {{"Authorization", "x"}}, 0},
        {"POST", "/rest", {{"Authorization", "x"}}, 0},
    };
    for (const auto& row : rows) {
        // BOOST_TEST carries on after a failure, so one run reports every row that is wrong.
        BOOST_TEST(screen(row.method, row.target, row.headers) == row.status, row.method << " " << row.target);
    }
}

BOOST_AUTO_TEST_CASE(refusals_are_json_errors) {
    reply rep;
    // The session has to be left out by a separate helper here, because the usual one would add it
    // and the request would pass.
    screenRequest(qs::test::parsedRequestWithoutSession("GET", "/rest/info"), rep);
    BOOST_TEST(rep.status == 401);
    BOOST_TEST(qs::test::firstHeader(rep, "WWW-Authenticate") == "session GUID");
    BOOST_TEST(rep.body == R"({"errorMessage":"Missing or invalid header: Authorization"})");
    // The length is worked out from the body, so a new error text needs no second number changed
    // here.
    BOOST_TEST(qs::test::firstHeader(rep, "Content-Length") == std::to_string(rep.body.size()));
    reply host;
    screenRequest(qs::test::parsedRequest("GET", "/rest/info", {{"Host", "evil.example:4242"}}), host);
    BOOST_TEST(host.body == R"({"errorMessage":"Host not allowed"})");
}

// Parameters after the semicolon, letter case and outer blanks don't count, but the type itself
// must match whole. "text/plain; x=application/json" contains the wanted text and is still not
// JSON. That matters because a browser lets a foreign page send text/plain without a preflight.
BOOST_AUTO_TEST_CASE(json_is_the_media_type_not_a_substring) {
    for (const auto& [type, json] : std::vector<std::pair<std::string, bool>>{{"application/json", true},
                                                                               {"application/json; charset=utf-8", true},
                                                                               {"Application/JSON;charset=UTF-8", true},
                                                                               {" application/json ", true},
                                                                               {"text/plain; x=application/json", false},
                                                                               {"text/plain", false},
                                                                               {"application/jsonx", false},
                                                                               {"application/json-patch+json", false},
                                                                               {"", false}}) {
        BOOST_TEST(isJsonMediaType(type) == json, type);
    }
}

// The parser refuses these, before the gate would see a request. The escaped NUL is tried in the
// path, in a query value, in a query name and in the fragment.
BOOST_AUTO_TEST_CASE(nul_anywhere_in_the_target_is_a_bad_request) {
    for (const std::string target : {"/index.html%00.png", "/rest/info%00", "/rest/x?a=%00", "/rest/x?%00=1", "/x#a%00"}) {
        request req;
        // Each target gets its own parser, so no state is left over from the one refused before.
        qs::http::server3::RequestParser parser;
        const std::string text = "GET " + target + " HTTP/1.1\r\n\r\n";
        BOOST_TEST((parser.parse(req, text.data(), text.data() + text.size()).result ==
                    qs::http::server3::RequestParser::Result::bad),
                   target);
    }
    // The length is passed because a string built from the literal alone would stop at the NUL and
    // hold just "GET /a", an unfinished request and not a bad one.
    const std::string raw("GET /a\0b HTTP/1.1\r\n\r\n", 22);
    request req;
    qs::http::server3::RequestParser parser;
    BOOST_TEST((parser.parse(req, raw.data(), raw.data() + raw.size()).result == qs::http::server3::RequestParser::Result::bad));
}

BOOST_AUTO_TEST_SUITE_END()
