#pragma once
// The engine as a system service that hosts the supervisor: the commands that install, remove,
// start and stop it (-i, -R, -a, -k) and the service's own run (-S).
//
// Each command prints "Success install service!" / "Success remove service!" on success (start
// and stop print nothing) and returns 0; on failure it prints one line
// "Error: Can't <install|remove|start|stop> service <unit>: <what>" on standard error, naming
// the file or process concerned and the system's text, and returns 1.
// - install writes a unit that runs "<program>" -S with the configuration folder given with -c
//   (made absolute) and the key=value settings given to it; a secret setting (a password, key or
//   token) is refused, since unit files and command lines are readable by every user.
// - start returns once the service's engine listens, or reports why it stopped (the service's
//   run prints "Service started: ..." or "Service failed: ..." on its standard output once).
//   Meanwhile it says on standard error what it waits for (what the engine said it waits for,
//   "Service waiting: ..." from the service's run, or else after 4 s that it waits for the engine)
//   and gives up after ServiceWaitTimeout seconds; the service keeps trying then.
// - stop returns once the stop was handed over; it does not wait for the service to end.
// - remove stops a running service and waits for its end before it removes the unit.
//
// On Linux the service manager is systemd: install writes a unit (system unit as root, else a
// user unit), and start, stop and remove go through systemctl. Where no systemd runs (containers,
// CI), a stand-in keeps the same unit file and starts the supervisor detached itself, recording
// its process id beside the unit; stop sends it SIGTERM, which the service's run turns into the
// supervisor's stop request, as systemd's stop does.
//
// Test seam: chooseServiceManager (the manager to use instead of detecting it, and the folder of
// the unit file), set by the engine's test build.
//
// The operating system's side is in ServiceShell_linux.cpp.

#include "utils/Types.h"

#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace qs {

class StartArgsHolder;

struct ServiceManagerChoice {
    enum class Manager { Detect, StandIn, Systemd };
    Manager manager = Manager::Detect;
    // The folder of the unit file; empty: systemd's own (system-wide as root, else the user's).
    Path unitFolder;
};

// Test seam: the service manager and unit folder of every later command and of the service's run.
// Only the engine's test build sets it (the shipped engine always detects); set it on the main
// thread before the first command.
void chooseServiceManager(ServiceManagerChoice choice);

int installService(const StartArgsHolder& arguments);
int removeService();
int startService();
int stopService();

// The settings ("AppRoot", and "VarDir" when the service's command line gives one) that put a run
// given the configuration folder `configFolder` on the state folder of the installed service,
// when that folder is the service's own (the -c of its command line, else its default
// configuration folder); empty otherwise. A user's run with the service's configuration then
// works on the service's state: it does not send again what the service sent, and the state lock
// refuses it while the service runs.
std::vector<std::pair<std::string, std::string>> serviceStatePlacement(const Path& configFolder);

// The service's run (-S): the supervisor on the calling thread, stopped by the service manager's
// stop. Returns the process exit code when the supervisor returns.
int runService(std::shared_ptr<StartArgsHolder> arguments);

} // namespace qs
