#pragma once
// The settings of the HTTP client, read where the client needs them.

namespace qs::http::settings {

// NetLog is "yes" or "Full": requests created now record their exchange in the network log.
bool netLogOn();
// SocketTimeout: seconds each socket step may take (1 to 300, else 30).
int socketTimeout();
// InternalDns: names are resolved by the engine's own DNS client only. Read once per process.
bool internalDns();
// LowSpeedBytes over LowSpeedSeconds: an exchange that moves fewer bytes (both ways together) in
// that many seconds is ended as timed out. 0 bytes switches the rule off.
int lowSpeedBytes();
int lowSpeedSeconds();

} // namespace qs::http::settings
