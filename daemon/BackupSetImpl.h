#pragma once
// A backup job: one rule set of the backup configuration. Rule paths are local paths; verbs 2, 3
// and 4 of its rules carry the retention limits. The pause state, the key type, the cipher name
// and the upload throttle are the backup service's, whatever job asks.

#include "core/BackupSet.h"
#include "daemon/JobSetImpl.h"

namespace qs {

class BackupSetImpl : public JobSetImpl<BackupSetImpl>, public BackupSet {
public:
    // Throws nlohmann::json::exception (or std::runtime_error for an impossible start date) when
    // the rule set cannot be a job.
    BackupSetImpl(JobConfiguration* configuration, nlohmann::json& job);

    std::string jobType() const override;

    const int64_t& archivedMaxAge() const override { return archivedMaxAge_; }
    const int64_t& versionMaxAge() const override { return versionMaxAge_; }
    const int64_t& maxVersionsNumber() const override { return maxVersionsNumber_; }
    bool isPaused() const override;
    EncryptionKeyType encryptionKeyType() const override;
    std::string encryptionAlgorithm() const override;
    void throttleBytes(CfsSize bytes) override;
    void postUpload(std::function<void()> step, std::optional<std::chrono::microseconds> delay) override;

private:
    int64_t archivedMaxAge_ = -1;
    int64_t versionMaxAge_ = -1;
    int64_t maxVersionsNumber_ = -1;
};

} // namespace qs
