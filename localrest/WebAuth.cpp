/*
 * Describes a request to the hook script in CGI style and turns any result other than approval
 * into a 401. webAuthCheck collects the variables, hands them to runWebAuthHook and touches the
 * reply only when the script does not exit with 0. An exception on the way, while building the
 * variables or running the script, ends in the same refusal.
 */
#include "localrest/WebAuth.h"

#include <boost/algorithm/string/join.hpp>

#include <cctype>
#include <cstdlib>

namespace qs::http {

namespace {

// "X-Api-Key" becomes "HTTP_X_API_KEY". The cast to unsigned char is needed because toupper is
// undefined for negative char values.
std::string headerVariableName(const std::string& header) {
    std::string name = "HTTP_";
    for (const char c : header) {
        name += c == '-' ? '_' : static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    return name;
}

std::map<std::string, std::string> hookVariables(const request& req) {
    std::map<std::string, std::string> variables;
    for (const auto& [name, value] : req.headers) {
        // Names that differ only in case, or in '-' against '_', share one variable; the last one
        // visited wins.
        variables[headerVariableName(name)] = value;
    }
    // No header can replace the variables set from here on, since each header name carries the
    // HTTP_ prefix.
    variables["REQUEST_METHOD"] = req.method;
    variables["REQUEST_PATH"] = "/" + boost::algorithm::join(req.pathSegments, "/");
    variables["REQUEST_ANCHOR"] = req.fragment;
    variables["QUERY_STRING"] = encodeQuery(req.queryParameters);
    variables["REMOTE_ADDR"] = req.remoteAddress;
    variables["REMOTE_HOST"] = req.remoteAddress;
    variables["REMOTE_PORT"] = std::to_string(req.remotePort);
    variables["SERVER_ADDR"] = req.localAddress;
    std::string serverName;
    // A Host header that is present but empty skips the inherited HTTP_HOST and falls back to the
    // local address.
    if (const auto host = variables.find("HTTP_HOST"); host != variables.end()) {
        serverName = host->second;
    } else if (const char* inherited = std::getenv("HTTP_HOST")) {
        serverName = inherited;
    }
    variables["SERVER_NAME"] = serverName.empty() ? req.localAddress : serverName;
    variables["SERVER_PORT"] = std::to_string(req.localPort);
    variables["SERVER_PROTOCOL"] = "HTTP/1.1";
    return variables;
}

} // namespace

void webAuthCheck(Path_cref hook, const request& req, reply& rep) {
    try {
        if (runWebAuthHook(hook, hookVariables(req)) == 0) {
            return;
        }
    } catch (const std::exception&) {
        // Any failure refuses, below.
    }
    rep.headers.emplace_back(names::wwwAuthenticate, "NAS auth");
    rep.headers.emplace_back(names::contentLength, "0");
    rep.body.clear();
    rep.status = 401;
}

} // namespace qs::http
