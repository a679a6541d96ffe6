#pragma once
// The engine's main loop: an ordered list of named handlers that the main thread calls one after
// another, turn after turn, with a pause of five seconds between turns (cut short by wake()),
// until stop().
//
// Before each handler the loop tells the watchdog its name (the watchdog measures how long it
// runs and writes the "heartbeat" line of a child engine). The name of the running handler can
// be read from any thread (currentHandler), for crash reports.
//
// A handler's exception ends run() and reaches its caller unchanged; Boost.Exception types carry
// the failing handler's name as heartbeat_handler. addHandler and addOwnedHandler may be called
// from any thread; a handler added during a turn runs from the next turn on.
//
// A handler that uses an object which may go before the loop does is added with addOwnedHandler:
// the Registration it returns removes the handler when the owner lets it go, and waits for a call
// of it that is under way on the loop's thread (let go on the loop's thread itself, the handler is
// only not called again).

#include "utils/PImpl.h"

#include <boost/exception/error_info.hpp>
#include <boost/function.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>

namespace qs {

using heartbeat_handler = boost::error_info<struct tag_heartbeat_handler, std::string>;

class Heartbeat {
public:
    using Handler = boost::function<void()>;

    // The pause between turns is five slices; tests shorten the slice.
    explicit Heartbeat(std::chrono::milliseconds pauseSlice = std::chrono::seconds(1));
    virtual ~Heartbeat();
    Heartbeat(const Heartbeat&) = delete;
    Heartbeat& operator=(const Heartbeat&) = delete;

    // Removes its handler when destroyed or reset; does nothing once the loop is gone. Move-only.
    class Registration {
    public:
        Registration() = default;
        explicit Registration(std::function<void()> remove) : remove_(std::move(remove)) {}
        Registration(Registration&& other) noexcept : remove_(std::exchange(other.remove_, nullptr)) {}
        Registration& operator=(Registration&& other) noexcept;
        Registration(const Registration&) = delete;
        Registration& operator=(const Registration&) = delete;
        ~Registration() { reset(); }
        void reset();

    private:
        std::function<void()> remove_;
    };

    // Inserts before the first handler named beforeName (exact match); appends when beforeName is
    // empty or not registered. Names need not be unique.
    void addHandler(const std::string& name, Handler handler, const std::string& beforeName = {});
    // As addHandler; the handler stays only as long as the registration.
    [[nodiscard]] Registration addOwnedHandler(const std::string& name, Handler handler, const std::string& beforeName = {});
    // Runs the loop on the calling thread until stopped.
    void run();
    // Any thread. A turn under way still calls its remaining handlers; the loop then returns
    // before pausing, or at once when it is pausing.
    void stop();
    // Any thread. Starts the next turn now: ends the pause under way, or the next one when a turn
    // is running (a wake-up is never lost, and several before one pause count as one). For events
    // the handlers wait for, such as the end of a job.
    void wake();
    // Turns completed so far (all handlers called, the pause not yet over).
    uint64_t turns() const;
    // The name of the handler being called, or "none" between turns.
    std::string currentHandler() const;

    class Impl;

private:
    PImpl<Impl> impl_;
};

} // namespace qs
