#include "daemon/BackupService.h"

#include "core/Setting.h"
#include "daemon/Throttle.h"

#include <atomic>
#include <mutex>

namespace qs {

Setting CryptoAlgo("CryptoAlgo", "Auto", "Encryption algorithm", Setting::Allowed{{"AES256", "DES-EDE3", "Auto"}});

class BackupService::Impl {
public:
    std::atomic<EncryptionKeyType> keyType{ServiceProvided};
    Throttle throttle;
    std::atomic<bool> configCheckRequested{false};
    mutable std::mutex configurationMutex;
    BackupConfiguration::Ptr configuration = BackupConfiguration::create(nullptr);
};

BackupService::BackupService() = default;

BackupService::~BackupService() = default;

void BackupService::initialize() {}

void BackupService::startNeededTasks() {}

bool BackupService::isBusy() const {
    return false;
}

bool BackupService::checkConfigChanges() {
    return false;
}

void BackupService::stop() {}

BackupConfiguration::Ptr BackupService::getConfiguration() const {
    std::lock_guard lock(impl_->configurationMutex);
    return impl_->configuration;
}

BackupSet::Ptr BackupService::addJob(const nlohmann::json& description) {
    return getConfiguration()->addJob(description);
}

void BackupService::requestConfigCheck() {
    impl_->configCheckRequested = true;
}

Throttle& BackupService::throttle() {
    return impl_->throttle;
}

EncryptionKeyType BackupService::encryptionKeyType() const {
    return impl_->keyType;
}

void BackupService::setEncryptionKeyType(EncryptionKeyType type) {
    impl_->keyType = type;
}

} // namespace qs
