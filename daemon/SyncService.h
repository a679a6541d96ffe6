#pragma once
// The engine's sync service, reached through qs::svc<qs::sync::Service>(): keeps the sync folder
// in step with the cloud. Sync runs come in a later stage: until then it starts nothing and is
// never busy.
//
// Threads: every operation may be called from any thread.

#include "core/CFSObject.h"
#include "utils/InjectPtr.h"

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
    // The sync root with its local path: found, moved or created by the sync runs; none until
    // they exist.
    const CFSObject::Opt& prepareAndGetSyncRoot() { return syncRoot_; }

private:
    CFSObject::Opt syncRoot_;
};

} // namespace qs::sync
