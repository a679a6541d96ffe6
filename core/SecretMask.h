#pragma once
// Hides credentials in texts that are written to a log: the network log, HTTP trace lines and
// anything else that echoes a request or a reply. Whatever the source of the text, what looks
// like a credential is replaced by secretMask and everything else is kept byte for byte, so a
// masked exchange still reads as the exchange that happened.
//
// Masked:
//   - header lines "Name: value" whose name is Authorization, Proxy-Authorization, Cookie or
//     Set-Cookie, or names a token, session, secret, password or signature (X-Share-Token,
//     x-amz-security-token...): the whole value;
//   - JSON members whose name names a password, session, token, secret, signature, credential or
//     key of the account ("password", "sessionId", "refreshToken"...): the string value;
//   - name=value pairs of query strings and form bodies with such names ("Signature",
//     "X-Amz-Signature", "password"...): the value.
//
// Pure functions, safe from any thread; linear in the length of the text.

#include "utils/Types.h"

#include <string>

namespace qs::logs {

inline constexpr const char* secretMask = "********";

std::string maskSecrets(string_cref text);

// Whether a header, JSON member or query parameter of this name carries a credential.
bool isSecretName(string_cref name);

} // namespace qs::logs
