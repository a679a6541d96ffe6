/*
 * Passes key=value items to the settings service as a command line, once per process even when
 * several threads call.
 */
#include "tests/support/SettingsFill.h"

#include "core/SettingsManager.h"

#include <mutex>

namespace qs::test {

void fillSettingsOnce(const std::vector<std::string>& keyValues) {
    static std::once_flag once;
    std::call_once(once, [&keyValues]() {
        // The program name comes first, as in main's arguments.
        std::vector<const char*> argv{"tests"};
        for (const std::string& item : keyValues) {
            argv.push_back(item.c_str());
        }
        svc<SettingsManager>()->fillRunArgs(static_cast<int>(argv.size()), argv.data());
    });
}

} // namespace qs::test
