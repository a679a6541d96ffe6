#pragma once
// The backup process: run() turns a freshly started engine into a running one and then keeps the
// main thread in the main loop. Start-up order (binding, later steps rely on earlier ones): the
// additional and main configuration files, the "halted" marker, the logger, the local server,
// the folder write checks, the log-in (waiting for credentials when there are none), the
// free-space gate on the log folder, the state database, the backup, restore and sync services,
// then the main-loop handlers "PlatformCheckChanges", "BackupStartNeededTasks",
// "SyncStartNeededTasks", "RestoreStartStopNeededTasks", "MessageCheck", "HeartbeatIsNotStuck",
// "Heartbeat" and, with ExitOnIdle, "ExitOnIdle".
//
// The process normally ends inside run(), through qs::platform::exitApplication or a signal:
//   0   a stop signal, an idle exit (-e), a changed configuration file (MonitorConfigChanges)
//   10  service mode without a user name, a folder that can't be written, refused partner
//       credentials without a rich UI
//   1   refused credentials in service mode
// run() returns only when the main loop is stopped (SoftShutdown). Exceptions of start-up steps
// and handlers leave run().
//
// Dispatcher.cpp's initialize() runs the start-up as a list of named steps, each saying what it
// needs and what it leaves; the log-in, the stored credentials and the status file are
// daemon/Authenticator's.
//
// The local server lives in a layer above this one: the program gives how to start and stop it at
// construction (localrest/ServerStart.h's localServerHooks()). Construction also requires the
// layers below to be wired (daemon/Wiring.h's requireWiring): a program that forgot fails here,
// before anything runs, with std::logic_error naming what is missing.
//
// One Dispatcher per process, created and run on the main thread.

#include "core/Log.h"
#include "utils/PImpl.h"

#include <functional>
#include <string>

namespace qs {

class Setting;

extern Setting FakeTimeShift;
extern Setting LogRotate;
extern Setting RichUI;
extern Setting ExitOnIdle;
extern Setting ServiceMode;
extern Setting FileMetadataCacheExpirationTime;
extern Setting StatusFile;
extern Setting LogLevelSetting;
extern Setting FSLogEvents;
extern Setting RefreshTokenKey;

class Dispatcher {
public:
    struct LocalServerHooks {
        // Starts the server (prints "PORT=<n>"); may end the process when the port is unusable.
        std::function<void()> start;
        // Stops a server that was started; called during a soft shutdown.
        std::function<void()> stop;
    };

    // Throws std::invalid_argument when a hook is missing, std::logic_error when the program is
    // not wired.
    explicit Dispatcher(LocalServerHooks localServer);
    virtual ~Dispatcher();
    Dispatcher(const Dispatcher&) = delete;
    Dispatcher& operator=(const Dispatcher&) = delete;

    void run();
    // The start-up's log-in on its own: returns once a session is held, waiting for credentials
    // (a settings reload) while there are none; may end the process as run() does. Also for
    // programs that bring up only part of the engine.
    void logIn();

    // The command line's scan: start the due jobs and end with 0 once nothing is busy. Does not
    // return normally.
    void runScanOnly();

    // Rewrites the StatusFile file: "login"/"register" + " successful"/" failed", then the detail.
    // Actions other than "authenticate", "login" and "register" leave it alone. Never throws.
    static void writeStatusFile(const std::string& result, const std::string& action, const std::string& detail);

    // The logger's configuration from the settings: "<LogDir>/<application>.log"; TRACE after an
    // interrupted run, with a network log or with FSLogEvents, else LogLevel (an unknown word gives
    // INFO and a line on standard error). Also used when the service changes settings.
    static logs::LoggerConfig makeLoggerConfig(bool previousRunInterrupted);
    // With true: switches the network log on for seven days and keeps the end time in the
    // "ServiceTemporaryNetlogUntil" file of the variable folder. With false (start-up): switches it
    // on again until a stored end time that has not passed; a passed one deletes the file.
    // Never throws.
    static void configureServiceTemporaryNetlog(bool enable);

    class Impl;

private:
    PImpl<Impl> impl_;
};

} // namespace qs
