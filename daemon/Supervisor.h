#pragma once
// The supervisor (-l, and the work of the service): runs a backup process of the same program as
// its child and keeps it alive.
//
// - The child's command line: "-b", "-r" when the supervisor had it, "-c <folder>" when it had
//   one, every argument of its own that holds "=", "ServiceMode=1" in service mode and
//   "ParentPid=<own pid>" last. Arguments whose key names a secret (Password=...) stay off the
//   command line, where any user of the machine could read them: the child gets them, with the
//   argument line the supervisor read in slave mode, on its standard input ("-s").
// - The child's output: "heartbeat" lines feed a watchdog (30 min), "PORT=" and "STARTED" (logged
//   in, jobs started) lines are told to the caller, every other line goes to the error log.
// - One supervisor per state folder: a second one ends at once with 1, naming the first.
// - A silent child is asked to end through its local server (DELETE
//   http://<address>:<port>/rest/process/SIGTERM, see stopBackuperViaRest) and killed 5 s later; silence while
//   the supervisor's own one-minute ticker did not run (a suspended machine) is not blamed on it.
// - A child that ended with 0 starts again after 1 s; a failing child after 10 s times its count
//   of quick failures (reset by a run of more than 15 s); the eleventh failure in a row ends the
//   supervisor. Exit code 10 ends it too when StopSupervizorOnStopBackuper is on.
//
// - A stop request asks the child the same way (or, when its server can't be reached, with the stop
//   signal), waits up to 30 s for it to end and only then kills it, with a WARNING in both logs.
//
// Threads: run() and everything it starts run on the calling thread; requestStop() comes from
// another one (the service's stop) and blocks that thread up to 30 s.
//
// Time and waits are the engine's clock (qs::clock()). Test seams: replaceChildProgram (the
// program started instead of the supervisor's own executable); Timing when a test builds the record
// itself, and setDefaultTiming for runSupervisor in the test build of the engine.

#include "core/Setting.h"
#include "utils/PImpl.h"
#include "utils/Types.h"

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace qs {

class StartArgsHolder;

// What a caller of runSupervisor learns, on the supervisor's thread.
struct SupervisorEvents {
    // The running child printed the port it listens on.
    std::function<void(int port)> childListening;
    // The running child has logged in and started its jobs (it printed "STARTED").
    std::function<void()> childStarted;
    // A line the child printed that is none of the above (its reason, when it stops at start).
    std::function<void(const std::string& line)> childSaid;
    // A child ended with this exit code.
    std::function<void(int exitCode)> childEnded;
    // The supervisor can't run: another one uses the same state folder.
    std::function<void(const std::string& reason)> refused;
};

// The line a supervised engine prints once it has logged in and started its jobs.
inline constexpr const char* kEngineStartedLine = "STARTED";

extern Setting StopSupervizorOnStopBackuper;

// Append one line "<pid> | <local time> | <text>" to "<application>.errlog" (error log) or
// "<application>.log" (main log) in LogDir. Never throw: a line that can't be written goes to
// standard error.
void writeErrLog(string_cref text);
void writeSupervisorLog(string_cref text);

// Runs the supervisor on the calling thread. Returns 0 when a stop request arrives while no child
// runs; every other end exits the process: 0 after a stop request ended the child, 10 when the
// child ended with 10 and StopSupervizorOnStopBackuper is on, 1 when the child keeps failing.
// `events` learn of the children's starts and ends.
int runSupervisor(std::shared_ptr<StartArgsHolder> arguments, SupervisorEvents events = {});

// Whether a "key=value" argument carries a secret (a password, key or token) that must not be
// shown on a command line or written where other users read it.
bool argumentCarriesSecret(const std::string& argument);

class Supervisor {
public:
    struct Timing {
        std::chrono::nanoseconds restartAfterSuccess{std::chrono::seconds(1)};
        std::chrono::nanoseconds failureStep{std::chrono::seconds(10)};
        // A failing run longer than this starts the count of quick failures anew.
        std::chrono::nanoseconds quickRunLimit{std::chrono::seconds(15)};
        std::chrono::nanoseconds startErrorDelay{std::chrono::seconds(10)};
        std::chrono::nanoseconds heartbeatSilence{std::chrono::minutes(30)};
        std::chrono::nanoseconds tick{std::chrono::minutes(1)};
        std::chrono::nanoseconds staleTick{std::chrono::minutes(5)};
        std::chrono::nanoseconds killGrace{std::chrono::seconds(5)};
        // A clean stop closes the state database and logs off; a healthy engine needs well under a
        // second, a busy one on a slow disk more.
        std::chrono::nanoseconds stopWait{std::chrono::seconds(30)};

        Timing scaled(double factor) const;
    };

    // The timing of the supervisors runSupervisor makes from now on (the defaults otherwise).
    static void setDefaultTiming(const Timing& timing);

    static constexpr int kFailureLimit = 10;

    // How the child loop ended.
    enum class End { StopBeforeChild, StopAfterChild, ChildAskedToStop, TooManyFailures };

    Supervisor(std::shared_ptr<const StartArgsHolder> arguments, Timing timing, SupervisorEvents events = {});
    virtual ~Supervisor();
    Supervisor(const Supervisor&) = delete;
    Supervisor& operator=(const Supervisor&) = delete;

    // Test seam, for in-process tests and the engine's test build: the program every supervisor
    // starts from its next buildChildArguments() on, in place of the engine's own executable;
    // empty puts the engine back. That program gets what the engine's child gets, the secrets on
    // its standard input included, so the shipped engine never sets it. Returns the previous one.
    // Any thread.
    static Path replaceChildProgram(Path program);

    // Fills the child's program and arguments (re-reading the configuration on the way).
    void buildChildArguments();
    const Path& program() const;
    const std::vector<std::string>& arguments() const;
    // What the child reads from its standard input; empty when nothing is passed that way.
    const std::string& childInput() const;
    const SupervisorEvents& events() const;

    // The child loop; returns when it ends without ending the process.
    End run();

    // Stops the current supervisor: no further child, the running one asked through its local
    // server and killed when it has not ended within 5 s. Nothing happens without a current one.
    static void requestStop();
    // Makes this record the one requestStop() reaches (until it goes).
    void makeCurrent();

    // Asks the child to end through its local server, at the port it printed ("PORT=", else
    // WebUIPort) on WebUIAddress (its loopback when that is a wildcard), with the session the child
    // keeps in the variable folder. True when the child accepted; false without a port to call.
    bool stopBackuperViaRest(bool quiet);

    class Impl;

private:
    PImpl<Impl> impl_;
};

} // namespace qs
