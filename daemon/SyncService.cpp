#include "daemon/SyncService.h"

#include "daemon/RestoreService.h"

namespace qs::sync {

bool Service::isSyncJobPath(Path_cref path) const {
    const DeviceConfiguration::Ptr configuration = svc<RestoreService>()->getConfiguration();
    if (!configuration) {
        return false;
    }
    for (const auto& job : configuration->jobs()) {
        if (job->isSyncJob()) {
            return job->includes(path);
        }
    }
    return false;
}

} // namespace qs::sync
