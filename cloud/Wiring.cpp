#include "cloud/Wiring.h"

#include "cloud/AccountInfo.h"
#include "cloud/ClientInfo.h"
#include "core/DAOService.h"
#include "core/Setting.h"
#include "utils/InjectPtr.h"

#include <mutex>

namespace qs {

void wireCloudLayer() {
    static std::once_flag wired;
    std::call_once(wired, [] {
        // The state database belongs to the logged-in account on this device.
        db::setDatabaseOwnerSource([] {
            const std::string user = ClientInfo::getUserName();
            auto account = svc<AccountInfo>();
            // A database kept on disk belongs to this device: a command or a start-up step that
            // opens it before the device is known learns the device first.
            if (account->getDeviceId() == 0 && !user.empty() && db::persistentCacheSetting.toBoolCached()) {
                account->updateHostIfNeeded();
            }
            return db::DatabaseOwner{user, ClientInfo::getApiKey(), account->getDeviceId()};
        });
    });
}

} // namespace qs
