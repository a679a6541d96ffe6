#pragma once
// The engine's system service as the desktop program sees it: query its state and start type,
// start it, stop it, change its start type.
//
// On Linux the service is the unit that the engine's own service commands install and drive
// (Quillstone-Core -i/-a/-k/-R): start and stop run the engine program with -a and -k; the state
// and the start type come from systemd (systemctl show / is-enabled, enable / disable) or, where
// no systemd runs, from the engine's stand-in: the unit file and the supervisor's process id
// recorded beside it, plus an auto-start marker of our own ("<unit>.autostart"). The service is
// machine-wide: the system unit folder; tests move it and choose the manager through the seams of
// ui/TestSeams.h, as the engine's test build does.
//
// Start, stop and start-type changes need root; their outcome is logged, not returned, as the
// callers learn it from the next state query. All calls block until the helper program ends
// (bounded) and run on the calling thread.

namespace qs::ui {

/// Service states as the service manager numbers them.
enum EngineServiceState {
    ServiceStateUnknown = 0,
    ServiceStopped = 1,
    ServiceStartPending = 2,
    ServiceStopPending = 3,
    ServiceRunning = 4,
    ServiceContinuePending = 5,
    ServicePausePending = 6,
    ServicePaused = 7,
};

/// Start types as the service manager numbers them.
enum EngineServiceStartType {
    ServiceStartTypeUnknown = 0,
    ServiceAutoStart = 2,
    ServiceDemandStart = 3,
    ServiceDisabled = 4,
};

void startEngineService();
void stopEngineService();
/// 1 to 7, or 0 when the service is not installed or can't be queried.
int queryEngineServiceState();
/// 2, 3 or 4, or 0 on any failure.
int queryEngineServiceStartType();
void setEngineServiceStartType(int startType);
void setEngineServiceAutoStart();
void setEngineServiceManualStart();

} // namespace qs::ui
