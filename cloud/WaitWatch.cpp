#include "cloud/WaitWatch.h"

#include "cloud/ServiceStatus.h"
#include "core/Log.h"
#include "core/ProcessState.h"
#include "core/Setting.h"
#include "http/ExchangeWatch.h"
#include "utils/Clock.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>

namespace qs::wait_watch {

namespace {

// A silence shorter than this is an answer on its way, not yet worth a word.
constexpr std::chrono::seconds kAnnounceAfter{3};
constexpr std::chrono::milliseconds kLookEvery{250};

void say(const std::string& line) {
    std::fprintf(stderr, "%s\n", line.c_str());
    std::fflush(stderr);
}

[[noreturn]] void watch(bool givesUp) {
    for (;;) {
        clock().sleepFor(kLookEvery);
        const std::chrono::seconds limit(ServiceWaitTimeout.toInt());
        for (const auto& silence : http::exchange_watch::silences()) {
            if (silence.length >= std::min<std::chrono::seconds>(kAnnounceAfter, limit) &&
                http::exchange_watch::claimAnnouncement(silence.address)) {
                say(fmt::format("Waiting for {} to answer; {}", silence.name,
                                givesUp ? fmt::format("giving up after {} s (ServiceWaitTimeout)", limit.count())
                                        : std::string("trying again")));
            }
            if (givesUp && silence.length >= limit) {
                const std::string reason = fmt::format("Gave up: {} did not answer for {} s", silence.name, limit.count());
                QS_LOG_ERROR("{}", reason);
                say(reason);
                platform::exitApplication(1);
            }
        }
    }
}

} // namespace

void start(bool givesUp) {
    static std::once_flag started;
    std::call_once(started, [givesUp] { std::thread(watch, givesUp).detach(); });
}

} // namespace qs::wait_watch
