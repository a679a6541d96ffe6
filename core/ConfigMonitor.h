#pragma once
// Watches the engine's configuration file for changes made by hand or by the desktop program:
// once a second, on the scheduler, its last write time is compared with the one seen before. A
// file that appears, disappears or is rewritten counts as a change. On a change, unless the
// settings service wrote that file itself in a save without notification, a waiting reload may
// proceed and the settings service's configChanged signal is emitted (its slots run on the
// scheduler thread).
//
// Both calls may come from any thread. A stop takes effect at the monitor's next turn: at most
// one more check runs.

#include <chrono>
#include <cstdint>

namespace qs {

class SettingsManager;

// The settings service must outlive the monitor (the process-wide one does).
void startConfigMonitor(SettingsManager& settings);
void stopConfigMonitor(SettingsManager& settings);

// The time between two checks (one second); tests shorten it. Applies from the next check on.
void setConfigMonitorInterval(std::chrono::milliseconds interval);
// Checks made since the process started, counted once each check is complete (its notice given
// and the next one scheduled or not): tests wait on it instead of on the clock.
uint64_t configMonitorChecks();
// Whether no check is scheduled: after a stop, once idle, the monitor looks at nothing more.
bool configMonitorIdle();

} // namespace qs
