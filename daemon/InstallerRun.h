#pragma once
// Runs an installer program as a child process: no arguments, the engine's environment with some
// variables added or replaced, its own working folder, standard output and standard error
// appended to a log file. Waits for it within a time limit; a child still running then is
// terminated and waited for, so no installer is ever left behind.

#include "utils/Types.h"

#include <chrono>
#include <map>
#include <string>

namespace qs {

// The child's exit code. Throws std::runtime_error "Terminated because hasn't finished in {}"
// after the limit (with limitText), and std::system_error when the child can't be started.
int runInstaller(Path_cref program, Path_cref workingFolder, Path_cref logFile,
                 const std::map<std::string, std::string>& environment, std::chrono::milliseconds limit,
                 const std::string& limitText);

} // namespace qs
