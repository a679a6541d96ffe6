#pragma once
// The engine's restore service, reached through qs::svc<qs::RestoreService>(): owns the device
// configuration (the restore jobs and the sync job the service keeps for this device), keeps the
// local copy and the service's copy in step, starts due restore jobs once per main-loop turn and
// holds the pause that restore work honours. The sync job is never started here.
//
// Keeping in step: a flag set by markConfigChanged (a device action, the pass-through, a PUT the
// service refused with 4xx or answered without a document) makes the next checkConfigChanges read
// the service's copy and merge a newer generation; every check then sends the local document when
// it changed. No cloud failure leaves these operations: each is logged and retried at the next
// check.
//
// Threads: the main loop runs the start-up, the checks and startStopNeededTasks; the local REST
// threads call markConfigChanged, setPauseUntil and getConfiguration; restore tasks call isPaused.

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

    // Start-up: loads the service's document, or sends one when the device has none.
    void initConfiguration();
    // Starts a restore task for each due restore job.
    void startStopNeededTasks();
    bool isBusy() const;
    static bool isRestoreRunning();
    // True only when a newer generation of the service's copy was merged.
    bool checkConfigChanges();
    // Loads the service's document; false when there is none or the call failed.
    bool retrieveConfiguration();
    // Sends the local document when it changed.
    void updateConfiguration();
    // Writes the host name and device id into the document, then sends it when it changed.
    void updateHostInfo();

    // The next configuration check re-reads the service's copy of the device configuration.
    void markConfigChanged();

    // The current device configuration (never replaced; changes merge into it); the caller holds
    // its own reference.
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
