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
//     "X-Amz-Signature", "X-Amz-Credential", "X-Amz-Security-Token", "password"...): the value,
//     a double-quoted value as a whole;
//   - XML elements with such names (<Token-0>, <SignatureProvided>, <SecretAccessKey>,
//     <SessionToken> of S3 and STS replies): the text inside;
//   - "name:value" lines of an S3 canonical request (x-amz-security-token:...);
//   - the secret key and session token of an S3 content location ("MULTI_PART|...").
//
// Pure functions, safe from any thread; linear in the length of the text.

#include "utils/Types.h"

#include <string>

namespace qs::logs {

inline constexpr const char* secretMask = "********";

std::string maskSecrets(string_cref text);

// Whether a header, JSON member or query parameter of this name carries a credential.
bool isSecretName(string_cref name);

// A setting's value as it may be shown outside the engine (log lines, the device record): "***"
// for a non-empty value of a key that names a password, token, secret or key; otherwise the value
// with the password of an address's "user:password@" hidden ("http://u:***@host:3128"; without a
// password, the whole user part of a "scheme://user@" address is hidden).
std::string maskSettingValue(string_cref key, string_cref value);

} // namespace qs::logs
