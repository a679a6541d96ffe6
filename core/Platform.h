#pragma once
// Process-level services that deal with the operating system about the process itself: how the
// process reacts to signals and with which exit code it ends, how the cloud's order to disable
// this computer is obeyed, where hook scripts are found and how they run, the process priority,
// and the operating-system facts of the device report (with what the "deviceinfo" hook adds). Process flags, thread ids and the planned exit are in
// core/ProcessState.h.
//
// Every way out fires qs::applicationShutdownSignal once, then ends without static destructors:
//   SIGINT, SIGTERM (and SIGHUP, the closed terminal)  exit 0 after the slots, at most 30 s
//                                                     (a cli command: 130 or 143, reportInterruptions)
//   SIGPIPE from standard output or error (its reader  exit 1 after the slots, the run's folder removed;
//   went, as "| head" does)                           any other SIGPIPE only fails its write
//   SIGILL, SIGFPE, SIGSEGV                           exit 128 + signal number
//   SIGABRT, or an exception that leaves a thread     exit 150, or abort() with Dumpable on
// Asynchronous handlers do nothing but async-signal-safe calls: they hand the signal to a
// dedicated thread, which writes the report, runs the shutdown and exits. A crashing thread
// writes one line to standard error itself and waits there for that exit.

#include "core/DefaultFolders.h"
#include "utils/Types.h"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qs {

class SettingsManager;
class Setting;

// "SdkMode": the engine runs embedded in a host program, which wants failures reported quickly
// rather than waited out.
extern Setting SdkMode;

namespace platform {

// Number of the first signal the handler accepted; 0 while none.
extern std::atomic<int> firstSignal;

// Lets the C library's memory allocator keep what a file's work frees for the next file: every file's
// compressor, cipher and digest buffers (a few MiB) would otherwise go back to the system and be
// faulted in again, page by page, which costs more than the work itself. What is kept is shared
// by all threads in a few pools instead of one pool per thread, each holding its own high-water
// mark. Call first in main, before any thread starts. The engine links tcmalloc, which keeps freed
// memory in per-thread caches and central lists on its own: only its sanitizer builds call this.
void keepFreedMemory();

// Installs the handlers (once per process; later calls do nothing). Call before the work starts,
// after the settings are filled: Dumpable is read here.
void installSignalHandlers();

// Acts on a signal on the calling thread: report, shutdown with a time limit, exit. Returns only
// for a signal it does not know (after setting shuttingDown) or when another signal is already
// being handled (after sleeping 5 seconds).
void process_signal_handler(int signal);

// "SIGINT", "SIGILL", "SIGABRT", "SIGFPE", "SIGSEGV", "SIGTERM"; null for any other number.
const char* signalName(int signal);

// A command-line command ends on SIGINT or SIGTERM as a shell expects an interrupted command to:
// "interrupted" on standard error and exit code 128 + the signal's number (130, 143), so that
// "command && next" stops. The service modes keep exit code 0. Call before the handlers fire.
void reportInterruptions();

// The line that says a run's output did not all reach standard output is written once per
// process, by whoever notices first (the command at its end, or the handling of SIGPIPE): true
// for the first caller only.
bool takeOutputLossReport();

// The longest wait for the shutdown slots after a signal (30 s). Test programs shorten it.
void setShutdownTimeLimit(std::chrono::milliseconds limit);

// Marks the host disabled (the "disabled" file in the VarDir folder), logs and exits with 10.
// An error writing the marker reaches the caller, and the process keeps running.
[[noreturn]] void disableHost();
Path disabledMarkerPath(const SettingsManager& settings);

// The user's locale name and character set joined by "." ("en-US.UTF-8"); either part may be
// empty, the "." is always there.
std::string getLocaleName();

// The VarDir folder, created first when asked.
Path getVarDir(const SettingsManager& settings, bool create);

// The hook script of that name: "hooks/<name without extension>" in the VarDir folder, else
// "hooks/<name>" in the library folder of the installation. None when neither is a regular file;
// nothing checks that it can be run. A hook that it or a folder above it lets another user change
// (owned by someone other than this user or root, or writable by group or others) is none either:
// it is skipped with one WARNING per process for each reason, on standard error and in the log,
// naming the file and the reason.
std::optional<Path> findHook(const SettingsManager& settings, const std::string& name);

// Removes the values of Password= and UserName= run arguments (any letter case, with or without
// a leading "--"; the settings, before a bare "cli"), of every other setting whose value a log
// would not show (qs::logs::maskSettingValue: HashedPassword=, a proxy address with a password...)
// and the values at `secrets` ((index, offset
// of the value in that argument), as qs::CliArgs finds them: a cloud link, a session token, a
// password) from the process's own argument memory, which every local user reads through ps and
// /proc: the argument then reads "Password=" or "", whatever the length of its value (the later
// arguments move up; argv's pointers follow them). The block's size is fixed when the program
// starts, so the freed bytes remain as empty texts at its end. What another user reads in the
// moment before this runs no program can hide: secrets belong on standard input or in the
// configuration file. Call it once the arguments were copied.
void hideCredentialArguments(int argc, char** argv, std::vector<std::pair<int, size_t>> secrets = {});

// Runs a hook script with the engine's environment, hands each line of its standard output to
// onLine (without the line end) as it arrives, and waits for the script to end; its exit code is
// not looked at. Throws std::system_error when the script cannot be started; what onLine throws
// propagates after the script has ended.
void runHook(Path_cref hook, const std::function<void(std::string_view line)>& onLine);

// Calls sink with the operating-system facts of the device report, in this order: the system
// name, the platform's name (both as "operatingSystem"), "operatingRelease",
// "operatingSystemVersion", "architecture", "vendor", "vendorOperatingSystemName",
// "vendorCodeName", "locale", "timeZone", "serial", "model" and the device brand as "vendor";
// values may be empty. Then, when the "deviceinfo" hook exists, one pair per line of its output,
// split at the first "=" and trimmed (a line without "=" gives two empty texts). A failure while
// the hook runs (sink's own included) is logged at TRACE and drops only the hook's remaining
// pairs; what sink throws for a built-in fact propagates.
void fillDeviceInfo(const DeviceInfoSink& sink);

// An offset from UTC as whole hours, truncated toward zero, with its sign: "+5", "-3", "+0".
std::string timeZoneText(int offsetSeconds);

enum class PriorityClass { Idle, BelowNormal, Normal };
// 100: normal; 50 to 99 and above 100: below normal; 0 to 49: idle.
PriorityClass priorityClassForLevel(size_t level);
// Sets the priority of the whole process. Throws boost::system::system_error ("SetPriorityClass")
// with the system's error when it cannot be set, for example when an unprivileged process asks
// for a higher priority than it runs at.
void setProcessPriority(size_t level);

} // namespace platform
} // namespace qs
