#pragma once
// The checks every request of the local server passes before any handler sees it, so that only
// the engine's own clients can drive it:
// - Host: a request whose "Host" names anything but this server (its own address, "localhost",
//   "127.0.0.1" or "[::1]", with the server's port) is answered 403. A web page reached through a
//   rebound DNS name carries that name and stops here. A request without "Host" passes; more than one
//   "Host" does not (and the server's screenHead refuses HTTP/1.1 without one).
// - Origin: a request carrying an "Origin" that is neither one of the server's own origins nor in
//   WebUIAllowedOrigins is answered 403 unless its method is GET, HEAD or OPTIONS, so a web page
//   can't change anything by a simple cross-site request.
// - Session: with WebUIUseAuthorization (on by default) every request but a CORS preflight under
//   "/rest" and the documentation page "/rest" must carry the session GUID as its "Authorization"
//   header (isAuthorized), else 401 with "WWW-Authenticate: session GUID".
// A refusal fills the reply (status, {"errorMessage": ...}, length and type); a request that
// passes leaves the reply untouched with status 0.
//
// Threads: any listener thread; no state of its own.

#include "http/HttpMessage.h"

namespace qs::http {

void screenRequest(const request& req, reply& rep);

// What the engine's server runs on each request's head, before its body is read: an HTTP/1.1 (or
// later) request without exactly one "Host" is answered 400, as the protocol asks; then
// screenRequest.
void screenHead(const request& req, reply& rep);

} // namespace qs::http
