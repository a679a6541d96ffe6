// Labels: localrest
#include "localrest/RestRequestHandler.h"

#include "localrest/BaseHandler.h"
#include "localrest/RequestHandler.h"
#include "tests/support/LocalRestSupport.h"
#include "tests/support/SettingsSupport.h"

#include <boost/test/unit_test.hpp>
#include <nlohmann/json.hpp>

namespace {

using namespace qs::http;
using qs::test::firstHeader;
using qs::test::parsedRequest;

// Overrides nothing, so the reply to it is what the base class and the router make of a handler
// that adds no content; the cases below expect a 204.
class SilentHandler : public BaseHandler {};

class FailingHandler : public BaseHandler {
    // JSONFailure brings its own status, so the 404 here can be told from the 400 that a plain
    // exception ends in.
    void onHandle() override { throw JSONFailure{"gone", 404}; }
};

class ThrowingHandler : public BaseHandler {
    // A std::runtime_error carries no status; the router has to choose one, and only the text
    // survives into the error body.
    void onHandle() override { throw std::runtime_error("plain failure"); }
};

class JsonHandler : public BaseHandler {
    void onHandle() override {
        // Checked before the body is parsed, so a wrong content type is reported as such even when
        // the body is good JSON.
        requireJsonContent();
        // Both parse() and at() throw on bad input, which leaves the error reply to the code that
        // called the handler. For {"x":[1]} the value under x is dumped again as [1].
        currentReply().body = nlohmann::json::parse(currentRequest().body).at("x").dump();
    }
};

// Fixture of the suite below: Boost builds a new one for each test case, so no case sees routes or
// state left in the router by another.
struct Router {
    RestRequestHandler router;
    Router() {
        qs::test::fillSettingsOnce();
        // A key is the method, a colon and the path after /rest/, so this one answers GET
        // /rest/silent. The factory, the description and a request body example follow it.
        router.addRoute("GET:silent", {makeFactory<SilentHandler>(), "Nothing", ""});
        router.addRoute("GET:gone/{1}", {makeFactory<FailingHandler>(), "Fails", ""});
        // Shares its path with the GET route above, so that a preflight for gone/1 has two methods
        // to list.
        router.addRoute("POST:gone/{1}", {makeFactory<FailingHandler>(), "Fails too", ""});
        router.addRoute("GET:throw", {makeFactory<ThrowingHandler>(), "Throws", ""});
        // The angle brackets, tabs and line breaks are there for the documentation case, which
        // expects them on the page exactly as written here.
        router.addRoute("POST:json", {makeFactory<JsonHandler>(), "Reads <json>", "{\n\t\"x\": 1\n}\n"});
    }
    // Each call starts from a fresh reply, which is what lets a status of zero mean that the
    // router left the request alone.
    reply call(const request& req) const {
        reply rep;
        router.handleRequest(req, rep);
        return rep;
    }
    reply call(const std::string& method, const std::string& target, const qs::test::HeaderPairs& headers = {},
               const std::string& body = {}) const {
        return call(parsedRequest(method, target, headers, body));
    }
};

const std::string kOwnOrigin = "http://127.0.0.1:4242";

} // namespace

BOOST_FIXTURE_TEST_SUITE(RestRequestHandlerTest, Router)

BOOST_AUTO_TEST_CASE(rest_root_serves_the_documentation_page_for_any_method) {
    // No route is registered for /rest itself, so the page comes from the router and not from a
    // handler, whatever the method.
    for (const char* method : {"GET", "POST"}) {
        const auto rep = call(method, "/rest");
        BOOST_TEST(rep.status == 200);
        BOOST_TEST(firstHeader(rep, "Content-Type") == "text/html; charset=utf-8");
        BOOST_TEST(firstHeader(rep, "Content-Length") == std::to_string(rep.body.size()));
        // Unlike the handler replies further down, the page carries no cache headers.
        BOOST_TEST(firstHeader(rep, "Cache-Control").empty());
        BOOST_TEST(rep.body.find("<head><title>REST API documentation</title>") != std::string::npos);
        // GET routes link directly, others to their anchor; descriptions and examples unescaped.
        BOOST_TEST(rep.body.find("<h3>GET&nbsp;<a href='/rest/silent'>/rest/silent</a></h3>") != std::string::npos);
        // One whole entry is compared: the anchor is the full route key, the description keeps its
        // brackets, and the example's own last line break stands just before the closing pre tag.
        BOOST_TEST(rep.body.find("<h3>POST&nbsp;<a href='#POST:json'>/rest/json</a></h3>\n<br><div>Reads <json></div>\n"
                                 "<br>Request body example:\n<pre>{\n\t\"x\": 1\n}\n</pre>\n<br><hr>\n") != std::string::npos);
        // The closing text is 7 + 7 characters and a line break, hence 15. A body shorter than
        // that would make substr throw instead of failing the comparison.
        BOOST_TEST(rep.body.substr(rep.body.size() - 15) == "</body></html>\n");
    }
}

BOOST_AUTO_TEST_CASE(requests_that_are_not_the_routers_keep_status_zero) {
    // The third target does start with /rest, but has two segments after the name. One extra
    // segment is still the router's business, as /rest/silent/5 shows in the next case with its
    // 404.
    for (const char* target : {"/", "/other/jobs", "/rest/jobs/x/y", "/backend/api/v1"}) {
        BOOST_TEST(call("GET", target).status == 0);
    }
}

BOOST_AUTO_TEST_CASE(unknown_keys_get_404_with_the_common_headers) {
    // The four ways to miss a key: the method in lower case, a parameter the route doesn't have, a
    // method not registered for the path, and an unknown name. A known path with the wrong method
    // gets 404 too, not 405.
    for (const auto& [method, target] : std::vector<std::pair<std::string, std::string>>{
             {"get", "/rest/silent"}, {"GET", "/rest/silent/5"}, {"PUT", "/rest/silent"}, {"GET", "/rest/nothing"}}) {
        const auto rep = call(method, target);
        BOOST_TEST(rep.status == 404);
        BOOST_TEST(rep.body == R"({"errorMessage":"Resource not found or method not supported"})");
        BOOST_TEST(firstHeader(rep, "Content-Type") == "application/json; charset=utf-8");
        BOOST_TEST(firstHeader(rep, "Cache-Control") == "no-cache, no-store, must-revalidate");
    }
}

BOOST_AUTO_TEST_CASE(handler_without_content_answers_204_with_cache_headers_only) {
    const auto rep = call("GET", "/rest/silent");
    BOOST_TEST(rep.status == 204);
    // A 204 has no body, so neither a length nor a type may be announced, not even a length of 0.
    BOOST_TEST(firstHeader(rep, "Content-Length").empty());
    BOOST_TEST(firstHeader(rep, "Content-Type").empty());
    BOOST_TEST(firstHeader(rep, "Cache-Control") == "no-cache, no-store, must-revalidate");
    BOOST_TEST(firstHeader(rep, "Pragma") == "no-cache");
    BOOST_TEST(firstHeader(rep, "Expires") == "0");
}

BOOST_AUTO_TEST_CASE(handler_failures_become_error_replies) {
    // The 7 fills {1} in the route key. The Origin header is sent to show that an error reply
    // keeps the cross-origin headers; without them a browser would hide the message from the
    // calling page.
    auto rep = call("GET", "/rest/gone/7", {{"Origin", kOwnOrigin}});
    BOOST_TEST(rep.status == 404);
    BOOST_TEST(rep.body == R"({"errorMessage":"gone"})");
    BOOST_TEST(firstHeader(rep, "Content-Length") == std::to_string(rep.body.size()));
    BOOST_TEST(firstHeader(rep, "Access-Control-Allow-Origin") == kOwnOrigin);

    rep = call("GET", "/rest/throw");
    BOOST_TEST(rep.status == 400);
    BOOST_TEST(rep.body == R"({"errorMessage":"plain failure"})");

    // The body is valid, so the content type is the only thing left to refuse.
    rep = call("POST", "/rest/json", {{"Content-Type", "text/plain"}}, R"({"x":1})");
    BOOST_TEST(rep.status == 400);
    BOOST_TEST(rep.body == R"({"errorMessage":"Bad content type"})");

    rep = call("POST", "/rest/json", {{"Content-Type", "application/json"}}, "{not json");
    BOOST_TEST(rep.status == 400);
    // Only this part of the text is compared, because the rest of the message is the JSON
    // library's own wording.
    BOOST_TEST(rep.body.find("parse error") != std::string::npos);

    rep = call("POST", "/rest/json", {{"Content-Type", "application/json"}}, R"({"x":[1]})");
    BOOST_TEST(rep.status == 200);
    BOOST_TEST(rep.body == "[1]");
}

BOOST_AUTO_TEST_CASE(cross_origin_replies_only_for_known_origins) {
    auto rep = call("GET", "/rest/silent", {{"Origin", kOwnOrigin}});
    // An ordinary reply names the method of the request; the full list of a path is the
    // preflight's job.
    BOOST_TEST(firstHeader(rep, "Access-Control-Allow-Methods") == "GET");
    BOOST_TEST(firstHeader(rep, "Access-Control-Allow-Headers") == "Authorization,Content-Type");
    BOOST_TEST(firstHeader(rep, "Access-Control-Allow-Origin") == kOwnOrigin);
    BOOST_TEST(firstHeader(rep, "Access-Control-Allow-Origin") != "*");

    // The other scheme and the host name localhost are accepted as well, and the reply repeats the
    // origin as it was sent.
    rep = call("GET", "/rest/silent", {{"Origin", "https://localhost:4242"}});
    BOOST_TEST(firstHeader(rep, "Access-Control-Allow-Origin") == "https://localhost:4242");

    // A foreign host, the right host with another port, and the literal null that browsers send
    // for an origin they won't name. The request is still carried out with its 204; only the
    // headers that would let a page read the reply are held back.
    for (const char* stranger : {"http://evil.example", "http://127.0.0.1:4243", "null"}) {
        rep = call("GET", "/rest/silent", {{"Origin", stranger}});
        BOOST_TEST(rep.status == 204);
        BOOST_TEST(firstHeader(rep, "Access-Control-Allow-Origin").empty());
        BOOST_TEST(firstHeader(rep, "Access-Control-Allow-Methods").empty());
    }
    rep = call("GET", "/rest/silent");
    BOOST_TEST(firstHeader(rep, "Access-Control-Allow-Methods").empty());
}

BOOST_AUTO_TEST_CASE(preflight_lists_the_methods_of_a_path) {
    // The requested method is matched without regard to case, and the answer lists both routes of
    // the path, not just the one asked for.
    auto rep = call("OPTIONS", "/rest/gone/1", {{"Origin", kOwnOrigin}, {"Access-Control-Request-Method", "post"}});
    BOOST_TEST(rep.status == 204);
    BOOST_TEST(firstHeader(rep, "Access-Control-Allow-Methods") == "GET, POST");
    BOOST_TEST(firstHeader(rep, "Access-Control-Allow-Origin") == kOwnOrigin);
    BOOST_TEST(firstHeader(rep, "Content-Length").empty());
    BOOST_TEST(firstHeader(rep, "Cache-Control").empty());

    // With no DELETE route on this path the preflight still ends in 204; the absent method list is
    // what tells the browser no.
    rep = call("OPTIONS", "/rest/gone/1", {{"Origin", kOwnOrigin}, {"Access-Control-Request-Method", "DELETE"}});
    BOOST_TEST(rep.status == 204);
    BOOST_TEST(firstHeader(rep, "Access-Control-Allow-Methods").empty());

    // The router's own page counts as a GET resource in a preflight, although no route is
    // registered for it.
    rep = call("OPTIONS", "/rest", {{"Origin", kOwnOrigin}, {"Access-Control-Request-Method", "get"}});
    BOOST_TEST(firstHeader(rep, "Access-Control-Allow-Methods") == "GET");

    rep = call("OPTIONS", "/rest/gone/1", {{"Origin", "http://evil.example"}, {"Access-Control-Request-Method", "GET"}});
    BOOST_TEST(rep.status == 204);
    BOOST_TEST(firstHeader(rep, "Access-Control-Allow-Origin").empty());

    // Without an Origin there is nothing to decide on, so this is the one preflight here that
    // fails with an error body.
    rep = call("OPTIONS", "/rest/gone/1");
    BOOST_TEST(rep.status == 400);
    BOOST_TEST(rep.body == R"({"errorMessage":"Insufficient information. Origin request header needed."})");
    BOOST_TEST(firstHeader(rep, "Content-Type") == "application/json; charset=utf-8");
}

BOOST_AUTO_TEST_CASE(chain_answers_what_nobody_takes_with_stock_400) {
    qs::test::LocalChain local;
    // The static files answer every other target; one they refuse gets the stock reply.
    const auto rep = local.call("GET", "/nothing/../here");
    BOOST_TEST(rep.status == 400);
    // The type without a charset tells the stock reply from the router's own errors, which are
    // JSON.
    BOOST_TEST(firstHeader(rep, "Content-Type") == "text/html");
    // The engine's own routes are registered in the chain's router.
    BOOST_TEST(local.call("GET", "/rest").body.find("/rest/events") != std::string::npos);
}

// The engine's whole route table as its documentation page shows it: every key once, in key
// order, with its description word for word.
BOOST_AUTO_TEST_CASE(documentation_page_lists_every_route_with_its_description) {
    // The texts must match the registered descriptions character for character, spacing included,
    // and the rows must stay sorted by key, because the search below only moves forward. A new
    // route needs its row here at the right place.
    const std::pair<const char*, const char*> routes[] = {
        {"DELETE:event/{1}", "Remove comma separated event ids from UI events queue"},
        {"DELETE:pause", "Disable pause activity"},
        {"DELETE:process", "Shutdown the application. Exit code is 0 by default. Optionally, you can specify the exit "
                           "code or rase signal by name"},
        {"DELETE:process/{1}", "Shutdown the application. Exit code is 0 by default. Optionally, you can specify the "
                               "exit code or rase signal by name"},
        {"DELETE:restorejob/{1}", "Delete Restore  job"},
        {"DELETE:user", "Logout"},
        {"GET:autologin", "Return autologin token"},
        {"GET:events", "Get UI events queue. Parameter delete=true clears queue after request"},
        {"GET:files", "Return last processed files log"},
        {"GET:info", "Return client information"},
        {"GET:jobs", "Return all jobs state"},
        {"POST:backup", "Backup specified objects one time"},
        {"POST:event", "Push new event to UI events queue"},
        {"POST:files", "Return requested files statuses"},
        {"POST:menuitems", "Return allowed file manager context menu items for passed files"},
        {"POST:oauth", "Login via Oauth"},
        {"POST:restore", "Restore specified objects one time"},
        {"POST:restorejob", "Add Restore  job"},
        {"POST:share", "Create share link to objects"},
        {"POST:user", "Login"},
        {"PUT:defaultjobs", "Add Sync job and Backup job"},
        {"PUT:pause", "Enable pause activity for time in minutes"},
        {"PUT:user", "Signup (register then login)"},
    };
    const server3::RequestHandler engine(std::nullopt);
    reply rep;
    engine.handle_request(parsedRequest("GET", "/rest"), rep);
    BOOST_REQUIRE(rep.status == 200);
    std::size_t from = 0;
    std::size_t headings = 0;
    // Counting the headings catches a route that is on the page but not in the table, which the
    // search by entry would never notice.
    for (std::size_t at = rep.body.find("<h3>"); at != std::string::npos; at = rep.body.find("<h3>", at + 1)) {
        ++headings;
    }
    BOOST_TEST(headings == std::size(routes));
    for (const auto& [key, description] : routes) {
        // Splits at the first colon: DELETE:event/{1} gives DELETE and event/{1}, with the anchor
        // #DELETE:event/{1}, while GET:jobs links to /rest/jobs.
        const std::string method = std::string(key).substr(0, std::string(key).find(':'));
        const std::string path = std::string(key).substr(method.size() + 1);
        const std::string anchor = method == "GET" ? "/rest/" + path : "#" + std::string(key);
        const std::string entry = "<h3>" + method + "&nbsp;<a href='" + anchor + "'>/rest/" + path +
                                  "</a></h3>\n<br><div>" + description + "</div>\n";
        const std::size_t at = rep.body.find(entry, from);
        BOOST_TEST(at != std::string::npos, key);
        // The next search starts where this entry was found, so one out of order is reported.
        // After a miss the start stays put, and one absent route doesn't make the rest fail too.
        from = at == std::string::npos ? from : at;
    }
}

BOOST_AUTO_TEST_SUITE_END()
