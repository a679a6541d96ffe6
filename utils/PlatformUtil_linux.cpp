// Process identity on Linux: /proc/self/exe for the executable, build constants in place of a
// version resource, uname(2) plus /etc/os-release for the system description and the firmware's
// DMI facts for the device's serial number, model and brand.

#include "utils/PlatformUtilPlatform.h"

#include "utils/ErrorInfo.h"
#include "utils/HashInterface.h"
#include "utils/StringUtil.h"

#include <boost/exception/enable_error_info.hpp>
#include <boost/exception/info.hpp>
#include <boost/system/system_error.hpp>
#include <boost/throw_exception.hpp>

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netpacket/packet.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <fmt/format.h>

#include <climits>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <random>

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

// Closes a descriptor when it goes out of scope.
struct Descriptor {
    int fd;
    ~Descriptor() {
        if (fd >= 0) {
            ::close(fd);
        }
    }
};

// What tells one version of a file from another without reading it: device, inode, size, and the
// modification and change times to the nanosecond. The change time moves with every write and
// cannot be set back, so a rewritten file never matches its earlier identity.
std::string fileIdentity(const struct stat& status) {
    return fmt::format("{} {} {} {}.{:09} {}.{:09}", status.st_dev, status.st_ino, status.st_size, status.st_mtim.tv_sec,
                       status.st_mtim.tv_nsec, status.st_ctim.tv_sec, status.st_ctim.tv_nsec);
}

bool isDigestText(std::string_view text) {
    return text.size() == 40 &&
           text.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

// The digest the store holds for that identity; empty when the store is missing, unreadable, of
// another form or about another file.
std::string readKeptDigest(const Path& store, const std::string& identity) {
    const Descriptor file{::open(store.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC)};
    if (file.fd < 0) {
        return {};
    }
    char buffer[512];
    const ssize_t got = ::read(file.fd, buffer, sizeof(buffer));
    if (got <= 0) {
        return {};
    }
    const std::string_view text(buffer, static_cast<size_t>(got));
    const std::string expectedTail = " " + identity + "\n";
    if (text.size() != 40 + expectedTail.size() || text.substr(40) != expectedTail || !isDigestText(text.substr(0, 40))) {
        return {};
    }
    return std::string(text.substr(0, 40));
}

// Replaces the store in one step (a new file renamed over it), so that a reader never sees half a
// record. Failing here costs only the next start's digest: errors are dropped.
void keepDigest(const Path& store, const std::string& identity, const std::string& digest) {
    const Path folderPath = store.has_parent_path() ? store.parent_path() : Path(".");
    const Descriptor folder{::open(folderPath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
    if (folder.fd < 0) {
        return;
    }
    const std::string name = store.filename().string();
    const std::string temporary = fmt::format(".{}.{:016x}", name, std::random_device()() * 0x100000000ull + std::random_device()());
    const std::string record = digest + " " + identity + "\n";
    bool written = false;
    {
        const Descriptor file{::openat(folder.fd, temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600)};
        if (file.fd < 0) {
            return;
        }
        written = ::write(file.fd, record.data(), record.size()) == static_cast<ssize_t>(record.size());
    }
    if (!written || ::renameat(folder.fd, temporary.c_str(), folder.fd, name.c_str()) != 0) {
        ::unlinkat(folder.fd, temporary.c_str(), 0);
    }
}

[[noreturn]] void failOn(const Path& file, const char* what) {
    BOOST_THROW_EXCEPTION(boost::enable_error_info(boost::system::system_error(errno, boost::system::generic_category(), what))
                          << path_info(file));
}

} // namespace

std::string sha1KeptIn(const Path& file, const Path& store) {
    Descriptor source{::open(file.c_str(), O_RDONLY | O_CLOEXEC)};
    if (source.fd < 0) {
        failOn(file, "open error");
    }
    struct stat before {};
    if (::fstat(source.fd, &before) != 0) {
        failOn(file, "stat error");
    }
    const std::string identity = fileIdentity(before);
    if (std::string kept = readKeptDigest(store, identity); !kept.empty()) {
        return kept;
    }
    std::unique_ptr<FILE, int (*)(FILE*)> stream(::fdopen(source.fd, "rb"), &std::fclose);
    if (!stream) {
        failOn(file, "fdopen error");
    }
    source.fd = -1;
    const std::string digest = [&] {
        try {
            return crypto::HashInterface::hashFile("SHA1", stream.get(), 0, 0).toHexString();
        } catch (boost::exception& e) {
            e << path_info(file);
            throw;
        }
    }();
    // A file that changed while it was read has a digest of neither version: not kept.
    struct stat after {};
    if (::fstat(::fileno(stream.get()), &after) == 0 && fileIdentity(after) == identity) {
        keepDigest(store, identity, digest);
    }
    return digest;
}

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
