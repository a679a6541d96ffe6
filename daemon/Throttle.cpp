/*
 * Decides when upload steps run on the worker pool and how fast their bytes may leave. A step
 * passes the pause check, then takes one of a limited number of slots or waits in a list; giving a
 * slot back admits the oldest waiting step. Senders report bytes to a per-second budget that a
 * timer thread renews, and they block once it is spent. Settings and periodic checks turn daily
 * windows and caps into the atomics that the worker threads read, so a change of window takes
 * effect only at the next check. Stopping ends the ticks and frees blocked senders.
 */
#include "daemon/Throttle.h"

#include "core/MultiThreadExecutor.h"
#include "core/Platform.h"
#include "core/ProcessState.h"
#include "core/Setting.h"
#include "http/Client.h"
#include "utils/ClockTimer.h"
#include "utils/LogEntry.h"
#include "utils/StringUtil.h"
#include "utils/TimeUtil.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

namespace qs {

namespace {

constexpr uint64_t defaultRateLimit = 327680;
// One bandwidth unit is 1024 bits, or 128 bytes, so a setting of 4000 units becomes 512000 bytes
// per second.
constexpr uint64_t bytesPerBandwidthUnit = 128;
constexpr uint64_t defaultBodyChunk = 65536;
constexpr uint64_t measuringThreshold = 1048576;
constexpr std::chrono::seconds pausedRepost{30};
constexpr std::chrono::milliseconds busyRepost{500};
constexpr int64_t secondsPerDay = 86400;

uint64_t throttleParallelTasks() {
    return static_cast<uint64_t>(std::max(1, ParallelTasks.toInt()));
}

// No window (equal bounds, or both unset) always matches; a window whose start lies after its
// end spans midnight and includes both bounds.
bool inThrottleWindow(int64_t start, int64_t end, int64_t t) {
    if (start == end || (start <= 0 && end <= 0)) {
        return true;
    }
    // A window within one day excludes both bounds: from 28800 to 64800, 28801 matches and 28800
    // does not.
    if (start < end) {
        return start < t && t < end;
    }
    // With start 79200 and end 21600, 82800 matches through the first test and 3600 through the
    // second, while 43200 fails both.
    return t >= start || t <= end;
}

} // namespace

// Shared with the tasks it posts to the worker pool, and only weakly: a task that runs after the
// throttle is gone (a re-post due in 30 s, a step still running) finds nothing to do.
class Throttle::Impl : public std::enable_shared_from_this<Throttle::Impl> {
public:
    explicit Impl(Environment environment) : env(std::move(environment)) {
        if (!env.post) {
            env.post = [](std::function<void()> task, std::optional<std::chrono::microseconds> delay) {
                svc<MultiThreadExecutor>()->schedule(MtTask(std::move(task)).delay(delay));
            };
        }
        if (!env.setProcessPriority) {
            env.setProcessPriority = [](size_t percent) { platform::setProcessPriority(percent); };
        }
        maxActive = throttleParallelTasks();
    }

    // The ticking thread starts with the first upload step or the first bytes sent: a run that
    // uploads nothing (a restore) has none. Never after stop().
    void startTimerOnce() {
        // The unlocked look keeps the usual call cheap, since this runs for every step and every
        // report of sent bytes. The test is repeated under the locks because two threads may get
        // past it together.
        if (!env.runTimer || timerStarted.load()) {
            return;
        }
        // Held until the thread exists, so that stop() either sees a joinable thread or has
        // already set stopRequested and prevents the start.
        std::lock_guard lock(timerMutex);
        {
            std::lock_guard tickLock(tickMutex);
            if (timerStarted.load() || stopRequested) {
                return;
            }
        }
        startTimer();
        timerStarted = true;
    }

    // The ticking thread uses a raw pointer to this object, so it must be joined before the
    // members go. A second stop() is harmless: the thread is no longer joinable.
    ~Impl() { stop(); }

    bool isActive() const { return (networkCap && inNetworkWindow) || (cpuCap && inCpuWindow); }

    void setSettings(const ThrottleSettings& s) {
        std::lock_guard lock(settingsMutex);
        // Taken before the caps are reset, so that the check at the end can tell whether
        // throttling was switched on or off by the new settings.
        const bool was = isActive();
        networkCap = false;
        cpuCap = false;
        networkStart = networkEnd = cpuStart = cpuEnd = 0;
        cpuPercentage = 100;
        rateLimit = defaultRateLimit;
        networkPercentage = 100;
        if (s.bandwidth > 0) {
            bandwidth = static_cast<uint64_t>(s.bandwidth);
            networkCap = true;
            const uint64_t limit = static_cast<uint64_t>(s.bandwidth) * bytesPerBandwidthUnit;
            if (limit != defaultRateLimit) {
                rateLimit = limit;
                changed = true;
            }
        } else if (s.networkPercentage <= 99) {
            networkPercentage = s.networkPercentage;
            networkCap = true;
            changed = true;
            // Zero marks the cap as still to be derived from the measured speed. Until a check
            // fills it in, addSentBytes does not block and tick() keeps recording the peak.
            bandwidth = 0;
        }
        if (s.networkStart >= 0 && s.networkEnd >= 0) {
            networkStart = s.networkStart;
            networkEnd = s.networkEnd;
            changed = changed || s.networkStart != 0 || s.networkEnd != 0;
        }
        if (s.cpuStart >= 0 && s.cpuEnd >= 0) {
            cpuStart = s.cpuStart;
            cpuEnd = s.cpuEnd;
            changed = changed || s.cpuStart != 0 || s.cpuEnd != 0;
        }
        if (s.cpuPercentage > 0 && s.cpuPercentage != 100) {
            cpuPercentage = static_cast<uint64_t>(s.cpuPercentage);
            changed = true;
        }
        cpuCap = cpuPercentage >= 1 && cpuPercentage <= 99;
        pauseSet = s.pauseSet;
        if (s.pauseSet) {
            if (s.pauseStart != pauseStart || s.pauseEnd != pauseEnd) {
                changed = true;
            }
            pauseStart = s.pauseStart;
            pauseEnd = s.pauseEnd;
        }
        // The mutex is already held and is not recursive, so checkThrottling() can't be called
        // here.
        checkThrottlingLocked(was);
    }

    void checkThrottling() {
        std::lock_guard lock(settingsMutex);
        checkThrottlingLocked(isActive());
    }

    void checkThrottlingLocked(bool was) {
        const int64_t now = currentLocalTime();
        {
            std::lock_guard lock(pauseUntilMutex);
            // An expired hold is cleared only here, so isPaused() stays true after the time has
            // passed until the next check.
            if (pauseUntil && *pauseUntil < now) {
                pauseUntil.reset();
            }
        }
        // The second modulo keeps the second of the day in 0 to 86399 for a negative time as well:
        // -1 gives 86399.
        const int64_t t = ((now % secondsPerDay) + secondsPerDay) % secondsPerDay;
        inNetworkWindow = inThrottleWindow(networkStart, networkEnd, t);
        inCpuWindow = inThrottleWindow(cpuStart, cpuEnd, t);
        if (networkCap && inNetworkWindow) {
            maxActive = 1;
        } else {
            // A cap below 10 % still leaves one step running, never an unlimited number.
            const uint64_t p = throttleParallelTasks() * (cpuPercentage / 10);
            // Tenths of the task count, rounded up. With 10 parallel tasks, 55 % counts as 5
            // tenths: p is 50 and 49 / 10 + 1 gives 5 slots. With 4 tasks at 25 %, p is 8 and one
            // slot remains.
            maxActive = p == 0 ? 1 : (p - 1) / 10 + 1;
        }
        const bool pause = pauseSet && inThrottleWindow(pauseStart, pauseEnd, t);
        if (pause != paused || changed) {
            QS_LOG_INFO("{}", pause ? "Uploading paused" : "Uploading unpaused");
        }
        paused = pause;
        const bool active = isActive();
        // A percentage cap is fixed from the first usable measurement and then kept until the
        // settings are applied again. A measured 8000 units at 50 % gives 400000 / 100 = 4000
        // units, or 512000 bytes per second. A product below 100 would round to no bandwidth, so
        // the rate is left alone and the next check tries again.
        if (bandwidth == 0) {
            const uint64_t measured = measuredSpeed() * static_cast<uint64_t>(networkPercentage);
            bandwidth = measured / 100;
            if (measured >= 100 && bandwidth * bytesPerBandwidthUnit != rateLimit) {
                rateLimit = bandwidth * bytesPerBandwidthUnit;
                changed = true;
            }
        }
        // The log lines, chunk size and process priority below are touched only on a change. The
        // flag starts out true, so the first check always applies them.
        if (active == was && !changed) {
            return;
        }
        if (active) {
            std::string network;
            if (networkCap && bandwidth != 0) {
                network = fmt::format(". Network speed cap {}", humanReadableSpeed(double(bandwidth) * 1024));
            } else if (networkCap) {
                network = ". Measuring network speed...";
            }
            const std::string cpu = cpuCap ? fmt::format(". CPU utilization cap {}%", cpuPercentage) : "";
            QS_LOG_INFO("Throttling enabled{}{}", network, cpu);
        } else {
            QS_LOG_INFO("Throttling disabled");
        }
        changed = false;
        // Inside an active network cap a chunk is no larger than one second's budget: a limit of
        // 12800 bytes per second shrinks it from 65536 to 12800.
        http::setIoChunkSize(networkCap && inNetworkWindow ? std::min<uint64_t>(defaultBodyChunk, rateLimit)
                                                           : defaultBodyChunk);
        try {
            // A failure here is only traced; the slot limit and the speed cap work without the
            // priority.
            env.setProcessPriority(static_cast<size_t>(cpuPercentage));
        } catch (const std::exception& e) {
            QS_LOG_TRACE("Set process priority failed: {}", e.what());
        }
    }

    // A step that meets a pause is posted again once the pause's re-post interval has passed.
    void repostAfterPause(std::function<void()> step) {
        // Going back through postUpload repeats the pause check, so a long pause re-posts the step
        // every 30 seconds, and the step still competes for a slot afterwards.
        env.post(
            [weak = weak_from_this(), step = std::move(step)]() {
                if (const auto self = weak.lock()) {
                    self->postUpload(step, std::nullopt);
                }
            },
            pausedRepost);
    }

    void postUpload(std::function<void()> step, std::optional<std::chrono::microseconds> delay) {
        startTimerOnce();
        if (isPaused()) {
            repostAfterPause(std::move(step));
            return;
        }
        // Steps already waiting go first; a newcomer that finds none may take a free slot.
        if (waitingCount.load() == 0 && takeSlot()) {
            start(std::move(step), delay);
            // The delayed step has returned its slot without a guard to admit others, and a step
            // parked in the meantime may have found that slot taken.
            if (delay) {
                admitWaiting();
            }
            return;
        }
        park(std::move(step), delay);
    }

    bool takeSlot() {
        // Adding first and undoing on failure makes the claim atomic: with one slot, two
        // simultaneous callers see 0 and 1, and only the first wins. After the limit is lowered,
        // running steps finish and new ones fail until the count drops below it.
        if (active.fetch_add(1) >= maxActive) {
            active.fetch_sub(1);
            return false;
        }
        return true;
    }

    // Runs the step in the slot already taken. A delayed step gives its slot back at once.
    void start(std::function<void()> step, std::optional<std::chrono::microseconds> delay) {
        if (delay) {
            active.fetch_sub(1);
            // No guard goes with this task: the slot was returned above, so the step is not
            // counted when it runs after its delay.
            env.post(std::move(step), delay);
            return;
        }
        env.post(
            [weak = weak_from_this(), step = std::move(step)]() {
                // The destructor returns the slot even when the step throws; a lost slot would
                // lower the limit for good. The count must drop before admitWaiting(), or the
                // freed slot would still look taken.
                struct SlotGuard {
                    std::weak_ptr<Impl> owner;
                    ~SlotGuard() {
                        if (const auto self = owner.lock()) {
                            self->active.fetch_sub(1);
                            self->admitWaiting();
                        }
                    }
                } guard{weak};
                step();
            },
            std::nullopt);
    }

    // A step waiting for a slot. The worker pool owns it through the re-post task (so that a
    // stopping pool drops it with the rest of its work); the waiting list only points at it.
    // Whoever takes it first runs it: a slot given back, or the re-post.
    struct Waiting {
        std::mutex mutex;
        std::function<void()> step;
        std::optional<std::chrono::microseconds> delay;
        bool taken = false;

        // The waiting list and the re-post may reach the same step on different threads. The flag
        // under the lock gives it to one of them; the other gets nullopt.
        std::optional<std::pair<std::function<void()>, std::optional<std::chrono::microseconds>>> take() {
            std::lock_guard lock(mutex);
            if (taken) {
                return std::nullopt;
            }
            taken = true;
            return std::make_pair(std::move(step), delay);
        }
    };

    void park(std::function<void()> step, std::optional<std::chrono::microseconds> delay) {
        auto waiting = std::make_shared<Waiting>();
        waiting->step = std::move(step);
        waiting->delay = delay;
        {
            std::lock_guard lock(waitingMutex);
            // The list stores a weak pointer; the strong one is in the task posted below. The
            // count changes under the same lock so that it matches the list's length.
            waitingList.push_back(waiting);
            ++waitingCount;
        }
        env.post(
            [weak = weak_from_this(), waiting]() {
                const auto self = weak.lock();
                if (!self) {
                    return;
                }
                if (auto parked = waiting->take()) {
                    // The step passes the pause and slot checks again. If every slot is still
                    // busy, it is parked as a new entry at the back of the list.
                    self->postUpload(std::move(parked->first), parked->second);
                }
            },
            busyRepost);
        // A slot given back while this step was being parked found the list without it.
        admitWaiting();
    }

    // Starts the oldest waiting steps while slots are free.
    void admitWaiting() {
        for (;;) {
            std::shared_ptr<Waiting> next;
            {
                std::lock_guard lock(waitingMutex);
                while (!waitingList.empty() && waitingList.front().expired()) {
                    waitingList.pop_front();
                    --waitingCount;
                }
                // The slot is claimed before the entry is removed, so a step stays in the list
                // when nothing is free.
                if (waitingList.empty() || !takeSlot()) {
                    return;
                }
                next = waitingList.front().lock();
                waitingList.pop_front();
                --waitingCount;
            }
            auto parked = next ? next->take() : std::nullopt;
            // The re-post task can have taken the step while its entry was still alive. The slot
            // claimed for it goes back and the next entry is tried; each round removes an entry,
            // so the loop ends.
            if (!parked) {
                active.fetch_sub(1);
                continue;
            }
            if (isPaused()) {
                active.fetch_sub(1);
                repostAfterPause(std::move(parked->first));
                continue;
            }
            start(std::move(parked->first), parked->second);
        }
    }

    void addSentBytes(uint64_t bytes) {
        startTimerOnce();
        // Bytes are counted before any wait, as they have already been sent. At 512000 bytes per
        // second, seven reports of 65536 pass; the eighth brings the sum to 524288 and its sender
        // waits.
        bytesThisSecond += bytes;
        totalBytes += bytes;
        if (!(networkCap && inNetworkWindow && bandwidth != 0)) {
            return;
        }
        std::unique_lock lock(tickMutex);
        while (bytesThisSecond >= rateLimit && !stopRequested) {
            const uint64_t seen = ticks;
            // Waiting for a new tick number filters out spurious wake-ups. The outer loop then
            // looks at the budget again, since other senders may already have spent the new one.
            tickCondition.wait(lock, [&]() { return ticks != seen || stopRequested; });
        }
    }

    bool isPaused() const {
        std::lock_guard lock(pauseUntilMutex);
        return paused || pauseUntil.has_value();
    }

    void setPauseUntil(std::optional<int64_t> localTime) {
        std::lock_guard lock(pauseUntilMutex);
        pauseUntil = localTime;
    }

    uint64_t intervalMicroseconds() const { return static_cast<uint64_t>(env.interval.count()); }

    uint64_t measuredSpeed() const {
        if (totalBytes < measuringThreshold || intervalMicroseconds() == 0) {
            return 0;
        }
        // Converts peak bytes per tick to units of 1024 bits per second: a peak of 1024000 bytes
        // with a one-second interval gives 8000. The test above also keeps a zero interval from
        // dividing by zero.
        return peakPerSecond * 8 * 1000000 / (intervalMicroseconds() * 1024);
    }

    uint64_t averageSpeed() const {
        if (totalBytes < measuringThreshold || intervalMicroseconds() == 0) {
            return 0;
        }
        return averagePerSecond * 8 * 1000000 / intervalMicroseconds();
    }

    void tick() {
        const uint64_t sent = bytesThisSecond.load();
        // Seconds under an effective cap are left out, as they would measure the cap and not the
        // line.
        if (!networkCap || bandwidth == 0 || !inNetworkWindow) {
            uint64_t peak = peakPerSecond.load();
            // A failed exchange reloads peak, so the loop ends once the stored value is at least
            // sent.
            while (sent > peak && !peakPerSecond.compare_exchange_weak(peak, sent)) {
            }
        }
        const uint64_t n = samples.load();
        // Running mean in whole numbers: an average of 100 over 3 samples and a new 200 give 500 /
        // 4 = 125. Ticks without traffic count as zero samples.
        averagePerSecond = n > 0 ? (averagePerSecond * n + sent) / (n + 1) : sent;
        samples = n + 1;
        // Must come before the tick number changes; a sender woken earlier would still see the
        // spent budget and wait for another tick.
        bytesThisSecond = 0;
        {
            std::lock_guard lock(tickMutex);
            ++ticks;
        }
        tickCondition.notify_all();
    }

    void startTimer() {
        timer = std::make_unique<ClockTimer>(context);
        // The wait must be pending before the thread enters run(), which returns at once when the
        // context has no work.
        arm();
        thread = std::thread([this]() {
            platform::setCurrentThreadName("throttle");
            try {
                context.run();
            } catch (const std::exception& e) {
                QS_LOG_WARNING("Error in thread proc {}: [{}] {}", __FILE__, __func__, e.what());
            }
        });
    }

    void arm() {
        timer->expires_after(env.interval);
        timer->async_wait([this](const boost::system::error_code& error) {
            // Cancelling ends the chain here: nothing is armed again, the context runs out of work
            // and the thread leaves run().
            if (error) {
                return;
            }
            if (!stopRequested) {
                arm();
            }
            tick();
        });
    }

    void stop() {
        {
            std::lock_guard lock(tickMutex);
            // Set before the cancel, because a timer that has already expired delivers its handler
            // without an error; the flag then keeps it from arming again.
            stopRequested = true;
        }
        tickCondition.notify_all();
        // A start under way ends before the thread is looked at; none follows.
        std::lock_guard lock(timerMutex);
        if (thread.joinable()) {
            // Posted so that the timer is touched only on the thread that runs it. The ticking
            // thread itself must not call stop(), as it would join itself.
            boost::asio::post(context, [this]() { timer->cancel(); });
            thread.join();
        }
    }

    Environment env;
    // Guards the plain window, pause and percentage fields and the changed flag; worker threads
    // read only the atomics.
    std::mutex settingsMutex;
    std::atomic<uint64_t> rateLimit{defaultRateLimit};
    std::atomic<bool> networkCap{false};
    std::atomic<int32_t> networkPercentage{100};
    std::atomic<bool> cpuCap{false};
    std::atomic<bool> inNetworkWindow{false};
    std::atomic<bool> inCpuWindow{false};
    std::atomic<bool> pauseSet{false};
    std::atomic<bool> paused{false};
    int32_t pauseStart = 0;
    int32_t pauseEnd = 0;
    uint64_t cpuPercentage = 100;
    int32_t networkStart = 0;
    int32_t networkEnd = 0;
    int32_t cpuStart = 0;
    int32_t cpuEnd = 0;
    // In units of 1024 bits per second; 0 means that no speed is known yet, so no sender is held.
    std::atomic<uint64_t> bandwidth{0};
    bool changed = true;
    std::atomic<uint64_t> bytesThisSecond{0};
    std::atomic<uint64_t> peakPerSecond{0};
    std::atomic<uint64_t> averagePerSecond{0};
    std::atomic<uint64_t> samples{0};
    std::atomic<uint64_t> totalBytes{0};
    std::atomic<uint64_t> maxActive{10};
    std::atomic<uint64_t> active{0};
    // Steps that found every slot busy, oldest first; taken ones and dropped ones are skipped.
    std::mutex waitingMutex;
    std::deque<std::weak_ptr<Waiting>> waitingList;
    // Lets postUpload see whether others are waiting without taking the list's lock.
    std::atomic<size_t> waitingCount{0};
    mutable std::mutex pauseUntilMutex;
    std::optional<int64_t> pauseUntil;
    // Senders over budget wait here for the next tick.
    std::mutex tickMutex;
    std::condition_variable tickCondition;
    uint64_t ticks = 0;
    bool stopRequested = false;
    // Declared before the timer, so that it is destroyed after the timer that uses it.
    boost::asio::io_context context;
    std::unique_ptr<ClockTimer> timer;
    std::mutex timerMutex;
    std::atomic<bool> timerStarted{false};
    std::thread thread;
};

Throttle::Throttle() : Throttle(Environment{}) {}

Throttle::Throttle(Environment environment) : impl_(std::make_shared<Impl>(std::move(environment))) {}

// A task of the worker pool may still hold the state; the ticking thread ends now all the same.
Throttle::~Throttle() {
    impl_->stop();
}

void Throttle::setSettings(const ThrottleSettings& settings) {
    impl_->setSettings(settings);
    // A raised slot count lets waiting steps go at once.
    impl_->admitWaiting();
}

void Throttle::checkThrottling() {
    impl_->checkThrottling();
    // A raised slot count lets waiting steps go at once.
    impl_->admitWaiting();
}

void Throttle::postUpload(std::function<void()> step, std::optional<std::chrono::microseconds> delay) {
    impl_->postUpload(std::move(step), delay);
}

void Throttle::addSentBytes(uint64_t bytes) {
    impl_->addSentBytes(bytes);
}

bool Throttle::isPaused() const {
    return impl_->isPaused();
}

void Throttle::setPauseUntil(std::optional<int64_t> localTime) {
    impl_->setPauseUntil(localTime);
}

uint64_t Throttle::measuredSpeed() const {
    return impl_->measuredSpeed();
}

uint64_t Throttle::averageSpeed() const {
    return impl_->averageSpeed();
}

uint64_t Throttle::maxActive() const {
    return impl_->maxActive;
}

uint64_t Throttle::rateLimit() const {
    return impl_->rateLimit;
}

void Throttle::tick() {
    impl_->tick();
}

void Throttle::stop() {
    impl_->stop();
}

} // namespace qs
