#pragma once
// The engine's sync service, reached through qs::svc<qs::sync::Service>(): keeps the sync folder
// in step with the cloud. Sync runs come in a later stage: until then it starts nothing and is
// never busy.
//
// Threads: every operation may be called from any thread.

#include "core/CFSObject.h"
#include "utils/InjectPtr.h"
#include "utils/Types.h"

namespace qs::sync {

class Service {
public:
    Service() = default;
    virtual ~Service() = default;
    Service(const Service&) = delete;
    Service& operator=(const Service&) = delete;

    void initConfiguration() {}
    void startNeededTasks() {}
    bool isBusy() const { return false; }
    void stop() {}

    // Whether the sync job of the restore service's device configuration includes the path;
    // false when there is no sync job. Reads nothing of this service's own state.
    bool isSyncJobPath(Path_cref path) const;
    // The sync root with its local path: found, moved or created by the sync runs; none until
    // they exist.
    const CFSObject::Opt& prepareAndGetSyncRoot() { return syncRoot_; }

private:
    CFSObject::Opt syncRoot_;
};

} // namespace qs::sync
