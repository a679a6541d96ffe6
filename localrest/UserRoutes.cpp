/*
 * Serves the account routes: log-in, sign-up, OAuth log-in and log-out. Log-in and sign-up check
 * the body while the request is open, accept it, and do the work on the executor, reporting the
 * outcome through signals and events. A log-in here means putting the user name and a hashed pair
 * into the settings, either as run arguments or in the configuration file. A successful sign-up
 * hands its name and password to a second handler object that performs the log-in. Log-out ends
 * the process after a short delay.
 */
#include "localrest/UserRoutes.h"

#include "cloud/ClientInfo.h"
#include "cloud/RestRegister.h"
#include "core/MultiThreadExecutor.h"
#include "core/ExitInProgress.h"
#include "core/ProcessState.h"
#include "core/SettingsManager.h"
#include "core/Signals.h"
#include "core/WatchDog.h"
#include "localrest/BaseHandler.h"
#include "localrest/RestRequestHandler.h"
#include "localrest/UiEvents.h"
#include "utils/Clock.h"
#include "utils/HashInterface.h"
#include "utils/LogEntry.h"
#include "utils/PasswordText.h"
#include "utils/Util.h"

#include <boost/core/demangle.hpp>
#include <boost/exception/diagnostic_information.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <stdexcept>
#include <thread>

namespace qs::http {

namespace {

// A stored user name alone counts as an account; the credentials are not looked at.
bool accountConfigured() {
    return !ClientInfo::getUserName().empty();
}

// An optional boolean member: its default when absent or of another type.
bool optionalFlag(const nlohmann::json& body, const char* name, bool fallback) {
    const auto found = body.find(name);
    // A value of the wrong type is ignored, not refused: "rememberMe": "false" is a string, so the
    // result is the default, true.
    return found != body.end() && found->is_boolean() ? found->get<bool>() : fallback;
}

// Texts that become settings lines of the configuration file: a line break would start a setting
// of the caller's choice (a proxy, a switched-off certificate check).
void requireSettingText(const char* member, const std::string& text) {
    // Both log-in and sign-up call this before accepting the request, so a bad text is answered
    // with 400 and never reaches the settings.
    if (!SettingsManager::isStorable(member, text)) {
        throw JSONFailure{fmt::format("'{}' must not hold a line break or other control character", member), 400};
    }
}

struct CredentialPair {
    std::string hashedPassword;
    std::string hashedPersonalKey;
};

// An encrypted password carries both halves in one text, split at the first bar: "abc|def" gives
// the personal key "abc" and the password hash "def". Without a bar it throws, which logIn()
// reports as ERROR_LOGIN. A plain password is hashed, and the key is then made from the password
// and that hash.
CredentialPair credentialPair(const std::string& pass, bool passEncrypted) {
    if (passEncrypted) {
        const auto bar = pass.find('|');
        if (bar == std::string::npos) {
            throw std::runtime_error("Bad encPass");
        }
        return {pass.substr(bar + 1), pass.substr(0, bar)};
    }
    const std::string hashed = crypto::md5Hex(pass);
    return {hashed, crypto::encryptPassword(pass, hashed)};
}

// Created either for a request or by UserPut::signUp(). It must be owned by a shared_ptr, because
// onHandle() calls shared_from_this().
class UserPost : public BaseHandler, public std::enable_shared_from_this<UserPost> {
public:
    UserPost() = default;
    // The log-in that follows a sign-up; it never sees a request.
    UserPost(std::string user, std::string pass, bool rememberMe)
        : user_(std::move(user)), pass_(std::move(pass)), rememberMe_(rememberMe) {
        // This instance skips onHandle(), so it takes its event id here.
        eventId = ++eventCounter;
    }

    // Runs on the executor. Public because signUp() posts it on another object.
    void defer() {
        runDeferred("UserPost::defer", [this]() { logIn(); });
    }

private:
    void onHandle() override {
        requireJsonContent();
        const auto body = nlohmann::json::parse(currentRequest().body);
        // at() throws when a member is absent and get() when it has the wrong type, both before
        // the request is accepted.
        user_ = body.at("user").get<std::string>();
        pass_ = body.at("pass").get<std::string>();
        passEncrypted_ = optionalFlag(body, "passEncrypted", false);
        rememberMe_ = optionalFlag(body, "rememberMe", true);
        requireSettingText("user", user_);
        if (passEncrypted_) {
            // Stored as it comes; a plain password is stored only as its hash.
            requireSettingText("pass", pass_);
        }
        acceptDeferred();
        // The captured shared_ptr keeps the handler and its fields alive until the work is done,
        // after the request itself has been answered.
        svc<MultiThreadExecutor>()->post([self = shared_from_this()]() { self->defer(); });
    }

    void logIn() {
        // Checked when the work runs, not when the request arrives, since another log-in may have
        // finished in between. The key sent here is the one that coreLifecycleEventErrorListener()
        // does not let later failures overwrite.
        if (accountConfigured()) {
            errorEventSignal("login", fmt::format("User '{}' already logged in", ClientInfo::getUserName()),
                             "AUTH_CODE_ALREADY_LOGGEDIN");
            return;
        }
        QS_LOG_INFO("Interactive user {} logging in ...", user_);
        try {
            storeCredentials(credentialPair(pass_, passEncrypted_));
        } catch (const std::exception& e) {
            QS_LOG_INFO("User {} login failed {}", user_, e.what());
            // The request was already accepted, so a failure can reach the user only as an event.
            errorEventSignal("login", e.what(), "ERROR_LOGIN");
        }
    }

    void storeCredentials(const CredentialPair& pair) {
        const auto& settings = svc<SettingsManager>();
        // Without rememberMe nothing is saved: the three values become run arguments, and the
        // configuration file is not touched.
        if (!rememberMe_) {
            settings->setRunArg(SettingsManager::kUserName, user_);
            settings->setRunArg(SettingsManager::kHashedPassword, pair.hashedPassword);
            settings->setRunArg(SettingsManager::kHashedPersonalKey, pair.hashedPersonalKey);
            // Sent after all three values are in place, so whoever reloads finds the name together
            // with its matching pair.
            settings->notifyReload();
            return;
        }
        // Tells whether there is a file to save to. If not, the values are still set below and the
        // log-in goes on without being saved.
        bool fileReady = true;
        const Path configFile = settings->getConfigFile();
        if (configFile.empty()) {
            // ConfigDir "none": no file anywhere, the working directory least of all.
            QS_LOG_INFO("No configuration file: the log-in is kept for this run only");
            fileReady = false;
        } else if (!util::existsRegularFile(configFile) && !util::stringTofile("", configFile)) {
            QS_LOG_ERROR("Unable pre-save config file");
            fileReady = false;
        }
        settings->set(SettingsManager::kUserName, user_);
        // The file keeps the hashed pair only, whatever CreateHashedPassword says: a plain
        // password must never be written to disk.
        settings->set(SettingsManager::kHashedPassword, pair.hashedPassword);
        settings->set(SettingsManager::kHashedPersonalKey, pair.hashedPersonalKey);
        if (fileReady) {
            // One save after the three set() calls, so the name and its pair are written together.
            settings->save(true);
            QS_LOG_INFO("Config saved");
        }
    }

    std::string user_;
    std::string pass_;
    bool passEncrypted_ = false;
    bool rememberMe_ = true;
};

// Takes no passEncrypted flag: sign-up needs the plain password to compute the digest it sends and
// to pass on to the log-in.
class UserPut : public BaseHandler, public std::enable_shared_from_this<UserPut> {
    void onHandle() override {
        requireJsonContent();
        const auto body = nlohmann::json::parse(currentRequest().body);
        user_ = body.at("user").get<std::string>();
        pass_ = body.at("pass").get<std::string>();
        // Required, unlike rememberMe: without an integer "c" the request fails before it is
        // accepted.
        campaign_ = body.at("c").get<int32_t>();
        rememberMe_ = optionalFlag(body, "rememberMe", true);
        requireSettingText("user", user_);
        acceptDeferred();
        svc<MultiThreadExecutor>()->post([self = shared_from_this()]() { self->defer(); });
    }

    void defer() {
        runDeferred("UserPut::defer", [this]() { signUp(); });
    }

    void signUp() {
        try {
            if (accountConfigured()) {
                // Thrown rather than signalled directly, so the catch below logs it and reports it
                // as ERROR_REGISTER like the other failures.
                throw std::runtime_error("User already logged in");
            }
            QS_LOG_INFO("Interactive user {} registering ...", user_);
            // The service receives the password's digest, never the password itself.
            const auto result = rest::registerUser(true, user_, crypto::md5Hex(pass_), campaign_);
            // A connection failure has its own key, ERROR_CONNECTION, so it is signalled here and
            // does not go through the catch. Code 2 carries a message and does; only code 0 leads
            // on to the log-in.
            if (result.code == 1) {
                errorEventSignal("register", "Cloud connection error", "ERROR_CONNECTION");
                return;
            }
            if (result.code == 2) {
                throw std::runtime_error(result.message);
            }
            if (result.code != 0) {
                return;
            }
            // passEncrypted_ stays false in this object, so credentialPair() hashes the plain
            // password again and stores the same MD5 digest that was sent at registration.
            auto logIn = std::make_shared<UserPost>(user_, pass_, rememberMe_);
            QS_LOG_INFO("Registered new user {}", user_);
            // Pushed before the log-in is posted, so the sign-up's success is reported ahead of
            // the log-in's outcome.
            pushResult({{"sourceType", "register"}, {"type", "success"}});
            svc<MultiThreadExecutor>()->post([logIn]() { logIn->defer(); });
        } catch (const std::exception& e) {
            QS_LOG_INFO("User {} registering error {}", user_, e.what());
            errorEventSignal("register", e.what(), "ERROR_REGISTER");
        }
    }

    std::string user_;
    std::string pass_;
    int32_t campaign_ = 0;
    bool rememberMe_ = true;
};

class UserDelete : public BaseHandler {
    void onHandle() override {
        // With an exit already under way, neither the log-out nor a second delayed exit is
        // started.
        if (platform::exitInProgress) {
            return;
        }
        try {
            svc<ClientInfo>()->logout();
            // The reply must leave before the process ends; the parent then starts the engine
            // again, without an account.
            std::thread([]() {
                // The lambda captures nothing, so the detached thread does not depend on the
                // handler, which may be gone by the time it wakes.
                clock().sleepFor(std::chrono::seconds(1));
                QS_LOG_INFO("User logged out. Restarting ...");
                platform::exitApplication(0);
            }).detach();
        } catch (const std::exception& e) {
            // If logout() throws, the thread is never started: the process keeps running and the
            // caller gets a 500 with the reason.
            throw JSONFailure{fmt::format("Cannot write config file: {}", e.what()), 500};
        }
    }
};

class OauthPost : public BaseHandler, public std::enable_shared_from_this<OauthPost> {
    void onHandle() override {
        requireJsonContent();
        acceptDeferred();
        // The refusal goes out as an event, because the request has already been accepted.
        if (accountConfigured()) {
            errorEventSignal("login", "User already logged in", "AUTH_CODE_ALREADY_LOGGEDIN");
            return;
        }
        const auto body = nlohmann::json::parse(currentRequest().body);
        const auto& settings = svc<SettingsManager>();
        settings->setRunArg("Auth", body.at("channel").get<std::string>());
        const std::pair<const char*, const char*> members[] = {
            {"access_token", "authAccessToken"}, {"code", "authCode"}, {"state", "authState"}, {"refresh_token", "authRefreshToken"}};
        // Each member present in the body is copied to the run argument beside it in the table;
        // for an absent one the argument is left as it was.
        for (const auto& [member, key] : members) {
            if (body.contains(member)) {
                settings->setRunArg(key, body.at(member).get<std::string>());
            }
        }
        // Comes after the loop, so a reload sees the channel and its tokens together.
        settings->notifyReload();
    }
};

// Deliberately left open after "pass": the log-in and sign-up routes each append their own members
// and the closing brace.
constexpr const char* kUserExample = "{\n\t\"user\": \"user@example.com\",\n\t\"pass\": \"between 6 and 256 characters\",\n";

} // namespace

void registerUserRoutes(RestRequestHandler& router) {
    router.addRoute("DELETE:user", {makeFactory<UserDelete>(), "Logout", ""});
    router.addRoute("POST:oauth",
                    {makeFactory<OauthPost>(), "Login via Oauth",
                     "{\n\t\"access_token\": \"required. OAuth token\",\n"
                     "\t\"channel\": \"required. The third party for which the login is made. Supported value: Ezu\",\n"
                     "\t\"code\": \"required when access_token is missing. Authorization code from the redirected URL of the OAuth flow\",\n"
                     "\t\"refresh_token\": \"refresh token of the OAuth flow\",\n"
                     "\t\"state\": \"state from the redirected URL\"\n}\n"});
    router.addRoute("POST:user", {makeFactory<UserPost>(), "Login",
                                  std::string(kUserExample) + "\t\"passEncrypted\": false,\n\t\"rememberMe\": true\n}\n"});
    router.addRoute("PUT:user", {makeFactory<UserPut>(), "Signup (register then login)",
                                 std::string(kUserExample) + "\t\"c\": 144,\n\t\"rememberMe\": true\n}\n"});
}

} // namespace qs::http
