/*
 * Sends one REST request as a loop of attempts and decides after each what happens next. restCall
 * prepares the client, sendAttempt signs and sends, and judgeStatus turns the answer into a Turn
 * that ends the loop, repeats it with a new session or repeats it at the cost of an attempt.
 * Exceptions split in two: an HttpError leaves the call at once, while other standard exceptions
 * thrown by an attempt count as a failed attempt with an unknown outcome. The client and the
 * back-off object live for the whole call, so what one attempt leaves in them is seen by the next.
 */
#include "cloud/RestCall.h"
#include "utils/ErrorText.h"

#include "cloud/ClientInfo.h"
#include "core/DAOService.h"
#include "core/Log.h"
#include "core/Platform.h"
#include "core/ProcessState.h"
#include "core/Setting.h"
#include "core/SettingsManager.h"
#include "core/SharedSettings.h"
#include "http/BackoffDelayObject.h"
#include "http/Client.h"
#include "http/ExchangeWatch.h"
#include "http/HttpError.h"
#include "http/RequestRetries.h"
#include "cloud/RestAuth.h"
#include "cloud/RestLogin.h"
#include "cloud/ServiceStatus.h"
#include "utils/StringUtil.h"
#include "utils/JsonUtil.h"

#include <algorithm>
#include <stdexcept>

namespace qs::rest {

namespace {

constexpr const char* invalidParent = "Invalid Parent";
// Compared with the whole "errorMessage" of a reply. It is the one explained rejection that
// judgeStatus retries instead of throwing.
constexpr const char* requestTimeTooFar = "The difference between the request time and the current time is too large.";
// Once a transport failure happened, this many failed attempts in all end the call.
constexpr uint64_t attemptsAfterTransportFailure = 10;
// The same for a command-line run (the waits between them: 5 s, then 10 s).
constexpr uint64_t attemptsOfCommand = 3;

// Takes both forms that RestRequest::headers allows; of an array element only the first member is
// used. restCall runs this before its loop, so the exception for a value that is no text reaches
// the caller without a retry.
void setExtraHeaders(http::request& request, const nlohmann::json& headers) {
    const auto set = [&](const nlohmann::json& object) {
        for (const auto& [name, value] : object.items()) {
            request.setHeader(name, value.get<std::string>());
        }
    };
    if (headers.is_object()) {
        set(headers);
    } else if (headers.is_array()) {
        for (const auto& element : headers) {
            if (element.is_object() && !element.empty()) {
                const auto first = element.begin();
                request.setHeader(first.key(), first.value().get<std::string>());
            }
        }
    }
}

std::string firstHeader(const http::reply& reply, const char* name) {
    const auto values = reply.headerValues(name);
    return values.empty() ? std::string() : values.front();
}

// A text member of a JSON error body; empty when the body is no JSON or the member no text.
std::string errorText(const std::string& body, const char* member) {
    // With exceptions switched off, malformed text gives a discarded value, which is no object and
    // so ends in the empty string below.
    const auto doc = nlohmann::json::parse(body, nullptr, false);
    if (!doc.is_object()) {
        return {};
    }
    const auto it = doc.find(member);
    return it != doc.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The mark has to be set before the exit, since nothing after exitApplication runs here; the next
// start finds it and can rebuild the database.
[[noreturn]] void markDatabaseBadAndRestart() {
    svc<db::DAOService>()->markBadDatabase();
    QS_LOG_INFO("Invalid object parent. Local DB outdated. Restarting for re-populate local DB");
    platform::exitApplication(0);
}

// The outcome of one attempt. Only Retry uses up one of the request's attempts; Renew repeats
// without counting.
enum class Turn { Finish, Renew, Retry };

} // namespace

nlohmann::json RestReply::headerValues(const std::string& name) const {
    nlohmann::json values;
    for (const auto& [key, value] : headers) {
        if (util::equalsIgnoringAsciiCase(key, name)) {
            values.push_back(value);
        }
    }
    return values;
}

namespace {

// What a status says about the attempt: over (its answer is the call's), renew the session and
// send again at once, or retry after the back-off. Throws what ends the call without a retry.
Turn judgeStatus(const RestRequest& rest, http::Client& client, RestReply& reply, bool batchMode) {
    const auto& request = client.request;
    const auto& response = client.response;
    const int status = response.status;
    if (status >= 200 && status <= 299) {
        if (!response.body.empty() &&
            firstHeader(response, http::names::contentType).find(http::names::applicationJson) != std::string::npos) {
            // A body that the reader or the parser refuses throws from here. restCall then treats
            // the attempt as unanswered, although the service replied with success, so a creation
            // is looked up before it is sent again.
            if (rest.bodyReader()) {
                rest.bodyReader()(response.body);
            } else {
                reply.body = nlohmann::json::parse(response.body);
            }
        }
        return Turn::Finish;
    }
    if (status == 401 && useSessionAuth()) {
        // Another thread may have renewed the session since this attempt was signed.
        const auto sent = request.headerValues(http::names::authorization);
        // Suppose two threads sent session A and both got a 401. The first finds A still current
        // and renews it to B; the second then finds B, differing from what it sent, and only sends
        // again. Without the comparison it would throw away the fresh session B.
        if (!sent.empty() && sent.front() == getSession(false).str()) {
            getSession(true);
        }
        return Turn::Renew;
    }
    if (status == 500 || status == 502 || status == 503) {
        const char* what = status == 500 ? "Internal server error" : status == 502 ? "Bad Gateway" : "Service unavailable";
        QS_LOG_TRACE("{} {} {}", request.method, request.url, what);
        if (batchMode) {
            // A command does not wait for the service to recover: it says what failed.
            QS_LOG_INFO("Service error");
            throw http::HttpError(response, fmt::format("Service error: {} {} answered {} {}", rest.method(),
                                                        rest.path().substr(0, rest.path().find('?')), status, what));
        }
        return Turn::Retry;
    }
    if (status == 401) {
        QS_LOG_TRACE("{} {} Unauthorized", request.method, request.url);
        if (batchMode) {
            // A command reports the refused credentials and ends like any failed command.
            throw http::HttpError(response, "Authentication failed");
        }
        QS_LOG_INFO("Exit because bad user credentials");
        platform::exitApplication(10);
    }
    if (status < 200) {
        return Turn::Retry;
    }
    if (status == 400 || status == 403 || status == 405 || status == 409) {
        const std::string message = errorText(response.body, "errorMessage");
        const std::string misc = errorText(response.body, "misc");
        if (message == invalidParent) {
            markDatabaseBadAndRestart();
        }
        // Other explained rejections would be the same on a second try, so they go to the caller
        // with the service's text and detail.
        if (message != requestTimeTooFar) {
            QS_LOG_TRACE("{} {} Bad request. {} ({})", request.method, request.url, message, misc);
            http::HttpError error(response, message);
            error.setDetail(misc);
            throw error;
        }
        // The status check before the next turn corrects the clock offset.
        return Turn::Retry;
    }
    // What is left, such as 404 or 507, is a final answer: the caller gets the status with a null
    // body and has to judge it.
    return Turn::Finish;
}

// Signs and sends one attempt and judges its answer.
Turn sendAttempt(const RestRequest& rest, http::Client& client, RestReply& reply, bool batchMode) {
    auto& request = client.request;
    addAuthHeaders(request, rest);
    if (!rest.body().is_null()) {
        request.setHeader(http::names::contentType, http::names::applicationJsonUtf8);
        request.body = jsonDump(rest.body());
    }
    // Clears the previous answer. If this attempt fails in transport, the retry log in restCall
    // would otherwise report the older attempt's status as the cause.
    client.response = http::reply();
    http::exchange_watch::executeWatched(client, "the service");
    return judgeStatus(rest, client, reply, batchMode);
}

// Names the cause only in batch mode and only if some attempt threw. The query is cut off the
// path; without a "?" find gives npos and substr keeps the whole path.
[[noreturn]] void giveUp(const RestRequest& rest, bool batchMode, const std::string& lastFailure) {
    if (batchMode && !lastFailure.empty()) {
        throw std::runtime_error(fmt::format("Request error: {} {}: {}", rest.method(),
                                             rest.path().substr(0, rest.path().find('?')), lastFailure));
    }
    throw std::runtime_error("Request error");
}

} // namespace

RestReply restCall(const RestRequest& rest) {
    if (settings::cloudReadOnly.toBoolCached() && rest.method() != http::names::GET) {
        throw std::runtime_error(fmt::format("{} {} : Read only account connection mode", rest.method(), rest.path()));
    }
    http::Client client;
    setExtraHeaders(client.request, rest.headers());

    RestReply reply;
    http::BackoffDelayObject backoff;
    // Counts the attempts left, including the current one. With attempts(1) the first failure that
    // could be retried ends the call.
    uint64_t remaining = rest.attempts();
    const bool sdkMode = SdkMode.toBoolCached();
    const bool batchMode = svc<SettingsManager>()->getBool(SettingsManager::kBatchMode, false);
    std::string lastFailure;
    // The last attempt failed without an answer: the service may have carried it out.
    bool unanswered = false;

    for (;;) {
        backoff.wait();
        // Asked for again on each turn, so an address that changed between attempts takes effect
        // with the next one.
        client.request.url = ClientInfo::getRestUrl() + rest.path();
        client.request.method = rest.method();

        Turn turn = Turn::Retry;
        try {
            // Asked only after an attempt with an unknown outcome. If the look-up finds nothing,
            // the flag is cleared and the request is sent again; if it throws, the flag stays set
            // and the question is repeated on the next turn.
            if (unanswered && rest.createdLookup()) {
                if (rest.createdLookup()(reply)) {
                    QS_LOG_TRACE("{} {}: the object of the unanswered attempt exists; not sent again", rest.method(),
                                 rest.path());
                    // Returned as the look-up filled it in, status and headers included;
                    // client.response has no part in it.
                    return reply;
                }
                unanswered = false;
            }
            turn = sendAttempt(rest, client, reply, batchMode);
        } catch (const http::HttpError&) {
            // An explained rejection is an answer, so it must not reach the handler below, which
            // would count it as a transport failure and repeat it.
            throw;
        } catch (const std::exception& e) {
            QS_LOG_TRACE("REST {} {} error: {}", rest.method(), rest.path(), e.what());
            // A command gives up sooner than the engine: its user waits in front of it.
            remaining = std::min(remaining, batchMode ? attemptsOfCommand : attemptsAfterTransportFailure);
            lastFailure = util::withoutSourcePosition(e.what());
            unanswered = true;
            turn = Turn::Retry;
        }

        if (turn == Turn::Finish) {
            break;
        }
        if (turn == Turn::Renew) {
            continue;
        }
        if (remaining == 1) {
            giveUp(rest, batchMode, lastFailure);
        }
        // Comes before the next attempt is signed, so that a corrected clock offset already
        // applies to its timestamp.
        checkMaintenance();
        // In SDK mode the first retry is also the last: the count drops to 1 whatever the request
        // allowed.
        remaining = sdkMode ? 1 : remaining - 1;
        http::logRetry(http::RetriedService::Rest,
                       fmt::format("{} {}: {}", rest.method(), rest.path().substr(0, rest.path().find('?')),
                                   client.response.status != 0 ? fmt::format("HTTP status {}", client.response.status) : lastFailure));
    }

    reply.status = client.response.status;
    reply.headers = std::move(client.response.headers);
    return reply;
}

nlohmann::json getJson(const std::string& path) {
    return std::move(restCall(RestRequest().method(http::names::GET).path(path)).body);
}

// Sets no createdLookup, so a POST whose answer was lost is simply sent again. A request that
// makes an object belongs in restCall with a look-up.
nlohmann::json postJson(const std::string& path, nlohmann::json body) {
    return std::move(restCall(RestRequest().method(http::names::POST).path(path).body(std::move(body))).body);
}

nlohmann::json putJson(const std::string& path, nlohmann::json body) {
    return std::move(restCall(RestRequest().method(http::names::PUT).path(path).body(std::move(body))).body);
}

} // namespace qs::rest
