/*
 * Takes two positive numbers from the environment and sets the supervisor's default timing and the
 * restart step from them, each independently of the other.
 */
#include "app/TestTimeSwitches.h"

#include "daemon/Restarter.h"
#include "daemon/Supervisor.h"
#include "utils/Util.h"

#include <chrono>
#include <stdexcept>
#include <string>

namespace qs {

namespace {

// The positive number of the variable; 0 when it is unset or not one.
double positiveNumber(const char* name) {
    const std::string text = util::getEnv(name);
    try {
        // std::stod throws when the text doesn't begin with a number or is out of range; the catch
        // turns both into 0.
        const double value = text.empty() ? 0 : std::stod(text);
        // NaN fails this comparison too, so it becomes 0.
        return value > 0 ? value : 0;
    } catch (const std::exception&) {
        return 0;
    }
}

} // namespace

void applyTestTimeSwitches() {
    if (const double scale = positiveNumber("QS_SUPERVISOR_TIME_SCALE"); scale > 0) {
        Supervisor::setDefaultTiming(Supervisor::Timing().scaled(scale));
    }
    if (const double step = positiveNumber("QS_AUTORESTART_STEP_MS"); step > 0) {
        // The cast drops any fraction: 1500.7 gives 1500 ms.
        setRestartStep(std::chrono::milliseconds(static_cast<int64_t>(step)));
    }
}

} // namespace qs
