/*
 * Defines the one exit flag that the whole process shares.
 */
#include "core/ExitInProgress.h"

namespace qs::platform {

std::atomic<bool> exitInProgress{false};

} // namespace qs::platform
