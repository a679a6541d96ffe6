#include "tests/support/SettingsSupport.h"

#include "core/SettingsManager.h"

namespace qs::test {

void restartSettings(const std::vector<std::string>& arguments) {
    const auto& manager = svc<SettingsManager>();
    manager->clear();
    std::vector<const char*> argv{"test"};
    for (const auto& argument : arguments) {
        argv.push_back(argument.c_str());
    }
    manager->fillRunArgs(static_cast<int>(argv.size()), argv.data());
}

} // namespace qs::test
