/*
 * Calls named handlers in list order on the thread that calls run(), reporting each name to the
 * watchdog. Each turn works on a snapshot of the shared list, then pauses on a condition variable
 * that stop() and wake() cut short. Handlers can be added or removed meanwhile: a lock per entry
 * and its removed flag decide whether an entry of the snapshot is still called. Registrations hold
 * only weak pointers, so they may outlive the loop.
 */
#include "core/Heartbeat.h"

#include "core/WatchDog.h"
#include "utils/Clock.h"
#include "utils/InjectPtr.h"

#include <boost/exception/exception.hpp>
#include <boost/exception/info.hpp>

#include <atomic>
#include <condition_variable>
#include <algorithm>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

namespace qs {

namespace {
constexpr int pauseSlices = 5;
const char* const noHandler = "none";
} // namespace

class Heartbeat::Impl {
public:
    explicit Impl(std::chrono::milliseconds slice) : pauseSlice(slice) {}

    void enter(const std::string& name) {
        // Held across the watchdog call as well; the mutex is recursive, so the same thread could
        // read the name back during it.
        std::lock_guard lock(mutex);
        currentHandler = name;
        svc<WatchDog>()->updateHeartbeat(name);
    }

    void leave() {
        {
            std::lock_guard lock(mutex);
            currentHandler.reset();
        }
        svc<WatchDog>()->updateHeartbeat(noHandler);
    }

    // False when stopped during the pause.
    bool pause() {
        std::unique_lock lock(pauseMutex);
        // With the default slice of one second this waits at most 5 x 1 s. The predicate also
        // covers a wake() or stop() that came before the wait began.
        clock().waitFor(lock, stopWake, pauseSlice * pauseSlices, [this]() { return stopped.load() || woken; });
        woken = false;
        return !stopped;
    }

    void wake() {
        {
            std::lock_guard lock(pauseMutex);
            woken = true;
        }
        stopWake.notify_all();
    }

    void stop() {
        {
            // The flag is atomic, yet it is set under pauseMutex: otherwise the change and its
            // notification could fall between the pause's check and its sleep and be missed.
            std::lock_guard lock(pauseMutex);
            stopped = true;
        }
        stopWake.notify_all();
    }

    struct Entry {
        Entry(std::string n, Handler h) : name(std::move(n)), handler(std::move(h)) {}
        const std::string name;
        Handler handler;
        // Held by the loop while it calls the handler: a removal from another thread waits on it.
        std::mutex callMutex;
        // Makes a turn whose snapshot still holds the entry skip it.
        std::atomic<bool> removed{false};
    };
    // The handler list, shared with the registrations' removals (which may outlive the loop).
    struct Handlers {
        std::mutex mutex;
        // A list, so that inserting keeps every entry's place.
        std::list<std::shared_ptr<Entry>> entries;
        // Set at every snapshot; remove() compares it with its own thread to learn whether waiting
        // for a call would mean waiting for itself.
        std::thread::id loopThread;
    };

    std::shared_ptr<Entry> add(const std::string& name, Handler handler, const std::string& beforeName) {
        auto entry = std::make_shared<Entry>(name, std::move(handler));
        std::lock_guard lock(handlers->mutex);
        auto& entries = handlers->entries;
        auto position = entries.end();
        if (!beforeName.empty()) {
            // Handlers A and B with beforeName "B" become A, new, B; a name that is not found
            // leaves end(), which appends.
            position = std::find_if(entries.begin(), entries.end(), [&](const auto& e) { return e->name == beforeName; });
        }
        entries.insert(position, entry);
        return entry;
    }

    std::vector<std::shared_ptr<Entry>> snapshot() {
        std::lock_guard lock(handlers->mutex);
        handlers->loopThread = std::this_thread::get_id();
        return {handlers->entries.begin(), handlers->entries.end()};
    }

    static void remove(const std::weak_ptr<Handlers>& weakHandlers, const std::weak_ptr<Entry>& weakEntry) {
        const auto list = weakHandlers.lock();
        const auto entry = weakEntry.lock();
        if (!list || !entry) {
            return;
        }
        bool onLoopThread = false;
        {
            // Released before callMutex is waited for, so a handler under way can still add or
            // remove handlers.
            std::lock_guard lock(list->mutex);
            list->entries.remove(entry);
            onLoopThread = list->loopThread == std::this_thread::get_id();
        }
        // Taking callMutex here would deadlock when a handler removes itself, since the loop holds
        // it during the call.
        if (onLoopThread) {
            // No call of it can be under way on another thread; one under way here finishes.
            entry->removed = true;
            return;
        }
        // Once this lock is held no call is running, and the flag set under it stops a later one
        // from the snapshot.
        std::lock_guard call(entry->callMutex);
        entry->removed = true;
    }

    std::shared_ptr<Handlers> handlers = std::make_shared<Handlers>();
    std::atomic<bool> stopped{false};
    // A wake-up not yet taken by a pause; under pauseMutex.
    bool woken = false;
    std::atomic<uint64_t> turns{0};
    std::mutex pauseMutex;
    std::condition_variable stopWake;
    // A copy: a crash report may read it after an exception took the handler's entry away.
    std::optional<std::string> currentHandler;
    mutable std::recursive_mutex mutex;
    std::chrono::milliseconds pauseSlice;
};

Heartbeat::Heartbeat(std::chrono::milliseconds pauseSlice) : impl_(pauseSlice) {}

Heartbeat::~Heartbeat() = default;

Heartbeat::Registration& Heartbeat::Registration::operator=(Registration&& other) noexcept {
    // Without this check a self-move would reset first and so remove the handler.
    if (this != &other) {
        reset();
        remove_ = std::exchange(other.remove_, nullptr);
    }
    return *this;
}

void Heartbeat::Registration::reset() {
    // Emptied before the call, so a second reset finds nothing to do.
    if (const auto remove = std::exchange(remove_, nullptr)) {
        remove();
    }
}

void Heartbeat::addHandler(const std::string& name, Handler handler, const std::string& beforeName) {
    impl_->add(name, std::move(handler), beforeName);
}

Heartbeat::Registration Heartbeat::addOwnedHandler(const std::string& name, Handler handler, const std::string& beforeName) {
    const std::weak_ptr<Impl::Entry> entry = impl_->add(name, std::move(handler), beforeName);
    return Registration([handlers = std::weak_ptr<Impl::Handlers>(impl_->handlers), entry] { Impl::remove(handlers, entry); });
}

void Heartbeat::run() {
    Impl& impl = *impl_;
    while (!impl.stopped) {
        const auto turn = impl.snapshot();
        for (const auto& entry : turn) {
            std::unique_lock call(entry->callMutex);
            if (entry->removed) {
                continue;
            }
            impl.enter(entry->name);
            try {
                entry->handler();
            } catch (boost::exception& error) {
                // Adds the name to the exception in flight and rethrows that same object. leave()
                // is skipped, so currentHandler() still names the failing handler, and the turn is
                // not counted.
                error << heartbeat_handler(entry->name);
                throw;
            }
        }
        impl.leave();
        ++impl.turns;
        if (!impl.pause()) {
            return;
        }
    }
}

void Heartbeat::stop() {
    impl_->stop();
}

void Heartbeat::wake() {
    impl_->wake();
}

uint64_t Heartbeat::turns() const {
    return impl_->turns;
}

std::string Heartbeat::currentHandler() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->currentHandler.value_or(std::string(noHandler));
}

} // namespace qs
