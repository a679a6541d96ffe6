#include "cloud/WaitWatch.h"

#include "cloud/ServiceStatus.h"
#include "core/Log.h"
#include "core/ProcessState.h"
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

// A silence shorter than this is an answer on its way, not yet worth a word.
constexpr std::chrono::seconds kAnnounceAfter{3};
constexpr std::chrono::milliseconds kLookEvery{250};

void say(const std::string& line) {
    std::fprintf(stderr, "%s\n", line.c_str());
    std::fflush(stderr);
}

// What a wait for the server waits for, and why a run gave up on it: a server that refused or
// could not be reached says how, with the last attempt's failure.
std::string waitedFor(const http::exchange_watch::Silence& silence) {
    if (silence.connecting && !silence.failure.empty()) {
        return fmt::format("{} to take a connection ({})", silence.name, silence.failure);
    }
    return silence.name + " to answer";
}

std::string gaveUp(const http::exchange_watch::Silence& silence, std::chrono::seconds limit) {
    if (silence.connecting && !silence.failure.empty()) {
        return fmt::format("Gave up: {} {} for {} s ({})", silence.name,
                           silence.refused ? "refused connections" : "could not be reached", limit.count(),
                           silence.failure);
    }
    return fmt::format("Gave up: {} did not answer for {} s", silence.name, limit.count());
}

void look(bool givesUp) {
    const std::chrono::seconds limit(ServiceWaitTimeout.toInt());
    for (const auto& silence : http::exchange_watch::silences()) {
        if (silence.length >= std::min<std::chrono::seconds>(kAnnounceAfter, limit) &&
            http::exchange_watch::claimAnnouncement(silence.address)) {
            sayWaiting(waitedFor(silence), givesUp);
        }
        if (givesUp && silence.length >= limit) {
            endRun(gaveUp(silence, limit));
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
    static_cast<void>(http::exchange_watch::silences());
    static const WatchDog::Look watching = svc<WatchDog>()->addLook(kLookEvery, [givesUp] { look(givesUp); });
}

} // namespace qs::wait_watch
