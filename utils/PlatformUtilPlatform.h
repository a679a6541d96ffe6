#pragma once
// What the process-identity helpers read from the operating system. Each system has one source
// file with these functions (PlatformUtil_linux.cpp here).

#include "utils/PlatformUtil.h"

namespace qs::platform::detail {

// Empty when the system cannot tell.
Path readExecutablePath();
uint32_t processId();
// Names built into the executable; members left empty keep their defaults.
ProductInfo readProductNames();
// Empty when the system description cannot be read.
std::optional<SystemInfo> readSystemInfo();
std::vector<NetworkInterface> readNetworkInterfaces();
std::optional<std::string> readHostName();

} // namespace qs::platform::detail
