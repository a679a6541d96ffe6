#pragma once
// The engine's backup service, reached through qs::svc<qs::BackupService>(). It owns this
// device's backup configuration and everything done with it outside one backup run: the fetch at
// start-up (or, when the cloud has none, a new document with one job per default backup folder),
// the periodic check for a changed cloud copy and its merge, the submission of local changes
// (a refused submission requests a check, so the service's copy wins), the encryption key type of
// new uploads, the start of due jobs under the upload throttle, device action 10, and its own
// main-loop handlers "OldObjectsByAgeHandlerRunOnce", "CheckBackupDirsChanges" and
// "CheckUploadSpeedChanges".
//
// A start-up fetch that fails is tried again (paced by the back-off object) until the service
// answers: a document that could not be read must never be taken for a missing one, since the
// new-host path would then submit a default document over the device's real jobs.
//
// Created on first use; lives until the process ends.
//
// Threads: initialize, startNeededTasks, checkConfigChanges, handleActionMessage,
// retrieveConfiguration, updateHostName, addJob, removeSyncJob and stop belong to the main-loop
// thread. requestConfigCheck, getConfiguration, throttle, encryptionKeyType and
// encryptionAlgorithm may be called from any thread; getConfiguration hands out a counted
// reference that stays valid while the main thread puts a new document in place.
// Errors of the REST calls are caught and logged where the operation says so; initialize lets an
// error of the device-record read or of the document's own operations through.

#include "core/BackupSet.h"
#include "daemon/BackupConfiguration.h"
#include "utils/InjectPtr.h"
#include "utils/PImpl.h"

#include <nlohmann/json_fwd.hpp>

#include <string>

namespace qs {

class Setting;
class Throttle;

// The cipher of new uploads ("AES256", "DES-EDE3" or "Auto").
extern Setting CryptoAlgo;
// Enforced key type over the account's ("SERVICE", "PERSONAL", "NO" or "Auto").
extern Setting EncryptionKeyTypeSetting;
// Schedule, start time (a time of day, or a range "t1/t2" to draw from) and archive age (days,
// -1 for ever) of the jobs created for the default backup folders.
extern Setting DefaultJobSchedule;
extern Setting DefaultJobScheduleTime;
extern Setting DefaultArchivedMaxAge;

// "Service provided", "Personal", "No key", or "Unknown key" for any other value.
std::string encryptionKeyTypeName(EncryptionKeyType type);

class BackupService {
public:
    BackupService();
    virtual ~BackupService();
    BackupService(const BackupService&) = delete;
    BackupService& operator=(const BackupService&) = delete;

    // Once at start-up: fetches the configuration (retrying a failed fetch), creates or completes
    // it, announces its generation ("generationBackupconfiguration") and adds the service's
    // main-loop handlers.
    void initialize();
    // Main loop: re-applies the throttle and starts a backup run for every due job.
    void startNeededTasks();
    // A backup run is live.
    bool isBusy() const;
    // Fetches and merges the cloud copy when a check was requested; submits local changes in any
    // case. True when a copy of another generation was merged.
    bool checkConfigChanges();
    void requestConfigCheck();
    // Device action 10: "...:<object id>|...", an object deleted in the cloud.
    void handleActionMessage(const std::string& message);
    // Replaces the configuration with the cloud copy. True when the cloud had one; false when it
    // had none or the fetch failed (logged; the configuration stays).
    bool retrieveConfiguration();
    // "Host" := the account's device name, then submits.
    void updateHostName();
    // Before an exit on idle or the end of a scan: monitor reset, retention postponed, throttle
    // thread joined.
    void stop();

    // The current document; the caller holds its own reference.
    BackupConfiguration::Ptr getConfiguration() const;
    // Adds a job described as BackupConfiguration::addJob takes it and records the include paths.
    BackupSet::Ptr addJob(const nlohmann::json& description);
    // Drops the first sync job from the monitor and from the document.
    void removeSyncJob();

    Throttle& throttle();
    EncryptionKeyType encryptionKeyType() const;
    void setEncryptionKeyType(EncryptionKeyType type);
    // The current CryptoAlgo text.
    std::string encryptionAlgorithm() const;

    class Impl;

private:
    PImpl<Impl> impl_;
};

} // namespace qs
