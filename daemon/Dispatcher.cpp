#include "daemon/Dispatcher.h"

#include "cloud/AccountInfo.h"
#include "cloud/CFSObjectSource.h"
#include "cloud/ClientInfo.h"
#include "cloud/RestAccount.h"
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
#include "core/StateFolderLock.h"
#include "core/Signals.h"
#include "core/WatchDog.h"
#include "daemon/AdditionalConfig.h"
#include "daemon/Authenticator.h"
#include "daemon/AutoUpgrader.h"
#include "daemon/BackupService.h"
#include "daemon/DeviceActions.h"
#include "daemon/RealTimeReportSet.h"
#include "daemon/Restarter.h"
#include "daemon/RestoreService.h"
#include "daemon/Supervisor.h"
#include "daemon/SyncService.h"
#include "daemon/Wiring.h"
#include "http/RequestRetries.h"
#include "transfer/TargetFolder.h"
#include "utils/Clock.h"
#include "utils/JsonUtil.h"
#include "utils/LogEntry.h"
#include "utils/PlatformUtil.h"
#include "utils/StringUtil.h"
#include "utils/TimeUtil.h"
#include "utils/Util.h"

#include <boost/algorithm/string/case_conv.hpp>
#include <boost/algorithm/string/predicate.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/filesystem/directory.hpp>
#include <boost/filesystem/operations.hpp>
#include <nlohmann/json.hpp>
#include <fmt/format.h>

#include <chrono>
#include <iostream>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace qs {

// Declared with the platform layer's shutdown handling.
extern Setting SoftShutdown;

namespace {

bool SoftShutdownEnabled() {
    return SoftShutdown.toBoolCached();
}

// A run that ends when idle (-e) tells its caller on standard error which jobs ended with errors,
// and how many files a restore did not bring back; true when any job did either. The log names
// each error.
bool reportJobsWithErrors() {
    bool any = false;
    const auto tell = [&any](const auto& configuration) {
        if (!configuration) {
            return;
        }
        for (const auto& job : configuration->jobs()) {
            const int64_t errors = job->errorsNumber();
            const int64_t missing = job->notRestoredNumber();
            if (errors <= 0 && missing <= 0) {
                continue;
            }
            std::string text = fmt::format("Job {} ended with {} {}", job->name(), errors, errors == 1 ? "error" : "errors");
            if (missing > 0) {
                text += fmt::format("; {} {} not restored", missing, missing == 1 ? "file was" : "files were");
            }
            std::cerr << text << fmt::format("; the log names {}", errors == 1 ? "it" : "each") << std::endl;
            any = true;
        }
    };
    tell(svc<BackupService>()->getConfiguration());
    tell(svc<RestoreService>()->getConfiguration());
    return any;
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
constexpr const char* kRunSignature = "void qs::Dispatcher::Impl::run(bool)";

SettingsManager& settingsManager() {
    return *svc<SettingsManager>();
}

// NetLog is anything but a false word: "Full" counts as on.
bool netLogRequested() {
    const std::string value = settingsManager().get("NetLog");
    return !value.empty() && settingsManager().getBool("NetLog", true);
}

// A database file that SQLite finds damaged is marked bad by the database service as it fails;
// the second attempt then builds it anew instead of leaving the engine to fail at every start.
// One that another process holds is no damage: after the service's wait the start ends, and the
// file stays as it is.
void openStateDatabase() {
    try {
        svc<db::DAOService>().operator->();
        return;
    } catch (const db::DatabaseBusyError& error) {
        QS_LOG_FATAL("{}. Stop", error.what());
        std::cerr << error.what() << ". Stop" << std::endl;
        platform::exitApplication(kExitStartupFailure);
    } catch (const std::exception& error) {
        QS_LOG_ERROR("The local state database can't be opened ({}); it is built again", error.what());
    }
    svc<db::DAOService>().operator->();
}

// Records of the steps before the logger exists (refused additional-config keys among them),
// kept from construction and written once it does, rather than lost.
class EarlyRecords {
public:
    EarlyRecords()
        : connection_(logs::logSignal.connect([kept = kept_](const LogEntry& entry) {
              std::lock_guard lock(kept->mutex);
              kept->entries.push_back(entry);
          })) {}

    void stopKeeping() { connection_.disconnect(); }
    // Writes what was kept to the default logger, which must exist by then.
    void writeToLogger() {
        std::lock_guard lock(kept_->mutex);
        for (const auto& entry : kept_->entries) {
            logs::defaultLogger->write(entry);
        }
    }

private:
    struct Kept {
        std::mutex mutex;
        std::vector<LogEntry> entries;
    };
    // Shared with the slot (a record on another thread may still be on its way in); declared
    // before the connection, which captures it.
    std::shared_ptr<Kept> kept_ = std::make_shared<Kept>();
    boost::signals2::scoped_connection connection_;
};

} // namespace

class Dispatcher::Impl {
public:
    explicit Impl(LocalServerHooks hooks) : localServer(std::move(hooks)) {}
    virtual ~Impl() = default;

    void run();
    void initialize();
    void registerHandlers();
    void messageCheck();
    void checkHostNameChanges();
    logs::LoggerConfig makeLoggerConfig() const { return Dispatcher::makeLoggerConfig(interrupted); }
    static void configureServiceTemporaryNetlog(bool enable) { Dispatcher::configureServiceTemporaryNetlog(enable); }
    static void notifySettingsReloaded();
    static void rePopulateLocalCacheIfNeed();
    void shutdownSlot();

    const LocalServerHooks localServer;
    Authenticator authenticator{kRunSignature};
    bool interrupted = false;
    std::vector<boost::signals2::scoped_connection> connections;
    // The main loop's handler that calls this object; it goes with it.
    Heartbeat::Registration messageCheckHandler;

private:
    // The start-up steps, in the order initialize() runs them. Each says what it needs of the
    // steps before it and what it leaves for the ones after.
    std::string loadConfiguration();
    static void holdStateFolder();
    void markRunInProgress();
    static void applyDiagnosticSettings();
    void startLogger(EarlyRecords& early);
    void reportStartState(const std::string& reloadError);
    static void requireServiceUser();
    void startLocalServer();
    static void removeEarlierRunLeftovers();
    static void watchConfigFile();
    static Path checkFolders();
    void logOutWhenDisabled();
    static void emptyTmpFolder(const Path& tmpDir);
    void followConfigChanges();
    static void logIdentity();
    void connectJobReports();
    static void applyRuntimeSettings();

    // The steps of run() after initialize().
    static void waitForFreeLogSpace();
    static void prepareStateDatabase();
    static void startServices();
};

// ---------------------------------------------------------------------------------------------
// Start-up

void Dispatcher::Impl::initialize() {
    EarlyRecords early;
    const std::string reloadError = loadConfiguration();
    holdStateFolder();
    markRunInProgress();
    applyDiagnosticSettings();
    startLogger(early);
    reportStartState(reloadError);
    requireServiceUser();
    startLocalServer();
    removeEarlierRunLeftovers();
    watchConfigFile();
    authenticator.reportToStatusFile();
    const Path tmpDir = checkFolders();
    authenticator.logIn();
    logOutWhenDisabled();
    emptyTmpFolder(tmpDir);
    upgradeClientIfNeeded(false);
    followConfigChanges();
    logIdentity();
    configureRestarter();
    connectJobReports();
    applyRuntimeSettings();
}

// Needs: the settings service. Leaves: the additional and main configuration files read (whether
// the main one may be saved over noted), the backup folder list to be read again. Returns the
// reload's error text.
std::string Dispatcher::Impl::loadConfiguration() {
    auto& settings = settingsManager();
    for (const auto& dir : *svc<ClientInfo>()->getBackupDirs()) {
        AdditionalConfig::load(dir.path / (settings.getApplicationName() + "_additional.config"));
    }
    const std::string reloadError = settings.reload();
    authenticator.noteConfigRead(reloadError);
    // The folder list was read before the configuration file: read it again when next asked.
    svc<ClientInfo>()->reset();
    return reloadError;
}

// Needs: the settings. Leaves: the variable folder this engine's alone, with the executable's
// digest kept there for the log header of later starts, or the process ended (1) at once, with
// nothing in the folder touched, when another engine uses it.
void Dispatcher::Impl::holdStateFolder() {
    try {
        const Path varDir = platform::getVarDir(settingsManager(), true);
        platform::lockStateFolder(varDir);
        platform::keepExecutableHashIn(varDir / "executable.sha1");
    } catch (const std::exception& error) {
        std::cerr << "Error: " << error.what() << std::endl;
        platform::exitImmediately(1);
    }
}

// Needs: the settings. Leaves: `interrupted` (and the "Halted" run argument) when the "halted"
// marker of an earlier run is still there, the marker for this run (gone at a clean end), no S3
// log of the earlier run.
void Dispatcher::Impl::markRunInProgress() {
    auto& settings = settingsManager();
    const Path halted = platform::getVarDir(settings, true) / "halted";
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

    util::removeFile(settings.getLogDir(false) / (settings.getApplicationName() + ".s3.log"));
}

// Needs: the settings. Leaves: pretty JSON in the network log when it is on, the fake time shift,
// a service-requested network log that has not expired switched on again.
void Dispatcher::Impl::applyDiagnosticSettings() {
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
}

// Needs: the settings, `interrupted`, the records kept so far. Leaves: the default logger, with
// those records written to it.
void Dispatcher::Impl::startLogger(EarlyRecords& early) {
    early.stopKeeping();
    logs::initDefaultLogger(makeLoggerConfig());
    early.writeToLogger();
}

// Needs: the logger, `interrupted`, the configuration read's outcome. Leaves: the "lastversion"
// file and the log lines on the earlier run and on the configuration file.
void Dispatcher::Impl::reportStartState(const std::string& reloadError) {
    auto& settings = settingsManager();
    util::stringTofile(ClientInfo::getVersion(), platform::getVarDir(settings, true) / "lastversion");
    if (interrupted) {
        QS_LOG_WARNING("The previous run was unexpectedly interrupted");
    }
    if (Authenticator::withoutConfigFile()) {
        return;
    }
    const Path configFile = settings.getConfigFile();
    if (!util::existsPath(configFile)) {
        QS_LOG_INFO("No configuration file at {}", configFile.string());
    } else if (!authenticator.configReadable() && reloadError.empty()) {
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

// Needs: the settings and the logger. Leaves: the process ended (10) in service mode without a
// user name.
void Dispatcher::Impl::requireServiceUser() {
    if (ServiceMode.toBool() && ClientInfo::getUserName().empty()) {
        QS_LOG_INFO("Service mode is not enabled (account username is not configured)");
        std::cerr << "Service mode is not enabled (account username is not configured)" << std::endl;
        platform::exitApplication(kExitStartupFailure);
    }
}

// Needs: the settings and the logger. Leaves: the local server running.
void Dispatcher::Impl::startLocalServer() {
    localServer.start();
}

// Needs: the settings. Leaves: no status file and no "disabled" marker of an earlier run.
void Dispatcher::Impl::removeEarlierRunLeftovers() {
    Authenticator::removeStatusFileOfEarlierRun();
    util::removeFile(platform::disabledMarkerPath(settingsManager()));
}

// Needs: the settings. Leaves: the configuration file watched for changes (when there is one).
void Dispatcher::Impl::watchConfigFile() {
    if (Authenticator::withoutConfigFile()) {
        return;
    }
    try {
        startConfigMonitor(settingsManager());
    } catch (const std::exception& error) {
        QS_LOG_WARNING("{}", error.what());
    }
}

// Needs: the settings and the logger. Leaves: the temporary, log and variable folders made and
// their free space logged, or the process ended (10) when one can't be written. Returns the
// temporary folder.
Path Dispatcher::Impl::checkFolders() {
    auto& settings = settingsManager();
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
            std::cerr << label << " is write protected (" << dir.string() << "). Stop" << std::endl;
            platform::exitApplication(kExitStartupFailure);
        }
    }
    return tmpDir;
}

// Needs: a session. Leaves: a shutdown that finds the "disabled" marker reports the device and
// logs out.
void Dispatcher::Impl::logOutWhenDisabled() {
    connections.emplace_back(applicationShutdownSignal.connect(shutdownGroupEngine, [](bool) {
        if (util::existsPath(platform::disabledMarkerPath(settingsManager()))) {
            svc<AccountInfo>()->populateDeviceInfo();
            svc<ClientInfo>()->logout();
        }
    }));
}

// Needs: the temporary folder, checked at start. Leaves: it empty, as far as it could be emptied.
// Opened as a folder the user chose (a link only of this user or root), then everything in it
// removed from its descriptor: a link in it is removed itself, never followed.
void Dispatcher::Impl::emptyTmpFolder(const Path& tmpDir) {
    try {
        TargetFolder::openOwnGround(tmpDir, false).removeContents();
    } catch (const std::exception& e) {
        QS_LOG_WARNING("The temporary folder {} was not emptied: {}", tmpDir.string(), e.what());
    }
}

// Needs: the configuration monitor. Leaves: it stopped (MonitorConfigChanges off) or a change of
// the file ending the process for a restart.
void Dispatcher::Impl::followConfigChanges() {
    auto& settings = settingsManager();
    if (settings::monitorConfigChanges.isFalse()) {
        stopConfigMonitor(settings);
    } else {
        connections.emplace_back(settings.configChanged.connect(&Impl::notifySettingsReloaded));
    }
}

// Needs: a session and the logger. Leaves: the user name and the outgoing address in the log.
void Dispatcher::Impl::logIdentity() {
    QS_LOG_INFO("Username: {}", settingsManager().get(SettingsManager::kUserName));
    try {
        QS_LOG_INFO("Local outgoing IP address: {}", svc<ClientInfo>()->getIP());
    } catch (const std::exception& error) {
        QS_LOG_INFO("Local outgoing IP address: unknown ({})", error.what());
    }
}

// Needs: a session. Leaves: job state changes traced and job errors reported to the service.
void Dispatcher::Impl::connectJobReports() {
    connections.emplace_back(jobStatusSignal.connect([](JobStatus::JobStatus status, JobStatus::JobStatus previous, JobSet& job) {
        QS_LOG_TRACE("{} job {} state changed {} -> {}", job.jobType(), job.name(), JobStatus::toString(previous),
                     JobStatus::toString(status));
    }));
    connections.emplace_back(jobErrorSignal.connect(
        [](JobSetPtr job, CFSObject object, std::string text, logs::LogLevel level) { report::sendJobError(job, object, text, level); }));
}

// Needs: the settings and the logger. Leaves: the file metadata cache lifetime set, the fake time
// shift and the time zone in the log.
void Dispatcher::Impl::applyRuntimeSettings() {
    if (const int lifetime = FileMetadataCacheExpirationTime.toInt(); lifetime > 0) {
        util::setMetadataCacheLifetime(lifetime);
    }
    if (clock().fakeShift() != 0) {
        QS_LOG_WARNING("Fake time shift is {}s", clock().fakeShift());
    }
    QS_LOG_INFO("Timezone UTC{}", platform::timeZoneText(timezoneOffset()));
}

void Dispatcher::writeStatusFile(const std::string& result, const std::string& action, const std::string& detail) {
    Authenticator::writeStatusFile(result, action, detail);
}

// ---------------------------------------------------------------------------------------------
// Settings reload, network log, logger

void Dispatcher::Impl::notifySettingsReloaded() {
    clock().sleepFor(std::chrono::seconds(2));
    QS_LOG_INFO("Configuration changed. Restarting ...");
    platform::exitApplication(0);
}

void Dispatcher::configureServiceTemporaryNetlog(bool enable) {
    try {
        const Path marker = platform::getVarDir(settingsManager(), true) / "ServiceTemporaryNetlogUntil";
        std::optional<time_t> expiry;
        if (enable) {
            expiry = std::chrono::system_clock::to_time_t(clock().systemNow() + std::chrono::hours(24 * 7));
            util::stringTofile(nlohmann::json(toIsoString(*expiry)).dump(), marker);
        } else {
            const auto text = util::fileToString(marker);
            const nlohmann::json value = text ? nlohmann::json::parse(*text) : nlohmann::json();
            if (!value.is_null()) {
                expiry = fromIsoString(value.get<std::string>());
                if (*expiry < currentSystemTime()) {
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
    messageCheckHandler = heartbeat.addOwnedHandler("MessageCheck", [this] { messageCheck(); });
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
                QS_LOG_INFO("Requests of this run: {}", http::retrySummary(http::retryCounts()));
                platform::exitApplication(reportJobsWithErrors() ? 1 : 0);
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
        if (actions::checkConfigurations()) {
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
        localServer.stop();
        svc<Heartbeat>()->stop();
    }
}

void Dispatcher::Impl::run() {
    WatchDogHelper watch(svc<WatchDog>().operator->(), kRunSignature);
    initialize();
    registerHandlers();
    checkHostNameChanges();
    svc<AccountInfo>()->updateHostIfNeeded();
    waitForFreeLogSpace();
    prepareStateDatabase();
    startServices();
    // A supervisor's start command waits for this line: logged in, jobs started.
    if (!settingsManager().get("ParentPid").empty()) {
        printLine("{}", kEngineStartedLine);
    }
    // Only the desktop program's cache needs the pool; without it the step is two lines of log
    // and an event, which need not start the default group's threads.
    if (RichUI.toBoolCached()) {
        svc<MultiThreadExecutor>()->post([] { QS_THREAD_PROC({ rePopulateLocalCacheIfNeed(); }); });
    } else {
        rePopulateLocalCacheIfNeed();
    }
    connections.emplace_back(applicationShutdownSignal.connect(shutdownGroupEngine, [this](bool) { shutdownSlot(); }));
    svc<Heartbeat>()->run();
}

// Needs: the logger. Leaves: at least kMinimumFreeSpace free in the log folder (it waits, told
// once, until there is).
void Dispatcher::Impl::waitForFreeLogSpace() {
    const Path logDir = settingsManager().getLogDir(false);
    for (bool told = false; util::freeSpace(logDir).available < kMinimumFreeSpace;) {
        if (!told) {
            QS_LOG_INFO("There is a lack of free space in {}. Please free at least {}", logDir.string(),
                        humanReadableSize(static_cast<double>(kMinimumFreeSpace)));
            told = true;
        }
        clock().sleepFor(std::chrono::seconds(1));
        svc<WatchDog>()->touch(kRunSignature);
    }
}

// Needs: the settings and free space. Leaves: the state database open, expired multipart uploads
// and unfinished file-access records gone.
void Dispatcher::Impl::prepareStateDatabase() {
    openStateDatabase();
    svc<db::MultipartUploadDAO>()->removeExpired();
    svc<db::FileAccessHistoryDAO>()->cleanUnfinished();
}

// Needs: a session and the state database. Leaves: the backup, restore and sync services
// configured and their due jobs started, the device and its jobs reported to the service.
void Dispatcher::Impl::startServices() {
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
}

// ---------------------------------------------------------------------------------------------

namespace {

Dispatcher::LocalServerHooks checkedHooks(Dispatcher::LocalServerHooks hooks) {
    if (!hooks.start || !hooks.stop) {
        throw std::invalid_argument("The engine needs both the start and the stop of its local server");
    }
    requireWiring();
    return hooks;
}

} // namespace

Dispatcher::Dispatcher(LocalServerHooks localServer) : impl_(checkedHooks(std::move(localServer))) {}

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
    impl_->authenticator.logIn();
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
