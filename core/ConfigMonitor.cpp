/*
 * Polls the write time of the configuration file through a chain of delayed scheduler tasks, in
 * which each check schedules the next and passes on the time it saw. A start opens a chain with a
 * new generation number, and tasks with an older number end without a successor. A stop only sets
 * a flag, which a check reads before it schedules another.
 */
#include "core/ConfigMonitor.h"

#include "core/Scheduler.h"
#include "core/SettingsManager.h"
#include "utils/Util.h"

#include <atomic>
#include <chrono>
#include <cstdint>

namespace qs {

namespace {

std::atomic<std::chrono::milliseconds::rep> checkIntervalMs{1000};
std::atomic<uint64_t> checksDone{0};
std::atomic<int64_t> checksScheduled{0};

// A stop only takes effect at the chain's next turn; a start within that second must not let the
// old chain run on beside the new one, so every start begins a new generation.
std::atomic<uint64_t> generation{0};

TimePoint configWriteTime(const SettingsManager& settings) {
    try {
        return util::lastWriteTime(util::absolutePath(settings.getConfigFile()));
    } catch (...) {
        // A failed read gives the fixed default time, so a file appearing or disappearing shows as
        // a change while a lasting absence does not.
        return TimePoint();
    }
}

void giveChangeNotice(SettingsManager& settings, TimePoint writeTime) {
    if (settings.isOwnSilentWrite(writeTime)) {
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
        giveChangeNotice(settings, now);
    }
    if (!settings.monitorStopped()) {
        const std::chrono::milliseconds interval(checkIntervalMs.load());
        // Counted before the task is handed over and taken back only after its check, which has by
        // then counted its successor: for one chain the value goes 1, 2, 1 and reaches 0 only when
        // the chain ends.
        ++checksScheduled;
        svc<Scheduler>()->schedule(ShTask([&settings, now, chain]() {
                                       checkConfigChanges(settings, now, chain);
                                       --checksScheduled;
                                   }).delay(std::chrono::duration_cast<std::chrono::microseconds>(interval)));
    }
    ++checksDone;
}

} // namespace

void startConfigMonitor(SettingsManager& settings) {
    settings.setMonitorStopped(false);
    checkConfigChanges(settings, configWriteTime(settings), ++generation);
}

void stopConfigMonitor(SettingsManager& settings) {
    settings.setMonitorStopped(true);
}

void setConfigMonitorInterval(std::chrono::milliseconds interval) {
    checkIntervalMs = interval.count();
}

uint64_t configMonitorChecks() {
    return checksDone.load();
}

bool configMonitorIdle() {
    return checksScheduled.load() == 0;
}

} // namespace qs
