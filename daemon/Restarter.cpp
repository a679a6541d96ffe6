/*
 * Ends the process with exit code 0 at the end of a fixed sleep step, once the configured policy
 * permits it. At start-up the setting is turned into a policy; unless that is None, one Restarter
 * is created for the process and shared by a detached thread and, except under Hard, the upload
 * signal's slot. The slot records activity in atomics, and the thread reads them after each step.
 */
#include "daemon/Restarter.h"

#include "utils/Clock.h"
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

std::atomic<std::chrono::milliseconds> restartStep{std::chrono::hours(24)};

// Stored upload times and the comparison in restartAllowed both use this value, so they share the
// millisecond unit of step_.count().
int64_t millisecondsSince1970() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(clock().systemNow().time_since_epoch()).count();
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

Restarter::Restarter(Policy policy, std::chrono::milliseconds step) : policy_(policy), step_(step) {}

void Restarter::onUploadActivity(bool started) {
    if (policy_ == Policy::Soft) {
        activeUploads_ += started ? 1 : -1;
    } else if (policy_ == Policy::Adaptive) {
        lastUploadActivity_ = millisecondsSince1970();
    }
}

bool Restarter::restartAllowed() const {
    switch (policy_) {
    case Policy::Hard: return true;
    case Policy::Soft: return activeUploads_ == 0;
    // With a 24-hour step, an upload event 23 hours ago refuses the restart and one 25 hours ago
    // allows it. The initial 0 counts as long past, so a process that saw no upload may restart at
    // its first mark.
    case Policy::Adaptive: return lastUploadActivity_ < millisecondsSince1970() - step_.count();
    case Policy::None: break;
    }
    return false;
}

void Restarter::waitForRestartMark() {
    if (policy_ == Policy::None) {
        return;
    }
    // The sleep comes before the first check, so even Hard waits one full step. A refused mark
    // costs another whole step: 24 hours, then 48.
    do {
        clock().sleepFor(step_);
    } while (!restartAllowed());
}

void configureRestarter() {
    const Restarter::Policy policy = Restarter::policyFor(AutoRestart.value());
    if (policy == Restarter::Policy::None) {
        return;
    }
    // Lives until the process ends: the thread and the upload slot use it to the last.
    static auto* restarter = new Restarter(policy, restartStep.load());
    if (policy != Restarter::Policy::Hard) {
        // Connect before the first upload begins: under Soft, an end whose start was missed would
        // leave the count at -1, which is not 0.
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

// The step is read once, when configureRestarter creates the restarter; a later call has no effect
// on it.
void setRestartStep(std::chrono::milliseconds step) {
    restartStep = step;
}

} // namespace qs
