#pragma once
// Nobody waits on the network without a word. start() begins, once per process, a look four times
// a second, on the watchdog's thread (core/WatchDog.h), at the servers the process waits on: those
// whose exchanges failed since their last good answer (http/ExchangeWatch.h: the cloud service
// and the storage; a merely slow answer is no wait). The first look at such a wait says on
// standard error what failed, once per wait:
// "Waiting for the storage at <address>, which reset the connection; giving up after N s
// (ServiceWaitTimeout)" in a run that gives up (a cli command, a run with -e), "...; trying
// again" in one that does not (the engine of the service, whose start command passes the line on,
// or of the desktop program), which also logs it and reports it as a connection error event.
// A run that gives up ends the process with exit code 1 once a server gave no good answer for
// ServiceWaitTimeout seconds since its first failure, naming the address and the last failure:
// "Gave up: the storage at <address> answered 500 Internal Server Error and gave no good answer
// for N s (ServiceWaitTimeout)".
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
