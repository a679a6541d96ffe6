#pragma once
// Paces repeated attempts after network failures. The first wait() returns at once; each later
// wait sleeps a random whole number of seconds between half of and the full bound, the bound
// starting at 5 s and doubling while below 300 s (5, 10, ..., 160, 320, 320, ...). More than 600 s
// between the end of one wait and the next start the sequence again at 5.
//
// Each retry loop owns its own object; there is no lock, so an object shared between threads
// needs the owner's lock. Time and the waits are those of
// the engine's clock (qs::clock()).

#include <cstdint>
#include <chrono>
#include <random>

namespace qs::http {

class BackoffDelayObject {
public:
    BackoffDelayObject();

    // Blocks for up to 320 s (except on the first call); throws nothing of its own.
    void wait();
    // The same, but never longer than `atMost` (a caller that gives up at a deadline).
    void wait(std::chrono::seconds atMost);
    // A whole number of seconds drawn uniformly from delay/2 (rounded down) to delay, inclusive;
    // changes nothing but the generator's state.
    int randomDelay();

    // The current upper bound in seconds.
    int64_t delay() const { return delay_; }

private:
    int64_t lastAttempt_ = 0;
    int64_t delay_ = 5;
    std::minstd_rand random_;
};

} // namespace qs::http
