/*
 * Routes requests under "/rest" to a fresh handler per request and shapes the reply around it. A
 * request passes the segment check, then branches to preflight, documentation page or route
 * lookup; after the lookup, a matched handler and a 404 share the same finishing steps. The route
 * table is the only state: lookup needs the exact key, while preflight and the documentation page
 * walk the whole table and split each key at its colon. Cross-origin headers depend on the
 * request's Origin and the port it came in on.
 */
#include "localrest/RestRequestHandler.h"

#include "core/Setting.h"
#include "localrest/BaseHandler.h"
#include "utils/JsonUtil.h"

#include <boost/algorithm/string/predicate.hpp>
#include <fmt/format.h>

#include <optional>
#include <nlohmann/json.hpp>

namespace qs {

// isAllowedOrigin compares each entry whole, ignoring case, so a wildcard or a trailing slash
// would not match a browser's Origin.
Setting WebUIAllowedOrigins("WebUIAllowedOrigins", "",
                            "Origins (scheme://host:port) besides the server's own that may read local REST replies",
                            Setting::Separator{" ,;"});

namespace http {

namespace {

constexpr const char* kAllowedHeaders = "Authorization,Content-Type";
constexpr const char* kRestSegment = "rest";

// Needs at least two segments; both callers deal with a lone "rest" first. The third segment's
// value is left out of the key: "/rest/event/42" gives "event/{1}", and the handler reads "42"
// from pathSegments itself.
std::string routePathKey(const request& req) {
    std::string key = req.pathSegments[1];
    if (req.pathSegments.size() == 3) {
        key += "/{1}";
    }
    return key;
}

std::optional<std::string> firstHeader(const request& req, const std::string& name) {
    const auto values = req.headerValues(name);
    if (values.empty()) {
        return std::nullopt;
    }
    return values.front();
}

void addAccessControl(reply& rep, const std::string& origin, const std::string& methods) {
    rep.headers.emplace_back(names::accessControlAllowMethods, methods);
    rep.headers.emplace_back(names::accessControlAllowHeaders, kAllowedHeaders);
    rep.headers.emplace_back(names::accessControlAllowOrigin, origin);
    // The allowed origin echoes the request's, so a cache must not give one origin's reply to
    // another.
    rep.headers.emplace_back("Vary", "Origin");
}

// Call it once the body is final, since the length is taken from it here.
void setJsonLengthAndType(reply& rep) {
    rep.headers.emplace_back(names::contentLength, std::to_string(rep.body.size()));
    rep.headers.emplace_back(names::contentType, names::applicationJsonUtf8);
}

} // namespace

bool isAllowedOrigin(const request& req, const std::string& origin) {
    for (const char* scheme : {"http", "https"}) {
        for (const char* host : {"127.0.0.1", "localhost", "[::1]"}) {
            if (boost::iequals(origin, fmt::format("{}://{}:{}", scheme, host, req.localPort))) {
                return true;
            }
        }
    }
    for (const auto& allowed : WebUIAllowedOrigins.toList()) {
        // Without the emptiness test, an empty list entry would match an empty Origin header.
        if (!allowed.empty() && boost::iequals(origin, allowed)) {
            return true;
        }
    }
    return false;
}

void addCorsHeaders(const request& req, reply& rep, const std::string& allowedMethods) {
    const auto origin = firstHeader(req, names::origin);
    if (origin && isAllowedOrigin(req, *origin)) {
        addAccessControl(rep, *origin, allowedMethods);
    }
}

// A key that is already registered has its route replaced.
void RestRequestHandler::addRoute(const std::string& key, RestRoute route) {
    routes_[key] = std::move(route);
}

void RestRequestHandler::handleRequest(const request& req, reply& rep) const {
    const size_t segments = req.pathSegments.size();
    if (segments == 0 || segments > 3 || req.pathSegments[0] != kRestSegment) {
        return;
    }
    // Answered ahead of the lookup, so a route registered under OPTIONS would never run from here.
    if (req.method == names::OPTIONS) {
        handlePreflight(req, rep);
        return;
    }
    // From here on there are two or three segments, as routePathKey requires.
    if (segments == 1) {
        documentationPage(rep);
        return;
    }
    const auto found = routes_.find(req.method + ":" + routePathKey(req));
    if (found == routes_.end()) {
        rep.status = 404;
        rep.body = jsonDump(nlohmann::json{{"errorMessage", "Resource not found or method not supported"}});
    } else {
        // Held until the router returns; a handler with work still running holds itself.
        const std::shared_ptr<BaseHandler> handler = found->second.factory();
        handler->handle(req, rep);
    }
    // Status 0 means the handler chose none: an empty body then becomes 204, any other 200. The
    // 404 above keeps its status.
    if (rep.status == 0) {
        rep.status = rep.body.empty() ? 204 : 200;
    }
    // A 204 reply carries no body, so it gets no length or type.
    if (rep.status != 204) {
        setJsonLengthAndType(rep);
    }
    rep.headers.emplace_back("Cache-Control", "no-cache, no-store, must-revalidate");
    rep.headers.emplace_back("Pragma", "no-cache");
    rep.headers.emplace_back("Expires", "0");
    // An ordinary reply names just its own method; a preflight lists those of the whole path.
    addCorsHeaders(req, rep, req.method);
}

void RestRequestHandler::handlePreflight(const request& req, reply& rep) const {
    const auto origin = firstHeader(req, names::origin);
    if (!origin) {
        rep.status = 400;
        rep.body = jsonDump(nlohmann::json{{"errorMessage", "Insufficient information. Origin request header needed."}});
        setJsonLengthAndType(rep);
        return;
    }
    // The status stays 204 even for an unknown path, method or origin; the refusal lies in the
    // missing Access-Control headers, on which the browser blocks the real request.
    rep.status = 204;
    const auto asked = firstHeader(req, names::accessControlRequestMethod);
    std::string allowed;
    bool matched = false;
    if (req.pathSegments.size() == 1) {
        allowed = names::GET;
        matched = asked && boost::iequals(*asked, names::GET);
    } else {
        const std::string pathKey = routePathKey(req);
        for (const auto& [key, route] : routes_) {
            const auto colon = key.find(':');
            if (key.substr(colon + 1) != pathKey) {
                continue;
            }
            const std::string method = key.substr(0, colon);
            // Methods come in the map's key order: routes "GET:event/{1}" and "DELETE:event/{1}"
            // give "DELETE, GET".
            allowed += (allowed.empty() ? "" : ", ") + method;
            matched = matched || (asked && boost::iequals(*asked, method));
        }
    }
    if (matched && isAllowedOrigin(req, *origin)) {
        addAccessControl(rep, *origin, allowed);
    }
}

void RestRequestHandler::documentationPage(reply& rep) const {
    rep.headers.emplace_back(names::contentType, "text/html; charset=utf-8");
    std::string page = "<html>\n"
                       "<head><title>REST API documentation</title><style>pre {background-color: #eee}</style></head>\n"
                       "<body>\n";
    for (const auto& [key, route] : routes_) {
        const auto colon = key.find(':');
        const std::string method = key.substr(0, colon);
        const std::string path = key.substr(colon + 1);
        // Following a link sends a GET, so only GET routes link to their own address.
        const std::string anchor = method == names::GET ? "/rest/" + path : "#" + key;
        page += fmt::format("<h3>{}&nbsp;<a href='{}'>/rest/{}</a></h3>\n", method, anchor, path);
        page += fmt::format("<br><div>{}</div>\n", route.description);
        if (!route.bodyExample.empty()) {
            page += "<br>Request body example:\n";
            page += fmt::format("<pre>{}</pre>\n", route.bodyExample);
        }
        page += "<br><hr>\n";
    }
    page += "</body></html>\n";
    rep.body = std::move(page);
    // Measured on rep.body, because page has just been moved from.
    rep.headers.emplace_back(names::contentLength, std::to_string(rep.body.size()));
    rep.status = 200;
}

} // namespace http
} // namespace qs
