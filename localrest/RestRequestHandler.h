#pragma once
// The router of the local REST API under "/rest": turns a request into a route key (method, ":",
// the second path segment, plus "/{1}" when a third segment follows: "GET:events",
// "DELETE:event/{1}"), makes the registered handler and runs it, and finishes every reply with
// the same content, cache and cross-origin headers. It also answers CORS preflight requests and
// serves the "REST API documentation" page at "/rest".
//
// Requests that are not its own (no "rest" first segment, or more than three segments) leave the
// reply's status at 0 for the next member of the server's chain.
//
// Cross-origin: replies are readable only by the server's own origins (http or https, 127.0.0.1 or
// localhost, the server's port) and those listed in WebUIAllowedOrigins; other origins get no
// Access-Control headers at all.
//
// The table is filled before the server starts and only read afterwards, so handleRequest may run
// on several listener threads at once.

#include "http/HttpMessage.h"

#include <functional>
#include <map>
#include <memory>
#include <string>

namespace qs::http {

class BaseHandler;

struct RestRoute {
    // A new handler per request; a handler that finishes later keeps itself alive through its own
    // shared reference.
    std::function<std::shared_ptr<BaseHandler>()> factory;
    std::string description;
    std::string bodyExample;
};

template <typename Handler>
std::function<std::shared_ptr<BaseHandler>()> makeFactory() {
    return []() { return std::make_shared<Handler>(); };
}

class RestRequestHandler {
public:
    using Routes = std::map<std::string, RestRoute>;

    void addRoute(const std::string& key, RestRoute route);
    const Routes& routes() const { return routes_; }

    void handleRequest(const request& req, reply& rep) const;
    void handlePreflight(const request& req, reply& rep) const;
    void documentationPage(reply& rep) const;

private:
    Routes routes_;
};

// Adds the CORS headers of an ordinary reply when the request has an allowed "Origin".
void addCorsHeaders(const request& req, reply& rep, const std::string& allowedMethods);
// Whether replies may be shared with that origin.
bool isAllowedOrigin(const request& req, const std::string& origin);

} // namespace qs::http
