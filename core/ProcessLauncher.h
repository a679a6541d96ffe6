#pragma once
// The one way the engine starts another program: a child engine, a service, an installer, a hook,
// the web sign-in hook, systemctl and the network hook all go through spawnProcess, so what a
// child gets (its environment, descriptors, mask, signals, session) is decided in one place.
//
// What the child gets is set between fork and exec, where only async-signal-safe calls run:
// everything is prepared before the fork. Any thread; spawnProcess throws std::system_error with
// the errno of the step that failed (the fork, the path search, the working folder, the exec), the
// child reaped by then.
//
// The file-creation mask: programs that make files for the user (an engine, a service, an
// installer) run with the user's mask (util::userUmask()) in place of the engine's owner-only one,
// so that an engine started this way records the mask of the person who started its parent, as a
// program started from their shell would. Hooks and helpers keep the engine's own mask.
//
// The operating system's side is in ProcessLauncher_linux.cpp.

#include "utils/Types.h"

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace qs {

// A descriptor of SpawnRequest: the null device, or this process's own descriptor of that number.
inline constexpr int kNullDevice = -1;
inline constexpr int kInheritedDescriptor = -2;

struct SpawnRequest {
    Path program;
    // After the program's own name.
    std::vector<std::string> arguments;
    // "NAME=value" entries (environmentWith builds them); the engine's own environment when not set.
    std::optional<std::vector<std::string>> environment;
    // The child's standard input, output and error: a descriptor of the caller's, which stays the
    // caller's to close, kNullDevice or kInheritedDescriptor.
    int input = kNullDevice;
    int output = kNullDevice;
    int error = kNullDevice;
    // Empty: this process's.
    Path workingFolder;
    // A session of its own, as a service has.
    bool newSession = false;
    // No blocked signals and the usual stop and pipe signals at their defaults, whatever this
    // process set for itself.
    bool defaultSignals = false;
    // The user's mask; false keeps the engine's owner-only one (see the top of this header).
    bool userMask = true;
    // A program name without "/" is looked for in the folders of PATH, as a shell does.
    bool searchPath = false;
    // The program is not this process's child: the start forks twice, init adopts the program and
    // no zombie is left behind. The call returns once the program has been executed (or failed).
    bool detached = false;
};

// The child's process id (0 for a detached start, whose program is not our child). `what` starts
// the message of the error thrown.
int spawnProcess(const SpawnRequest& request, const std::string& what);

// This process's environment as "NAME=value" entries, each of `overrides` put in place of the
// variable of its name (or added).
std::vector<std::string> environmentWith(const std::map<std::string, std::string>& overrides);

// Waits, without limit, for a child of spawnProcess and reaps it: its exit code, 128 + the signal
// number for a child ended by a signal. Throws std::system_error when the wait fails other than by
// an interruption.
int waitForExit(int pid);

// Starts a helper program detached, with the engine's environment plus (or with replaced)
// `environment`: its standard input and output are the null device (the engine's standard output
// carries only the engine's own lines), its errors go where the engine's go. Throws
// std::system_error when the program can't be started. Used for the network hook.
void startDetached(Path_cref program, const std::vector<std::string>& arguments,
                   const std::map<std::string, std::string>& environment);

} // namespace qs
