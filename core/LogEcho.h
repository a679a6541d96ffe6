#pragma once
// Where the default logger echoes its lines in verbose mode (LoggerConfig::verbose): on standard
// error, so that a command's standard output holds only what it produced (a listing, JSON that a
// script parses). The engine's long runs (-b, -e, the service's child) produce no output of
// their own and echo on standard output, where the supervisor and the tests read the lines.

namespace qs::logs {

// Set before the logger starts; read by every later line.
void echoOnStandardOutput(bool onStandardOutput);

} // namespace qs::logs
