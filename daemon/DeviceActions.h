#pragma once
// What the service asks of this device: start or stop a job, re-read a configuration, rebuild the
// local database, stop for good, switch on a temporary network log, upload the logs, restart,
// upgrade, remove old logs or take new settings. The main loop's 30-second pass fetches the queued
// actions (GET /devices/events/actions/{device}) and executes them in order; flags gathered on the
// way (rebuild, disable, upload logs, restart) are acted on after the last one. Actions that end
// the process do so with exit code 0 (restart, left to the parent) or 10 (host disabled).
//
// Threads: the main loop only. An "Upgrade" runs on a detached thread of its own; at most one at a
// time.

#include <nlohmann/json_fwd.hpp>

#include <string>

namespace qs::actions {

// Fetches and executes the pending actions. A record without "actionType" or "message" (or of
// another type) throws and drops the rest of the pass, its gathered flags included.
void invokeActions();
// One invoke message: ["Upgrade"], ["Upgrade", url, sha256], ["RemoveLogs"] or
// ["SetSettings", {...}]. Throws std::runtime_error "Unsupported message" for anything else.
void invoke(const nlohmann::json& message);
// The configuration step of the pass, after the actions: the backup service and then the restore
// service read their configurations again where marked (actions 20 and 80, the pass-through)
// and send what changed locally. Both run every time, so that a change on the backup side never
// hides one on the restore and sync side. True when either merged a newer copy of the service's.
bool checkConfigurations();
// Ends the process (code 0) when the host name no longer matches the registered device name.
void checkHostname();

} // namespace qs::actions
