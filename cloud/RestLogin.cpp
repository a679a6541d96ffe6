/*
 * Signs in to the service, with a user name and password hash or through a partner channel, and
 * renews the session when it is needed. Both sign-ins report through a result code: 0 for a
 * session, 1 for a failure worth repeating, 2 for refused credentials. They also leave behind a
 * function that repeats the sign-in, which getSession calls until the code is no longer 1. Neither
 * sign-in sets the shared session; getSession does that, under the session mutex.
 */
#include "cloud/RestLogin.h"

#include "cloud/ClientInfo.h"
#include "core/Log.h"
#include "core/ProcessState.h"
#include "core/SecretMask.h"
#include "core/SettingsManager.h"
#include "core/WatchDog.h"
#include "http/Client.h"
#include "http/ExchangeWatch.h"
#include "cloud/RestAuth.h"
#include "cloud/ServiceStatus.h"
#include "utils/Clock.h"
#include "utils/ErrorText.h"
#include "utils/StringUtil.h"
#include "utils/UrlEncode.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <functional>
#include <mutex>
#include <stdexcept>

namespace qs::rest {

namespace {

using LoginFunction = std::function<AuthResult()>;

constexpr const char* temporarilyBlocked = "AUTH_CODE_TEMPORARILY_BLOCKED";
constexpr std::chrono::seconds loginRetryPause{3};

// The login function is replaced by every log-in without the session mutex; its own small lock
// keeps a reader from seeing it half-written.
struct LoginState {
    std::mutex mutex;
    LoginFunction function;
};

LoginState& loginState() {
    // Never deleted, so a thread still running while the process ends can use it.
    static auto* instance = new LoginState;
    return *instance;
}

void storeLoginFunction(LoginFunction function) {
    auto& s = loginState();
    std::lock_guard lock(s.mutex);
    s.function = std::move(function);
}

// Returns a copy, so the lock is free while the caller runs it. That matters because a sign-in
// stores a new function while the old one is still executing; the copy keeps the running one
// alive, and a held lock would deadlock.
LoginFunction loginFunction() {
    auto& s = loginState();
    std::lock_guard lock(s.mutex);
    return s.function;
}

// The common end of a failed log-in: the failure's text unless the service gave one, code 1.
void recordFailure(AuthResult& result, const std::exception& failure) {
    if (result.errorMessage.empty()) {
        result.errorMessage = util::withoutSourcePosition(failure.what());
    }
    result.code = 1;
    result.sessionId = UUID();
}

// Error texts that count as refused credentials even when the status is not 401.
bool isRejection(const std::string& message) {
    return message == "AUTH_CODE_USER_NOT_FOUND" || message == "AUTH_CODE_INVALID_PASSWORD" ||
           message == "ACCT_STATE_CANCELLED_BY_USER";
}

// The parsed body of a log-in reply, which must be JSON whatever the status.
// An answer without JSON (a proxy's or another server's page) is not the service's: said with the
// request and the status, for the person who reads why the sign-in failed.
nlohmann::json replyJson(const http::reply& response, const std::string& route) {
    // The exception ends as code 1 in both sign-ins. A 401 page from a proxy is therefore repeated
    // later and not taken for a refused password, which would end the process.
    if (!isJsonReply(response)) {
        throw std::runtime_error(fmt::format("GET {} answered {} without JSON: the answer is not the service's", route,
                                             response.status));
    }
    return nlohmann::json::parse(response.body);
}

// The partner log-in URL with its credentials hidden, for log lines.
std::string urlForLog(const std::string& url) {
    std::string text = logs::maskSecrets(url);
    // Each value runs to the next "&" or to the end of the text: in "&code=abc&port=80" only "abc"
    // is replaced.
    for (const auto* name : {"&code=", "&state="}) {
        const auto at = text.find(name);
        if (at != std::string::npos) {
            const auto valueStart = at + std::char_traits<char>::length(name);
            const auto valueEnd = text.find('&', valueStart);
            text.replace(valueStart, valueEnd == std::string::npos ? std::string::npos : valueEnd - valueStart,
                         logs::secretMask);
        }
    }
    return text;
}

AuthResult partnerRelogin(const std::string& channel, const std::string& code, const std::string& state,
                          const std::string& refreshToken) {
    AuthResult result = authPX(channel, code, state, refreshToken);
    // Codes 0 and 1 go back to getSession, which takes the session or tries again. Only a refusal
    // is handled here.
    if (result.code != 2) {
        return result;
    }
    QS_LOG_INFO("Exit due bad credentials: {}", result.errorMessage);
    if (result.errorMessage == temporarilyBlocked) {
        QS_LOG_INFO("Restarting ...");
        platform::exitApplication(0);
    }
    // Without a code and state there is nothing but the refused token to sign in with, hence the
    // separate exit code 10. With both present the refusal goes back to getSession, which exits
    // with 1.
    if (code.empty() || state.empty()) {
        QS_LOG_INFO("App stopped");
        platform::exitApplication(10);
    }
    return result;
}

} // namespace

// The mutex is held through the whole sign-in, pauses included. Other callers wait and, unless
// they force a new sign-in, then find the fresh session instead of starting their own.
UUID getSession(bool force) {
    std::lock_guard lock(sessionMutex());
    if (!isNilUuid(currentSession().str()) && !force) {
        return currentSession();
    }
    const LoginFunction login = loginFunction();
    if (!login) {
        throw std::runtime_error("Not signed in");
    }
    AuthResult result;
    // There is no limit on the rounds: while the service cannot be reached, the caller stays here.
    // The watchdog is touched once per round for that reason.
    do {
        svc<WatchDog>()->touch("qs::UUID qs::rest::getSession(bool)");
        result = login();
        if (result.code == 1) {
            QS_LOG_TRACE("Network error when authentication: {}. Retrying ...", result.errorMessage);
            clock().sleepFor(loginRetryPause);
            checkMaintenance();
        }
    } while (result.code == 1);

    if (result.code == 2) {
        const auto& settings = svc<SettingsManager>();
        // In service mode the refused name and hashes are removed and saved before the exit, so
        // the next start does not read them from the settings again.
        if (settings->getBool("ServiceMode", false)) {
            for (const char* key : {SettingsManager::kUserName, SettingsManager::kHashedPassword,
                                    SettingsManager::kHashedPersonalKey}) {
                settings->remove(key);
            }
            settings->save(true);
        }
        QS_LOG_INFO("Exit due bad user credentials");
        platform::exitApplication(1);
    }
    setSession(result.sessionId);
    return currentSession();
}

AuthResult auth(bool singleAttempt, std::string userName, std::string passwordHash, std::string clientHost) {
    checkMaintenanceOnce();
    // Stored before the outcome is known, so getSession can repeat even a sign-in that failed. The
    // stored call passes false and thus uses 10 tries, also when this first one was a single
    // attempt.
    storeLoginFunction([userName, passwordHash, clientHost] { return auth(false, userName, passwordHash, clientHost); });

    AuthResult result;
    http::Client client;
    auto& request = client.request;
    request.method = http::names::GET;
    request.url = ClientInfo::getRestUrl() + "/account/session";
    try {
        // The timestamp header must carry the value returned with the signature, not a new reading
        // of the clock.
        const auto signature = sessionAuthorization(userName, passwordHash, apiKeyText());
        request.headers = {{"x-client-host", clientHost},
                           {http::names::authorization, signature.authorization},
                           {http::names::dateIso, signature.timestamp},
                           {http::names::date, httpDateNow()}};
        client.tries = singleAttempt ? 1 : 10;
        http::exchange_watch::executeWatched(client, "the service");
        const auto doc = replyJson(client.response, "/account/session");
        if (client.response.status == 200) {
            result.sessionId = UUID(doc.at("sessionId").get<std::string>());
            result.code = 0;
            return result;
        }
        result.errorMessage = doc.at("errorMessage").get<std::string>();
        // Code 2 stops the repeating in getSession, so it is given only for a 401 or a known
        // refusal text.
        if (client.response.status == 401 || isRejection(result.errorMessage)) {
            result.code = 2;
            return result;
        }
        // Thrown only to reach the common end below. The service's own text, already in the
        // result, is kept; this one shows when that text is empty.
        throw std::runtime_error(fmt::format("HTTP status: {}", client.response.status));
    } catch (const std::exception& e) {
        recordFailure(result, e);
        QS_LOG_TRACE("{} {}. Error message '{}'. HTTP status {} {}", request.method, request.url, result.errorMessage,
                     client.response.status, client.response.reason);
    }
    return result;
}

AuthResult authPX(std::string channel, std::string code, std::string state, std::string refreshToken) {
    checkMaintenanceOnce();
    AuthResult result;
    std::string path = "/account/ezu/session?channel=" + channel;
    // A refresh token takes precedence; code and state are sent only without one.
    if (!refreshToken.empty()) {
        path += "&refresh_token=" + urlEncode(refreshToken);
    } else if (!code.empty() && !state.empty()) {
        path += "&code=" + urlEncode(code) + "&state=" + urlEncode(state);
    } else {
        // Sent all the same: the reply decides, and a failure to reach the service keeps this text.
        result.code = 2;
        result.errorMessage = "No credentials provided";
    }
    // The port is optional: when the setting cannot be read, the request goes out without it.
    try {
        path += fmt::format("&port={}", svc<SettingsManager>()->getInt("WebUIPort"));
    } catch (const std::exception&) {
    }

    http::Client client;
    auto& request = client.request;
    request.method = http::names::GET;
    request.url = ClientInfo::getRestUrl() + path;
    try {
        request.setHeader("x-client-host", ClientInfo::getHostName());
        setApiKeyHeaders(request);
        http::exchange_watch::executeWatched(client, "the service");
        const auto doc = replyJson(client.response, "/account/session");
        if (client.response.status == 200) {
            result.sessionId = UUID(doc.at("sessionId").get<std::string>());
            result.user = doc.at("user").get<std::string>();
            result.code = 0;
            // Removes the text set above for missing credentials, as the service accepted the
            // request.
            result.errorMessage.clear();
            const auto token = doc.find("refreshToken");
            // The token from this reply replaces the one just used, so the next sign-in sends the
            // new one. When the reply has none, it becomes empty and the next sign-in falls back
            // to code and state.
            refreshToken = token != doc.end() && token->is_string() ? token->get<std::string>() : std::string();
            result.refreshToken = refreshToken;
            // Stored only on success, unlike in auth: a failed partner sign-in leaves the earlier
            // function in place.
            storeLoginFunction([channel, code, state, refreshToken] {
                return partnerRelogin(channel, code, state, refreshToken);
            });
            return result;
        }
        result.errorMessage = doc.at("errorMessage").get<std::string>();
        if (client.response.status == 401) {
            result.code = 2;
            return result;
        }
        throw std::runtime_error(fmt::format("HTTP status: {}", client.response.status));
    } catch (const std::exception& e) {
        // Also turns the code 2 set for missing credentials into 1 when no usable reply came,
        // since the service has then not refused anything.
        recordFailure(result, e);
        QS_LOG_TRACE("{} {}. {}", request.method, urlForLog(request.url), result.errorMessage);
    }
    return result;
}

} // namespace qs::rest
