/*
 * Resets the settings service and refills it from a made-up command line, either on each call or
 * once per process.
 */
#include "tests/support/SettingsSupport.h"

#include "core/SettingsManager.h"

#include <mutex>

namespace qs::test {

void restartSettings(const std::vector<std::string>& arguments) {
    const auto& manager = svc<SettingsManager>();
    // Clearing first keeps an earlier test's arguments from surviving the refill.
    manager->clear();
    std::vector<const char*> argv{"test"};
    for (const auto& argument : arguments) {
        argv.push_back(argument.c_str());
    }
    manager->fillRunArgs(static_cast<int>(argv.size()), argv.data());
}

void fillSettingsOnce(const std::vector<std::string>& keyValues) {
    static std::once_flag once;
    std::call_once(once, [&keyValues]() { restartSettings(keyValues); });
}

} // namespace qs::test
