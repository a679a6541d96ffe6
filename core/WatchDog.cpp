#include "core/WatchDog.h"

#include "core/ProcessState.h"
#include "core/Setting.h"
#include "core/SettingsManager.h"
#include "core/StackTrace.h"
#include "utils/ErrorInfo.h"
#include "utils/LogEntry.h"
#include "utils/TimeUtil.h"
#include "utils/ClockTimer.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/exception/enable_error_info.hpp>
#include <boost/exception/info.hpp>
#include <boost/throw_exception.hpp>

#include <algorithm>
#include <list>
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>
#include <unordered_map>
#include <vector>

namespace qs {

Setting ParentPid("ParentPid", std::optional<int32_t>(), "Check alive of parent process");
Setting HeartbeatTest("HeartbeatTest", "off", "Emit 3 heartbeats only");

namespace {

using namespace std::chrono_literals;

uint32_t currentOsThreadId() {
    return static_cast<uint32_t>(platform::currentThreadId().value());
}

// The engine's time to the sub-second: a faster test clock makes the durations compared
// against it shorter than a second.
std::chrono::system_clock::time_point engineNow() {
    return clock().now();
}

int64_t nowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(engineNow().time_since_epoch()).count();
}

} // namespace

class WatchDog::Impl {
public:
    // Shared with its timers' handlers only weakly: a wait whose expiry is already queued when a
    // thread unregisters still runs after the entry is gone (destroying a timer aborts only the
    // waits not yet completed), and finds nothing to do.
    struct ThreadHealthEntry : std::enable_shared_from_this<ThreadHealthEntry> {
        ThreadHealthEntry(Impl& owner, std::string name)
            : startedIn(name), lastCallMessage(std::move(name)), warnTimer(owner.context), errorTimer(owner.context),
              lastTickRef(&owner.lastTick), timing(&owner.timing) {}

        // A timer handler that calls `onExpiry` on this entry while it still exists.
        auto handler(void (ThreadHealthEntry::*onExpiry)(const boost::system::error_code&)) {
            return [entry = weak_from_this(), onExpiry](const boost::system::error_code& error) {
                if (const auto alive = entry.lock()) {
                    ((*alive).*onExpiry)(error);
                }
            };
        }

        void update() {
            warnTimer.expires_after(timing->idleWarning);
            warnTimer.async_wait(handler(&ThreadHealthEntry::warnExpired));
            errorTimer.cancel();
            lastUpdate = currentLocalTime();
        }

        std::string description() const {
            return fmt::format("Thread ID {}. Thread started in '{}'. Last call message: '{}'. Last update time {}",
                               platform::ThreadId(osThreadId), startedIn, lastCallMessage,
                               formatTime(lastUpdate, "%H:%M:%S"));
        }

        // A wait that completed just before a touch re-armed its timer still runs: the deadline
        // then lies ahead again and the expiry is stale.
        static bool expired(const boost::system::error_code& error, const ClockTimer& timer) {
            return !error && timer.expiry() <= ClockTimer::clock_type::now();
        }

        void warnExpired(const boost::system::error_code& error) {
            if (!expired(error, warnTimer)) {
                return;
            }
            // A touch cancels the error countdown without moving its deadline, so a countdown
            // interrupted by a touch keeps its old deadline until that lies behind us.
            if (errorTimer.expiry() < warnTimer.expiry()) {
                errorTimer.expires_after(timing->fatalAfterWarning);
                errorTimer.async_wait(handler(&ThreadHealthEntry::errorExpired));
            }
            // A tick older than the guard means the process was suspended or the clock jumped:
            // the silence is not the thread's fault.
            if (*lastTickRef + timing->suspensionGuard > engineNow()) {
                QS_LOG_WARNING("Long thread idle. {}", description());
            }
            warnTimer.expires_after(timing->idleWarning);
            warnTimer.async_wait(handler(&ThreadHealthEntry::warnExpired));
        }

        void errorExpired(const boost::system::error_code& error) {
            if (!expired(error, errorTimer)) {
                return;
            }
            std::runtime_error stall(fmt::format("Too long thread idle. {}", description()));
            QS_LOG_FATAL("{}", stall.what());
            platform::fatalErrorPending = true;
            // Nothing catches this: it ends the watchdog thread and the process through the
            // abort report, which prints the stuck thread's trace attached here.
            boost::throw_exception(boost::enable_error_info(stall) << stacktrace_info(stack_trace(osThreadId, 0)));
        }

        std::string startedIn;
        std::string lastCallMessage;
        ClockTimer warnTimer;
        ClockTimer errorTimer;
        uint32_t osThreadId = 0;
        const std::chrono::system_clock::time_point* lastTickRef;
        const Timing* timing;
        time_t lastUpdate = 0;
    };

    // What a publishing thread asked of its entry; applied on the watchdog thread in the order
    // queued.
    struct Request {
        enum Kind { touch, pause, registration, unregistration } kind;
        std::thread::id id;
        uint32_t osId = 0;
        std::string text;
        // Changes nothing that its batch leaves behind (markSuperseded).
        bool superseded = false;
    };

    explicit Impl(const Timing& t)
        : heartbeatTimer(context), parentTimer(context), tickTimer(context), drainTimer(context), timing(t) {
        entries.max_load_factor(1.0);
    }

    void start() {
        running = !svc<SettingsManager>()->getBool(SettingsManager::kBatchMode, false);
        if (running) {
            startThread();
        }
        try {
            const int32_t parent = ParentPid.toInt();
            if (parent != 0) {
                parentAliveCheckExpired({});
                QS_LOG_INFO("Parent alive watcher established. Parent Id: {}", parent);
            }
        } catch (...) {
        }
        if (running) {
            boost::asio::post(context, [this]() {
                armTick();
                armDrain();
            });
        }
    }

    // Starts the thread once: at the start unless in BatchMode, else with the first look.
    void startThread() {
        std::lock_guard lock(threadMutex);
        if (threadStarted) {
            return;
        }
        threadStarted = true;
        workGuard = std::make_unique<WorkGuard>(context.get_executor());
        thread = std::thread([this]() { context.run(); });
        boost::asio::post(context, []() { platform::setCurrentThreadName("watchdog"); });
    }

    // One look and its timer. The timer lives in `looks`, destroyed before the context; the
    // handle reaches the look through the slot alone.
    struct Looking {
        Looking(boost::asio::io_context& context, std::chrono::nanoseconds every, std::shared_ptr<Look::Slot> s)
            : timer(context), period(every), slot(std::move(s)) {}
        ClockTimer timer;
        std::chrono::nanoseconds period;
        std::shared_ptr<Look::Slot> slot;
    };

    void armLook(Looking& looking) {
        looking.timer.expires_after(looking.period);
        looking.timer.async_wait([this, &looking](const boost::system::error_code& error) {
            if (!error && takeLook(*looking.slot)) {
                armLook(looking);
            }
        });
    }

    static bool takeLook(Look::Slot& slot);

    // Requests wait in a queue that the watchdog thread empties once per pacing interval: waking
    // that thread for each of them (thousands a second while files are sent) would cost more
    // than all the watching. A deadline is thereby re-armed at most one pacing interval late.
    void queue(Request request) {
        std::lock_guard lock(pendingMutex);
        pending.push_back(std::move(request));
    }

    void armDrain() {
        drainTimer.expires_after(pacing());
        drainTimer.async_wait([this](const boost::system::error_code& error) {
            if (error) {
                return;
            }
            drain();
            armDrain();
        });
    }

    void drain() {
        {
            std::lock_guard lock(pendingMutex);
            draining.swap(pending);
        }
        markSuperseded();
        for (Request& request : draining) {
            if (request.superseded) {
                continue;
            }
            switch (request.kind) {
            case Request::touch:
                touchEntry(request.id, std::move(request.text));
                break;
            case Request::pause:
                pauseEntry(request.id);
                break;
            case Request::registration:
                registerEntry(request.id, request.osId, request.text);
                break;
            case Request::unregistration:
                entries.erase(request.id);
                break;
            }
        }
        draining.clear();
    }

    // Marks the requests of the batch that change nothing it leaves behind, as it is applied in
    // one go: whatever a thread asked before it unregisters (a helper around a short piece of
    // work would make its entry and timers only to drop them again), and a touch that the same
    // thread's next request, another touch, re-arms again.
    void markSuperseded() {
        threadsAhead.clear();
        for (auto request = draining.rbegin(); request != draining.rend(); ++request) {
            auto ahead = std::find_if(threadsAhead.begin(), threadsAhead.end(),
                                      [&](const ThreadAhead& known) { return known.id == request->id; });
            if (ahead == threadsAhead.end()) {
                request->superseded = false;
                ahead = threadsAhead.insert(threadsAhead.end(), ThreadAhead{request->id, false, request->kind});
            } else {
                request->superseded = ahead->unregisters || (request->kind == Request::touch && ahead->next == Request::touch);
            }
            ahead->unregisters = ahead->unregisters || request->kind == Request::unregistration;
            ahead->next = request->kind;
        }
    }

    // A thread's touches closer together than this are not told apart.
    std::chrono::nanoseconds pacing() const { return timing.idleWarning / 300; }

    void armTick() {
        tickTimer.expires_after(timing.tick);
        tickTimer.async_wait([this](const boost::system::error_code& error) {
            if (error) {
                return;
            }
            lastTick = engineNow();
            armTick();
        });
    }

    void parentAliveCheckExpired(const boost::system::error_code& error) {
        if (error) {
            return;
        }
        const int32_t parent = ParentPid.toInt();
        if (!platform::isProcessAlive(parent)) {
            QS_LOG_INFO("Parent process die. Shutting down ...");
            platform::exitApplication(0);
        }
        // The first check runs on the constructing thread; the timer itself is used only on the
        // watchdog thread.
        if (!running) {
            return;
        }
        boost::asio::post(context, [this]() {
            parentTimer.expires_after(timing.parentCheck);
            parentTimer.async_wait([this](const boost::system::error_code& e) { parentAliveCheckExpired(e); });
        });
    }

    void armHeartbeatDeadline(std::string name) {
        heartbeatTimer.expires_after(timing.mainLoopDeadline);
        heartbeatTimer.async_wait([this, name = std::move(name)](const boost::system::error_code& error) {
            heartbeatWarnExpired(error, name);
        });
    }

    void heartbeatWarnExpired(const boost::system::error_code& error, const std::string& name) {
        if (error) {
            return;
        }
        if (lastTick + timing.suspensionGuard > engineNow()) {
            QS_LOG_ERROR("Long heartbeat handler invocation. {}", name);
        }
        armHeartbeatDeadline(name);
    }

    void registerEntry(std::thread::id id, uint32_t osId, const std::string& name) {
        auto found = entries.find(id);
        if (found == entries.end()) {
            found = entries.emplace(id, std::make_shared<ThreadHealthEntry>(*this, name)).first;
            found->second->update();
        }
        found->second->startedIn = name;
        found->second->lastCallMessage = name;
        found->second->osThreadId = osId;
    }

    void touchEntry(std::thread::id id, std::string message) {
        auto found = entries.find(id);
        if (found == entries.end()) {
            return;
        }
        found->second->lastCallMessage = std::move(message);
        found->second->update();
    }

    void pauseEntry(std::thread::id id) {
        auto found = entries.find(id);
        if (found == entries.end()) {
            return;
        }
        found->second->warnTimer.cancel();
        found->second->errorTimer.cancel();
    }

    using WorkGuard = boost::asio::executor_work_guard<boost::asio::io_context::executor_type>;

    // The context is declared first, so it is destroyed last: the timers below, the entries'
    // included, use its timer service until they are gone. Its pending handlers, destroyed with
    // it, hold only weak pointers to the entries.
    boost::asio::io_context context;
    std::unique_ptr<WorkGuard> workGuard;
    std::mutex threadMutex;
    bool threadStarted = false;
    std::thread thread;
    bool running = false;
    // Only the watchdog thread touches the list once a look is in it.
    std::list<Looking> looks;
    ClockTimer heartbeatTimer;
    ClockTimer parentTimer;
    ClockTimer tickTimer;
    ClockTimer drainTimer;
    std::mutex pendingMutex;
    std::vector<Request> pending;
    // Only the watchdog thread uses it; kept to reuse its storage.
    std::vector<Request> draining;
    // What markSuperseded knows of a thread's later requests in the batch; storage kept too.
    struct ThreadAhead {
        std::thread::id id;
        bool unregisters = false;
        Request::Kind next{};
    };
    std::vector<ThreadAhead> threadsAhead;
    std::chrono::system_clock::time_point lastTick{};
    const Timing timing;
    std::unordered_map<std::thread::id, std::shared_ptr<ThreadHealthEntry>> entries;
    // The heartbeat line's pacing; only the main loop uses it. The first line is due at once.
    int64_t nextHeartbeatMs = 0;
    int32_t heartbeatsLeft = 3;
};

WatchDog::WatchDog() : WatchDog(Timing()) {}

WatchDog::WatchDog(const Timing& timing) : impl_(timing) {
    impl_->start();
}

WatchDog::~WatchDog() {
    stop();
}

namespace {

// What the calling thread last told a watchdog. Touches come from per-block loops, thousands a
// second: one post per pacing interval (1/300 of the idle warning, 1 s unscaled) keeps every
// deadline within that interval of the truth without waking the watchdog thread for each.
struct LastTouch {
    const void* watchDog = nullptr;
    Clock::SteadyTime postedAt{};
    std::string message;
};
thread_local LastTouch lastTouch;

// True when this touch must reach the watchdog thread; records it as posted.
bool touchDue(const void* watchDog, std::chrono::nanoseconds pacing, std::string_view message) {
    const auto now = clock().steadyNow();
    if (lastTouch.watchDog == watchDog && now - lastTouch.postedAt < pacing && lastTouch.message == message) {
        return false;
    }
    lastTouch.watchDog = watchDog;
    lastTouch.postedAt = now;
    lastTouch.message = message;
    return true;
}

// The next touch of the calling thread is posted whatever came before.
void forgetLastTouch() {
    lastTouch.watchDog = nullptr;
}

} // namespace

void WatchDog::touch(std::string_view message) {
    if (!impl_->running || !touchDue(&*impl_, impl_->pacing(), message)) {
        return;
    }
    impl_->queue({Impl::Request::touch, std::this_thread::get_id(), 0, std::string(message)});
}

void WatchDog::pause() {
    forgetLastTouch();
    if (!impl_->running) {
        return;
    }
    impl_->queue({Impl::Request::pause, std::this_thread::get_id(), 0, {}});
}

void WatchDog::registerThread(const std::string& name) {
    forgetLastTouch();
    if (!impl_->running) {
        return;
    }
    impl_->queue({Impl::Request::registration, std::this_thread::get_id(), currentOsThreadId(), name});
}

void WatchDog::unregisterThread() {
    forgetLastTouch();
    if (!impl_->running) {
        return;
    }
    impl_->queue({Impl::Request::unregistration, std::this_thread::get_id(), 0, {}});
}

void WatchDog::updateHeartbeat(std::string name) {
    touch("void qs::WatchDog::updateHeartbeat(std::string)");
    Impl& impl = *impl_;
    if (!impl.running) {
        return;
    }
    // The timer also re-arms itself on the watchdog thread; both go through that thread.
    boost::asio::post(impl.context, [&impl, name = std::move(name)]() mutable { impl.armHeartbeatDeadline(std::move(name)); });

    if (ParentPid.value().empty() || impl.heartbeatsLeft == 0) {
        return;
    }
    const int64_t now = nowMs();
    if (now <= impl.nextHeartbeatMs) {
        return;
    }
    printLine("heartbeat");
    impl.nextHeartbeatMs = now + std::chrono::duration_cast<std::chrono::milliseconds>(impl.timing.heartbeatLine).count();
    if (HeartbeatTest.toBool()) {
        --impl.heartbeatsLeft;
    }
}

void WatchDog::stop() {
    Impl& impl = *impl_;
    {
        std::lock_guard lock(impl.threadMutex);
        if (!impl.thread.joinable()) {
            return;
        }
    }
    impl.workGuard.reset();
    impl.context.stop();
    if (impl.thread.get_id() == std::this_thread::get_id()) {
        // Stopped from one of its own handlers (a shutdown slot run by the parent watch).
        impl.thread.detach();
        return;
    }
    impl.thread.join();
}

struct WatchDog::Look::Slot {
    std::mutex mutex;
    std::function<void()> look;
};

bool WatchDog::Impl::takeLook(Look::Slot& slot) {
    std::lock_guard lock(slot.mutex);
    if (!slot.look) {
        return false;
    }
    slot.look();
    return true;
}

WatchDog::Look::Look(std::shared_ptr<Slot> slot) : slot_(std::move(slot)) {}

WatchDog::Look::~Look() {
    end();
}

WatchDog::Look& WatchDog::Look::operator=(Look&& other) noexcept {
    if (this != &other) {
        end();
        slot_ = std::move(other.slot_);
    }
    return *this;
}

void WatchDog::Look::end() {
    if (slot_) {
        std::lock_guard lock(slot_->mutex);
        slot_->look = nullptr;
    }
}

WatchDog::Look WatchDog::addLook(std::chrono::nanoseconds period, std::function<void()> look) {
    auto slot = std::make_shared<Look::Slot>();
    slot->look = std::move(look);
    Impl& impl = *impl_;
    impl.startThread();
    boost::asio::post(impl.context, [&impl, period, slot] { impl.armLook(impl.looks.emplace_back(impl.context, period, slot)); });
    return Look(std::move(slot));
}

WatchDogHelper::WatchDogHelper(WatchDog* watchDog, const std::string& name) : watchDog_(watchDog) {
    watchDog_->registerThread(name);
}

WatchDogHelper::~WatchDogHelper() {
    watchDog_->unregisterThread();
}

} // namespace qs
