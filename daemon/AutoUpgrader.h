#pragma once
// Replaces the installed client by a newer release: asks the service which release this
// environment should run, downloads its installer bundle, checks it and runs it; an installer
// that ends with 0 ends the engine with 0, and the process that started the engine (supervisor or
// desktop program) starts the new one.
//
// A bundle is never run unchecked: the service's reply must name a SHA-256 digest of the bundle
// ("sha256", hexadecimal), the downloaded file must match it, and the bundle's URL must lie under
// the distribution base URL (the UpgradeDistributionUrl setting). The bundle is kept in a folder
// only the engine's user can reach, with mode 0700.
//
// Failures end as log lines; no standard exception leaves the entry points. Both block the
// calling thread for the query, the download and up to the installer's time limit.

#include <chrono>
#include <string>

namespace qs {

// The regular check (force ignores the Autoupgrade setting). Does not return after a successful
// installation.
void upgradeClientIfNeeded(bool force);
// Installs the bundle at an explicit URL whose SHA-256 digest (hexadecimal) is given; without a
// digest nothing is downloaded. Does not return after a successful installation.
void upgradeClient(const std::string& url, const std::string& sha256 = {});

// Whether `latest` is a newer release than `current`: the first three numeric parts (split at "."
// and "-") compared in order of significance. False when either has fewer than three parts.
bool isNewerVersion(const std::string& current, const std::string& latest);

namespace upgrade {
// For tests: the installer's time limit (10 minutes) and the engine's end after a successful
// installation (the application's exit with 0).
void setInstallerTimeLimit(std::chrono::milliseconds limit);
} // namespace upgrade

} // namespace qs
