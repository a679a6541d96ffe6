#pragma once
// The engine's backup service, reached through qs::svc<qs::BackupService>(). So far it holds what
// the backup jobs forward to it: the upload throttle and the encryption key type of new uploads.
// Created on first use; lives until the process ends.
//
// Threads: every operation may be called from any thread.

#include "core/BackupSet.h"
#include "daemon/BackupConfiguration.h"
#include "utils/InjectPtr.h"
#include "utils/PImpl.h"

namespace qs {

class Setting;
class Throttle;

// CryptoAlgo: the cipher of new uploads ("AES256", "DES-EDE3" or "Auto").
extern Setting CryptoAlgo;

class BackupService {
public:
    BackupService();
    virtual ~BackupService();
    BackupService(const BackupService&) = delete;
    BackupService& operator=(const BackupService&) = delete;

    // Main-loop and start-up steps. Backup runs come in a later stage: until then there is no job
    // to start, nothing is ever busy and no configuration change is seen.
    void initialize();
    void startNeededTasks();
    bool isBusy() const;
    // True when the backup configuration changed since the last check.
    bool checkConfigChanges();
    void stop();

    // The current document. Safe against the main thread replacing it: the caller holds its own
    // reference.
    BackupConfiguration::Ptr getConfiguration() const;

    // Adds a backup job ({"name", "includePath", ...}) to the configuration.
    BackupSet::Ptr addJob(const nlohmann::json& description);
    // The next configuration check re-reads the service's copy.
    void requestConfigCheck();

    Throttle& throttle();
    EncryptionKeyType encryptionKeyType() const;
    void setEncryptionKeyType(EncryptionKeyType type);

    class Impl;

private:
    PImpl<Impl> impl_;
};

} // namespace qs
