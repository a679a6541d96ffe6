#pragma once
// A value computed from the settings and kept until they change. Values that every request or
// file needs and that change only with the settings or the account (the REST endpoints, the API
// key, the user name, the password hash) are computed once instead of from the value maps at every
// use; any new value in the settings service (SettingsManager::generation: a set, a removal, a
// reload of the configuration file, the server's overrides, a log-in or log-out, which set and
// remove the credentials) makes the next get compute again.
//
// Threads: get may be called from any thread. Two threads may compute at once after a change;
// each keeps a value at least as new as the settings it saw first. What the computation throws
// passes through and nothing is kept.

#include "core/SettingsManager.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>

namespace qs {

template <typename T>
class SettingsDerived {
public:
    explicit SettingsDerived(std::function<T()> compute) : compute_(std::move(compute)) {}
    SettingsDerived(const SettingsDerived&) = delete;
    SettingsDerived& operator=(const SettingsDerived&) = delete;

    std::shared_ptr<const T> get() const {
        // Read before the settings: a change published meanwhile makes the kept value look old.
        const uint64_t generation = SettingsManager::generation();
        std::shared_ptr<const Entry> entry = kept_.load(std::memory_order_acquire);
        if (!entry || entry->generation != generation) {
            entry = std::make_shared<const Entry>(Entry{generation, compute_()});
            kept_.store(entry, std::memory_order_release);
        }
        return std::shared_ptr<const T>(entry, &entry->value);
    }

private:
    struct Entry {
        uint64_t generation;
        T value;
    };
    std::function<T()> compute_;
    mutable std::atomic<std::shared_ptr<const Entry>> kept_;
};

} // namespace qs
