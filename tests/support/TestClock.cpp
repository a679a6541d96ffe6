#include "tests/support/TestClock.h"

#include "utils/TimeUtil.h"

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <vector>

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
using Elapsed = std::function<std::chrono::nanoseconds()>;

// The listener as it is now: a copy taken under its lock, to be called without it.
template <class Function>
Function current(std::mutex& mutex, const Function& listener) {
    std::lock_guard guard(mutex);
    return listener;
}

// The test's listeners capture the test's own objects. A call of one holds its clock's calls
// lock shared from before the copy until it returns; a retiring handle takes that lock
// exclusively to drop them, so it waits for calls under way and no call starts after.
class ListenerCalls {
public:
    std::shared_lock<std::shared_mutex> call() const { return std::shared_lock(mutex_); }
    std::unique_lock<std::shared_mutex> retire() { return std::unique_lock(mutex_); }

private:
    mutable std::shared_mutex mutex_;
};

// Keeps `clock` until the process ends (see TestClock.h) and returns it. The list is reachable
// for the leak checker and never destroyed, so that no exit-time destructor races a late reader.
template <class ClockType>
ClockType& keptForever(std::unique_ptr<ClockType> clock) {
    static std::mutex mutex;
    static auto* kept = new std::vector<std::unique_ptr<Clock>>;
    ClockType& result = *clock;
    std::lock_guard guard(mutex);
    kept->push_back(std::move(clock));
    return result;
}

} // namespace

namespace detail {

// The clock a TestClock installs.
class SteppedClock final : public Clock {
public:
    using Waits = TestClock::Waits;

    SteppedClock(WallTime start, Waits waits) : waits_(waits), wallNs_(nanosOf(start)), steadyNs_(kSteadyStartNs) {}

    WallTime systemNow() const override {
        std::chrono::nanoseconds extra(0);
        if (hasElapsed_) {
            // Most clocks have no source: their readings take no lock.
            const auto calling = calls_.call();
            if (const Elapsed source = current(mutex_, elapsed_)) {
                extra = source();
            }
        }
        return WallTime(std::chrono::duration_cast<WallTime::duration>(std::chrono::nanoseconds(wallNs_.load()) + extra));
    }

    SteadyTime steadyNow() const override {
        const int64_t machineStart = machineStartNs_.load();
        const int64_t followed = machineStart == 0 ? 0 : machineSteadyNs() - machineStart;
        return SteadyTime(std::chrono::duration_cast<SteadyTime::duration>(std::chrono::nanoseconds(steadyNs_.load() + followed)));
    }

    bool waitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& wake, SteadyTime deadline,
                   const std::function<bool()>& done) override {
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
        // advance() notifies without the caller's lock, so a notification can fall between the
        // check and the wait: the short real slice bounds what such a miss costs.
        while (!done() && steadyNow() < deadline) {
            wake.wait_for(lock, std::chrono::milliseconds(5));
        }
        {
            std::lock_guard guard(mutex_);
            waiters_.erase(std::find(waiters_.begin(), waiters_.end(), &wake));
        }
        return done();
    }

    bool waitFor(std::unique_lock<std::mutex>& lock, std::condition_variable& wake, std::chrono::nanoseconds duration,
                 const std::function<bool()>& done) override {
        if (waits_ == Waits::Skip) {
            return done() || skip(lock, duration, done);
        }
        return waitUntil(lock, wake, steadyNow() + duration, done);
    }

    // Timers look again every few milliseconds: only advance() moves this clock.
    std::chrono::nanoseconds realWaitFor(std::chrono::nanoseconds duration) const override {
        return std::min<std::chrono::nanoseconds>(duration, std::chrono::milliseconds(5));
    }

    void sleepFor(std::chrono::nanoseconds duration) override {
        if (!sleepsTakeNoTime_) {
            Clock::sleepFor(duration);
            return;
        }
        const auto calling = calls_.call();
        if (const Listener listener = current(mutex_, onSkip_)) {
            listener(duration);
        }
    }

    void advance(std::chrono::nanoseconds duration) {
        wallNs_ += duration.count();
        steadyNs_ += duration.count();
        wakeWaiters();
    }

    void setSystemNow(WallTime value) {
        wallNs_ = nanosOf(value);
        wakeWaiters();
    }

    void onSkip(Listener listener) {
        std::lock_guard guard(mutex_);
        onSkip_ = std::move(listener);
    }

    void addElapsed(Elapsed source) {
        std::lock_guard guard(mutex_);
        hasElapsed_ = static_cast<bool>(source);
        elapsed_ = std::move(source);
    }

    // Drops the test's listeners once no call of one is under way.
    void retire() {
        const auto retiring = calls_.retire();
        std::lock_guard guard(mutex_);
        onSkip_ = nullptr;
        elapsed_ = nullptr;
        hasElapsed_ = false;
    }

    void sleepsTakeNoTime() { sleepsTakeNoTime_ = true; }
    void steadyFollowsMachine() { machineStartNs_ = machineSteadyNs(); }

private:
    void wakeWaiters() {
        std::lock_guard guard(mutex_);
        for (std::condition_variable* waiter : waiters_) {
            waiter->notify_all();
        }
    }

    // Skip mode: moves the clock by `left` and tells onSkip, unless done() holds.
    bool skip(std::unique_lock<std::mutex>& lock, std::chrono::nanoseconds left, const std::function<bool()>& done) {
        if (left.count() > 0) {
            advance(left);
            // Without the caller's lock, as a real wait would hold it: the listener may end the
            // wait's cause (a stop request takes that lock). The calls lock is taken only
            // without it, so the two are never held in both orders.
            lock.unlock();
            try {
                const auto calling = calls_.call();
                if (const Listener listener = current(mutex_, onSkip_)) {
                    listener(left);
                }
            } catch (...) {
                lock.lock();
                throw;
            }
            lock.lock();
        }
        return done();
    }

    const Waits waits_;
    std::atomic<int64_t> wallNs_;
    std::atomic<int64_t> steadyNs_;
    mutable std::mutex mutex_;
    std::vector<std::condition_variable*> waiters_;
    Listener onSkip_;
    Elapsed elapsed_;
    std::atomic<bool> hasElapsed_{false};
    ListenerCalls calls_;
    std::atomic<bool> sleepsTakeNoTime_{false};
    // The machine's monotonic time in nanoseconds when steadyFollowsMachine was called; 0: not
    // following.
    std::atomic<int64_t> machineStartNs_{0};
};

// The clock an InstantPauses installs.
class PausingClock final : public MachineClock {
public:
    void sleepFor(std::chrono::nanoseconds duration) override {
        const auto calling = calls_.call();
        if (const Listener listener = current(mutex_, onPause_)) {
            listener(duration);
        }
    }

    void onPause(Listener listener) {
        std::lock_guard guard(mutex_);
        onPause_ = std::move(listener);
    }

    // Drops the test's listener once no call of it is under way.
    void retire() {
        const auto retiring = calls_.retire();
        std::lock_guard guard(mutex_);
        onPause_ = nullptr;
    }

private:
    std::mutex mutex_;
    Listener onPause_;
    ListenerCalls calls_;
};

// Reads and waits through the clock below it; only its wall clock can be stopped.
class HoldingClock final : public Clock {
public:
    explicit HoldingClock(Clock* below) : below_(below ? below : &machine_) {
        setServerOffset(below_->serverOffset());
        setFakeShift(below_->fakeShift());
    }

    WallTime systemNow() const override {
        std::lock_guard guard(mutex_);
        return held_ ? *held_ : below_->systemNow();
    }
    SteadyTime steadyNow() const override { return below_->steadyNow(); }
    bool waitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& wake, SteadyTime deadline,
                   const std::function<bool()>& done) override {
        return below_->waitUntil(lock, wake, deadline, done);
    }
    std::chrono::nanoseconds realWaitFor(std::chrono::nanoseconds duration) const override {
        return below_->realWaitFor(duration);
    }
    bool waitFor(std::unique_lock<std::mutex>& lock, std::condition_variable& wake, std::chrono::nanoseconds duration,
                 const std::function<bool()>& done) override {
        return below_->waitFor(lock, wake, duration, done);
    }
    void sleepFor(std::chrono::nanoseconds duration) override { below_->sleepFor(duration); }

    void hold() {
        const WallTime now = below_->systemNow();
        std::lock_guard guard(mutex_);
        held_ = now;
    }
    void release() {
        std::lock_guard guard(mutex_);
        held_.reset();
    }
    // The offsets set meanwhile stay with the clock below.
    void retire() {
        release();
        below_->setServerOffset(serverOffset());
        below_->setFakeShift(fakeShift());
    }

private:
    MachineClock machine_;
    Clock* below_;
    mutable std::mutex mutex_;
    std::optional<WallTime> held_;
};

} // namespace detail

WallClockHold::WallClockHold()
    : clock_(keptForever(std::make_unique<detail::HoldingClock>(&qs::clock()))), previous_(installClock(&clock_)) {}

WallClockHold::~WallClockHold() {
    installClock(previous_);
    clock_.retire();
}

void WallClockHold::hold() {
    clock_.hold();
}

void WallClockHold::release() {
    clock_.release();
}

TestClock::TestClock(WallTime start, Waits waits)
    : clock_(keptForever(std::make_unique<detail::SteppedClock>(start, waits))), previous_(installClock(&clock_)) {}

TestClock::TestClock(const std::string& isoStart, Waits waits)
    : TestClock(std::chrono::system_clock::from_time_t(fromIsoString(isoStart)), waits) {}

TestClock::~TestClock() {
    installClock(previous_);
    // The test's listeners capture its own objects, which go now; a late reader of this clock
    // finds none.
    clock_.retire();
}

TestClock::WallTime TestClock::systemNow() const {
    return clock_.systemNow();
}

TestClock::SteadyTime TestClock::steadyNow() const {
    return clock_.steadyNow();
}

void TestClock::advance(std::chrono::nanoseconds duration) {
    clock_.advance(duration);
}

void TestClock::setSystemNow(WallTime value) {
    clock_.setSystemNow(value);
}

void TestClock::setSystemNow(const std::string& isoTime) {
    setSystemNow(std::chrono::system_clock::from_time_t(fromIsoString(isoTime)));
}

void TestClock::onSkip(std::function<void(std::chrono::nanoseconds)> listener) {
    clock_.onSkip(std::move(listener));
}

void TestClock::addElapsed(std::function<std::chrono::nanoseconds()> source) {
    clock_.addElapsed(std::move(source));
}

void TestClock::sleepsTakeNoTime() {
    clock_.sleepsTakeNoTime();
}

void TestClock::steadyFollowsMachine() {
    clock_.steadyFollowsMachine();
}

InstantPauses::InstantPauses()
    : clock_(keptForever(std::make_unique<detail::PausingClock>())), previous_(installClock(&clock_)) {}

InstantPauses::~InstantPauses() {
    installClock(previous_);
    clock_.retire();
}

void InstantPauses::onPause(std::function<void(std::chrono::nanoseconds)> listener) {
    clock_.onPause(std::move(listener));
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
