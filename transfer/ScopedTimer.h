#pragma once
// Measures the life of a scope on the engine's monotonic clock (qs::clock()) and hands the
// elapsed time to a callback when the scope ends, also when it ends by an exception. The
// uploader's timing lines use it. The callback runs inside a destructor: whatever it throws is
// swallowed.

#include <chrono>
#include <functional>

namespace qs {

class ScopedTimer {
public:
    using Callback = std::function<void(std::chrono::duration<double>)>;

    explicit ScopedTimer(Callback callback);
    ~ScopedTimer();
    ScopedTimer(const ScopedTimer&) = delete;
    ScopedTimer& operator=(const ScopedTimer&) = delete;

private:
    std::chrono::steady_clock::time_point start_;
    Callback callback_;
};

} // namespace qs
