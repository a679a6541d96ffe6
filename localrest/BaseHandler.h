#pragma once
// The base of every route handler of the local REST API, and the failure a handler throws to
// answer with a status and an {"errorMessage": ...} body.
//
// The router makes one handler object per request and calls handle(), which checks the session
// authorisation, runs onHandle() and turns failures into error replies: a JSONFailure with its
// own status, any other standard exception with 400 and its text. A handler that finishes later
// calls acceptDeferred() (the reply goes out as 202 with an empty body) and later pushResult();
// such handlers keep themselves alive through their own shared reference while their work runs,
// and must not touch request() or reply() after handle() has returned.
//
// Threads: handle() runs on a listener thread; one object is never used by two requests.

#include "http/HttpMessage.h"

#include <boost/core/noncopyable.hpp>
#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <functional>
#include <string>

namespace qs::http {

// Not a std::exception: handlers' own failures pass generic catch blocks untouched.
struct JSONFailure {
    std::string message;
    int32_t status = 400;
};

// Whether the request may use a route that reads or changes state: always when
// WebUIUseAuthorization is off (read once per process), else when its "Authorization" header holds
// the session GUID (letter case ignored).
bool isAuthorized(const request& req);

// Whether a "Content-Type" value names JSON: the media type application/json (letter case
// ignored), with or without parameters such as charset.
bool isJsonMediaType(const std::string& contentType);

// Throws std::runtime_error "User is not logged in" until the engine reported a log-in.
void requireLogin();

// The body of work a route does after its reply (on the worker pool): a stop request ends it
// quietly; other failures are logged, unless the process is already on its way out.
void runDeferred(const char* function, const std::function<void()>& work);

class BaseHandler : private boost::noncopyable {
public:
    virtual ~BaseHandler();

    void handle(const request& req, reply& rep);

protected:
    // The route's work; the base does nothing.
    virtual void onHandle();

    // Throws JSONFailure 401 (with "WWW-Authenticate: session GUID") unless isAuthorized.
    void checkAuthorization();
    // Status and {"errorMessage": message}; other reply fields stay.
    void replyError(const JSONFailure& failure);
    // The first header of that name (letter case ignored); empty when none.
    std::string getHeader(const std::string& name) const;
    // Throws JSONFailure "Bad content type" 400 unless the request has one "Content-Type" and it
    // is isJsonMediaType.
    void requireJsonContent() const;
    // Takes a UI event id for the later result and answers 202.
    void acceptDeferred();
    // Stores the result under the id that acceptDeferred took.
    void pushResult(const nlohmann::json& event) const;

    const request& currentRequest() const { return *request_; }
    reply& currentReply() const { return *reply_; }

    uint64_t eventId = 0;

private:
    const request* request_ = nullptr;
    reply* reply_ = nullptr;
};

} // namespace qs::http
