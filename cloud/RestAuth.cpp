/*
 * Builds the headers that tell the cloud service who sends a request and when. addAuthHeaders
 * serves ordinary requests: it asks useSessionAuth for the mode, takes either the session from
 * getSession or a signature from makeHmacAuthorization, and then adds the date headers.
 * setApiKeyHeaders does the same for requests that carry only the API key. The times come from
 * currentServerTime, not straight from the system clock.
 */
#include "cloud/RestAuth.h"

#include "cloud/ClientInfo.h"
#include "core/SettingsManager.h"
#include "core/SharedSettings.h"
#include "cloud/RestCall.h"
#include "cloud/RestLogin.h"
#include "utils/Base64.h"
#include "utils/HashInterface.h"
#include "utils/TimeUtil.h"
#include "utils/UUID.h"
#include "utils/UrlEncode.h"

#include <boost/algorithm/string/predicate.hpp>

#include <fmt/format.h>

namespace qs::rest {

namespace {

crypto::Vstring bytes(const std::string& text) {
    return crypto::Vstring(text.begin(), text.end());
}

} // namespace

bool useSessionAuth() {
    return !boost::algorithm::iequals(settings::auth.value(), "HMAC");
}

std::string isoTimestampNow() {
    return toIsoString(currentServerTime());
}

std::string httpDateNow() {
    return formatTime(currentServerTime(), "%a, %d %b %Y %H:%M:%S GMT");
}

HmacAuthorization makeHmacAuthorization(const std::string& method, const std::string& path,
                                        const std::string& userName, const std::string& passwordHash,
                                        const std::string& apiKey) {
    HmacAuthorization result;
    // Read once: this text is signed below and also returned for the "date-iso" header. A second
    // reading could fall in the next second and no longer match the signature.
    result.timestamp = isoTimestampNow();
    // The service signs what the path stands for; a malformed escape leaves it as written.
    const std::string decodedPath = urlDecode(path).value_or(path);
    // For GET on "/files?path=a%20b" the signed text is "{apiKey}|GET|/files?path=a
    // b|{timestamp}": the escapes are undone for signing, although the URL is sent with them.
    const std::string signedText = fmt::format("{}|{}|{}|{}", apiKey, method, decodedPath, result.timestamp);
    const auto digest = crypto::HashInterface::hmac("sha1", bytes(signedText), bytes(passwordHash));
    const std::string signature = util::base64Encode(std::string(digest.begin(), digest.end()));
    result.authorization = fmt::format("hmac {}:{}:{}", apiKey, userName, signature);
    return result;
}

HmacAuthorization sessionAuthorization(const std::string& userName, const std::string& passwordHash,
                                       const std::string& apiKey) {
    return makeHmacAuthorization(http::names::GET, "/account/session", userName, passwordHash, apiKey);
}

std::string apiKeyText() {
    return UUID(ClientInfo::getApiKey()).str();
}

void setApiKeyHeaders(http::request& request) {
    request.setHeader(http::names::authorization, apiKeyText());
    request.setHeader(http::names::dateIso, isoTimestampNow());
    request.setHeader(http::names::date, httpDateNow());
}

bool isJsonReply(const http::reply& reply) {
    const auto types = reply.headerValues(http::names::contentType);
    // A search, not a comparison, so a type followed by parameters such as a charset counts as
    // well.
    return !reply.body.empty() && !types.empty() && types.front().find(http::names::applicationJson) != std::string::npos;
}

void addAuthHeaders(http::request& request, const RestRequest& rest) {
    if (useSessionAuth()) {
        // getSession may block for a log-in, so it comes before the time is read; the timestamp
        // then belongs to the sending and not to the start of the wait.
        request.setHeader(http::names::authorization, getSession(false).str());
        request.setHeader(http::names::dateIso, isoTimestampNow());
    } else {
        const auto hmac = makeHmacAuthorization(rest.method(), rest.path(), ClientInfo::getUserName(),
                                                ClientInfo::getPasswordHash(), apiKeyText());
        request.setHeader(http::names::authorization, hmac.authorization);
        request.setHeader(http::names::dateIso, hmac.timestamp);
    }
    request.setHeader(http::names::date, httpDateNow());
    const std::string userId = svc<SettingsManager>()->get("UserID");
    if (!userId.empty()) {
        request.setHeader("UserID", userId);
    }
}

} // namespace qs::rest
