#include "core/Heartbeat.h"

#include "core/WatchDog.h"
#include "utils/Clock.h"
#include "utils/InjectPtr.h"

#include <boost/exception/exception.hpp>
#include <boost/exception/info.hpp>

#include <atomic>
#include <condition_variable>
#include <list>
#include <mutex>
#include <utility>

namespace qs {

namespace {
constexpr int pauseSlices = 5;
const char* const noHandler = "none";
} // namespace

class Heartbeat::Impl {
public:
    explicit Impl(std::chrono::milliseconds slice) : pauseSlice(slice) {}

    void enter(const std::string* name) {
        std::lock_guard lock(mutex);
        currentHandler = name;
        svc<WatchDog>()->updateHeartbeat(*name);
    }

    void leave() {
        {
            std::lock_guard lock(mutex);
            currentHandler = nullptr;
        }
        svc<WatchDog>()->updateHeartbeat(noHandler);
    }

    // False when stopped during the pause.
    bool pause() {
        std::unique_lock lock(pauseMutex);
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
            std::lock_guard lock(pauseMutex);
            stopped = true;
        }
        stopWake.notify_all();
    }

    std::atomic<bool> stopped{false};
    // A wake-up not yet taken by a pause; under pauseMutex.
    bool woken = false;
    std::atomic<uint64_t> turns{0};
    std::mutex pauseMutex;
    std::condition_variable stopWake;
    // A list, so that inserting keeps the address of every name stable.
    std::list<std::pair<std::string, Handler>> handlers;
    const std::string* currentHandler = nullptr;
    mutable std::recursive_mutex mutex;
    std::chrono::milliseconds pauseSlice;
};

Heartbeat::Heartbeat(std::chrono::milliseconds pauseSlice) : impl_(pauseSlice) {}

Heartbeat::~Heartbeat() = default;

void Heartbeat::addHandler(const std::string& name, Handler handler, const std::string& beforeName) {
    auto& handlers = impl_->handlers;
    auto position = handlers.end();
    if (!beforeName.empty()) {
        for (auto it = handlers.begin(); it != handlers.end(); ++it) {
            if (it->first == beforeName) {
                position = it;
                break;
            }
        }
    }
    handlers.emplace(position, name, std::move(handler));
}

void Heartbeat::run() {
    Impl& impl = *impl_;
    while (!impl.stopped) {
        for (auto& [name, handler] : impl.handlers) {
            impl.enter(&name);
            try {
                handler();
            } catch (boost::exception& error) {
                error << heartbeat_handler(name);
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
    return impl_->currentHandler ? *impl_->currentHandler : std::string(noHandler);
}

} // namespace qs
