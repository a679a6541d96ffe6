#pragma once
// Boost.Asio timers on the engine's clock: ClockTimer's expiry times are of
// qs::clock().steadyNow() (durations and deadlines), ClockWallTimer's of qs::clock().systemNow()
// (a time of day, following steps of the wall clock), so a test clock or a faster one moves them
// as it moves every other wait. The io_context re-checks a pending timer after the machine time
// that Clock::realWaitFor gives (the duration itself for the machine's clock).

#include "utils/Clock.h"

#include <boost/asio/basic_waitable_timer.hpp>

namespace qs {

// A clock of the engine's clock in the form Asio's timers take: the time points of `Machine`,
// read through qs::clock().
template <typename Machine, typename Machine::time_point (Clock::*read)() const>
struct EngineClockOf {
    using duration = typename Machine::duration;
    using rep = typename duration::rep;
    using period = typename duration::period;
    using time_point = typename Machine::time_point;
    static constexpr bool is_steady = Machine::is_steady;
    static time_point now() noexcept { return (clock().*read)(); }
};

using EngineSteadyClock = EngineClockOf<std::chrono::steady_clock, &Clock::steadyNow>;
using EngineSystemClock = EngineClockOf<std::chrono::system_clock, &Clock::systemNow>;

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
