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
// SHA1 of `file` as 40 lower-case hexadecimal digits, taken from `store` when the store records
// this very version of the file, else computed and recorded there (when the file did not change
// while it was read; a store that cannot be written is left as it is). Errors reading `file`
// propagate as boost::system::system_error with qs::path_info.
std::string sha1KeptIn(const Path& file, const Path& store);

} // namespace qs::platform::detail
