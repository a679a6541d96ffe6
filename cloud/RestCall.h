#pragma once
// The one way into the cloud REST API. restCall sends a RestRequest with a fresh HTTP client to
// the REST base URL of the current account, signs every attempt and owns the whole policy towards
// a misbehaving service: which failures are retried and how often (paced by a back-off object,
// with a service-status check between attempts), when the session is renewed (401 in session
// mode, not counted as an attempt), when the process ends so that its supervisor starts it again,
// and when a failure reaches the caller as an exception.
//
// Thrown by restCall: std::runtime_error "Request error" when the attempts are used up, or
// "{method} {path} : Read only account connection mode" (nothing sent) with CloudReadOnly on;
// qs::http::HttpError for 400, 403, 405 and 409 replies the service explains (message
// "errorMessage", detail "misc"); the JSON library's type error for a header value that is no
// text. Every other status is returned. The process ends (qs::platform::exitApplication) with
// code 10 on 401 in HMAC mode and 0 on "Invalid Parent" (after the state database is marked for
// rebuilding).
//
// In batch mode (a command-line run, whose user waits for it) nothing ends the process and
// nothing waits long: 500/502/503 throw HttpError "Service error: {method} {path} answered
// {status} {reason}", a 401 outside session mode throws HttpError "Authentication failed", and
// transport failures give up after three attempts with "Request error: {method} {path}: {why}".
//
// Any thread may call; each call blocks its thread for the whole retry sequence.

#include "http/HttpMessage.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <limits>
#include <string>

namespace qs::rest {

struct RestReply;

// One request: a plain value, copied freely (listings copy it per page). Built in one expression:
// RestRequest().method("POST").path("/files").body(doc); read through the same names without
// arguments.
class RestRequest {
public:
    const std::string& method() const { return method_; }
    RestRequest& method(std::string value) { method_ = std::move(value); return *this; }
    // Under the REST base URL, starting with "/", query included.
    const std::string& path() const { return path_; }
    RestRequest& path(std::string value) { path_ = std::move(value); return *this; }
    // Null for no body.
    const nlohmann::json& body() const { return body_; }
    RestRequest& body(nlohmann::json value) { body_ = std::move(value); return *this; }
    // How many times a failing request may be sent in all.
    uint64_t attempts() const { return attempts_; }
    RestRequest& attempts(uint64_t value) { attempts_ = value; return *this; }
    // Extra headers: null, an object {name: text}, or an array of single-member objects.
    nlohmann::json& headers() { return headers_; }
    const nlohmann::json& headers() const { return headers_; }
    // A request that makes something in the cloud (an object, a copy, a device, the commit of a
    // file's content) is not sent again blindly after a transport failure (the service may have
    // carried it out without its answer arriving): before the next attempt
    // restCall asks this look-up, which fills in the reply the service would have given and
    // returns true when the object of that attempt exists; restCall then returns that reply. A
    // look-up that throws counts as a failed attempt and is asked again before the next one.
    using CreatedLookup = std::function<bool(RestReply&)>;
    const CreatedLookup& createdLookup() const { return createdLookup_; }
    RestRequest& createdLookup(CreatedLookup value) { createdLookup_ = std::move(value); return *this; }
    // Reads the text of a 2xx JSON reply itself (say, a streaming parse of the few members it
    // needs) in place of the parse into RestReply::body, which then stays null. Called once per
    // answered attempt; what it throws fails the attempt as a malformed body does.
    using BodyReader = std::function<void(const std::string&)>;
    const BodyReader& bodyReader() const { return bodyReader_; }
    RestRequest& bodyReader(BodyReader value) { bodyReader_ = std::move(value); return *this; }

private:
    std::string method_ = "GET";
    std::string path_;
    nlohmann::json headers_;
    nlohmann::json body_;
    uint64_t attempts_ = std::numeric_limits<uint64_t>::max();
    CreatedLookup createdLookup_;
    BodyReader bodyReader_;
};

struct RestReply {
    int status = 0;
    // The reply's header lines, in order.
    http::Headers headers;
    // The parsed body of a 2xx JSON reply, else null (also when the request reads it itself).
    nlohmann::json body;

    // Values of the headers with that name (case ignored), in order; null when none matches.
    nlohmann::json headerValues(const std::string& name) const;
};

RestReply restCall(const RestRequest& request);
// restCall of one request; the reply body whatever the status (null for a 404).
nlohmann::json getJson(const std::string& path);
nlohmann::json postJson(const std::string& path, nlohmann::json body);
nlohmann::json putJson(const std::string& path, nlohmann::json body);

} // namespace qs::rest
