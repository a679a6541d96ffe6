#pragma once
// The clock of the job model: due rules, run times and new start times read it. It is the
// engine's clock (qs::currentTimePoint) unless a test installs its own.

#include "utils/Types.h"

#include <functional>

namespace qs {

class JobClock {
public:
    static TimePoint now();
    // An empty function restores the engine's clock. Not meant to change while jobs run on other
    // threads: tests set it before they drive the jobs.
    static void set(std::function<TimePoint()> clock);
};

} // namespace qs
