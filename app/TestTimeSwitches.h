#pragma once
// The time switches of the engine's test build (target Quillstone-Core-test, compiled with
// QS_TEST_BUILD): tests that run the engine as a child process shorten its long waits through
// its environment. The shipped program has neither this file nor the switches.
//   QS_SUPERVISOR_TIME_SCALE  a factor for every duration of the supervisor (e.g. 0.01)
//   QS_AUTORESTART_STEP_MS    the automatic restart's step in place of 24 hours
// Malformed or non-positive values are ignored.

namespace qs {

// Applies the switches found in the environment; call once, before the mode runs.
void applyTestTimeSwitches();

} // namespace qs
