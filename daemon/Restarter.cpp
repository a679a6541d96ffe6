#include "daemon/Restarter.h"

#include "utils/LogEntry.h"
#include "core/ProcessState.h"
#include "transfer/Uploader.h"
#include "utils/Util.h"

#include <boost/algorithm/string/predicate.hpp>

#include <memory>
#include <thread>

namespace qs {

Setting AutoRestart("AutoRestart", "no",
                    "Automatic graceful restart application every 24 hours\n"
                    "No - no auto restarting\n"
                    "Hard - restart not depend of current activity\n"
                    "Soft - restart when no current upload activity\n"
                    "Adaptive - restart when no upload activity in that interval\n"
                    "Use it only for hard troubles\n"
                    "with application stuck",
                    Setting::Allowed{{"NO", "HARD", "SOFT", "ADAPTIVE"}});

namespace {

constexpr std::chrono::milliseconds kRestartStep = std::chrono::hours(24);

int64_t millisecondsSince1970() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

} // namespace

Restarter::Policy Restarter::policyFor(const std::string& value) {
    if (boost::algorithm::iequals(value, "HARD")) {
        return Policy::Hard;
    }
    if (boost::algorithm::iequals(value, "SOFT")) {
        return Policy::Soft;
    }
    if (boost::algorithm::iequals(value, "ADAPTIVE")) {
        return Policy::Adaptive;
    }
    return Policy::None;
}

std::chrono::milliseconds Restarter::stepFromEnvironment() {
    const std::string text = util::getEnv("QS_AUTORESTART_STEP_MS");
    try {
        if (!text.empty() && std::stoll(text) > 0) {
            return std::chrono::milliseconds(std::stoll(text));
        }
    } catch (const std::exception&) {
    }
    return kRestartStep;
}

Restarter::Restarter(Policy policy, std::chrono::milliseconds step, Sleep sleep, Clock clock)
    : policy_(policy), step_(step), sleep_(std::move(sleep)), clock_(std::move(clock)) {}

void Restarter::onUploadActivity(bool started) {
    if (policy_ == Policy::Soft) {
        activeUploads_ += started ? 1 : -1;
    } else if (policy_ == Policy::Adaptive) {
        lastUploadActivity_ = clock_();
    }
}

bool Restarter::restartAllowed() const {
    switch (policy_) {
    case Policy::Hard: return true;
    case Policy::Soft: return activeUploads_ == 0;
    case Policy::Adaptive: return lastUploadActivity_ < clock_() - step_.count();
    case Policy::None: break;
    }
    return false;
}

void Restarter::waitForRestartMark() {
    if (policy_ == Policy::None) {
        return;
    }
    do {
        sleep_(step_);
    } while (!restartAllowed());
}

void configureRestarter() {
    const Restarter::Policy policy = Restarter::policyFor(AutoRestart.value());
    if (policy == Restarter::Policy::None) {
        return;
    }
    // Lives until the process ends: the thread and the upload slot use it to the last.
    static auto* restarter = new Restarter(
        policy, Restarter::stepFromEnvironment(), [](std::chrono::milliseconds step) { std::this_thread::sleep_for(step); },
        millisecondsSince1970);
    if (policy != Restarter::Policy::Hard) {
        uploadActiveSignal.connect([](bool started, const boost::filesystem::path&) { restarter->onUploadActivity(started); });
    }
    std::thread([] {
        QS_THREAD_PROC({
            platform::setCurrentThreadName("restarter");
            restarter->waitForRestartMark();
            QS_LOG_INFO("Restarting on AutoRestart event...");
            platform::exitApplication(0);
        });
    }).detach();
}

} // namespace qs
