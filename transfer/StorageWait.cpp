/*
 * Keeps one process-wide record, guarded by a mutex, of how long the storage has been silent.
 * Exchange objects count themselves in and out of it, replies and alive() move its last sign
 * forward, and silence() measures from that sign.
 */
#include "transfer/StorageWait.h"

#include "utils/Clock.h"
#include "utils/StringUtil.h"

#include <mutex>
#include <utility>

namespace qs::storage_wait {

namespace {

struct State {
    std::mutex mutex;
    int inFlight = 0;
    // An exchange ended without an answer and none was answered since.
    bool unanswered = false;
    std::chrono::steady_clock::time_point lastSign;
    std::string address;
};

State& state() {
    static State instance;
    return instance;
}

} // namespace

Exchange::Exchange(const std::string& url) {
    std::string address = util::urlAddress(url);
    State& s = state();
    const std::lock_guard lock(s.mutex);
    // Only a start from idle resets the clock, so retries add up: begun at 0 s, failed at 10 s,
    // retried at 15 s, silence at 20 s reads 20 s.
    if (s.inFlight == 0 && !s.unanswered) {
        s.lastSign = clock().steadyNow();
    }
    ++s.inFlight;
    s.address = std::move(address);
}

Exchange::~Exchange() {
    State& s = state();
    const std::lock_guard lock(s.mutex);
    --s.inFlight;
    // Without this flag, the pause between a failed exchange and its retry would count as idle.
    if (!answered_) {
        s.unanswered = true;
    }
}

void Exchange::answered() {
    answered_ = true;
    State& s = state();
    const std::lock_guard lock(s.mutex);
    s.unanswered = false;
    s.lastSign = clock().steadyNow();
}

void alive() {
    State& s = state();
    const std::lock_guard lock(s.mutex);
    s.lastSign = clock().steadyNow();
}

std::optional<Silence> silence() {
    State& s = state();
    const std::lock_guard lock(s.mutex);
    if (s.inFlight == 0 && !s.unanswered) {
        return std::nullopt;
    }
    return Silence{s.address, clock().steadyNow() - s.lastSign};
}

} // namespace qs::storage_wait
