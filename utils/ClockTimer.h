#pragma once
// Boost.Asio timers on the engine's clock: ClockTimer's expiry times are of
// qs::clock().steadyNow() (durations and deadlines), ClockWallTimer's of qs::clock().systemNow()
// (a time of day, following steps of the wall clock), so a test clock or a faster one moves them
// as it moves every other wait. The io_context re-checks a pending timer after the machine time
// that Clock::realWaitFor gives (the duration itself for the machine's clock).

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

struct EngineSystemClock {
    using duration = std::chrono::system_clock::duration;
    using rep = duration::rep;
    using period = duration::period;
    using time_point = std::chrono::system_clock::time_point;
    static constexpr bool is_steady = false;
    static time_point now() noexcept { return clock().systemNow(); }
};

template <typename EngineClock>
struct EngineClockWaitTraits {
    using duration = typename EngineClock::duration;
    static duration to_wait_duration(const duration& d) {
        return std::chrono::duration_cast<duration>(clock().realWaitFor(d));
    }
    static duration to_wait_duration(const typename EngineClock::time_point& t) {
        return to_wait_duration(t - EngineClock::now());
    }
};

using ClockTimer = boost::asio::basic_waitable_timer<EngineSteadyClock, EngineClockWaitTraits<EngineSteadyClock>>;
using ClockWallTimer = boost::asio::basic_waitable_timer<EngineSystemClock, EngineClockWaitTraits<EngineSystemClock>>;

} // namespace qs
