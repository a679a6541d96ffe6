#pragma once
// POST:event: the desktop program and the file-manager integrations put an event into the UI
// events queue. Most kinds are stored as posted; for the kinds that name local paths ("show",
// "showVersions", "syncShare", "backup", "backupJob", "restore", "share", "sharePassword") the
// engine first completes the event with what only it knows (the cached cloud object, its id and
// share token, a share link, an autologin token for the web account) and answers 202; the
// completed event, or an "error" event under a new id, is what the queue then holds. Other kinds
// answer 204. The completion runs in the request's own thread before the reply goes out; a
// "share" event waits for the cloud's share link.

#include <nlohmann/json_fwd.hpp>

namespace qs::http {

class RestRequestHandler;

void registerPostedEventRoutes(RestRequestHandler& router);

// Adds "autologinToken": the signed session request's authorisation and its timestamp, joined by
// "|", in Base64, with which the web account logs the user in without asking.
void addAutologinToken(nlohmann::json& event);

} // namespace qs::http
