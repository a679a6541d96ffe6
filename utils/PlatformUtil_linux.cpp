// Process identity on Linux: /proc/self/exe for the executable, build constants in place of a
// version resource, uname(2) plus /etc/os-release for the system description and the firmware's
// DMI facts for the device's serial number, model and brand.

#include "utils/PlatformUtilPlatform.h"

#include "utils/StringUtil.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netpacket/packet.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <fmt/format.h>

#include <climits>
#include <fstream>
#include <map>
#include <memory>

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

// The first line of a firmware (DMI) fact; empty when the file is missing or unreadable
// (product_serial is readable by root only on most systems).
std::string readDmiFact(const char* name) {
    std::ifstream input(std::string("/sys/class/dmi/id/") + name);
    std::string line;
    if (!input || !std::getline(input, line)) {
        return {};
    }
    return util::trim(line);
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
    info.serial = readDmiFact("product_serial");
    info.model = readDmiFact("product_name");
    info.brand = readDmiFact("sys_vendor");
    return info;
}

std::vector<NetworkInterface> readNetworkInterfaces() {
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) {
        return {};
    }
    const std::unique_ptr<ifaddrs, decltype(&::freeifaddrs)> owner(list, &::freeifaddrs);
    std::vector<NetworkInterface> interfaces;
    // One entry per interface and address family: merge them by name, in the order first seen.
    const auto entryFor = [&interfaces](const char* name) -> NetworkInterface& {
        for (auto& known : interfaces) {
            if (known.name == name) {
                return known;
            }
        }
        interfaces.push_back(NetworkInterface{name, "", "", false, false});
        return interfaces.back();
    };
    for (const ifaddrs* item = list; item != nullptr; item = item->ifa_next) {
        if (item->ifa_name == nullptr) {
            continue;
        }
        NetworkInterface& entry = entryFor(item->ifa_name);
        entry.up = entry.up || (item->ifa_flags & IFF_UP) != 0;
        entry.loopback = entry.loopback || (item->ifa_flags & IFF_LOOPBACK) != 0;
        if (item->ifa_addr == nullptr) {
            continue;
        }
        if (item->ifa_addr->sa_family == AF_INET && entry.address.empty()) {
            char text[INET_ADDRSTRLEN] = {};
            const auto* address = reinterpret_cast<const sockaddr_in*>(item->ifa_addr);
            if (::inet_ntop(AF_INET, &address->sin_addr, text, sizeof text) != nullptr) {
                entry.address = text;
            }
        } else if (item->ifa_addr->sa_family == AF_PACKET) {
            const auto* link = reinterpret_cast<const sockaddr_ll*>(item->ifa_addr);
            if (link->sll_halen == 6) {
                const unsigned char* mac = link->sll_addr;
                entry.hardwareAddress =
                    fmt::format("{:02x}:{:02x}:{:02x}:{:02x}:{:02x}:{:02x}", mac[0], mac[1], mac[2], mac[3], mac[4], mac[5]);
            }
        }
    }
    return interfaces;
}

std::optional<std::string> readHostName() {
    char buffer[HOST_NAME_MAX + 1] = {};
    if (::gethostname(buffer, sizeof(buffer) - 1) != 0) {
        return std::nullopt;
    }
    return std::string(buffer);
}

} // namespace qs::platform::detail
