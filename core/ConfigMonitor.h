#pragma once
// Watches the engine's configuration file for changes made by hand or by the desktop program:
// once a second, on the scheduler, its last write time is compared with the one seen before. A
// file that appears, disappears or is rewritten counts as a change. On a change, unless a save
// without notification is under way, a waiting reload may proceed and the settings service's
// configChanged signal is emitted (its slots run on the scheduler thread).
//
// Both calls may come from any thread. A stop takes effect at the monitor's next turn: at most
// one more check runs.

namespace qs {

class SettingsManager;

// The settings service must outlive the monitor (the process-wide one does).
void startConfigMonitor(SettingsManager& settings);
void stopConfigMonitor(SettingsManager& settings);

} // namespace qs
