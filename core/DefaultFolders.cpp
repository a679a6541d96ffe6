#include "core/DefaultFolders.h"

#include "core/Platform.h"

#include "utils/PlatformUtil.h"
#include "utils/Util.h"

#include <fmt/format.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <stdexcept>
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

struct RunFolder {
    std::mutex mutex;
    Path path;
    uint32_t creator = 0;
};

RunFolder& runFolderState() {
    static RunFolder* state = new RunFolder; // outlives every static destructor that may still log
    return *state;
}

// The folder of this run outside service mode. A name in a shared temporary folder that another
// user can guess could be made by that user first, with hooks in it; mkdtemp makes a new folder,
// 0700, that no one else created.
Path privateRunFolder(const Path& temp, const std::string& internalName) {
    auto& state = runFolderState();
    std::lock_guard lock(state.mutex);
    if (!state.path.empty()) {
        return state.path;
    }
    std::string pattern = (temp / (internalName + "_XXXXXX")).string();
    if (::mkdtemp(pattern.data()) == nullptr) {
        throw std::runtime_error(fmt::format("Unable to create a private folder in {}: {}", temp.string(), std::strerror(errno)));
    }
    state.path = pattern;
    state.creator = currentProcessId();
    std::atexit(removeRunFolder);
    return state.path;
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

Path serviceAppRoot() {
    const ProductInfo product = getProductInfo();
    return programDataFolder() / product.productName / product.internalName;
}

void removeRunFolder() {
    auto& state = runFolderState();
    std::lock_guard lock(state.mutex);
    // A forked child that ends must not take its parent's folder with it.
    if (!state.path.empty() && state.creator == currentProcessId()) {
        util::removeAll(state.path);
        state.path.clear();
    }
}

Path privateTempFolder(const Path& temp) {
    return privateRunFolder(temp, getProductInfo().internalName);
}

Path runFolder() {
    auto& state = runFolderState();
    std::lock_guard lock(state.mutex);
    return state.path;
}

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

    const ProductInfo product = getProductInfo();
    const Path base = programDataFolder();
    const Path temp = systemTempFolder();

    if (readCurrent("ServiceMode") == "1") {
        const Path appRoot = serviceAppRoot();
        setter("AppRoot", appRoot.string());
        setter("ConfigDir", appRoot.string());
        setter("StopSupervizorOnStopBackuper", "1");
        setter("RichUI", "1");
        setter("MonitorConfigChanges", "1");
        // Under the service's own folder, not a name in the shared temporary folder: what the
        // service runs as root (the upgrade bundle) passes through it.
        setter("TmpDir", (appRoot / "temp").string());
    } else {
        // Only made when nothing else names the root: a run with its own AppRoot leaves no folder.
        const std::string given = appRootOverride.empty() ? readCurrent("AppRoot") : appRootOverride.string();
        const Path made = runFolder();
        if (given.empty() || (!made.empty() && Path(given) == made)) {
            setter("AppRoot", (temp.empty() ? base : privateRunFolder(temp, product.internalName)).string());
        }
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
