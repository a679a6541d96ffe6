#pragma once
// Request authentication of the cloud REST API. Every request carries proof of who sends it and
// when: in session mode the session GUID of the log-in as "Authorization"; in HMAC mode (setting
// Auth "HMAC") a per-request signature "hmac {apiKey}:{userName}:{base64}" over
// "{apiKey}|{method}|{decoded path}|{timestamp}", keyed by the account's password hash text. The
// log-in request itself is always signed (sessionAuthorization).
//
// Timestamps are of the service's clock: the system clock plus the offset that the service-status
// check keeps (the clock's server offset).
//
// Every function may be called from any thread; none keeps state of its own. addAuthHeaders may
// log in first (getSession) and then blocks for that.

#include "http/HttpMessage.h"

#include <string>

namespace qs::rest {

class RestRequest;

struct HmacAuthorization {
    // The complete "Authorization" value.
    std::string authorization;
    // The signed ISO time, also sent as "date-iso".
    std::string timestamp;
};

// True unless Auth is "HMAC" (case ignored): "PASSWORD" and "Ezu" both use the session.
bool useSessionAuth();
// The service's time now, "%Y-%m-%dT%H:%M:%SZ".
std::string isoTimestampNow();
// The service's time now, "%a, %d %b %Y %H:%M:%S GMT".
std::string httpDateNow();
// The path is relative to the REST base URL, query included, as sent. Throws
// std::runtime_error "HMAC error" when the digest is unavailable.
HmacAuthorization makeHmacAuthorization(const std::string& method, const std::string& path,
                                        const std::string& userName, const std::string& passwordHash,
                                        const std::string& apiKey);
// The signature of the log-in request (GET /account/session).
HmacAuthorization sessionAuthorization(const std::string& userName, const std::string& passwordHash,
                                       const std::string& apiKey);
// The API key as sent: an empty key as the nil UUID.
std::string apiKeyText();
// "Authorization" with the API key text, then "date-iso" and "Date": the headers of the requests
// made before there is an account or a session (status, registration, partner log-in).
void setApiKeyHeaders(http::request& request);
// Whether the reply has a body and its first Content-Type names JSON.
bool isJsonReply(const http::reply& reply);
// Sets "Authorization", "date-iso", "Date" and, when UserID has a value, "UserID" on the
// request, replacing the values of an earlier attempt.
void addAuthHeaders(http::request& request, const RestRequest& rest);

} // namespace qs::rest
