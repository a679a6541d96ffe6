/*
 * Keeps the device's backup configuration in step with the service and starts the jobs that are
 * due. initialize() fetches the document, retrying until the service answers, then adds jobs for
 * the default folders, submits the result and registers the periodic handlers. Later,
 * checkConfigChanges() submits local edits or, when a check was requested, first fetches and
 * merges the service's copy. Whatever is derived from the document, namely the throttle limits,
 * the key type and the recorded include paths, is refreshed by applyConfiguration() after each
 * load or merge. Impl holds the shared state, and other threads reach the configuration through a
 * pointer copied under a lock.
 */
#include "daemon/BackupService.h"

#include "cloud/AccountInfo.h"
#include "cloud/ClientInfo.h"
#include "cloud/RestAccount.h"
#include "core/CFSDAO.h"
#include "core/DAOService.h"
#include "core/Heartbeat.h"
#include "core/JobStatus.h"
#include "core/MiscDAO.h"
#include "core/ProcessState.h"
#include "core/Scheduler.h"
#include "core/Setting.h"
#include "core/SharedSettings.h"
#include "core/Signals.h"
#include "core/WatchDog.h"
#include "daemon/BackupTask.h"
#include "daemon/FSMonitor.h"
#include "daemon/OldObjectsByAgeHandler.h"
#include "daemon/RealTimeReportSet.h"
#include "daemon/Throttle.h"
#include "http/BackoffDelayObject.h"
#include "http/HttpError.h"
#include "utils/LogEntry.h"
#include "utils/TimeUtil.h"
#include "utils/UUID.h"
#include "utils/Util.h"

#include <boost/algorithm/string/predicate.hpp>
#include <boost/algorithm/string/split.hpp>
#include <nlohmann/json.hpp>

#include <atomic>
#include <mutex>
#include <random>

namespace qs {

Setting CryptoAlgo("CryptoAlgo", "Auto", "Encryption algorithm", Setting::Allowed{{"AES256", "DES-EDE3", "Auto"}});
// Any value but "Auto" overrides the encryption method in the configuration document; see
// configureEncryptionKeyType().
Setting EncryptionKeyTypeSetting("EncryptionKeyType", "Auto", "Enforce crypto key type over account settings",
                                 Setting::Allowed{{"SERVICE", "PERSONAL", "NO", "Auto"}});
Setting DefaultJobSchedule("DefaultJobSchedule", "Continuous", "Default backup job schedule",
                           Setting::Allowed{{"Continuous", "Hourly", "Daily", "Weekly", "Monthly"}});
Setting DefaultJobScheduleTime("DefaultJobScheduleTime", "00:00",
                               "Default backup job schedule time. Could be time range delimited by '/' for randomize "
                               "time point in the range");
// With -1 addJob() writes no age rule, which is how the unlimited time comes about.
Setting DefaultArchivedMaxAge("DefaultArchivedMaxAge", "-1",
                              "Default backup job archives max age saving days. -1 is infinity saving time");

std::string encryptionKeyTypeName(EncryptionKeyType type) {
    switch (type) {
    case ServiceProvided: return "Service provided";
    case Personal: return "Personal";
    case NoKey: return "No key";
    default: return "Unknown key";
    }
}

namespace {

constexpr const char* kInitializeSignature = "void qs::BackupService::initialize()";

bool equalsNoCase(const std::string& a, const char* b) {
    return boost::algorithm::iequals(a, b);
}

// Default folder jobs: the directory's path and name, its default flag, the default schedule.
nlohmann::json defaultJobDescription(const BackupDir& dir, int schedule) {
    // There is no "startTime" here. initConfiguration() adds one for a new host; for a folder
    // added later, addJob() falls back to a start one day ahead if the schedule needs one.
    return {{"name", dir.name}, {"includePath", dir.path.string()}, {"enabled", dir.enabled}, {"schedule", schedule}};
}

// Uses the non-throwing status(), so a path whose status cannot be read counts as absent instead
// of ending the whole set-up.
bool pathExists(const Path& path) {
    boost::system::error_code error;
    const auto status = boost::filesystem::status(path, error);
    return status.type() != boost::filesystem::status_error && status.type() != boost::filesystem::file_not_found;
}

// The start time of a new job: one time of day, or a whole second drawn from "t1/t2" (t2 on the
// next day when it is earlier than t1).
time_t drawStartTime(const std::vector<std::string>& parts, std::mt19937_64& random) {
    if (parts.empty()) {
        return 0;
    }
    const time_t t1 = fromIsoString(parts[0]);
    if (parts.size() == 1) {
        return t1;
    }
    time_t t2 = fromIsoString(parts[1]);
    // With "22:00/02:00" t1 is 79200 and t2 is 7200; adding a day makes t2 93600, and the draw
    // falls between 22:00 and 02:00 with both ends possible. The distribution also requires that
    // t1 is not above t2.
    if (t2 < t1) {
        t2 += 24 * 3600;
    }
    return std::uniform_int_distribution<time_t>(t1, t2)(random);
}

} // namespace

class BackupService::Impl {
public:
    // All members, the default configuration among them, are initialized before this body runs, so
    // the key type can already be read from current().
    explicit Impl(BackupService* owner) : owner(owner) { configureEncryptionKeyType(); }
    virtual ~Impl() = default;

    BackupService* owner;
    // Set by requestConfigCheck(), by a refused submission and by one without a reply document.
    // Only a fetch that succeeds in checkConfigChanges() clears it.
    std::atomic<bool> configCheckRequested{false};
    // Replaced whole on the main thread; readers on other threads copy the pointer under the lock.
    mutable std::mutex configurationMutex;
    // Starts as the default document, so current() has something to return before the first fetch.
    BackupConfiguration::Ptr configuration = BackupConfiguration::create(nullptr);
    std::atomic<EncryptionKeyType> keyType{ServiceProvided};
    OldObjectsByAgeHandler retentionHandler;
    // True until the first fetch has been answered; while it is set, configureEncryptionKeyType()
    // logs its choice even if nothing changed.
    std::atomic<bool> firstCheck{true};
    // Set once when a submission could not bring the document in step with the service; the
    // engine then submits nothing more until it ends, rather than putting the same copy forever.
    std::atomic<bool> submitterDisabled{false};
    Throttle throttle;
    // The main loop's handlers that call this service; declared last, so they go first.
    std::vector<Heartbeat::Registration> heartbeatHandlers;

    // The returned pointer keeps the document alive for its holder, even if replace() puts another
    // one in place meanwhile.
    BackupConfiguration::Ptr current() const {
        std::lock_guard lock(configurationMutex);
        return configuration;
    }
    void replace(BackupConfiguration::Ptr fresh) {
        BackupConfiguration::Ptr old;
        {
            std::lock_guard lock(configurationMutex);
            old = std::exchange(configuration, std::move(fresh));
        }
        // The old document is released outside the lock: freeing it may free its jobs.
    }

    // The fetch of retrieveConfiguration: nullopt when it failed.
    std::optional<bool> fetchConfiguration();
    void initConfiguration(bool configurationExists);
    void updateBackupConfig();
    void configureEncryptionKeyType();
    void applyConfiguration();
    void recordIncludePaths();
    void runRetentionIfDue();
    void checkBackupDirsChanges();
    void checkUploadSpeedChanges();
};

// The result has three states: true when a document was loaded, false when the service has none
// yet, and nullopt when the request or the loading failed. In the last case the current
// configuration stays in use unless the failure came after replace().
std::optional<bool> BackupService::Impl::fetchConfiguration() {
    try {
        const nlohmann::json json = rest::getBackupConfiguration(svc<AccountInfo>()->getDeviceId());
        if (!json.is_null()) {
            BackupConfiguration::Ptr fresh = BackupConfiguration::create(json);
            // The last run and its status are taken from the latest report of each job. This
            // happens before replace() publishes the configuration, so no other thread sees the
            // fresh jobs without their history.
            for (const BackupSet::Ptr& job : fresh->jobs()) {
                const nlohmann::json report = report::findLatestReport(job);
                if (!report.is_object()) {
                    continue;
                }
                const auto stamp = report.find("timeStamp");
                if (stamp != report.end() && stamp->is_string()) {
                    // A stamp that comes out as 0 is not stored, or the job would seem to have
                    // last run in 1970.
                    if (const time_t t = fromIsoString(stamp->get<std::string>()); t != 0) {
                        job->setLastRun(std::chrono::system_clock::from_time_t(t));
                    }
                }
                const auto status = report.find("status");
                job->setLastStatus(JobStatus::parse(status != report.end() && status->is_string() ? status->get<std::string>() : ""));
            }
            replace(std::move(fresh));
            // Has to follow replace(), because it reads the configuration through current().
            applyConfiguration();
        }
        // Cleared after applyConfiguration(), so that the key type chosen from the first document
        // is still logged.
        firstCheck = false;
        return !json.is_null();
    } catch (const std::exception& error) {
        QS_LOG_ERROR("Get backup configuration failed: {}", error.what());
        return std::nullopt;
    }
}

// With a configuration on the service, only jobs for folders it does not cover yet are added.
// Without one, the document gets the host's identity and a job for every default folder. Both ways
// end with recording the include paths and submitting.
void BackupService::Impl::initConfiguration(bool configurationExists) {
    const int schedule = parseScheduleType(DefaultJobSchedule.value());
    const auto dirs = svc<ClientInfo>()->getBackupDirs();
    const BackupConfiguration::Ptr config = current();
    auto& account = *svc<AccountInfo>();

    if (configurationExists) {
        const nlohmann::json device = rest::getDevice(account.getDeviceId());
        nlohmann::json shares;
        if (device.is_object() && device.contains("shares") && !device["shares"].is_null()) {
            shares = device["shares"];
        }
        const auto jobs = config->jobs();
        for (const BackupDir& dir : *dirs) {
            // A folder missing on this device is passed over here. The branch for a new host makes
            // its jobs without this test.
            if (!pathExists(dir.path)) {
                continue;
            }
            const bool named = std::any_of(jobs.begin(), jobs.end(), [&](const BackupSet::Ptr& job) { return job->name() == dir.name; });
            // A folder counts as covered when a job has its name or when the device already lists
            // a share of that name.
            if (named || (shares.is_object() && shares.contains(dir.name))) {
                continue;
            }
            config->addJob(defaultJobDescription(dir, schedule));
            QS_LOG_INFO("Added {}job '{}' with path {}", dir.enabled ? "default " : "", dir.name, dir.path.string());
        }
    } else {
        // These three entries are the ones settingsChanged() compares, so setting them marks the
        // new document for submission.
        config->setSetting("Host", account.getDeviceName());
        config->setSetting("HostType", fmt::format("{}", svc<ClientInfo>()->getHostType()));
        config->setSetting("gHostID", UUID(account.getDeviceId()).str());
        QS_LOG_INFO("Added new host {}", account.getDeviceName());
        QS_LOG_INFO("Found {} directories for backup", dirs->size());
        std::mt19937_64 random{std::random_device{}()};
        std::vector<std::string> parts;
        const std::string times = DefaultJobScheduleTime.value();
        boost::algorithm::split(parts, times, [](char c) { return c == '/'; }, boost::algorithm::token_compress_on);
        // Empty pieces go, so "22:00/" is a single time and an empty setting leaves no part at
        // all, for which drawStartTime() returns 0.
        parts.erase(std::remove(parts.begin(), parts.end(), std::string()), parts.end());
        for (const BackupDir& dir : *dirs) {
            nlohmann::json description = defaultJobDescription(dir, schedule);
            // Drawn anew for each folder, so with a time range the jobs of one device are spread
            // over it.
            description["startTime"] = toIsoString(drawStartTime(parts, random));
            description["archivedMaxAge"] = DefaultArchivedMaxAge.toInt();
            config->addJob(description);
            QS_LOG_INFO("Added {} backup job '{}' with path {}", dir.enabled ? "default " : "", dir.name, dir.path.string());
        }
        QS_LOG_INFO("Created backup configuration");
    }
    // Both calls read the job list and so have to follow the additions above.
    recordIncludePaths();
    updateBackupConfig();
}

// Sends the document only if it differs from the snapshot, so it can be called on every check at
// little cost. Nothing is sent in read-only mode or once the submitter has been disabled. Failures
// are logged and not thrown; the caller cannot tell them from success.
void BackupService::Impl::updateBackupConfig() {
    const BackupConfiguration::Ptr config = current();
    if (settings::cloudReadOnly.toBool() || submitterDisabled || !config->isConfigChanged()) {
        return;
    }
    try {
        // Written before toSubmitJson() copies the document, so the time is part of what is sent.
        config->setSetting("LastUpdated", toIsoString(currentTime()));
        const nlohmann::json reply = rest::putBackupConfiguration(svc<AccountInfo>()->getDeviceId(), config->toSubmitJson());
        if (!reply.is_null()) {
            // The new generation goes in before the snapshot is taken, so both describe the state
            // the service has just accepted.
            config->updateGeneration(reply);
            config->takeSnapshot();
            // Directly after a snapshot nothing should differ. If something still does, every
            // later check would submit the same document again, so submitting ends here.
            if (config->isConfigChanged()) {
                QS_LOG_ERROR("Backup configuration changes detection error. Disabling configuration submitter");
                submitterDisabled = true;
            }
        } else {
            // No document came back, so the outcome is unknown; the next checkConfigChanges()
            // fetches the service's copy to find out.
            configCheckRequested = true;
        }
        QS_LOG_INFO("Submitted backup configuration with generation {}", config->generation());
    } catch (const http::HttpError& error) {
        const int status = error.response().status;
        // With a 4xx status such as 409 the service refused this document, and sending it again
        // would not help, so its own copy is fetched at the next check. After a 500 or a network
        // error no check is requested; the change stays pending and the next check submits it
        // again.
        if (status >= 400 && status <= 499) {
            configCheckRequested = true;
            QS_LOG_ERROR("Put backup configuration conflict or error. Using service side configuration. {}", error.what());
        } else {
            QS_LOG_ERROR("Put backup configuration failed: {}", error.what());
        }
    } catch (const std::exception& error) {
        QS_LOG_ERROR("Put backup configuration failed: {}", error.what());
    }
}

// The first setting that decides wins: an algorithm of "NO", then an enforced key type, then the
// document's encryption method. With "Auto" enforced and "Personal" in the document the result is
// Personal; a method other than "Personal" or "None" leaves the service's key.
void BackupService::Impl::configureEncryptionKeyType() {
    const EncryptionKeyType previous = keyType;
    EncryptionKeyType type = ServiceProvided;
    const std::string algorithm = CryptoAlgo.value();
    if (equalsNoCase(algorithm, "NO")) {
        type = NoKey;
    } else {
        const std::string enforced = EncryptionKeyTypeSetting.value();
        if (equalsNoCase(enforced, "SERVICE")) {
            type = ServiceProvided;
        } else if (equalsNoCase(enforced, "PERSONAL")) {
            type = Personal;
        } else if (equalsNoCase(enforced, "NO")) {
            type = NoKey;
        } else {
            if (!equalsNoCase(enforced, "Auto")) {
                QS_LOG_WARNING("Unknown enforced key type '{}'. Skipped", enforced);
            }
            const std::string method = current()->encryptionMethod();
            if (method == "Personal") {
                type = Personal;
            } else if (method == "None") {
                type = NoKey;
            }
        }
    }
    // Replaces whatever setEncryptionKeyType() stored before.
    keyType = type;
    if (firstCheck) {
        QS_LOG_INFO("Using '{}' encryption algorithm for backups", algorithm);
    }
    if (type != previous || firstCheck) {
        QS_LOG_INFO("Using encryption key type: {}", encryptionKeyTypeName(type));
    }
}

// Must run after every load or merge, since the throttle, the key type and the recorded paths are
// copies that do not follow the document by themselves.
void BackupService::Impl::applyConfiguration() {
    const BackupConfiguration::Ptr config = current();
    throttle.setSettings(config->throttleSettings());
    configureEncryptionKeyType();
    recordIncludePaths();
}

// The whole list is written each time, so paths of jobs that are gone drop out and a configuration
// without jobs stores an empty array.
void BackupService::Impl::recordIncludePaths() {
    nlohmann::json paths = nlohmann::json::array();
    for (const BackupSet::Ptr& job : current()->jobs()) {
        for (const Path& path : job->includePaths()) {
            paths.push_back(path.string());
        }
    }
    db::getMiscDAO()->setValue("BackupIncludePaths", paths);
}

void BackupService::Impl::runRetentionIfDue() {
    // The handler's own due check runs the pass; a running job only moves a due pass on by 60 s.
    for (const BackupSet::Ptr& job : current()->jobs()) {
        if (job->isRunning()) {
            retentionHandler.scheduleSoon();
            return;
        }
    }
    retentionHandler.runOnce();
}

void BackupService::Impl::checkBackupDirsChanges() {
    auto& client = *svc<ClientInfo>();
    if (!client.checkBackupDirsChanged()) {
        return;
    }
    // Comes before initConfiguration(), which asks ClientInfo for the backup folders again and
    // should get the changed list.
    client.reset();
    // Passing true makes this an addition only: existing jobs stay, and folders without a job get
    // one.
    initConfiguration(true);
    svc<AccountInfo>()->populateDeviceInfo();
}

void BackupService::Impl::checkUploadSpeedChanges() {
    const uint64_t measured = throttle.measuredSpeed();
    auto& client = *svc<ClientInfo>();
    // The stored speed only goes up here, and 0 means that nothing was measured. With 500 stored,
    // a measured 300 is ignored, while 800 is stored and reported with the device information.
    if (measured != 0 && measured > client.getAverageUploadSpeed()) {
        client.setAverageUploadSpeed(measured);
        svc<AccountInfo>()->populateDeviceInfo();
    }
}

// ---------------------------------------------------------------------------------------------

BackupService::BackupService() : impl_(this) {}

// Defined here, where Impl is a complete type and can be destroyed.
BackupService::~BackupService() = default;

void BackupService::initialize() {
    std::optional<bool> exists;
    // The condition tests whether the optional holds a value, not the value itself. An answer of
    // "no configuration yet" is a held false and ends the loop; only a failed fetch goes round
    // again.
    for (http::BackoffDelayObject backoff; !(exists = impl_->fetchConfiguration());) {
        if (platform::shuttingDown) {
            // Leaves the otherwise endless loop at shutdown; this is tested after each failed
            // fetch, before the next wait.
            throw thread_interrupted();
        }
        QS_LOG_INFO("Backup configuration could not be fetched; trying again");
        // The wait is intended, so the watchdog is paused for it and touched again afterwards;
        // otherwise a long back-off could look like a hung thread.
        svc<WatchDog>()->pause();
        backoff.wait();
        svc<WatchDog>()->touch(kInitializeSignature);
    }
    impl_->initConfiguration(*exists);
    eventSignal("generationBackupconfiguration", std::to_string(getConfiguration()->generation()));

    auto& heartbeat = *svc<Heartbeat>();
    auto& handlers = impl_->heartbeatHandlers;
    // Registered only now because the handlers work on the fetched configuration. They capture
    // this, so the registrations are kept in Impl and end with it.
    handlers.push_back(heartbeat.addOwnedHandler("CheckBackupDirsChanges", [this] { impl_->checkBackupDirsChanges(); }));
    handlers.push_back(heartbeat.addOwnedHandler("CheckUploadSpeedChanges", [this] { impl_->checkUploadSpeedChanges(); }));
    handlers.push_back(
        heartbeat.addOwnedHandler("OldObjectsByAgeHandlerRunOnce", [this] { impl_->runRetentionIfDue(); }, "BackupStartNeededTasks"));
}

void BackupService::startNeededTasks() {
    // Comes first, so that jobs started below begin under the limits that hold now.
    impl_->throttle.checkThrottling();
    for (const BackupSet::Ptr& job : getConfiguration()->jobs()) {
        if (job->isStartNeeded()) {
            BackupTask::start(job);
        }
    }
}

bool BackupService::isBusy() const {
    return BackupTask::liveCount() != 0;
}

// Returns true only when a differing copy from the service was merged; submitting local edits does
// not count. Without a requested check no fetch is made, only a submission if something changed.
bool BackupService::checkConfigChanges() {
    bool changed = false;
    if (!impl_->configCheckRequested) {
        impl_->updateBackupConfig();
        return false;
    }
    try {
        const nlohmann::json json = rest::getBackupConfiguration(svc<AccountInfo>()->getDeviceId());
        const BackupConfiguration::Ptr config = getConfiguration();
        if (!json.is_null()) {
            // Loaded into a separate configuration first: a document that cannot be loaded throws
            // here and leaves the current one untouched.
            const BackupConfiguration::Ptr candidate = BackupConfiguration::create(json);
            // Any difference counts, not just a higher number, so a copy with a lower generation
            // is merged too.
            if (candidate->generation() != config->generation()) {
                QS_LOG_INFO("Backup configuration changes detected");
                impl_->retentionHandler.scheduleSoon();
                config->mergeConfiguration(candidate);
                // Every merge may change throttle members, the encryption method or include paths.
                impl_->applyConfiguration();
                if (!svc<FSMonitor>().empty()) {
                    // Handed to the scheduler so that this check does not wait for the monitor to
                    // go through the folders again.
                    svc<Scheduler>()->scheduleDetached([] { svc<FSMonitor>()->refresh(); });
                }
                QS_LOG_INFO("Backup configuration reloaded");
                changed = true;
            }
        }
        // Skipped when anything above throws, so the request stays set and the next call fetches
        // again.
        impl_->configCheckRequested = false;
    } catch (const std::exception& error) {
        QS_LOG_ERROR("Get backup configuration failed: {}", error.what());
        changed = false;
    }
    // Runs after the merge, so local changes that outlived it are sent on top of the service's new
    // generation. It also runs when the fetch failed.
    impl_->updateBackupConfig();
    return changed;
}

void BackupService::requestConfigCheck() {
    impl_->configCheckRequested = true;
}

void BackupService::handleActionMessage(const std::string& message) {
    // The id lies between the last colon and the last bar. In "purge:12|3" the colon is at 5 and
    // the bar at 8, so two characters from position 6 give "12". A message whose last bar comes
    // before its last colon is ignored.
    const size_t colon = message.rfind(':');
    const size_t bar = message.rfind('|');
    if (colon == std::string::npos || bar == std::string::npos || bar <= colon) {
        return;
    }
    const std::string idText = message.substr(colon + 1, bar - colon - 1);
    if (isNilUuid(idText)) {
        return;
    }
    // Text that is no valid id is dropped without a log line, so a malformed message cannot
    // disturb the caller.
    UUID id;
    try {
        id = UUID(idText);
    } catch (const std::exception&) {
        return;
    }
    auto object = svc<db::CFSDAO>()->getCFSDataByObjID(static_cast<CfsId>(id.getLong()));
    if (!object) {
        return;
    }
    // The purge is stored before the local file is looked at, so the database records it even when
    // the file is gone.
    object->setState(CFSObject::LOCAL_DELETED_PURGED);
    svc<db::CFSDAO>()->store(*object);
    const Path local = object->getLocalPath();
    if (local.empty() || !util::existsPath(local)) {
        return;
    }
    // Only continuous jobs are touched: each one with an include path matching the purged object's
    // local file loses its in-progress mark.
    for (const BackupSet::Ptr& job : getConfiguration()->jobs()) {
        if (!job->isContinuous()) {
            continue;
        }
        for (const Path& include : job->includePaths()) {
            if (util::hasParentOrEquals(include, local)) {
                job->setInProgress(false);
            }
        }
    }
}

bool BackupService::retrieveConfiguration() {
    // A failed fetch and a missing configuration both come out as false here; initialize() uses
    // fetchConfiguration() directly because it must tell them apart.
    return impl_->fetchConfiguration().value_or(false);
}

void BackupService::updateHostName() {
    // "Host" is one of the compared settings, so a new name is submitted at once, while an
    // unchanged one causes no request of its own.
    getConfiguration()->setSetting("Host", svc<AccountInfo>()->getDeviceName());
    impl_->updateBackupConfig();
}

void BackupService::stop() {
    // Tested first so that stopping does not create a monitor just to reset it. The reset itself
    // is left to the scheduler.
    if (!svc<FSMonitor>().empty()) {
        svc<Scheduler>()->scheduleDetached([] { svc<FSMonitor>()->reset(); });
    }
    impl_->retentionHandler.scheduleSoon();
    impl_->throttle.stop();
}

// The configuration may be replaced between two calls, so code that needs a consistent view should
// take the pointer once and keep it.
BackupConfiguration::Ptr BackupService::getConfiguration() const {
    return impl_->current();
}

BackupSet::Ptr BackupService::addJob(const nlohmann::json& description) {
    impl_->retentionHandler.scheduleSoon();
    BackupSet::Ptr job = getConfiguration()->addJob(description);
    // Follows the addition so that the new path is included. Nothing is submitted here; that is
    // left to the next updateBackupConfig().
    impl_->recordIncludePaths();
    return job;
}

void BackupService::removeSyncJob() {
    const BackupConfiguration::Ptr config = getConfiguration();
    for (const BackupSet::Ptr& job : config->jobs()) {
        if (job->isSyncJob()) {
            // The watch is removed while the job is still part of the configuration. The loop ends
            // with this first sync job, so it does not go on over the jobs after one has been
            // removed.
            svc<FSMonitor>()->delWatch(job);
            config->removeJobById(job->jobId());
            return;
        }
    }
}

Throttle& BackupService::throttle() {
    return impl_->throttle;
}

EncryptionKeyType BackupService::encryptionKeyType() const {
    return impl_->keyType;
}

// Holds until configureEncryptionKeyType() runs again, which happens with every configuration that
// is loaded or merged.
void BackupService::setEncryptionKeyType(EncryptionKeyType type) {
    impl_->keyType = type;
}

// Gives the setting's own text, so "Auto" is returned as it stands and the caller has to choose
// the algorithm.
std::string BackupService::encryptionAlgorithm() const {
    return CryptoAlgo.value();
}

} // namespace qs
