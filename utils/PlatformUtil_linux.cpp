// Process identity on Linux: /proc/self/exe for the executable, build constants in place of a
// version resource, and uname(2) plus /etc/os-release for the system description.

#include "utils/PlatformUtilPlatform.h"

#include "utils/StringUtil.h"

#include <sys/utsname.h>
#include <unistd.h>

#include <fstream>
#include <map>

namespace qs::platform::detail {

namespace {

// KEY=value lines; values may be wrapped in double quotes.
std::map<std::string, std::string> readOsRelease() {
    std::map<std::string, std::string> values;
    for (const char* file : {"/etc/os-release", "/usr/lib/os-release"}) {
        std::ifstream input(file);
        if (!input) {
            continue;
        }
        std::string line;
        while (std::getline(input, line)) {
            auto [key, value] = util::parseKeyValue(line, true);
            if (key.empty()) {
                continue;
            }
            if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front()) {
                value = value.substr(1, value.size() - 2);
            }
            values[key] = value;
        }
        break;
    }
    return values;
}

} // namespace

Path readExecutablePath() {
    std::string buffer(4096, '\0');
    const ssize_t length = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
    if (length <= 0 || static_cast<size_t>(length) >= buffer.size()) {
        return Path();
    }
    buffer.resize(static_cast<size_t>(length));
    return Path(buffer);
}

uint32_t processId() {
    return static_cast<uint32_t>(::getpid());
}

ProductInfo readProductNames() {
    ProductInfo names;
    names.productName = QS_PRODUCT_NAME;
    names.internalName = QS_PRODUCT_NAME;
    return names;
}

std::optional<SystemInfo> readSystemInfo() {
    struct utsname uts {};
    if (::uname(&uts) != 0) {
        return std::nullopt;
    }
    SystemInfo info;
    info.name = uts.sysname;
    info.version = uts.release;
    info.arch = uts.machine;
    info.machine = uts.machine;
    info.patchLevel = uts.version;
    const auto release = readOsRelease();
    const auto field = [&release](const char* key) {
        const auto found = release.find(key);
        return found == release.end() ? std::string() : found->second;
    };
    info.vendor = field("NAME");
    info.vendorName = field("NAME");
    info.vendorVersion = field("VERSION_ID");
    info.vendorCodeName = field("VERSION_CODENAME");
    info.description = field("PRETTY_NAME");
    if (info.description.empty()) {
        info.description = info.name + " " + info.version;
    }
    return info;
}

} // namespace qs::platform::detail
