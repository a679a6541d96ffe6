#include "tests/support/TestClock.h"

#include "utils/TimeUtil.h"

#include <algorithm>

namespace qs::test {

namespace {

// Far from the machine's monotonic time, so that a deadline taken from one never passes by
// accident on the other.
constexpr int64_t kSteadyStartNs = int64_t{1000} * 3600 * 1000000000;

int64_t nanosOf(Clock::WallTime value) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(value.time_since_epoch()).count();
}

int64_t machineSteadyNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

using Listener = std::function<void(std::chrono::nanoseconds)>;

// The listener as it is now: a copy taken under its lock, to be called without it.
Listener current(std::mutex& mutex, const Listener& listener) {
    std::lock_guard guard(mutex);
    return listener;
}

} // namespace

TestClock::TestClock(WallTime start, Waits waits) : waits_(waits), wallNs_(nanosOf(start)), steadyNs_(kSteadyStartNs) {
    previous_ = installClock(this);
}

TestClock::TestClock(const std::string& isoStart, Waits waits)
    : TestClock(std::chrono::system_clock::from_time_t(fromIsoString(isoStart)), waits) {}

TestClock::~TestClock() {
    installClock(previous_);
}

Clock::WallTime TestClock::systemNow() const {
    const std::chrono::nanoseconds extra = elapsed_ ? elapsed_() : std::chrono::nanoseconds(0);
    return WallTime(std::chrono::duration_cast<WallTime::duration>(std::chrono::nanoseconds(wallNs_.load()) + extra));
}

Clock::SteadyTime TestClock::steadyNow() const {
    const int64_t machineStart = machineStartNs_.load();
    const int64_t followed = machineStart == 0 ? 0 : machineSteadyNs() - machineStart;
    return SteadyTime(std::chrono::duration_cast<SteadyTime::duration>(std::chrono::nanoseconds(steadyNs_.load() + followed)));
}

void TestClock::steadyFollowsMachine() {
    machineStartNs_ = machineSteadyNs();
}

bool TestClock::waitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& wake, SteadyTime deadline,
                          const std::function<bool()>& done) {
    if (done()) {
        return true;
    }
    if (waits_ == Waits::Skip) {
        return skip(lock, std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - steadyNow()), done);
    }
    {
        std::lock_guard guard(mutex_);
        waiters_.push_back(&wake);
    }
    // advance() notifies without the caller's lock, so a notification can fall between the check
    // and the wait: the short real slice bounds what such a miss costs.
    while (!done() && steadyNow() < deadline) {
        wake.wait_for(lock, std::chrono::milliseconds(5));
    }
    {
        std::lock_guard guard(mutex_);
        waiters_.erase(std::find(waiters_.begin(), waiters_.end(), &wake));
    }
    return done();
}

bool TestClock::waitFor(std::unique_lock<std::mutex>& lock, std::condition_variable& wake, std::chrono::nanoseconds duration,
                        const std::function<bool()>& done) {
    if (waits_ == Waits::Skip) {
        return done() || skip(lock, duration, done);
    }
    return waitUntil(lock, wake, steadyNow() + duration, done);
}

bool TestClock::skip(std::unique_lock<std::mutex>& lock, std::chrono::nanoseconds left, const std::function<bool()>& done) {
    if (left.count() > 0) {
        advance(left);
        if (const Listener listener = current(mutex_, onSkip_)) {
            // Without the caller's lock, as a real wait would hold it: the listener may end the
            // wait's cause (a stop request takes that lock).
            lock.unlock();
            try {
                listener(left);
            } catch (...) {
                lock.lock();
                throw;
            }
            lock.lock();
        }
    }
    return done();
}

std::chrono::nanoseconds TestClock::realWaitFor(std::chrono::nanoseconds duration) const {
    return std::min<std::chrono::nanoseconds>(duration, std::chrono::milliseconds(5));
}

void TestClock::sleepFor(std::chrono::nanoseconds duration) {
    if (!sleepsTakeNoTime_) {
        Clock::sleepFor(duration);
        return;
    }
    if (const Listener listener = current(mutex_, onSkip_)) {
        listener(duration);
    }
}

void TestClock::advance(std::chrono::nanoseconds duration) {
    wallNs_ += duration.count();
    steadyNs_ += duration.count();
    wakeWaiters();
}

void TestClock::setSystemNow(WallTime value) {
    wallNs_ = nanosOf(value);
    wakeWaiters();
}

void TestClock::setSystemNow(const std::string& isoTime) {
    setSystemNow(std::chrono::system_clock::from_time_t(fromIsoString(isoTime)));
}

void TestClock::onSkip(std::function<void(std::chrono::nanoseconds)> listener) {
    std::lock_guard guard(mutex_);
    onSkip_ = std::move(listener);
}

void TestClock::wakeWaiters() {
    std::lock_guard guard(mutex_);
    for (std::condition_variable* waiter : waiters_) {
        waiter->notify_all();
    }
}

InstantPauses::InstantPauses() {
    previous_ = installClock(this);
}

InstantPauses::~InstantPauses() {
    installClock(previous_);
}

Clock::WallTime InstantPauses::systemNow() const {
    return std::chrono::system_clock::now();
}

Clock::SteadyTime InstantPauses::steadyNow() const {
    return std::chrono::steady_clock::now();
}

bool InstantPauses::waitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& wake, SteadyTime deadline,
                              const std::function<bool()>& done) {
    return wake.wait_until(lock, deadline, done);
}

void InstantPauses::sleepFor(std::chrono::nanoseconds duration) {
    if (const Listener listener = current(mutex_, onPause_)) {
        listener(duration);
    }
}

void InstantPauses::onPause(std::function<void(std::chrono::nanoseconds)> listener) {
    std::lock_guard guard(mutex_);
    onPause_ = std::move(listener);
}

FastClock::FastClock(double speed)
    : speed_(speed), wallStart_(std::chrono::system_clock::now()), steadyStart_(std::chrono::steady_clock::now()) {
    previous_ = installClock(this);
}

FastClock::~FastClock() {
    installClock(previous_);
}

std::chrono::nanoseconds FastClock::sinceStart() const {
    const auto real = std::chrono::steady_clock::now() - steadyStart_;
    return std::chrono::nanoseconds(static_cast<int64_t>(static_cast<double>(std::chrono::nanoseconds(real).count()) * speed_));
}

Clock::WallTime FastClock::systemNow() const {
    return wallStart_ + std::chrono::duration_cast<WallTime::duration>(sinceStart());
}

Clock::SteadyTime FastClock::steadyNow() const {
    return steadyStart_ + sinceStart();
}

bool FastClock::waitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& wake, SteadyTime deadline,
                          const std::function<bool()>& done) {
    while (!done()) {
        const auto left = std::chrono::nanoseconds(deadline - steadyNow());
        if (left.count() <= 0) {
            return false;
        }
        wake.wait_for(lock, realWaitFor(left));
    }
    return true;
}

std::chrono::nanoseconds FastClock::realWaitFor(std::chrono::nanoseconds duration) const {
    return std::chrono::nanoseconds(static_cast<int64_t>(static_cast<double>(duration.count()) / speed_));
}

} // namespace qs::test
