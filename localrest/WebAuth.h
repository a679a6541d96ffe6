#pragma once
// The web authentication hook: an installation may add a "webauth" hook script that approves or
// refuses each local REST request. The script runs with the engine's environment plus CGI-style
// variables describing the request (HTTP_<HEADER>, REQUEST_METHOD, REQUEST_PATH, REQUEST_ANCHOR,
// QUERY_STRING, REMOTE_ADDR, REMOTE_HOST, REMOTE_PORT, SERVER_ADDR, SERVER_NAME, SERVER_PORT,
// SERVER_PROTOCOL), its output discarded; exit code 0 approves.
//
// Runs on a listener thread and blocks it until the script ends.

#include "http/HttpMessage.h"
#include "utils/Types.h"

#include <map>
#include <string>

namespace qs::http {

// Leaves the reply untouched when the hook approves; otherwise (refusal, a hook that can't run,
// any failure) answers 401 with "WWW-Authenticate: NAS auth" and an empty body.
void webAuthCheck(Path_cref hook, const request& req, reply& rep);

// Runs the script with the process's environment plus `variables` (which win), standard input,
// output and error on the null device; returns its exit code (128 + the signal number when a
// signal ended it), or -1 when it could not run.
int runWebAuthHook(Path_cref hook, const std::map<std::string, std::string>& variables);

} // namespace qs::http
