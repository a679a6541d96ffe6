/*
 * Reads a job's retention limits once, at construction, while pause state, key type, cipher and
 * throttling are looked up on each call, so a job holds no copy of them.
 */
#include "daemon/BackupSetImpl.h"

#include "daemon/BackupService.h"
#include "daemon/Throttle.h"

namespace qs {

BackupSetImpl::BackupSetImpl(JobConfiguration* configuration, nlohmann::json& job)
    : JobSetImpl<BackupSetImpl>(configuration, job, true) {
    // A missing "brs" or "verb" throws and no job is made; when a verb repeats, its last rule
    // wins.
    for (const nlohmann::json& rule : job.at("brs")) {
        const int verb = rule.at("verb").get<int>();
        // A verb 3 rule without "length" sets versionMaxAge_ to 0, whereas having no verb 3 rule
        // leaves it at -1.
        const int64_t length = rule.contains("length") ? rule.at("length").get<int32_t>() : 0;
        switch (verb) {
        case 2: maxVersionsNumber_ = length; break;
        case 3: versionMaxAge_ = length; break;
        case 4: archivedMaxAge_ = length; break;
        default: break;
        }
    }
}

std::string BackupSetImpl::jobType() const {
    return isSyncJob() ? "syncBackup" : "backup";
}

bool BackupSetImpl::isPaused() const {
    return svc<BackupService>()->throttle().isPaused();
}

EncryptionKeyType BackupSetImpl::encryptionKeyType() const {
    return svc<BackupService>()->encryptionKeyType();
}

std::string BackupSetImpl::encryptionAlgorithm() const {
    return CryptoAlgo.value();
}

void BackupSetImpl::throttleBytes(CfsSize bytes) {
    svc<BackupService>()->throttle().addSentBytes(bytes);
}

void BackupSetImpl::postUpload(std::function<void()> step, std::optional<std::chrono::microseconds> delay) {
    svc<BackupService>()->throttle().postUpload(std::move(step), delay);
}

} // namespace qs
