#include "cloud/WaitWatch.h"

#include "cloud/ServiceStatus.h"
#include "core/Log.h"
#include "core/ProcessState.h"
#include "core/Signals.h"
#include "core/Setting.h"
#include "core/SettingsManager.h"
#include "core/WatchDog.h"
#include "http/ExchangeWatch.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>

namespace qs::wait_watch {

namespace {

constexpr std::chrono::milliseconds kLookEvery{250};

void say(const std::string& line) {
    std::fprintf(stderr, "%s\n", line.c_str());
    std::fflush(stderr);
}

void look(bool givesUp) {
    const std::chrono::seconds limit(ServiceWaitTimeout.toInt());
    for (const auto& wait : http::exchange_watch::waits()) {
        if (http::exchange_watch::claimAnnouncement(wait.address)) {
            const std::string what = fmt::format("{}, which {}", wait.name, wait.reason);
            sayWaiting(what, givesUp);
            if (!givesUp) {
                // An engine that waits on says so in its log and its status until the server
                // answers well again (http/ExchangeWatch.h says that).
                QS_LOG_WARNING("Waiting for {}", what);
                errorEventSignal("connection", "Waiting for " + what, "ERROR_CONNECTION");
                http::exchange_watch::reportedInStatus(wait.address);
            }
        }
        if (givesUp && wait.length >= limit) {
            endRun(fmt::format("Gave up: {} {} and gave no good answer for {} s (ServiceWaitTimeout)", wait.name,
                               wait.reason, limit.count()));
        }
    }
}

} // namespace

void sayWaiting(const std::string& what, bool givesUp) {
    say(fmt::format("Waiting for {}; {}", what,
                    givesUp ? fmt::format("giving up after {} s (ServiceWaitTimeout)", ServiceWaitTimeout.toInt())
                            : std::string("trying again")));
}

bool endsByItself() {
    return svc<SettingsManager>()->getBool("ExitOnIdle", false);
}

void endRun(const std::string& reason) {
    QS_LOG_ERROR("{}", reason);
    say(reason);
    platform::exitApplication(1);
}

void start(bool givesUp) {
    // What the look reads is made before its handle, so that the exit destroys it after: the
    // handle's end waits for a look under way and stops the next one.
    static_cast<void>(ServiceWaitTimeout.toInt());
    static_cast<void>(http::exchange_watch::waits());
    static const WatchDog::Look watching = svc<WatchDog>()->addLook(kLookEvery, [givesUp] { look(givesUp); });
}

} // namespace qs::wait_watch
