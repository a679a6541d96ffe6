#pragma once
// The process-wide "exit in progress" flag: false at start, set by the signal handler, by the
// engine's shutdown sequence and by logout, never cleared. While it is set the state database
// lives in memory only (the file database is closed and left alone) and the uploader stays quiet
// about failures.

#include <atomic>

namespace qs::platform {

extern std::atomic<bool> exitInProgress;

} // namespace qs::platform
