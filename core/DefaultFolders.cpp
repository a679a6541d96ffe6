#include "core/DefaultFolders.h"

#include "core/Platform.h"

#include "utils/PlatformUtil.h"
#include "utils/Util.h"

#include <fmt/format.h>

#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace qs::platform {

Path appRootOverride;

namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

struct DeviceInfoCache {
    std::mutex mutex;
    // The defaults take the hook's "environmentTag", "deviceName"... from the device report.
    DeviceInfoSource source = fillDeviceInfo;
    std::optional<Pairs> pairs;
};

DeviceInfoCache& deviceInfoCache() {
    static DeviceInfoCache cache;
    return cache;
}

// The device information is slow to gather (it may run a hook script), and the defaults are
// rebuilt after every configuration line, so it is read once.
Pairs deviceInfo() {
    auto& cache = deviceInfoCache();
    std::lock_guard lock(cache.mutex);
    if (!cache.pairs) {
        Pairs pairs;
        if (cache.source) {
            cache.source([&pairs](std::string key, std::string value) {
                pairs.emplace_back(std::move(key), std::move(value));
            });
        }
        cache.pairs = std::move(pairs);
    }
    return *cache.pairs;
}

// The system temporary folder: TMPDIR, else /tmp.
Path systemTempFolder() {
    const std::string tmpdir = util::getEnv("TMPDIR");
    return tmpdir.empty() ? Path("/tmp") : Path(tmpdir);
}

// Stands for the PROGRAMDATA folder: the variable when set, else /var/lib.
Path programDataFolder() {
    const std::string programData = util::getEnv("PROGRAMDATA");
    return programData.empty() ? Path("/var/lib") : Path(programData);
}

const char* deviceInfoDefaultKey(const std::string& key) {
    if (key == "environmentTag") {
        return "EnvTag";
    }
    if (key == "gitPackage") {
        return "GitPackage";
    }
    if (key == "versionFinal") {
        return "versionFinal";
    }
    if (key == "deviceName") {
        return "ForceHostname";
    }
    return nullptr;
}

} // namespace

void setDeviceInfoSource(DeviceInfoSource source) {
    auto& cache = deviceInfoCache();
    std::lock_guard lock(cache.mutex);
    cache.source = std::move(source);
    cache.pairs.reset();
}

void fillDefaults(const DefaultsReader& /*readDefaults*/, const DefaultsSetter& setter, const DefaultsReader& readCurrent) {
    setter("CreateHashedPassword", "yes");
    setter("VerboseMode", "no");
    setter("BatchMode", "no");

    const std::string processId = std::to_string(currentProcessId());
    const ProductInfo product = getProductInfo();
    const Path base = programDataFolder();
    const Path temp = systemTempFolder();

    if (readCurrent("ServiceMode") == "1") {
        const Path appRoot = base / product.productName / product.internalName;
        setter("AppRoot", appRoot.string());
        setter("ConfigDir", appRoot.string());
        setter("StopSupervizorOnStopBackuper", "1");
        setter("RichUI", "1");
        setter("MonitorConfigChanges", "1");
        setter("TmpDir", (temp / product.productName).string());
    } else {
        const Path appRoot = temp.empty() ? base : temp / fmt::format("{}_{}", product.internalName, processId);
        setter("AppRoot", appRoot.string());
        setter("TmpDir", "temp");
        setter("ConfigDir", "none");
    }
    setter("VarDir", "var");
    setter("LogDir", "log");

    for (const auto& [key, value] : deviceInfo()) {
        const char* defaultKey = deviceInfoDefaultKey(key);
        if (defaultKey && !value.empty()) {
            setter(defaultKey, value);
        }
    }

    if (!appRootOverride.empty()) {
        setter("AppRoot", appRootOverride.string());
    }
}

} // namespace qs::platform
