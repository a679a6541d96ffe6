#include "core/ClientInfo.h"

#include "core/SettingsManager.h"

#include <atomic>
#include <mutex>

namespace qs {

namespace {

std::mutex apiKeyMutex;
std::string apiKey;

} // namespace

class ClientInfo::Impl {
public:
    std::atomic<uint64_t> deviceId{0};
};

ClientInfo::ClientInfo() = default;
ClientInfo::~ClientInfo() = default;

std::string ClientInfo::getUserName() {
    const std::string name = svc<SettingsManager>()->get(SettingsManager::kUserName);
    const auto slash = name.rfind('/');
    return slash == std::string::npos ? name : name.substr(slash + 1);
}

std::string ClientInfo::getApiKey() {
    std::lock_guard lock(apiKeyMutex);
    return apiKey;
}

void ClientInfo::setApiKey(std::string key) {
    std::lock_guard lock(apiKeyMutex);
    apiKey = std::move(key);
}

std::string ClientInfo::getVersion() {
    const auto& settings = svc<SettingsManager>();
    const std::string uiVersion = settings->get("uiVersion");
    if (!uiVersion.empty()) {
        return uiVersion + " (" + coreVersion + ")";
    }
    const std::string finalVersion = settings->get("versionFinal");
    return finalVersion.empty() ? std::string(coreVersion) : finalVersion;
}

uint64_t ClientInfo::getDeviceId() const {
    return impl_->deviceId.load();
}

void ClientInfo::setDeviceId(uint64_t id) {
    impl_->deviceId.store(id);
}

} // namespace qs
