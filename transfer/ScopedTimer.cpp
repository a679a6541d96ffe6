#include "transfer/ScopedTimer.h"

namespace qs {

ScopedTimer::ScopedTimer(Callback callback)
    : start_(std::chrono::steady_clock::now()), callback_(std::move(callback)) {}

ScopedTimer::~ScopedTimer() {
    try {
        if (callback_) {
            callback_(std::chrono::duration<double>(std::chrono::steady_clock::now() - start_));
        }
    } catch (...) {
        // A timing line must never turn the end of a step into a crash.
    }
}

} // namespace qs
