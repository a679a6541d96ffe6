/*
 * Takes one sample of how long a storage has been silent, announces a long silence on standard
 * error and ends the process with status 1 once the silence reaches ServiceWaitTimeout. It neither
 * sleeps nor loops, so the caller has to repeat the call and keep `announced` between calls.
 */
#include "cli/TransferWait.h"

#include "cloud/ServiceStatus.h"
#include "core/ProcessState.h"
#include "core/Setting.h"
#include "transfer/StorageWait.h"
#include "core/Log.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <optional>
#include <string>

namespace qs::cli {

namespace {
// A silence shorter than this is an answer on its way, not yet worth a word.
constexpr std::chrono::seconds kAnnounceAfter{3};
} // namespace

void watchStorage(bool& announced) {
    const std::optional<storage_wait::Silence> silence = storage_wait::silence();
    if (!silence) {
        return;
    }
    const std::chrono::seconds limit(ServiceWaitTimeout.toInt());
    // The smaller bound keeps the notice ahead of giving up: with a limit of 2 s it comes at 2 s,
    // not 3.
    if (!announced && silence->length >= std::min<std::chrono::seconds>(kAnnounceAfter, limit)) {
        announced = true;
        std::fprintf(stderr, "Waiting for the storage at %s to answer; giving up after %lld s (ServiceWaitTimeout)\n",
                     silence->address.c_str(), static_cast<long long>(limit.count()));
        std::fflush(stderr);
    }
    if (silence->length >= limit) {
        const std::string reason = fmt::format("Gave up: the storage at {} did not answer for {} s", silence->address,
                                               static_cast<long long>(limit.count()));
        QS_LOG_ERROR("{}", reason);
        std::fprintf(stderr, "%s\n", reason.c_str());
        std::fflush(stderr);
        platform::exitApplication(1);
    }
}

} // namespace qs::cli
