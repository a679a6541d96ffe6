/*
 * Relays a local request to the service's REST base URL under the engine's own credentials and
 * copies the answer into the reply. The entry function leaves requests with other paths untouched,
 * refuses callers without the session, and turns an exception from the relay into a 502. The relay
 * rebuilds the target from the parsed path segments and query parameters, replaces credentials and
 * dates, and strips the headers that belong to the local connection. The answer then gets a fresh
 * length, and a PUT to this device's configuration triggers the matching service.
 */
#include "localrest/BackendPassThrough.h"

#include "cloud/AccountInfo.h"
#include "cloud/ClientInfo.h"
#include "cloud/RestAuth.h"
#include "cloud/RestLogin.h"
#include "core/EndpointsManager.h"
#include "daemon/BackupService.h"
#include "daemon/RestoreService.h"
#include "http/Client.h"
#include "localrest/BaseHandler.h"
#include "utils/JsonUtil.h"
#include "utils/UrlEncode.h"

#include <boost/algorithm/string/classification.hpp>
#include <boost/algorithm/string/predicate.hpp>
#include <boost/algorithm/string/split.hpp>
#include <boost/algorithm/string/trim.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <vector>

namespace qs::http {

namespace {

// The prefix alone is not enough: "/backend" has one segment and is left, "/backend/devices" has
// two and is taken.
bool takesRequest(const request& req) {
    const auto& segments = req.pathSegments;
    return segments.size() >= 2 && (segments.front() == "backend" || segments.front() == "rest");
}

std::vector<std::string> splitTokens(const std::string& list) {
    std::vector<std::string> tokens;
    boost::split(tokens, list, boost::is_any_of(","));
    for (auto& token : tokens) {
        boost::trim(token);
    }
    // Stray commas leave empty tokens: "close, X-Trace," gives "close" and "X-Trace".
    std::erase_if(tokens, [](const std::string& token) { return token.empty(); });
    return tokens;
}

// Starts at index 1 to drop the local prefix: "backend", "devices", "a b" becomes "devices/a%20b",
// with no slash in front.
std::string encodedPath(const std::vector<std::string>& segments) {
    std::string path;
    for (size_t i = 1; i < segments.size(); ++i) {
        if (i > 1) {
            path += '/';
        }
        path += urlEncode(segments[i]);
    }
    return path;
}

// Every part of the forwarded target is escaped: a key holding CR LF or a blank must stay part
// of the target and never become header lines of a request that carries the user's session.
std::string encodedQuery(const QueryMap& query) {
    std::string text;
    for (const auto& [key, value] : query) {
        if (!text.empty()) {
            text += '&';
        }
        text += urlEncode(key) + '=' + urlEncode(value);
    }
    return text;
}

// Headers of one connection only, and those a proxy would add: none of them is the desktop
// program's to send to the service.
void dropHopByHopHeaders(Headers& headers) {
    // The names listed in Connection are collected first, because the loop below removes that
    // header. With "Connection: close, X-Trace" the X-Trace header goes too.
    std::vector<std::string> named;
    for (const auto& value : headerValues(headers, names::connection)) {
        for (auto& token : splitTokens(value)) {
            named.push_back(std::move(token));
        }
    }
    for (const char* name : {"Connection", "Keep-Alive", "Transfer-Encoding", "TE", "Trailer", "Upgrade"}) {
        removeHeader(headers, name);
    }
    for (const auto& name : named) {
        removeHeader(headers, name);
    }
    std::erase_if(headers, [](const Header& header) {
        return boost::istarts_with(header.first, "Proxy-") || boost::istarts_with(header.first, "X-Forwarded-");
    });
}

// Call it after the last change to the body. The old header is removed first, so that the reply
// does not carry two lengths.
void setContentLength(reply& rep) {
    rep.removeHeader(names::contentLength);
    rep.headers.emplace_back(names::contentLength, std::to_string(rep.body.size()));
}

// Marks this device's configuration for re-reading after the desktop program wrote it through
// here, whatever the service answered.
void markWrittenConfiguration(const request& req, const std::string& path) {
    if (req.method != "PUT") {
        return;
    }
    const uint64_t deviceId = svc<AccountInfo>()->getDeviceId();
    if (deviceId == 0) {
        return;
    }
    // The path has neither the local prefix nor the query. For device id 42, a PUT of
    // "/backend/devices/backupconfiguration/42" matches; the same route with another device's id
    // marks nothing.
    if (path == fmt::format("devices/backupconfiguration/{}", deviceId)) {
        svc<BackupService>()->requestConfigCheck();
    } else if (path == fmt::format("devices/deviceconfiguration/{}", deviceId)) {
        svc<RestoreService>()->markConfigChanged();
    }
}

void forward(const request& req, reply& rep) {
    Client client;
    client.request = req;
    const std::string path = encodedPath(req.pathSegments);
    const bool serviceRoute = req.pathSegments.size() > 1 && req.pathSegments[1] == "service";
    // Routes below "service" are sent with the API key, the others with the engine's session.
    // Either way the value the caller sent to prove itself to the local server is not the one
    // meant for the service.
    client.request.setHeader(names::authorization,
                             serviceRoute ? ClientInfo::getApiKey() : rest::getSession(false).str());
    client.request.setHeader(names::dateIso, rest::isoTimestampNow());
    client.request.setHeader(names::date, rest::httpDateNow());
    // The caller's Host names the local server, not the host of the URL set below.
    client.request.removeHeader("Host");
    dropHopByHopHeaders(client.request.headers);
    // The parser has taken the body out of its framing: the client frames it once, by its length.
    client.request.removeHeader(names::contentLength);
    std::string query = encodedQuery(req.queryParameters);
    if (!query.empty()) {
        query = "?" + query;
    }
    client.request.url = currentEndpointsInfo().restUrl + "/" + path + query;
    // The copied request still holds the local path, which no longer agrees with the URL.
    client.request.path.clear();
    client.execute();

    rep.status = client.response.status;
    rep.reason = client.response.reason;
    rep.headers = client.response.headers;
    rep.body = client.response.body;
    // These describe the connection to the service. The body is sent on as one block, so its
    // length is computed anew instead.
    for (const char* name : {"transfer-encoding", "Connection", "Host"}) {
        rep.removeHeader(name);
    }
    setContentLength(rep);
    markWrittenConfiguration(req, path);
}

} // namespace

void backendPassThrough(const request& req, reply& rep) {
    if (!takesRequest(req)) {
        return;
    }
    // Must come before forward(), which attaches the engine's credentials to whatever it is given.
    if (!isAuthorized(req)) {
        rep.status = 401;
        rep.headers.emplace_back(names::wwwAuthenticate, "session GUID");
        rep.body = jsonDump(nlohmann::json{{"errorMessage", "Missing or invalid header: Authorization"}});
        setContentLength(rep);
        return;
    }
    try {
        forward(req, rep);
    } catch (const std::exception& e) {
        rep.status = 502;
        rep.body = jsonDump(nlohmann::json{{"errorMessage", e.what()}});
        // The exception may come after the service's headers were copied, so a length already
        // present has to be replaced by that of the error body.
        setContentLength(rep);
    }
}

} // namespace qs::http
