/*
 * Wraps the work of a route handler in a session check and in the translation of exceptions into
 * error replies, and helps handlers whose result comes after the reply. handle() lends the request
 * and reply to the object through two pointers for the length of the call, and the protected
 * helpers work through them. A deferred handler takes an event id while it still has the reply,
 * does its work through runDeferred(), and later stores the result under that id.
 */
#include "localrest/BaseHandler.h"

#include "core/ExitInProgress.h"
#include "core/ProcessState.h"
#include "core/WatchDog.h"
#include "localrest/ServerStart.h"
#include "localrest/UiEvents.h"
#include "utils/InjectPtr.h"
#include "utils/JsonUtil.h"
#include "utils/LogEntry.h"

#include <boost/algorithm/string/predicate.hpp>
#include <boost/algorithm/string/trim.hpp>
#include <boost/exception/diagnostic_information.hpp>
#include <boost/core/demangle.hpp>
#include <boost/exception/exception.hpp>
#include <nlohmann/json.hpp>

#include <stdexcept>

namespace qs::http {

namespace {

// Letter case ignored, and every byte compared, so the time taken says nothing about how much of
// a guess was right.
bool sameSessionText(const std::string& given, const std::string& session) {
    // The loop reads both texts with one index, so unequal lengths have to leave here.
    if (given.size() != session.size()) {
        return false;
    }
    unsigned difference = 0;
    for (size_t i = 0; i < given.size(); ++i) {
        // XOR gives 0 for equal characters, and OR keeps any bit once set: "A" and "a" both become
        // 0x61 and add 0, while "a" and "b" add 3. The cast matters because tolower is undefined
        // for negative char values.
        difference |= static_cast<unsigned>(std::tolower(static_cast<unsigned char>(given[i])) ^
                                            std::tolower(static_cast<unsigned char>(session[i])));
    }
    return difference == 0;
}

} // namespace

bool isAuthorized(const request& req) {
    if (!webUIUseAuthorization()) {
        return true;
    }
    const auto values = req.headerValues(names::authorization);
    // The first Authorization header decides, and its whole value must be the session text, with
    // no scheme word such as "Bearer" in front.
    return !values.empty() && sameSessionText(values.front(), sessionGuid());
}

void requireLogin() {
    if (!isAuthenticated()) {
        throw std::runtime_error("User is not logged in");
    }
}

// The order of the handlers matters. An interruption is taken first and stays silent.
// boost::exception comes before std::exception because an object thrown through Boost can be both,
// and the first match gives the fuller diagnostic text.
void runDeferred(const char* function, const std::function<void()>& work) {
    try {
        WatchDogHelper watch(svc<WatchDog>().operator->(), function);
        work();
    } catch (const thread_interrupted&) {
    } catch (const boost::exception&) {
        if (!platform::exitInProgress) {
            QS_LOG_WARNING("Error in thread proc {}: [{}]", function, boost::current_exception_diagnostic_information());
        }
    } catch (const std::exception& e) {
        if (!platform::exitInProgress) {
            QS_LOG_WARNING("Error in thread proc {}: [{}] {}", function, boost::core::demangle(typeid(e).name()), e.what());
        }
    } catch (...) {
        if (!platform::exitInProgress) {
            QS_LOG_WARNING("Error in thread proc {}: [{}]", function, "unknown exception");
        }
    }
}

BaseHandler::~BaseHandler() = default;

void BaseHandler::handle(const request& req, reply& rep) {
    request_ = &req;
    reply_ = &rep;
    try {
        checkAuthorization();
        onHandle();
    } catch (const JSONFailure& failure) {
        // JSONFailure has no standard base class, so without this clause it would leave handle()
        // uncaught.
        replyError(failure);
    } catch (const boost::exception&) {
        replyError({boost::current_exception_diagnostic_information(true), 400});
    } catch (const std::exception& e) {
        replyError({e.what(), 400});
    }
    // Both objects belong to the caller and may be gone while a handler's deferred work still
    // runs.
    request_ = nullptr;
    reply_ = nullptr;
}

void BaseHandler::onHandle() {}

void BaseHandler::checkAuthorization() {
    if (isAuthorized(*request_)) {
        return;
    }
    // Set before the throw: handle() catches the failure and replyError() rewrites status and body
    // but keeps the headers.
    reply_->headers.emplace_back(names::wwwAuthenticate, "session GUID");
    reply_->status = 401;
    throw JSONFailure{"Missing or invalid header: Authorization", 401};
}

void BaseHandler::replyError(const JSONFailure& failure) {
    reply_->status = failure.status;
    reply_->body = jsonDump(nlohmann::json{{"errorMessage", failure.message}});
}

std::string BaseHandler::getHeader(const std::string& name) const {
    const auto values = request_->headerValues(name);
    return values.empty() ? std::string() : values.front();
}

bool isJsonMediaType(const std::string& contentType) {
    // The media type is the text before any parameter; a match anywhere else (a parameter
    // "x=application/json" of a text/plain body, which a web page may send without preflight)
    // does not count.
    std::string mediaType = contentType.substr(0, contentType.find(';'));
    // Without a ";" the whole value is kept. "Application/JSON ; charset=utf-8" is cut to
    // "Application/JSON " and matches once the blank is trimmed.
    boost::algorithm::trim(mediaType);
    return boost::iequals(mediaType, names::applicationJson);
}

void BaseHandler::requireJsonContent() const {
    // A repeated header is refused like a missing one, since getHeader() would look at the first
    // and ignore the rest.
    if (request_->headerValues(names::contentType).size() != 1 || !isJsonMediaType(getHeader(names::contentType))) {
        throw JSONFailure{"Bad content type", 400};
    }
}

// Has to run before pushResult(), as eventId is 0 until then, and inside handle(), as it writes to
// the reply.
void BaseHandler::acceptDeferred() {
    eventId = ++eventCounter;
    reply_->status = 202;
}

void BaseHandler::pushResult(const nlohmann::json& event) const {
    pushEvent(eventId, event);
}

} // namespace qs::http
