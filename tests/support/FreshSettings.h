#pragma once
// A test fixture: every case starts with a fresh settings service, with no run arguments but the
// program's name; a case sets what it needs as run arguments through set().

#include "core/SettingsManager.h"
#include "utils/ServiceRegistry.h"

#include <string>

namespace qs::test {

struct FreshSettings {
    FreshSettings() {
        auto& manager = *qs::svc<qs::SettingsManager>();
        manager.clear();
        const char* argv[] = {"tests_http"};
        manager.fillRunArgs(1, argv);
    }
    static void set(const std::string& key, const std::string& value) {
        qs::svc<qs::SettingsManager>()->setRunArg(key, value);
    }
};

} // namespace qs::test
