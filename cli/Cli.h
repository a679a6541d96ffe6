#pragma once
// The engine's command-line run mode: "{app} cli <cmd> [options] [arguments]". runCliCommand
// runs one command on the main thread and returns the process exit code (0 done, 1 failed).
// Cloud commands start with simpleInit (batch log and log-in, once per process); hash, encpwd
// and getdeviceinfo work without it.
//
// Output goes to standard output one flushed line at a time (the platform exit does not flush);
// errors and refusals go to standard error, so that standard output holds only what a command
// produced. A command that waits on a service or storage that does not answer says so on
// standard error within seconds and gives up after ServiceWaitTimeout (cloud/WaitWatch.h).
// Credentials are never printed or logged. Exit codes: 0 done, 1 failed, 2 the command
// line was refused (before anything ran), 130 or 143 interrupted by SIGINT or SIGTERM; a
// command whose standard output or error is no longer read (SIGPIPE) ends with 1. A program
// whose layers are not wired (daemon/Wiring.h) runs nothing: the message on standard error, 1.

#include "utils/CliArgs.h"

#include <fmt/format.h>
#include <nlohmann/json_fwd.hpp>

#include <cstdio>

#include <functional>
#include <string>

namespace qs {

int runCliCommand(CliArgs& args);

// Formats with fmt, writes the text and "\n" to standard error and flushes.
template <typename... Args>
void printErrorLine(fmt::format_string<Args...> format, Args&&... args) {
    std::fputs(fmt::format(format, std::forward<Args>(args)...).c_str(), stderr);
    std::fputc('\n', stderr);
    std::fflush(stderr);
}

// Sets BatchMode, then (first call only) reloads the configuration when asked, starts the batch
// log and logs in; with signed requests (Auth=hmac) one signed request checks the password. A
// refused password reports "Authentication failed", an unreachable service "Can't reach the
// service: ..." (through cliErrorReporter). True when the cloud may be used. Later calls return
// the first result. Other exceptions reach the caller; the call may then be repeated.
//
// In this mode (BatchMode) the cloud layers do not wait for the service to recover: a 5xx reply,
// refused credentials or an unusable account layout end the request with an error that names it.
bool simpleInit(bool reload);
// The batch log "<application>.batchlog" in the log folder, emptied at every start.
void initCliLogger();
// TMP, TMPDIR or TEMP (the first set and not empty), else "/tmp": the shared temporary folder in
// which a command's private temporary folder is made (platform::privateTempFolder).
std::string getTempDirFromEnv();

// "qsfs://..." (exact, case-sensitive prefix).
bool isCloudPath(const std::string& path);
// "file://..." (exact, case-sensitive prefix).
bool isFileUrl(const std::string& path);
// Drops "file://" or "qsfs://" and one trailing separator. Throws std::runtime_error "Relative
// cloud path does not allowed" when "qsfs://" is not followed by "/".
void normalizeCliPath(std::string& path);

// For the commands that act on the cloud: refuses a local path (one without "qsfs://", a
// "file://" URL included) with a std::runtime_error naming it, then normalises the cloud path.
void requireCloudPath(std::string& path);

// Where the start-up reports its failures; by default a line on standard error. A command may
// replace it before the start-up runs.
extern std::function<void(const std::string&)> cliErrorReporter;

// Connects printJson to batchOutputSignal once.
void enableBatchPrint();
// A string as its text; an object one "name:" line per member (name padded to 25); a two-element
// array whose first element is a string as one such line; anything else as compact JSON. Text is
// shown escaped (util::shownText): a path in a message reaches the terminal as ls shows names.
void printJson(const nlohmann::json& value);

} // namespace qs
