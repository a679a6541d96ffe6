#include "transfer/ScopedTimer.h"

#include "utils/Clock.h"

namespace qs {

ScopedTimer::ScopedTimer(Callback callback)
    : start_(clock().steadyNow()), callback_(std::move(callback)) {}

ScopedTimer::~ScopedTimer() {
    try {
        if (callback_) {
            callback_(std::chrono::duration<double>(clock().steadyNow() - start_));
        }
    } catch (...) {
        // A timing line must never turn the end of a step into a crash.
    }
}

} // namespace qs
