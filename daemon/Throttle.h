#pragma once
// The upload throttle of backup jobs: a daily pause window, a network speed cap (fixed, or a
// percentage of the measured peak speed) inside its daily window, and a CPU cap that limits how
// many upload steps run at once and lowers the process priority. It also measures the upload
// speed from the bytes the senders report.
//
// Owned by the backup service. A "throttle" thread ticks once per interval from the first
// postUpload or addSentBytes on (a run that uploads nothing has none): it renews the per-second
// byte budget and wakes senders blocked in addSentBytes. stop() ends that thread;
// the destructor stops it too. The tasks it posts to the worker pool hold its state weakly: one
// that runs after the throttle is gone (a delayed re-post) does nothing, and a step under way
// still runs to its end.
//
// Threads: setSettings, checkThrottling and stop come from the main loop; postUpload, addSentBytes
// and the readers from worker threads; setPauseUntil from the local REST threads. postUpload
// never blocks; addSentBytes blocks while the budget of the current second is spent.


#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

namespace qs {

// The throttle members of the backup configuration document. Times are seconds of the day
// (pause times: seconds since 1970 of the parsed texts, which for a time of day is the same);
// -1 means unset.
struct ThrottleSettings {
    bool pauseSet = false;
    int32_t pauseStart = -1;
    int32_t pauseEnd = -1;
    int32_t networkStart = -1;
    int32_t networkEnd = -1;
    // Units of 1024 bits per second.
    int32_t bandwidth = -1;
    // Of the measured speed; 100 means no cap.
    int32_t networkPercentage = 100;
    int32_t cpuStart = -1;
    int32_t cpuEnd = -1;
    int32_t cpuPercentage = -1;
};

class Throttle {
public:
    // How the throttle reaches the worker pool and the process priority, and how it ticks. The
    // defaults are the engine's; tests replace them to see what would run when. Windows are
    // judged by the engine's clock (qs::clock()) in local time.
    struct Environment {
        // Tick period.
        std::chrono::microseconds interval = std::chrono::seconds(1);
        // Start the "throttle" thread; without it the tick runs only through tick().
        bool runTimer = true;
        // Runs a task on the worker pool, at once or after the delay.
        std::function<void(std::function<void()>, std::optional<std::chrono::microseconds>)> post;
        // Percent of CPU to allow: 100 normal priority, below 50 idle, else below normal.
        std::function<void(size_t)> setProcessPriority;
    };

    Throttle();
    explicit Throttle(Environment environment);
    virtual ~Throttle();
    Throttle(const Throttle&) = delete;
    Throttle& operator=(const Throttle&) = delete;

    void setSettings(const ThrottleSettings& settings);
    // Re-evaluates the windows and the pause at the current time.
    void checkThrottling();
    // Runs the step on the worker pool when a slot is free: re-posted after 30 s while paused
    // (the delay is then dropped). While all slots are busy the step waits its turn: the next
    // slot given back starts the oldest waiting step, and a step still waiting after 500 ms is
    // posted again.
    void postUpload(std::function<void()> step, std::optional<std::chrono::microseconds> delay = std::nullopt);
    // Counts bytes just sent; blocks while the speed cap of the current second is spent.
    void addSentBytes(uint64_t bytes);
    bool isPaused() const;
    // Holds uploads until that local time (seconds since 1970); nullopt clears it.
    void setPauseUntil(std::optional<int64_t> localTime);
    // Peak upload speed in units of 1024 bits per second; 0 until 1 MiB was sent.
    uint64_t measuredSpeed() const;
    // Average upload speed in bits per second; 0 until 1 MiB was sent.
    uint64_t averageSpeed() const;
    // Upload steps that may run at once.
    uint64_t maxActive() const;
    // Speed cap in bytes per second.
    uint64_t rateLimit() const;
    // One tick; the timer thread calls it once per interval.
    void tick();
    // Ends the timer thread and waits for it.
    void stop();

    class Impl;

private:
    std::shared_ptr<Impl> impl_;
};

} // namespace qs
