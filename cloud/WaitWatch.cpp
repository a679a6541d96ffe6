#include "cloud/WaitWatch.h"

#include "cloud/ServiceStatus.h"
#include "core/Log.h"
#include "core/ProcessState.h"
#include "core/Setting.h"
#include "core/SettingsManager.h"
#include "http/ExchangeWatch.h"
#include "utils/Clock.h"
#include "utils/InjectPtr.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>

namespace qs::wait_watch {

namespace {

// A silence shorter than this is an answer on its way, not yet worth a word.
constexpr std::chrono::seconds kAnnounceAfter{3};
constexpr std::chrono::milliseconds kLookEvery{250};

void say(const std::string& line) {
    std::fprintf(stderr, "%s\n", line.c_str());
    std::fflush(stderr);
}

void look(bool givesUp) {
    const std::chrono::seconds limit(ServiceWaitTimeout.toInt());
    for (const auto& silence : http::exchange_watch::silences()) {
        if (silence.length >= std::min<std::chrono::seconds>(kAnnounceAfter, limit) &&
            http::exchange_watch::claimAnnouncement(silence.address)) {
            sayWaiting(silence.name + " to answer", givesUp);
        }
        if (givesUp && silence.length >= limit) {
            endRun(fmt::format("Gave up: {} did not answer for {} s", silence.name, limit.count()));
        }
    }
}

// The watching thread. It lives in a static of start(), which the process's exit destroys before
// the settings and the exchange records it reads (they were made first): the thread is stopped
// and joined then, never left reading what the exit frees.
class Watcher {
public:
    explicit Watcher(bool givesUp) : thread_([this, givesUp] { run(givesUp); }) {}
    ~Watcher() {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        wake_.notify_all();
        thread_.join();
    }
    Watcher(const Watcher&) = delete;
    Watcher& operator=(const Watcher&) = delete;

private:
    void run(bool givesUp) {
        std::unique_lock lock(mutex_);
        while (!clock().waitFor(lock, wake_, kLookEvery, [this] { return stopping_; })) {
            lock.unlock();
            look(givesUp);
            lock.lock();
        }
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    bool stopping_ = false;
    std::thread thread_;
};

} // namespace

void sayWaiting(const std::string& what, bool givesUp) {
    say(fmt::format("Waiting for {}; {}", what,
                    givesUp ? fmt::format("giving up after {} s (ServiceWaitTimeout)", ServiceWaitTimeout.toInt())
                            : std::string("trying again")));
}

bool endsByItself() {
    return svc<SettingsManager>()->getBool("ExitOnIdle", false);
}

void endRun(const std::string& reason) {
    QS_LOG_ERROR("{}", reason);
    say(reason);
    platform::exitApplication(1);
}

void start(bool givesUp) {
    // What the thread reads is made before the watcher, so that the exit destroys it after.
    static_cast<void>(clock().steadyNow());
    static_cast<void>(ServiceWaitTimeout.toInt());
    static_cast<void>(http::exchange_watch::silences());
    static Watcher watcher(givesUp);
}

} // namespace qs::wait_watch
