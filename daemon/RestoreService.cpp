#include "daemon/RestoreService.h"

#include "utils/TimeUtil.h"

#include <mutex>

namespace qs {

class RestoreService::Impl {
public:
    mutable std::mutex mutex;
    mutable std::optional<TimePoint> pauseUntil;
    DeviceConfiguration::Ptr configuration = DeviceConfiguration::create(nullptr);
};

RestoreService::RestoreService() = default;

RestoreService::~RestoreService() = default;

void RestoreService::initConfiguration() {}

void RestoreService::startStopNeededTasks() {}

bool RestoreService::isBusy() const {
    return false;
}

bool RestoreService::checkConfigChanges() {
    return false;
}

DeviceConfiguration::Ptr RestoreService::getConfiguration() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->configuration;
}

bool RestoreService::isPaused() const {
    std::lock_guard lock(impl_->mutex);
    if (impl_->pauseUntil && *impl_->pauseUntil < currentTimePoint()) {
        impl_->pauseUntil.reset();
    }
    return impl_->pauseUntil.has_value();
}

void RestoreService::setPauseUntil(std::optional<TimePoint> until) {
    std::lock_guard lock(impl_->mutex);
    impl_->pauseUntil = until;
}

} // namespace qs
