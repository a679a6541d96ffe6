#include "core/ConfigMonitor.h"

#include "core/Scheduler.h"
#include "core/SettingsManager.h"
#include "utils/Util.h"

#include <atomic>
#include <chrono>
#include <cstdint>

namespace qs {

namespace {

constexpr std::chrono::seconds checkInterval(1);

// A stop only takes effect at the chain's next turn; a start within that second must not let the
// old chain run on beside the new one, so every start begins a new generation.
std::atomic<uint64_t> generation{0};

TimePoint configWriteTime(const SettingsManager& settings) {
    try {
        return util::lastWriteTime(util::absolutePath(settings.getConfigFile()));
    } catch (...) {
        return TimePoint();
    }
}

void giveChangeNotice(SettingsManager& settings) {
    if (settings.changeNoticeSuppressed()) {
        return;
    }
    settings.notifyReload();
    settings.configChanged();
}

void checkConfigChanges(SettingsManager& settings, TimePoint lastSeen, uint64_t chain) {
    if (chain != generation.load()) {
        return;
    }
    const TimePoint now = configWriteTime(settings);
    if (now != lastSeen) {
        giveChangeNotice(settings);
    }
    if (settings.monitorStopped()) {
        return;
    }
    svc<Scheduler>()->schedule(ShTask([&settings, now, chain]() { checkConfigChanges(settings, now, chain); })
                                   .delay(std::chrono::duration_cast<std::chrono::microseconds>(checkInterval)));
}

} // namespace

void startConfigMonitor(SettingsManager& settings) {
    settings.setMonitorStopped(false);
    checkConfigChanges(settings, configWriteTime(settings), ++generation);
}

void stopConfigMonitor(SettingsManager& settings) {
    settings.setMonitorStopped(true);
}

} // namespace qs
