#pragma once
// Identity of the running engine process: its executable's path and digest, its process id, the
// product names that decide the service name and default folder names, and the operating-system
// description sent in the device report. The executable path, its digest and the system
// description are computed once and kept for the life of the process; every function may be
// called from any thread.

#include "utils/Types.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace qs::platform {

struct ProductInfo {
    std::string internalName = "Quillstone";
    std::string productName = "Quillstone";
    std::string originalFilename = "Quillstone-Core.exe";
};

// Operating-system description: name, version, architecture, machine, description, patch level,
// vendor, vendor version, vendor name and vendor code name, and the device's serial number,
// model and brand (each empty where the system does not tell or only an administrator may read it).
struct SystemInfo {
    std::string name;
    std::string version;
    std::string arch;
    std::string machine;
    std::string description;
    std::string patchLevel;
    std::string vendor;
    std::string vendorVersion;
    std::string vendorName;
    std::string vendorCodeName;
    std::string serial;
    std::string model;
    std::string brand;
};

// Constants of this build, shown by the version line and the usage text.
struct BuildInfo {
    std::string version;
    std::string buildTag;
    std::string buildTagSuffix;
    std::string gitCommit;
};

BuildInfo getBuildInfo();

// The engine's version, reported beside the desktop program's version and recorded with the
// state database. The project's version in CMakeLists.txt is its one source: the usage, the
// version line and the log header show the same text.
inline constexpr const char* coreVersion = QS_VERSION;

// One network interface of the machine, for the device report.
struct NetworkInterface {
    std::string name;
    // Dotted IPv4 address; empty when the interface has none.
    std::string address;
    // "aa:bb:cc:dd:ee:ff"; empty when the system does not tell.
    std::string hardwareAddress;
    bool up = false;
    bool loopback = false;
};

// Full path of the running executable, the file name spelled as stored on disk. Throws
// qs::AssertError "!binaryName.empty()" when it cannot be determined.
Path getCurrentProcessExecutableName();
uint32_t currentProcessId();
// The product names built into the program; the defaults above where a name is missing.
ProductInfo getProductInfo();
// SHA1 of the executable file, 40 lower-case hexadecimal digits. Errors of reading the file
// propagate; the next call tries again.
std::string getExecutableHash();
// Where getExecutableHash keeps the digest between processes, beside the executable's identity
// (device, inode, size, modification and change times): a later process of the same executable
// reads it there instead of reading the whole file (tens of megabytes at every start). Without a
// store (the default) every process digests the file. Takes effect for the first digest only.
void keepExecutableHashIn(const Path& store);
// The operating-system description; empty when it could not be read (the next call tries again).
std::optional<SystemInfo> getSystemInfo();
// The machine's network interfaces, read anew on each call; empty when they cannot be listed.
std::vector<NetworkInterface> getNetworkInterfaces();
// The machine's host name as the system tells it, read anew on each call; none when it cannot.
std::optional<std::string> getHostName();

} // namespace qs::platform
