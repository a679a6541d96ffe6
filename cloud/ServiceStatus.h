#pragma once
// The service-status and clock check. checkMaintenance asks "/service/status" and
//   - blocks its caller while the service is in maintenance or cannot be reached, pacing the
//     retries with a back-off object (in SdkMode for 30 s at most), so that callers retrying a
//     failed request wait an outage out instead of hammering the service; after the first failed
//     turn it says on standard error what it waits for ("Waiting for the service at <address> to
//     answer (...)", or the end of the maintenance the service announced), unless the wait watch
//     (cloud/WaitWatch.h) said it first; a run that ends by itself (ExitOnIdle, -e) gives up
//     after ServiceWaitTimeout seconds, exit code 1: on a maintenance or an error answer here
//     ("Gave up waiting for ..."), on a service that does not answer at all through the wait
//     watch, which it starts;
//   - announces the start and end of an outage: errorEventSignal ("connection", message,
//     "SERVICE_MAINTENANCE_ERROR") and eventSignal ("connection", "SERVICE_MAINTENANCE_FINISHED");
//     in batch mode the start ends the process with code 1 after a line on standard error that
//     names the service's address and the maintenance or the failure;
//   - keeps the clock's server offset (qs::clock()), which every request timestamp adds to the local clock, once the
//     service's clock is 5 minutes or more away from ours.
//
// Threads: any thread may call. One of them at a time (the owner) talks to the service; the
// others poll its verdict and get the same result. Only the owner writes the shared state.

#include <nlohmann/json.hpp>

#include <cstdint>

namespace qs {

class Setting;
// Seconds a run with -e, a service start with -a and a cli command wait for a service or a
// storage that does not answer before they give up with exit code 1.
extern Setting ServiceWaitTimeout;

namespace rest {

struct ServiceStatusResult {
    // The parsed reply; null until one was read.
    nlohmann::json status;
    // The reply's "Date", seconds since 1970; 0 when it had none.
    int64_t serverTime = 0;
    // The local clock (without the offset) when the reply was read.
    int64_t clientTime = 0;
};

// A copy of the latest successful status. Throws nothing for service or transport failures.
ServiceStatusResult checkMaintenance();
// One status request. Throws qs::http::HttpError "serviceStatus" unless the reply is a 200 with a
// JSON body; transport failures as they come.
ServiceStatusResult getServiceStatus();
// checkMaintenance the first time a log-in or registration of the process runs; later a no-op.
void checkMaintenanceOnce();

} // namespace rest

} // namespace qs
