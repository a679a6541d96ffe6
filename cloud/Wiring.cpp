#include "cloud/Wiring.h"

#include "cloud/AccountInfo.h"
#include "cloud/ClientInfo.h"
#include "core/DAOService.h"
#include "utils/InjectPtr.h"

#include <mutex>

namespace qs {

void wireCloudLayer() {
    static std::once_flag wired;
    std::call_once(wired, [] {
        // The state database belongs to the logged-in account on this device.
        db::setDatabaseOwnerSource([] {
            return db::DatabaseOwner{ClientInfo::getUserName(), ClientInfo::getApiKey(), svc<AccountInfo>()->getDeviceId()};
        });
    });
}

} // namespace qs
