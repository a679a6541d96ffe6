#pragma once
// Starts a program as a child of this process with the user's file-creation mask
// (util::userUmask()) in place of the engine's owner-only one: an engine started this way records
// the mask of the person who started its parent, as a program started from their shell would,
// and an installer writes its files for every user.
//
// What the child gets is set between fork and exec, where only async-signal-safe calls run:
// everything is prepared before the fork. Any thread; throws std::system_error with the errno of
// the step that failed (the fork, the working folder, the exec), the child reaped by then.

#include "utils/Types.h"

#include <optional>
#include <string>
#include <vector>

namespace qs {

struct SpawnRequest {
    Path program;
    // After the program's own name.
    std::vector<std::string> arguments;
    // "NAME=value" entries; the engine's own environment when not set.
    std::optional<std::vector<std::string>> environment;
    // The child's standard input, output and error; -1 for /dev/null. The descriptors stay the
    // caller's to close.
    int input = -1;
    int output = -1;
    int error = -1;
    // Empty: this process's.
    Path workingFolder;
    // A session of its own, as a service has.
    bool newSession = false;
    // No blocked signals and the usual stop and pipe signals at their defaults, whatever this
    // process set for itself.
    bool defaultSignals = false;
};

// The child's process id. `what` starts the message of the error thrown.
int spawnProcess(const SpawnRequest& request, const std::string& what);

} // namespace qs
