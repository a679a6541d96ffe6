#pragma once
// Nobody waits on the network without a word. start() begins, once per process, a look four times
// a second, on the watchdog's thread (core/WatchDog.h), at the servers the process waits on
// (http/ExchangeWatch.h: the cloud service and the storage). Once one has given no sign of life for 3 s (or ServiceWaitTimeout,
// when that is shorter), it says on standard error which one it waits for, once per wait:
// "Waiting for the service at <address> to answer; giving up after N s (ServiceWaitTimeout)" in a
// run that gives up (a cli command, a run with -e), "...; trying again" in one that does not (the
// engine of the service, whose start command passes the line on, or of the desktop program).
// A run that gives up ends the process with exit code 1 once a server stayed silent for
// ServiceWaitTimeout seconds: "Gave up: the service at <address> did not answer for N s".
// A server the process waits to take a connection again (http::Client::testConnection) is named
// with the last attempt's failure: "Waiting for the storage at <address> to take a connection
// (connect: Connection refused); ..." and "Gave up: the storage at <address> refused connections
// for N s (connect: Connection refused)" ("could not be reached" for other failures).
//
// Threads: any thread may call; the first call decides whether the process gives up.

#include <string>

namespace qs::wait_watch {

void start(bool givesUp);

// Says on standard error what the process waits for: "Waiting for <what>; giving up after N s
// (ServiceWaitTimeout)" when it gives up, "Waiting for <what>; trying again" when it does not.
void sayWaiting(const std::string& what, bool givesUp);

// Ends the process with exit code 1 after saying why, on standard error and in the log.
[[noreturn]] void endRun(const std::string& reason);

// A run with -e ends when its work is done: nobody is there to wait an outage out for it or to
// give it credentials, so it gives up after ServiceWaitTimeout and says why.
bool endsByItself();

} // namespace qs::wait_watch
