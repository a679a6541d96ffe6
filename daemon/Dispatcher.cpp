#include "daemon/Dispatcher.h"

#include "cloud/AccountInfo.h"
#include "cloud/CFSObjectSource.h"
#include "cloud/ClientInfo.h"
#include "cloud/RestAccount.h"
#include "cloud/RestLogin.h"
#include "core/CFSDAO.h"
#include "core/ConfigMonitor.h"
#include "core/DAOService.h"
#include "core/FileAccessHistoryDAO.h"
#include "core/Heartbeat.h"
#include "core/JobSet.h"
#include "core/JobStatus.h"
#include "core/Log.h"
#include "core/MultiThreadExecutor.h"
#include "core/MultipartUploadDAO.h"
#include "core/Platform.h"
#include "core/ProcessState.h"
#include "core/Setting.h"
#include "core/SettingsManager.h"
#include "core/SharedSettings.h"
#include "core/Signals.h"
#include "core/WatchDog.h"
#include "daemon/AdditionalConfig.h"
#include "daemon/AutoUpgrader.h"
#include "daemon/BackupService.h"
#include "daemon/DeviceActions.h"
#include "daemon/RealTimeReportSet.h"
#include "daemon/Restarter.h"
#include "daemon/RestoreService.h"
#include "daemon/SyncService.h"
#include "http/BackoffDelayObject.h"
#include "utils/Clock.h"
#include "utils/JsonUtil.h"
#include "utils/LogEntry.h"
#include "utils/PasswordText.h"
#include "utils/StringUtil.h"
#include "utils/TimeUtil.h"
#include "utils/Util.h"

#include <boost/algorithm/string/case_conv.hpp>
#include <boost/algorithm/string/predicate.hpp>
#include <boost/algorithm/string/replace.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/filesystem/directory.hpp>
#include <boost/filesystem/operations.hpp>
#include <nlohmann/json.hpp>

#include <chrono>
#include <fstream>
#include <iostream>
#include <mutex>
#include <set>
#include <thread>

namespace qs {

// Declared with the platform layer's shutdown handling.
extern Setting SoftShutdown;

namespace {

bool SoftShutdownEnabled() {
    return SoftShutdown.toBoolCached();
}

std::string statusFileDefault() {
    return svc<SettingsManager>()->getApplicationName() == "plinthArchive" ? "/var/log/glassdeck/.plinthArchive.status"
                                                                           : "";
}

} // namespace

Setting FakeTimeShift("FakeTimeShift", "", "Time shift for testing purposes. Syntax: [-]YYYY-MM-DD h[h][:mm][:ss]");
Setting LogRotate("LogRotate", "yes", "Rotate log file. If yes then MaxLogSize not used");
Setting RichUI("RichUI", "no", "Generate info for rich UI");
Setting ExitOnIdle("ExitOnIdle", "no", "Start immediate jobs by scheduler and exit on finish activity");
Setting ServiceMode("ServiceMode", "false", "Windows service mode run");
Setting FileMetadataCacheExpirationTime("FileMetadataCacheExpirationTime", "0", "Cache file metadata for seconds");
Setting StatusFile("StatusFile", Setting::Default::Function(statusFileDefault), "Status file full name");
Setting LogLevelSetting("LogLevel", "INFO", "Logging level", Setting::Allowed{{"ERROR", "WARNING", "INFO", "TRACE"}});
Setting FSLogEvents("FSLogEvents", "no", "Logging file system events with TRACE level");
// The refresh token leaves the engine enciphered under this key and comes back the same way.
Setting RefreshTokenKey("RefreshTokenKey", "qs-refresh-token", "Key text of the enciphered partner refresh token");

namespace {

constexpr uint64_t kMinimumFreeSpace = 52428800; // 50 MiB
constexpr int kExitStartupFailure = 10;
constexpr int kExitServiceCredentials = 1;
constexpr const char* kRunSignature = "void qs::Dispatcher::Impl::run(bool)";

Dispatcher::LocalServerHooks& localServerHooks() {
    static Dispatcher::LocalServerHooks hooks;
    return hooks;
}

std::mutex& statusFileMutex() {
    static std::mutex mutex;
    return mutex;
}

SettingsManager& settingsManager() {
    return *svc<SettingsManager>();
}

bool configDirIsNone() {
    return settingsManager().get(SettingsManager::kConfigDir) == "none";
}

// Keys of the configuration file itself (not run arguments), lower case.
std::set<std::string> keysInConfigFile() {
    std::set<std::string> keys;
    auto& settings = settingsManager();
    const Path file = settings.getConfigFile();
    if (configDirIsNone() || !util::existsRegularFile(file)) {
        return keys;
    }
    settings.parseConfigFile(file, [&](const std::string& key, const std::string&) {
        keys.insert(boost::algorithm::to_lower_copy(key));
    });
    return keys;
}

// NetLog is anything but a false word: "Full" counts as on.
bool netLogRequested() {
    const std::string value = settingsManager().get("NetLog");
    return !value.empty() && settingsManager().getBool("NetLog", true);
}

// A configuration file that is there but can't be read looks empty to the settings service; it
// must not be taken for an empty one, which a later save would write over.
bool configFileReadable() {
    const Path file = settingsManager().getConfigFile();
    if (configDirIsNone() || !util::existsPath(file)) {
        return true;
    }
    return util::existsRegularFile(file) && std::ifstream(file.string()).good();
}

// A database file that SQLite refuses is marked bad by the database service as it fails; the
// second attempt then builds it anew instead of leaving the engine to fail at every start.
void openStateDatabase() {
    try {
        svc<db::DAOService>().operator->();
        return;
    } catch (const std::exception& error) {
        QS_LOG_ERROR("The local state database can't be opened ({}); it is built again", error.what());
    }
    svc<db::DAOService>().operator->();
}

} // namespace

class Dispatcher::Impl {
public:
    virtual ~Impl() = default;

    void run();
    void initialize();
    void registerHandlers();
    void tryAuth();
    void messageCheck();
    void checkHostNameChanges();
    logs::LoggerConfig makeLoggerConfig() const { return Dispatcher::makeLoggerConfig(interrupted); }
    static void configureServiceTemporaryNetlog(bool enable) { Dispatcher::configureServiceTemporaryNetlog(enable); }
    static void notifySettingsReloaded();
    static void rePopulateLocalCacheIfNeed();
    static void shutdownSlot();

    // Saves the configuration file, unless the last read of it failed: writing then would replace
    // what the user wrote with the little that could be read.
    void saveConfig();
    void protectStoredSecrets();

    bool interrupted = false;
    bool configReadable = true;
    std::vector<boost::signals2::scoped_connection> connections;
};

// ---------------------------------------------------------------------------------------------
// Start-up

void Dispatcher::Impl::initialize() {
    auto& settings = settingsManager();
    const std::string appName = settings.getApplicationName();

    // Records of the steps before the logger exists (refused additional-config keys among them)
    // are kept and written once it does, rather than lost.
    auto early = std::make_shared<std::vector<LogEntry>>();
    std::mutex earlyMutex;
    boost::signals2::scoped_connection earlyRecords = logs::logSignal.connect([early, &earlyMutex](const LogEntry& entry) {
        std::lock_guard lock(earlyMutex);
        early->push_back(entry);
    });

    for (const auto& dir : *svc<ClientInfo>()->getBackupDirs()) {
        AdditionalConfig::load(dir.path / (appName + "_additional.config"));
    }
    const std::string reloadError = settings.reload();
    configReadable = reloadError.empty() && configFileReadable();
    // The folder list was read before the configuration file: read it again when next asked.
    svc<ClientInfo>()->reset();

    const Path varDir = platform::getVarDir(settings, true);
    const Path halted = varDir / "halted";
    if (util::existsPath(halted)) {
        interrupted = true;
        settings.setRunArg("Halted", "true");
    } else if (!util::stringTofile("", halted)) {
        std::cerr << "Unable to create the run marker " << halted.string() << std::endl;
    }
    connections.emplace_back(applicationShutdownSignal.connect(shutdownGroupEngine, [halted](bool crash) {
        if (!crash) {
            util::removeFile(halted);
        }
    }));

    util::removeFile(settings.getLogDir(false) / (appName + ".s3.log"));

    jsonPrettyPrint = netLogRequested();
    const std::string shift = FakeTimeShift.value();
    if (!shift.empty()) {
        try {
            clock().setFakeShift(parseTimeShift(shift));
        } catch (const std::exception& error) {
            printLine("Fake time shift value '{}' error: {}", shift, error.what());
        }
    }
    configureServiceTemporaryNetlog(false);
    earlyRecords.disconnect();
    logs::initDefaultLogger(makeLoggerConfig());
    {
        std::lock_guard lock(earlyMutex);
        for (const auto& entry : *early) {
            logs::defaultLogger->write(entry);
        }
    }

    util::stringTofile(ClientInfo::getVersion(), varDir / "lastversion");
    if (interrupted) {
        QS_LOG_WARNING("The previous run was unexpectedly interrupted");
    }
    if (!configDirIsNone()) {
        const Path configFile = settings.getConfigFile();
        if (!util::existsPath(configFile)) {
            QS_LOG_INFO("No configuration file at {}", configFile.string());
        } else if (!configReadable && reloadError.empty()) {
            QS_LOG_ERROR("Unable to read configuration file {}: the engine runs without its values and leaves it as it is",
                         configFile.string());
        } else if (reloadError.empty()) {
            QS_LOG_INFO("Loaded config: {}", configFile.string());
        } else if (util::existsPath(configFile)) {
            QS_LOG_INFO("Unable to open configuration file {}: {}", configFile.string(), reloadError);
            QS_LOG_ERROR("The configuration file {} is left as it is and runs with default values until it can be read",
                         configFile.string());
        } else {
            QS_LOG_INFO("No configuration file at {}", configFile.string());
        }
    }
    if (ServiceMode.toBool() && ClientInfo::getUserName().empty()) {
        QS_LOG_INFO("Service mode is not enabled (account username is not configured)");
        platform::exitApplication(kExitStartupFailure);
    }

    if (localServerHooks().start) {
        localServerHooks().start();
    }

    const std::string statusFile = StatusFile.value();
    if (!statusFile.empty() && util::existsPath(statusFile) && !util::removeFile(statusFile)) {
        QS_LOG_ERROR("Unable to remove the status file {} of an earlier run", statusFile);
    }
    util::removeFile(platform::disabledMarkerPath(settings));

    if (!configDirIsNone()) {
        try {
            startConfigMonitor(settings);
        } catch (const std::exception& error) {
            QS_LOG_WARNING("{}", error.what());
        }
    }
    if (!statusFile.empty()) {
        connections.emplace_back(eventSignal.connect([](std::string action, std::string message) {
            Dispatcher::writeStatusFile("success", action, message + "\n");
        }));
        connections.emplace_back(errorEventSignal.connect([](std::string action, std::string message, std::string code) {
            Dispatcher::writeStatusFile("error", action, message + "\n" + code);
        }));
    }

    const Path tmpDir = settings.getTmpDir(true);
    const Path logDir = settings.getLogDir(true);
    const Path reportedVarDir = platform::getVarDir(settings, true);
    for (const auto& [label, dir] : {std::pair{"Tmp", tmpDir}, std::pair{"Log", logDir}, std::pair{"Var", reportedVarDir}}) {
        const auto space = util::freeSpace(dir);
        QS_LOG_INFO("{} location: {} ({} is available of {})", label, dir.string(),
                    humanReadableSize(static_cast<double>(space.available)), humanReadableSize(static_cast<double>(space.capacity)));
    }
    for (const auto& [label, dir] : {std::pair{"Tmp", tmpDir}, std::pair{"Log", logDir}, std::pair{"Var", reportedVarDir}}) {
        if (!util::hasWritePermission(dir)) {
            QS_LOG_FATAL("{} is write protected. Stop", label);
            platform::exitApplication(kExitStartupFailure);
        }
    }

    tryAuth();

    connections.emplace_back(applicationShutdownSignal.connect(shutdownGroupEngine, [](bool) {
        if (util::existsPath(platform::disabledMarkerPath(settingsManager()))) {
            svc<AccountInfo>()->populateDeviceInfo();
            svc<ClientInfo>()->logout();
        }
    }));

    try {
        for (boost::filesystem::directory_iterator entry(tmpDir), end; entry != end; ++entry) {
            boost::filesystem::remove_all(entry->path());
        }
    } catch (const std::exception&) {
    }

    upgradeClientIfNeeded(false);

    if (settings::monitorConfigChanges.isFalse()) {
        stopConfigMonitor(settings);
    } else {
        connections.emplace_back(settings.configChanged.connect(&Impl::notifySettingsReloaded));
    }

    QS_LOG_INFO("Username: {}", settings.get(SettingsManager::kUserName));
    try {
        QS_LOG_INFO("Local outgoing IP address: {}", svc<ClientInfo>()->getIP());
    } catch (const std::exception& error) {
        QS_LOG_INFO("Local outgoing IP address: unknown ({})", error.what());
    }

    configureRestarter();

    connections.emplace_back(jobStatusSignal.connect([](JobStatus::JobStatus status, JobStatus::JobStatus previous, JobSet& job) {
        QS_LOG_TRACE("{} job {} state changed {} -> {}", job.jobType(), job.name(), JobStatus::toString(previous),
                     JobStatus::toString(status));
    }));
    connections.emplace_back(jobErrorSignal.connect(
        [](JobSetPtr job, CFSObject object, std::string text, logs::LogLevel level) { report::sendJobError(job, object, text, level); }));

    if (const int lifetime = FileMetadataCacheExpirationTime.toInt(); lifetime > 0) {
        util::setMetadataCacheLifetime(lifetime);
    }
    if (clock().fakeShift() != 0) {
        QS_LOG_WARNING("Fake time shift is {}s", clock().fakeShift());
    }
    QS_LOG_INFO("Timezone UTC{}", platform::timeZoneText(timezoneOffset()));
}

// ---------------------------------------------------------------------------------------------
// Log-in

void Dispatcher::Impl::saveConfig() {
    auto& settings = settingsManager();
    if (configDirIsNone() || !configReadable || !util::existsRegularFile(settings.getConfigFile())) {
        return;
    }
    try {
        settings.save(false);
    } catch (const std::exception& error) {
        QS_LOG_ERROR("Unable to save configuration file {}: {}", settings.getConfigFile().string(), error.what());
    }
}

// A password or a refresh token written into the configuration file is replaced by its
// enciphered form there, so the file never keeps them in the clear.
void Dispatcher::Impl::protectStoredSecrets() {
    auto& settings = settingsManager();
    const auto fileKeys = keysInConfigFile();
    const std::string password = settings.get(SettingsManager::kPassword);
    bool changed = false;
    if (!password.empty() && (settings.getBool(SettingsManager::kCreateHashedPassword, false) || fileKeys.count("password"))) {
        const std::string hash = ClientInfo::getPasswordHash();
        settings.set(SettingsManager::kHashedPassword, hash);
        settings.set(SettingsManager::kHashedPersonalKey, crypto::encryptPassword(password, hash));
        settings.remove(SettingsManager::kPassword);
        changed = true;
    }
    if (fileKeys.count("authrefreshtokenp")) {
        const std::string token = settings.get("authRefreshTokenp");
        settings.remove("authRefreshTokenp");
        if (!token.empty()) {
            settings.set("authRefreshToken", crypto::encryptPassword(token, RefreshTokenKey.value()));
        }
        changed = true;
    }
    if (changed) {
        saveConfig();
    }
}

void Dispatcher::Impl::tryAuth() {
    auto& settings = settingsManager();
    const std::string statusFile = StatusFile.value();
    if (settings.get("EnvTag").find("brontel") == std::string::npos) {
        errorEventSignal("authenticate", "Waiting for authentication", "AUTH_WAITING_FOR_AUTHENTICATION");
    }
    http::BackoffDelayObject backoff;
    for (bool firstRound = true;; firstRound = false) {
        bool failed = false;
        bool mayWait = RichUI.toBoolCached();
        const std::string channel = settings::auth.value();
        const bool accountChannel = boost::algorithm::iequals(channel, "PASSWORD") || boost::algorithm::iequals(channel, "HMAC");
        std::function<rest::AuthResult()> login;

        protectStoredSecrets();
        if (accountChannel) {
            if (ClientInfo::getUserName().empty()) {
                if (!firstRound) {
                    errorEventSignal("login", "Empty username", "AUTH_ERROR_EMPTY_USERNAME");
                    QS_LOG_FATAL("Empty username");
                } else if (!statusFile.empty()) {
                    Dispatcher::writeStatusFile("error", "login", "AUTH_ERROR_EMPTY_USERNAME");
                }
                failed = true;
            } else if (ClientInfo::getPasswordHash().empty()) {
                QS_LOG_FATAL("Password is not set");
                errorEventSignal("login", "Password is not set", "ERROR_PASSWORD_IS_NOT_SET");
                failed = true;
            }
            login = [] {
                return rest::auth(true, ClientInfo::getUserName(), ClientInfo::getPasswordHash(), ClientInfo::getHostName());
            };
            mayWait = true;
        } else {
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
            if (codeAndState) {
                mayWait = true;
            }
            if (codeAndState || !refreshToken.empty()) {
                login = [channel, code, state, refreshToken] {
                    auto result = rest::authPX(channel, code, state, refreshToken);
                    return result;
                };
            } else {
                failed = true;
            }
        }

        if (!failed) {
            QS_LOG_INFO("Authenticating ...");
            time_t blockStart = currentTime();
            while (true) {
                const rest::AuthResult result = login();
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
                    return;
                }
                if (result.code == 1) {
                    errorEventSignal("login", "Cloud connection error", "ERROR_CONNECTION");
                    QS_LOG_TRACE("Authentication error. Retrying ...");
                    svc<WatchDog>()->pause();
                    backoff.wait();
                    svc<WatchDog>()->touch(kRunSignature);
                    continue;
                }
                if (result.code != 2) {
                    continue;
                }
                QS_LOG_INFO("Bad credentials: {}", result.errorMessage);
                errorEventSignal("login", "Username not found or incorrect password", result.errorMessage);
                if (result.errorMessage == "AUTH_CODE_TEMPORARILY_BLOCKED") {
                    svc<WatchDog>()->pause();
                    if (currentTime() - blockStart < 901) {
                        std::this_thread::sleep_for(std::chrono::seconds(30));
                    } else {
                        QS_LOG_INFO("Sleeping for 15 minutes ...");
                        std::this_thread::sleep_for(std::chrono::seconds(900));
                        blockStart = currentTime();
                    }
                    svc<WatchDog>()->touch(kRunSignature);
                    continue;
                }
                if (!mayWait) {
                    platform::exitApplication(kExitStartupFailure);
                }
                settings.remove(SettingsManager::kUserName);
                settings.remove(SettingsManager::kHashedPassword);
                settings.remove(SettingsManager::kHashedPersonalKey);
                if (ServiceMode.toBoolCached()) {
                    saveConfig();
                    QS_LOG_INFO("Exit due bad user credentials");
                    platform::exitApplication(kExitServiceCredentials);
                }
                failed = true;
                break;
            }
        }

        if (ServiceMode.toBoolCached()) {
            settings.remove(SettingsManager::kUserName);
            settings.remove(SettingsManager::kHashedPassword);
            settings.remove(SettingsManager::kHashedPersonalKey);
            saveConfig();
            QS_LOG_INFO("Exit because bad user credentials");
            platform::exitApplication(kExitServiceCredentials);
        }
        eventSignal("readyForLogin", "Ready for login");
        QS_LOG_INFO("Waiting for credentials ...");
        // The wait has no end of its own: the watchdog must not take it for a stuck thread.
        svc<WatchDog>()->pause();
        const std::string error = settings.reload();
        svc<WatchDog>()->touch(kRunSignature);
        configReadable = error.empty() && configFileReadable();
        if (!configDirIsNone()) {
            if (error.empty()) {
                QS_LOG_INFO("Configuration file reloaded");
            } else {
                QS_LOG_INFO("Unable to open configuration file: {}", error);
            }
        }
    }
}

void Dispatcher::writeStatusFile(const std::string& result, const std::string& action, const std::string& detail) {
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
// Settings reload, network log, logger

void Dispatcher::Impl::notifySettingsReloaded() {
    std::this_thread::sleep_for(std::chrono::seconds(2));
    QS_LOG_INFO("Configuration changed. Restarting ...");
    platform::exitApplication(0);
}

void Dispatcher::configureServiceTemporaryNetlog(bool enable) {
    try {
        const Path marker = platform::getVarDir(settingsManager(), true) / "ServiceTemporaryNetlogUntil";
        std::optional<time_t> expiry;
        if (enable) {
            expiry = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now() + std::chrono::hours(24 * 7));
            util::stringTofile(nlohmann::json(toIsoString(*expiry)).dump(), marker);
        } else {
            const auto text = util::fileToString(marker);
            const nlohmann::json value = text ? nlohmann::json::parse(*text) : nlohmann::json();
            if (!value.is_null()) {
                expiry = fromIsoString(value.get<std::string>());
                if (*expiry < std::chrono::system_clock::to_time_t(std::chrono::system_clock::now())) {
                    expiry.reset();
                    util::removeFile(marker);
                }
            }
        }
        if (!expiry) {
            return;
        }
        logs::serviceNetlogEnabled = true;
        QS_LOG_INFO("Temporary netlog enabled by service request");
        // The pending timer keeps its group's workers; a token held here would outlive the pool.
        svc<MultiThreadExecutor>()->schedule(MtTask([] {
                                                              logs::serviceNetlogEnabled = false;
                                                              QS_LOG_INFO("Temporary netlog by service request expired and disabled");
                                                          }).timePoint(std::chrono::system_clock::from_time_t(*expiry)));
    } catch (...) {
    }
}

logs::LoggerConfig Dispatcher::makeLoggerConfig(bool previousRunInterrupted) {
    auto& settings = settingsManager();
    const Path logDir = settings.getLogDir(false);
    util::prepareDir(logDir);
    logs::LoggerConfig config((logDir / (settings.getApplicationName() + ".log")).string());
    if (previousRunInterrupted || netLogRequested() || FSLogEvents.toBoolCached()) {
        config.level = logs::TRACE;
    } else {
        const std::string level = boost::algorithm::to_upper_copy(LogLevelSetting.value());
        if (level == "ERROR") {
            config.level = logs::ERROR;
        } else if (level == "WARNING") {
            config.level = logs::WARNING;
        } else if (level == "INFO") {
            config.level = logs::INFO;
        } else if (level == "TRACE") {
            config.level = logs::TRACE;
        } else {
            config.level = logs::INFO;
            std::cerr << "Incorrect loglevel in settings. Using INFO level" << std::endl;
        }
    }
    config.verbose = settings.getBool(SettingsManager::kVerboseMode, false);
    config.maxLogSize = static_cast<uint64_t>(std::max(1, settings.get("MaxLogSize").empty() ? 1 : settings.getInt("MaxLogSize")));
    config.timeShift = clock().fakeShift();
    config.rotate = LogRotate.toBoolCached();
    return config;
}

// ---------------------------------------------------------------------------------------------
// Main loop

void Dispatcher::Impl::registerHandlers() {
    auto& heartbeat = *svc<Heartbeat>();
    heartbeat.addHandler("PlatformCheckChanges", [] {});
    heartbeat.addHandler("RestoreStartStopNeededTasks", [] { svc<RestoreService>()->startStopNeededTasks(); });
    heartbeat.addHandler("SyncStartNeededTasks", [] { svc<sync::Service>()->startNeededTasks(); }, "RestoreStartStopNeededTasks");
    heartbeat.addHandler("BackupStartNeededTasks", [] { svc<BackupService>()->startNeededTasks(); }, "SyncStartNeededTasks");
    heartbeat.addHandler("MessageCheck", [this] { messageCheck(); });
    heartbeat.addHandler("HeartbeatIsNotStuck", [] {
        static std::optional<TimePoint> due;
        const TimePoint now = currentTimePoint();
        if (!due) {
            due = now + std::chrono::minutes(20);
        } else if (now > *due) {
            QS_LOG_TRACE("Backup daemon active and running");
            due = now + std::chrono::minutes(20);
        }
    });
    heartbeat.addHandler("Heartbeat", [] {
        ioContext.run();
        ioContext.restart();
    });
    if (ExitOnIdle.toBoolCached()) {
        heartbeat.addHandler("ExitOnIdle", [] {
            if (!svc<BackupService>()->isBusy() && !svc<RestoreService>()->isBusy() && !svc<sync::Service>()->isBusy()) {
                QS_LOG_INFO("Scan complete. Exiting...");
                platform::exitApplication(0);
            }
        });
    }
}

void Dispatcher::Impl::messageCheck() {
    static time_t refreshDue = 0;
    static time_t passDue = 0;
    const time_t now = currentTime();
    if (refreshDue == 0) {
        refreshDue = now + 300;
        passDue = now + 30;
    }
    if (now > refreshDue) {
        svc<AccountInfo>()->refresh(false);
        refreshDue = now + 300;
    }
    if (now > passDue) {
        actions::invokeActions();
        const bool changed = svc<BackupService>()->checkConfigChanges() | svc<RestoreService>()->checkConfigChanges();
        if (changed) {
            report::markJobsChanged();
        }
        actions::checkHostname();
        passDue = now + 30;
        if (RichUI.toBoolCached()) {
            svc<db::FileAccessHistoryDAO>()->clearOld();
        }
    }
    report::prepareAndSendJobsCurrentActivity();
    svc<AccountInfo>()->submitLogEntiries();
}

void Dispatcher::Impl::checkHostNameChanges() {
    QS_LOG_INFO("Checking hostname changes ...");
    const Path file = platform::getVarDir(settingsManager(), true) / "lasthostname";
    const auto stored = util::fileToString(file);
    const std::string current = ClientInfo::getHostName();
    if (!stored || stored->empty()) {
        QS_LOG_INFO("Last start Host name not found");
        util::stringTofile(current, file);
        return;
    }
    if (boost::algorithm::iequals(*stored, current)) {
        if (*stored != current) {
            util::stringTofile(current, file);
        }
        QS_LOG_INFO("Host name {} is unchanged", *stored);
        return;
    }
    try {
        const nlohmann::json device = rest::getDeviceByName(*stored);
        if (device.is_object() && device.contains("deviceId")) {
            const auto& account = svc<AccountInfo>();
            account->setDeviceId(device.at("deviceId").get<uint64_t>());
            account->setDeviceName(current);
            // The device configuration keeps the host name too: its service takes the new name
            // over when it comes.
            svc<BackupService>()->retrieveConfiguration();
            account->populateDeviceInfo();
            svc<BackupService>()->updateHostName();
            svc<db::CFSDAO>()->renameHost(current);
        }
        util::stringTofile(current, file);
        QS_LOG_INFO("Host name changed from {} to {}", *stored, current);
    } catch (const std::exception& error) {
        throw std::runtime_error(fmt::format("Error in /devices request: {}", error.what()));
    }
}

void Dispatcher::Impl::rePopulateLocalCacheIfNeed() {
    WatchDogHelper watch(svc<WatchDog>().operator->(), "static void qs::Dispatcher::Impl::rePopulateLocalCacheIfNeed()");
    if (RichUI.toBoolCached()) {
        svc<CFSObjectSource>()->rePopulateLocalCacheIfNeedDevice(svc<sync::Service>()->prepareAndGetSyncRoot());
    }
    QS_LOG_TRACE("Device directory tree cache re-populated");
    QS_LOG_INFO("Dispatcher started");
    eventSignal("appStart", "Dispatcher started");
}

void Dispatcher::Impl::shutdownSlot() {
    platform::shuttingDown = true;
    if (SoftShutdownEnabled()) {
        svc<BackupService>()->stop();
        svc<sync::Service>()->stop();
        svc<WatchDog>()->stop();
        if (localServerHooks().stop) {
            localServerHooks().stop();
        }
        svc<Heartbeat>()->stop();
    }
}

void Dispatcher::Impl::run() {
    WatchDogHelper watch(svc<WatchDog>().operator->(), kRunSignature);
    initialize();
    registerHandlers();
    checkHostNameChanges();
    svc<AccountInfo>()->updateHostIfNeeded();

    const Path logDir = settingsManager().getLogDir(false);
    for (bool told = false; util::freeSpace(logDir).available < kMinimumFreeSpace;) {
        if (!told) {
            QS_LOG_INFO("There is a lack of free space in {}. Please free at least {}", logDir.string(),
                        humanReadableSize(static_cast<double>(kMinimumFreeSpace)));
            told = true;
        }
        std::this_thread::sleep_for(std::chrono::seconds(1));
        svc<WatchDog>()->touch(kRunSignature);
    }

    openStateDatabase();
    svc<db::MultipartUploadDAO>()->removeExpired();
    svc<db::FileAccessHistoryDAO>()->cleanUnfinished();
    QS_LOG_INFO("Hostname: {}", svc<AccountInfo>()->getDeviceName());
    report::loadLatestReports();
    svc<BackupService>()->initialize();
    svc<RestoreService>()->initConfiguration();
    svc<AccountInfo>()->applyServiceFeatures();
    svc<sync::Service>()->initConfiguration();
    svc<RestoreService>()->startStopNeededTasks();
    svc<sync::Service>()->startNeededTasks();
    svc<AccountInfo>()->populateDeviceInfo();
    report::prepareAndSendJobsCurrentActivity();
    svc<AccountInfo>()->refresh(true);
    eventSignal("jobRetrieve", "Device configured");
    svc<MultiThreadExecutor>()->post([] { QS_THREAD_PROC({ rePopulateLocalCacheIfNeed(); }); });
    connections.emplace_back(applicationShutdownSignal.connect(shutdownGroupEngine, [](bool) { shutdownSlot(); }));
    svc<Heartbeat>()->run();
}

// ---------------------------------------------------------------------------------------------

void Dispatcher::setLocalServerHooks(LocalServerHooks hooks) {
    localServerHooks() = std::move(hooks);
}

Dispatcher::Dispatcher() = default;

Dispatcher::~Dispatcher() = default;

void Dispatcher::run() {
    try {
        impl_->run();
    } catch (const thread_interrupted&) {
    } catch (...) {
        platform::handleThreadProcFailure(kRunSignature, __FILE__);
    }
}

void Dispatcher::logIn() {
    impl_->tryAuth();
}

void Dispatcher::runScanOnly() {
    impl_->checkHostNameChanges();
    svc<AccountInfo>()->refresh(true);
    auto busy = std::make_shared<bool>(false);
    auto& heartbeat = *svc<Heartbeat>();
    heartbeat.addHandler("RestoreStartStopNeededTasks", [busy] {
        svc<RestoreService>()->startStopNeededTasks();
        *busy = *busy || svc<RestoreService>()->isBusy();
    });
    heartbeat.addHandler("SyncStartNeededTasks", [busy] {
        svc<sync::Service>()->startNeededTasks();
        *busy = *busy || svc<sync::Service>()->isBusy();
    }, "RestoreStartStopNeededTasks");
    heartbeat.addHandler("BackupStartNeededTasks", [busy] {
        svc<BackupService>()->startNeededTasks();
        *busy = *busy || svc<BackupService>()->isBusy();
    }, "SyncStartNeededTasks");
    heartbeat.addHandler("Heartbeat", [] {
        ioContext.run();
        ioContext.restart();
    });
    heartbeat.addHandler("ExitOnScanFinish", [busy] {
        if (!*busy) {
            QS_LOG_INFO("Scan complete. Exiting...");
            platform::exitApplication(0);
        }
        *busy = false;
    });
    svc<BackupService>()->initialize();
    svc<RestoreService>()->initConfiguration();
    svc<sync::Service>()->initConfiguration();
    svc<RestoreService>()->startStopNeededTasks();
    svc<sync::Service>()->startNeededTasks();
    svc<db::MultipartUploadDAO>()->removeExpired();
    impl_->connections.emplace_back(applicationShutdownSignal.connect(shutdownGroupEngine, [](bool) {
        svc<Heartbeat>()->stop();
        if (SoftShutdownEnabled()) {
            svc<BackupService>()->stop();
            svc<sync::Service>()->stop();
            svc<WatchDog>()->stop();
        }
    }));
    heartbeat.run();
}

} // namespace qs
