#include "core/Platform.h"

#include "core/ProcessState.h"
#include "core/SecretMask.h"
#include "core/Setting.h"
#include "core/SettingsManager.h"
#include "utils/FileModes.h"
#include "utils/LogEntry.h"
#include "utils/PlatformUtil.h"
#include "utils/StringUtil.h"
#include "utils/TimeUtil.h"
#include "utils/Util.h"

#include <fmt/format.h>

#include <boost/algorithm/string/predicate.hpp>

#include <algorithm>
#include <mutex>
#include <set>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string_view>

namespace qs {

Setting Dumpable("Dumpable", "yes", "Generate core dump on crash");
Setting SoftShutdown("SoftShutdown", "no", "Synchronous shutdown mode in test purposes");
Setting LogMemoryUsage("LogMemoryUsage", "no",
                       "Always log memory usage (yes) or then device close to out of memory only (no)");
Setting GitPackage("GitPackage", "", "GIT commit of package source code");
Setting SdkMode("SdkMode", "no", "SdkMode");

namespace platform {

std::atomic<int> firstSignal{0};

// Called from asynchronous signal handlers too: nothing but a switch over literals.
const char* signalName(int signal) {
    switch (signal) {
    case SIGINT: return "SIGINT";
    case SIGILL: return "SIGILL";
    case SIGABRT: return "SIGABRT";
    case SIGFPE: return "SIGFPE";
    case SIGSEGV: return "SIGSEGV";
    case SIGTERM: return "SIGTERM";
    default: return nullptr;
    }
}

Path getVarDir(const SettingsManager& settings, bool create) {
    Path folder(settings.get(SettingsManager::kVarDir));
    if (create) {
        settings.prepareOwnFolder(folder);
    }
    return folder;
}

Path disabledMarkerPath(const SettingsManager& settings) {
    return getVarDir(settings, false) / "disabled";
}

void disableHost() {
    util::stringTofile("", disabledMarkerPath(*svc<SettingsManager>()));
    QS_LOG_INFO("Host Disabled ! Stopping service");
    exitApplication(10);
}

namespace {

// Once per process for each hook and reason (the device information and the network test look
// for their hooks more than once), on standard error (a command run from a terminal has no log
// anyone reads) and in the log. The settings' defaults ask for the device information before the
// log is open, when a record would be lost: the log gets the warning at the first look for the
// hook once it listens.
void warnSkippedHook(const std::string& text) {
    static std::mutex guard;
    static std::set<std::string> said;
    static std::set<std::string> logged;
    bool say = false;
    bool log = false;
    {
        std::lock_guard lock(guard);
        say = said.insert(text).second;
        log = !logs::logSignal.empty() && logged.insert(text).second;
    }
    if (say) {
        std::fprintf(stderr, "WARNING: %s\n", text.c_str());
        std::fflush(stderr);
    }
    if (log) {
        QS_LOG_WARNING("{}", text);
    }
}

// A hook runs as this engine's user: one that another user could have placed or changed is not
// run (as sshd's StrictModes refuses such a key file).
bool hookMayRun(Path_cref hook) {
    const std::string reason = util::unsafePathReason(hook);
    if (reason.empty()) {
        return true;
    }
    warnSkippedHook(fmt::format("Hook {} skipped: {}", hook.string(), reason));
    return false;
}

} // namespace

std::optional<Path> findHook(const SettingsManager& settings, const std::string& name) {
    try {
        // Where the Windows build looks for "<name>.bat", this one looks for an executable file
        // without extension.
        const Path local = getVarDir(settings, false) / "hooks" / Path(name).replace_extension();
        if (util::existsRegularFile(local)) {
            return hookMayRun(local) ? std::optional<Path>(local) : std::nullopt;
        }
        const Path installed = settings.getLibDir() / "hooks" / name;
        if (util::existsRegularFile(installed)) {
            return hookMayRun(installed) ? std::optional<Path>(installed) : std::nullopt;
        }
    } catch (...) {
    }
    return std::nullopt;
}

namespace {

bool isCredentialKey(std::string_view key) {
    while (!key.empty() && (key.front() == ' ' || key.front() == '\t')) {
        key.remove_prefix(1);
    }
    if (key.starts_with("--")) {
        key.remove_prefix(2);
    }
    while (!key.empty() && (key.back() == ' ' || key.back() == '\t')) {
        key.remove_suffix(1);
    }
    return boost::algorithm::iequals(key, SettingsManager::kPassword) || boost::algorithm::iequals(key, SettingsManager::kUserName);
}

// Whether the argument texts lie one after the other in one block, as the system hands them over.
bool argumentsAreOneBlock(int argc, char** argv) {
    for (int i = 1; i < argc && argv[i] != nullptr; ++i) {
        if (argv[i] != argv[i - 1] + std::strlen(argv[i - 1]) + 1) {
            return false;
        }
    }
    return true;
}

} // namespace

void hideCredentialArguments(int argc, char** argv, std::vector<std::pair<int, size_t>> secrets) {
    if (argc < 1 || argv[0] == nullptr) {
        return;
    }
    for (int i = 1; i < argc && argv[i] != nullptr; ++i) {
        const std::string_view argument(argv[i]);
        if (argument == "cli") {
            break;
        }
        const auto equals = argument.find('=');
        if (equals == std::string_view::npos) {
            continue;
        }
        // The account, and any setting whose value a log would not show (a hashed password or
        // personal key, a secret, a proxy address with its password).
        const std::string key(argument.substr(0, equals));
        const std::string value(argument.substr(equals + 1));
        if (isCredentialKey(key) || logs::maskSettingValue(key, value) != value) {
            secrets.emplace_back(i, equals + 1);
        }
    }
    // From the last one back: moving the later arguments up leaves the earlier places as they were.
    std::sort(secrets.begin(), secrets.end(), std::greater<>());
    const bool oneBlock = argumentsAreOneBlock(argc, argv);
    for (const auto& [i, offset] : secrets) {
        if (i < 1 || i >= argc || argv[i] == nullptr || offset > std::strlen(argv[i])) {
            continue;
        }
        char* value = argv[i] + offset;
        const size_t length = std::strlen(value);
        if (!oneBlock) {
            std::memset(value, 0, length);
            continue;
        }
        // The value goes as a whole: the later arguments move up over it and the freed bytes
        // become the block's end, so that the argument shows neither its value nor its length.
        char* blockEnd = argv[argc - 1] + std::strlen(argv[argc - 1]) + 1;
        std::memmove(value, value + length, static_cast<size_t>(blockEnd - (value + length)));
        std::memset(blockEnd - length, 0, length);
        for (int later = i + 1; later < argc; ++later) {
            argv[later] -= length;
        }
    }
}

std::string timeZoneText(int offsetSeconds) {
    // Integer division truncates toward zero, so UTC-3:30 is "-3", never "-4".
    return fmt::format("{:+}", offsetSeconds / 3600);
}

void fillDeviceInfo(const DeviceInfoSink& sink) {
    const SystemInfo system = getSystemInfo().value_or(SystemInfo{});
    sink("operatingSystem", system.name);
    // The platform's own name: what the service groups devices by, whatever the kernel calls itself.
    sink("operatingSystem", "Linux");
    sink("operatingRelease", system.version);
    sink("operatingSystemVersion", system.vendorVersion);
    sink("architecture", system.arch);
    sink("vendor", system.vendor);
    sink("vendorOperatingSystemName", system.vendorName);
    sink("vendorCodeName", system.vendorCodeName);
    sink("locale", getLocaleName());
    sink("timeZone", timeZoneText(timezoneOffset()));
    sink("serial", system.serial);
    sink("model", system.model);
    sink("vendor", system.brand);

    const auto hook = findHook(*svc<SettingsManager>(), "deviceinfo");
    if (!hook) {
        return;
    }
    try {
        runHook(*hook, [&sink](std::string_view line) {
            auto [key, value] = util::parseKeyValue(std::string(line), true);
            sink(std::move(key), std::move(value));
        });
    } catch (const std::exception& error) {
        QS_LOG_TRACE("Unable to call deviceinfo: {}", error.what());
    }
}

PriorityClass priorityClassForLevel(size_t level) {
    if (level == 100) {
        return PriorityClass::Normal;
    }
    if (level >= 50) {
        return PriorityClass::BelowNormal;
    }
    return PriorityClass::Idle;
}

} // namespace platform
} // namespace qs
