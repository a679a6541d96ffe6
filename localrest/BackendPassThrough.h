#pragma once
// The pass-through of the local server to the cloud REST API: "/backend/<route>" (and "/rest"
// paths of four or more segments, which the router leaves) is sent to the service's REST base URL
// with the engine's own authorisation, and the service's answer is copied back. The desktop
// program thus reads and writes device lists, usage, shares and the configuration documents
// without credentials of its own. A PUT of this device's backup or device configuration makes the
// engine re-read that configuration.
//
// With WebUIUseAuthorization on, the caller must present the session like on every other route:
// the pass-through speaks for the account.
//
// Threads: listener threads, several at once; each call makes its own client.

#include "http/HttpMessage.h"

namespace qs::http {

// Takes the request by setting a non-zero reply status; leaves the reply alone otherwise.
// A failure to reach the service answers 502 {"errorMessage": text}.
void backendPassThrough(const request& req, reply& rep);

} // namespace qs::http
