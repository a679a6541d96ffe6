#pragma once
// The desktop program's own version, in this one place: logged at start, shown beside the
// engine's, sent to the engine as uiVersion and compared with the upgrades the service offers.

namespace qs::ui {

inline constexpr const char* kProgramVersion = "8.4.0";

} // namespace qs::ui
