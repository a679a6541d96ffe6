#pragma once
// The engine's restore service, reached through qs::svc<qs::RestoreService>(). So far it holds
// what device jobs forward to it: the pause of restores requested through the local REST server.
//
// Threads: every operation may be called from any thread.

#include "daemon/DeviceConfiguration.h"
#include "utils/InjectPtr.h"
#include "utils/PImpl.h"
#include "utils/Types.h"

#include <optional>

namespace qs {

class RestoreService {
public:
    RestoreService();
    virtual ~RestoreService();
    RestoreService(const RestoreService&) = delete;
    RestoreService& operator=(const RestoreService&) = delete;

    // Start-up and main-loop steps. Restore runs come in a later stage: until then there is no
    // job to start, nothing is ever busy and no configuration change is seen.
    void initConfiguration();
    void startStopNeededTasks();
    bool isBusy() const;
    // True when the restore jobs changed since the last check.
    bool checkConfigChanges();

    // The current device configuration; the caller holds its own reference.
    DeviceConfiguration::Ptr getConfiguration() const;

    // A stored pause-until time that has not passed yet; one that has passed is cleared first.
    bool isPaused() const;
    // nullopt clears the pause.
    void setPauseUntil(std::optional<TimePoint> until);

    class Impl;

private:
    PImpl<Impl> impl_;
};

} // namespace qs
