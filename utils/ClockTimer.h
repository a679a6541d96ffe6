#pragma once
// Boost.Asio timers on the engine's clock: expiry times are of qs::clock().steadyNow(), so a test
// clock or a faster one moves them as it moves every other wait. The io_context re-checks a
// pending timer after the machine time that Clock::realWaitFor gives (the duration itself for
// the machine's clock).

#include "utils/Clock.h"

#include <boost/asio/basic_waitable_timer.hpp>

namespace qs {

struct EngineSteadyClock {
    using duration = std::chrono::steady_clock::duration;
    using rep = duration::rep;
    using period = duration::period;
    using time_point = std::chrono::steady_clock::time_point;
    static constexpr bool is_steady = true;
    static time_point now() noexcept { return clock().steadyNow(); }
};

struct EngineClockWaitTraits {
    static EngineSteadyClock::duration to_wait_duration(const EngineSteadyClock::duration& d) {
        return std::chrono::duration_cast<EngineSteadyClock::duration>(clock().realWaitFor(d));
    }
    static EngineSteadyClock::duration to_wait_duration(const EngineSteadyClock::time_point& t) {
        return to_wait_duration(t - EngineSteadyClock::now());
    }
};

using ClockTimer = boost::asio::basic_waitable_timer<EngineSteadyClock, EngineClockWaitTraits>;

} // namespace qs
