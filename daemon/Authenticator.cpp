#include "daemon/Authenticator.h"

#include "cloud/ClientInfo.h"
#include "cloud/RestLogin.h"
#include "cloud/RestSession.h"
#include "cloud/ServiceStatus.h"
#include "cloud/WaitWatch.h"
#include "core/Log.h"
#include "core/ProcessState.h"
#include "core/SecretMask.h"
#include "core/Setting.h"
#include "core/SettingsManager.h"
#include "core/SharedSettings.h"
#include "core/Signals.h"
#include "core/WatchDog.h"
#include "http/ExchangeWatch.h"
#include "daemon/Dispatcher.h"
#include "http/BackoffDelayObject.h"
#include "utils/Clock.h"
#include "utils/PasswordText.h"
#include "utils/StringUtil.h"
#include "utils/TimeUtil.h"
#include "utils/Util.h"

#include <boost/algorithm/string/case_conv.hpp>
#include <boost/algorithm/string/predicate.hpp>
#include <boost/algorithm/string/replace.hpp>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iostream>
#include <mutex>
#include <optional>
#include <set>
#include <system_error>
#include <thread>

namespace qs {

namespace {

constexpr int kExitRefusedCredentials = 10;
constexpr int kExitServiceCredentials = 1;

// The last refusal of the credentials, for the reason a run with -e ends with.
std::string lastRefusal;

std::mutex& statusFileMutex() {
    static std::mutex mutex;
    return mutex;
}

// Keys of the configuration file itself (not run arguments), lower case.
std::set<std::string> keysInConfigFile() {
    std::set<std::string> keys;
    auto& settings = *svc<SettingsManager>();
    const Path file = settings.getConfigFile();
    if (Authenticator::withoutConfigFile() || !util::existsRegularFile(file)) {
        return keys;
    }
    settings.parseConfigFile(file, [&](const std::string& key, const std::string&) {
        keys.insert(boost::algorithm::to_lower_copy(key));
    });
    return keys;
}

// A configuration file that is there but can't be read looks empty to the settings service; it
// must not be taken for an empty one, which a later save would write over.
bool configFileReadable() {
    const Path file = svc<SettingsManager>()->getConfigFile();
    if (Authenticator::withoutConfigFile() || !util::existsPath(file)) {
        return true;
    }
    return util::existsRegularFile(file) && std::ifstream(file.string()).good();
}

} // namespace

struct Authenticator::Attempt {
    std::function<rest::AuthResult()> login;
    // Whether refused credentials wait for new ones instead of ending the process.
    bool mayWait = false;
};

Authenticator::Authenticator(std::string watchedSignature) : watchedSignature_(std::move(watchedSignature)) {}

bool Authenticator::withoutConfigFile() {
    return svc<SettingsManager>()->get(SettingsManager::kConfigDir) == "none";
}

void Authenticator::noteConfigRead(const std::string& reloadError) {
    configReadable_ = reloadError.empty() && configFileReadable();
}

// ---------------------------------------------------------------------------------------------
// Status file

void Authenticator::removeStatusFileOfEarlierRun() {
    const std::string statusFile = StatusFile.value();
    if (!statusFile.empty() && util::existsPath(statusFile) && !util::removeFile(statusFile)) {
        QS_LOG_ERROR("Unable to remove the status file {} of an earlier run", statusFile);
    }
}

void Authenticator::reportToStatusFile() {
    if (StatusFile.value().empty()) {
        return;
    }
    statusFileConnections_.emplace_back(eventSignal.connect([](std::string action, std::string message) {
        writeStatusFile("success", action, message + "\n");
    }));
    statusFileConnections_.emplace_back(errorEventSignal.connect([](std::string action, std::string message, std::string code) {
        writeStatusFile("error", action, message + "\n" + code);
    }));
}

void Authenticator::writeStatusFile(const std::string& result, const std::string& action, const std::string& detail) {
    std::string verdict;
    if (action == "register") {
        verdict = "register";
    } else if (action == "authenticate" || action == "login") {
        verdict = "login";
    } else {
        return;
    }
    const std::string path = StatusFile.value();
    std::lock_guard lock(statusFileMutex());
    try {
        {
            std::ofstream out(path, std::ios::binary | std::ios::trunc);
            if (!out) {
                throw std::system_error(errno, std::generic_category());
            }
            out << verdict << (result == "success" ? " successful" : " failed") << '\n' << std::flush;
            out << detail << '\n' << std::flush;
        }
        if (const auto content = util::fileToString(path)) {
            QS_LOG_INFO("Written status file '{}'", boost::algorithm::replace_all_copy(*content, "\n", "\\n"));
        } else {
            QS_LOG_ERROR("Unable to read status file \"{}\"", path);
        }
    } catch (const std::exception& error) {
        QS_LOG_ERROR("Unable to open file \"{}\". {}", path, error.what());
    }
}

// ---------------------------------------------------------------------------------------------
// Stored credentials

void Authenticator::saveConfig() {
    auto& settings = *svc<SettingsManager>();
    if (withoutConfigFile() || !configReadable_ || !util::existsRegularFile(settings.getConfigFile())) {
        return;
    }
    try {
        settings.save(false);
    } catch (const std::exception& error) {
        QS_LOG_ERROR("Unable to save configuration file {}: {}", settings.getConfigFile().string(), error.what());
    }
}

// The file never keeps a refresh token in the clear once the engine has seen it (nobody typed it,
// nobody needs to read it again), nor a password once the service has accepted it. The password's
// enciphered forms replace the clear one in the settings at once; the file is written with them
// only after a log-in succeeded (logIn), so that a refused password stays as its administrator
// wrote it, to be put right there.
bool Authenticator::protectStoredSecrets() {
    auto& settings = *svc<SettingsManager>();
    const auto fileKeys = keysInConfigFile();
    if (fileKeys.count("authrefreshtokenp")) {
        const std::string token = settings.get("authRefreshTokenp");
        settings.remove("authRefreshTokenp");
        if (!token.empty()) {
            settings.set("authRefreshToken", crypto::encryptPassword(token, RefreshTokenKey.value()));
        }
        saveConfig();
    }
    const std::string password = settings.get(SettingsManager::kPassword);
    if (password.empty() || !(settings.getBool(SettingsManager::kCreateHashedPassword, false) || fileKeys.count("password"))) {
        return false;
    }
    const std::string hash = ClientInfo::getPasswordHash();
    settings.set(SettingsManager::kHashedPassword, hash);
    settings.set(SettingsManager::kHashedPersonalKey, crypto::encryptPassword(password, hash));
    settings.remove(SettingsManager::kPassword);
    return true;
}

void Authenticator::forgetCredentials() {
    auto& settings = *svc<SettingsManager>();
    settings.remove(SettingsManager::kUserName);
    settings.remove(SettingsManager::kHashedPassword);
    settings.remove(SettingsManager::kHashedPersonalKey);
}

// ---------------------------------------------------------------------------------------------
// Log-in rounds

void Authenticator::logIn() {
    auto& settings = *svc<SettingsManager>();
    // Read once: a reload while waiting for credentials does not move the status file.
    const std::string statusFile = StatusFile.value();
    if (settings.get("EnvTag").find("brontel") == std::string::npos) {
        errorEventSignal("authenticate", "Waiting for authentication", "AUTH_WAITING_FOR_AUTHENTICATION");
    }
    http::BackoffDelayObject backoff;
    for (bool firstRound = true;; firstRound = false) {
        const std::string channel = settings::auth.value();
        const bool accountChannel = boost::algorithm::iequals(channel, "PASSWORD") || boost::algorithm::iequals(channel, "HMAC");
        const bool protectedNow = protectStoredSecrets();
        const Attempt attempt = accountChannel ? accountAttempt(firstRound, statusFile) : partnerAttempt(channel);
        if (attempt.login && holdSession(attempt, backoff)) {
            if (protectedNow) {
                saveConfig();
            }
            return;
        }
        waitForCredentials();
    }
}

Authenticator::Attempt Authenticator::accountAttempt(bool firstRound, const std::string& statusFile) {
    if (ClientInfo::getUserName().empty()) {
        if (!firstRound) {
            errorEventSignal("login", "Empty username", "AUTH_ERROR_EMPTY_USERNAME");
            QS_LOG_FATAL("Empty username");
        } else if (!statusFile.empty()) {
            writeStatusFile("error", "login", "AUTH_ERROR_EMPTY_USERNAME");
        }
        return {};
    }
    if (ClientInfo::getPasswordHash().empty()) {
        QS_LOG_FATAL("Password is not set");
        errorEventSignal("login", "Password is not set", "ERROR_PASSWORD_IS_NOT_SET");
        return {};
    }
    return {[] { return rest::auth(true, ClientInfo::getUserName(), ClientInfo::getPasswordHash(), ClientInfo::getHostName()); },
            true};
}

Authenticator::Attempt Authenticator::partnerAttempt(const std::string& channel) {
    auto& settings = *svc<SettingsManager>();
    const std::string code = settings.get("authCode");
    const std::string state = settings.get("authState");
    std::string refreshToken = settings.get("authRefreshTokenp");
    if (refreshToken.empty()) {
        if (const std::string sealed = settings.get("authRefreshToken"); !sealed.empty()) {
            try {
                refreshToken = crypto::decryptPassword(sealed, RefreshTokenKey.value());
            } catch (const std::exception& error) {
                QS_LOG_WARNING("The stored refresh token can't be deciphered: {}", error.what());
            }
        }
    }
    const bool codeAndState = !code.empty() && !state.empty();
    if (!codeAndState && refreshToken.empty()) {
        return {};
    }
    return {[channel, code, state, refreshToken] { return rest::authPX(channel, code, state, refreshToken); },
            codeAndState || RichUI.toBoolCached()};
}

bool Authenticator::holdSession(const Attempt& attempt, http::BackoffDelayObject& backoff) {
    auto& settings = *svc<SettingsManager>();
    QS_LOG_INFO("Authenticating ...");
    time_t blockStart = currentTime();
    const auto firstTry = clock().steadyNow();
    bool waitAnnounced = false;
    while (true) {
        const rest::AuthResult result = attempt.login();
        if (result.code == 0) {
            eventSignal("login", "");
            rest::setSession(result.sessionId);
            if (settings.get(SettingsManager::kUserName).empty() && !result.user.empty()) {
                settings.setRunArg(SettingsManager::kUserName, result.user);
            }
            if (!result.refreshToken.empty()) {
                eventSignal("authRefreshToken", crypto::encryptPassword(result.refreshToken, RefreshTokenKey.value()));
            }
            QS_LOG_INFO("Authenticated");
            return true;
        }
        if (result.code == 1) {
            // The failure's own text tells the person what went wrong (refused, timed out, ...).
            errorEventSignal("login", "Cloud connection error: " + logs::maskSecrets(result.errorMessage), "ERROR_CONNECTION");
            QS_LOG_TRACE("Authentication error. Retrying ...");
            std::optional<std::chrono::seconds> left;
            const bool givesUp = wait_watch::endsByItself();
            const std::string address = util::urlAddress(ClientInfo::getRestUrl());
            const std::string what = fmt::format("the service at {} to sign in ({})", address, result.errorMessage);
            // Said once: by the wait watch when an exchange failed (cloud/WaitWatch.h), else here.
            if (!waitAnnounced && !http::exchange_watch::waitedOn(address) &&
                http::exchange_watch::claimAnnouncement(address)) {
                // An engine that waits on says so too: in its log, and on standard error, which
                // the service's start command passes on.
                waitAnnounced = true;
                QS_LOG_WARNING("Waiting for {}", what);
                wait_watch::sayWaiting(what, givesUp);
            }
            if (givesUp) {
                const std::chrono::seconds limit(ServiceWaitTimeout.toInt());
                const auto waited = clock().steadyNow() - firstTry;
                // A service whose exchanges fail (refused, reset, timed out, 5xx) is given up on
                // by the wait watch, with the failure's reason.
                if (waited >= limit && !http::exchange_watch::waitedOn(address)) {
                    wait_watch::endRun(fmt::format("Gave up waiting for {} after {} s (ServiceWaitTimeout)", what, limit.count()));
                }
                // The next try comes no later than the limit: a run gives up when it says it does.
                left = std::chrono::ceil<std::chrono::seconds>(limit - waited);
            }
            svc<WatchDog>()->pause();
            if (left) {
                backoff.wait(*left);
            } else {
                backoff.wait();
            }
            svc<WatchDog>()->touch(watchedSignature_);
            continue;
        }
        if (result.code != 2) {
            continue;
        }
        QS_LOG_INFO("Bad credentials: {}", result.errorMessage);
        lastRefusal = result.errorMessage;
        if (wait_watch::endsByItself()) {
            wait_watch::endRun(fmt::format("Can't sign in: the service refused the credentials ({})", result.errorMessage));
        }
        errorEventSignal("login", "Username not found or incorrect password", result.errorMessage);
        if (result.errorMessage == "AUTH_CODE_TEMPORARILY_BLOCKED") {
            svc<WatchDog>()->pause();
            if (currentTime() - blockStart < 901) {
                clock().sleepFor(std::chrono::seconds(30));
            } else {
                QS_LOG_INFO("Sleeping for 15 minutes ...");
                clock().sleepFor(std::chrono::seconds(900));
                blockStart = currentTime();
            }
            svc<WatchDog>()->touch(watchedSignature_);
            continue;
        }
        if (!attempt.mayWait) {
            platform::exitApplication(kExitRefusedCredentials);
        }
        if (ServiceMode.toBoolCached()) {
            exitForRefusedCredentials(result.errorMessage);
        }
        forgetCredentials();
        return false;
    }
}

// The service's configuration file is its administrator's: refused or missing credentials end the
// engine with the reason and leave the file as it is, for the administrator to put right.
void Authenticator::exitForRefusedCredentials(const std::string& code) {
    const std::string reason = code.empty() ? "no usable credentials in the configuration"
                                            : fmt::format("the service refused the credentials ({})", code);
    QS_LOG_INFO("Exit due bad user credentials: {}", reason);
    std::cerr << "Authentication failed: " << reason << std::endl;
    platform::exitApplication(kExitServiceCredentials);
}

void Authenticator::waitForCredentials() {
    auto& settings = *svc<SettingsManager>();
    if (wait_watch::endsByItself()) {
        wait_watch::endRun(lastRefusal.empty() ? std::string("Can't sign in: no user name or password is set")
                                               : fmt::format("Can't sign in: the service refused the credentials ({})", lastRefusal));
    }
    if (ServiceMode.toBoolCached()) {
        exitForRefusedCredentials("");
    }
    eventSignal("readyForLogin", "Ready for login");
    QS_LOG_INFO("Waiting for credentials ...");
    // The wait has no end of its own: the watchdog must not take it for a stuck thread.
    svc<WatchDog>()->pause();
    const std::string error = settings.reload();
    svc<WatchDog>()->touch(watchedSignature_);
    noteConfigRead(error);
    if (!withoutConfigFile()) {
        if (error.empty()) {
            QS_LOG_INFO("Configuration file reloaded");
        } else {
            QS_LOG_INFO("Unable to open configuration file: {}", error);
        }
    }
}

} // namespace qs
