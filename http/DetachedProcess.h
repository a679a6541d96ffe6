#pragma once
// Starts a helper program that the engine never waits for: its exit status and output are
// ignored and it leaves no zombie behind. Used for the network hook.

#include "utils/Types.h"

#include <string>
#include <utility>
#include <vector>

namespace qs::http {

// Runs `program` with the given arguments and the engine's own environment plus (or with
// replaced) `environment` variables. Throws std::system_error when no process can be created;
// a program that cannot be executed fails silently in the child.
void startDetached(Path_cref program, const std::vector<std::string>& arguments,
                   const std::vector<std::pair<std::string, std::string>>& environment);

} // namespace qs::http
