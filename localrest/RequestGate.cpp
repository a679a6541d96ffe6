/*
 * Decides from a request's head whether it may go on, and writes the refusal into the reply if
 * not. screenHead checks that Host is present and then calls screenRequest, which tests host,
 * origin and session in that order and stops at the first failure. Callers read the outcome from
 * the reply's status.
 */
#include "localrest/RequestGate.h"

#include "localrest/BaseHandler.h"
#include "localrest/RestRequestHandler.h"
#include "utils/JsonUtil.h"

#include <boost/algorithm/string/predicate.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace qs::http {

namespace {

// Appends its headers and removes none, so a header set before the call stays in the refusal.
void refuse(reply& rep, int32_t status, const std::string& message) {
    rep.status = status;
    rep.body = jsonDump(nlohmann::json{{"errorMessage", message}});
    rep.headers.emplace_back(names::contentLength, std::to_string(rep.body.size()));
    rep.headers.emplace_back(names::contentType, names::applicationJsonUtf8);
}

// The names under which a client of this computer reaches the server; IPv6 addresses in brackets.
bool isOwnHostName(const request& req, const std::string& name) {
    for (const char* local : {"localhost", "127.0.0.1", "[::1]"}) {
        if (boost::iequals(name, local)) {
            return true;
        }
    }
    // With no known address of its own the server answers to the three fixed names alone.
    if (req.localAddress.empty()) {
        return false;
    }
    const std::string own = req.localAddress.find(':') != std::string::npos ? "[" + req.localAddress + "]" : req.localAddress;
    return boost::iequals(name, own);
}

bool isOwnHost(const request& req, const std::string& host) {
    // "name:port", where an IPv6 name holds colons of its own inside its brackets.
    const auto colon = host.rfind(':');
    // A port is required. "[::1]:80" splits at the colon after the bracket; in "[::1]" the last
    // colon lies before "]", so it is refused as having no port.
    if (colon == std::string::npos || colon == 0 || host.find(']', colon) != std::string::npos) {
        return false;
    }
    const std::string port = host.substr(colon + 1);
    // Compared as text: "localhost:080" doesn't match port 80.
    return port == std::to_string(req.localPort) && isOwnHostName(req, host.substr(0, colon));
}

bool isSafeMethod(const std::string& method) {
    return method == names::GET || method == names::HEAD || method == names::OPTIONS;
}

bool isOpenWithoutSession(const request& req) {
    const auto& segments = req.pathSegments;
    if (segments.empty() || segments.front() != "rest") {
        // A preflight may name up to two segments below "rest": OPTIONS on /rest/a/b is open, on
        // /rest/a/b/c it needs the session.
        return false;
    }
    // The browser sends no credentials with a preflight; the documentation page holds no data.
    return (req.method == names::OPTIONS && segments.size() <= 3) || segments.size() == 1;
}

} // namespace

void screenRequest(const request& req, reply& rep) {
    const auto hosts = req.headerValues("Host");
    if (hosts.size() > 1 || (hosts.size() == 1 && !isOwnHost(req, hosts.front()))) {
        refuse(rep, 403, "Host not allowed");
        return;
    }
    const auto origins = req.headerValues(names::origin);
    if (!origins.empty() && !isSafeMethod(req.method) &&
        (origins.size() > 1 || !isAllowedOrigin(req, origins.front()))) {
        refuse(rep, 403, "Origin not allowed");
        return;
    }
    if (!isOpenWithoutSession(req) && !isAuthorized(req)) {
        rep.headers.emplace_back(names::wwwAuthenticate, "session GUID");
        refuse(rep, 401, "Missing or invalid header: Authorization");
    }
}

void screenHead(const request& req, reply& rep) {
    // True for 1.1 and 2.0, false for 1.0, which may come without Host.
    const bool hostRequired = req.versionMajor > 1 || (req.versionMajor == 1 && req.versionMinor >= 1);
    if (hostRequired && req.headerValues("Host").size() != 1) {
        refuse(rep, 400, "Bad request: HTTP/1.1 needs exactly one Host header");
        return;
    }
    screenRequest(req, rep);
}

} // namespace qs::http
