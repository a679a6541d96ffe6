#pragma once
// The engine-level routes of the desktop program: GET:info (client, account and UI-state facts),
// DELETE:process[/{1}] (ends the engine with an exit code or a signal; the supervisor stops its
// child this way), GET:autologin (a signed token for the service's web sign-in), PUT:pause and
// DELETE:pause (hold and resume uploads and restores) and PUT:defaultjobs (first set-up: the sync
// job and one backup job).
//
// PUT:defaultjobs answers 204 at once; its two steps run on the main loop (qs::ioContext) and
// report only through "addSyncJob"/"addBackupJob" UI events, failures included.

#include <string>

namespace qs::http {

class RestRequestHandler;

void registerInfoRoutes(RestRequestHandler& router);

// A UI event {"sourceType", "type": "success"} for an empty message, else one with "type": "error"
// and "errorMessage", under a fresh event id.
void pushOperationResult(const std::string& message, const std::string& sourceType);

} // namespace qs::http
