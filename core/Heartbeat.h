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
// the failing handler's name as heartbeat_handler. addHandler is not synchronised: call it before
// run() or from the loop's own thread.

#include "utils/PImpl.h"

#include <boost/exception/error_info.hpp>
#include <boost/function.hpp>

#include <chrono>
#include <cstdint>
#include <string>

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

    // Inserts before the first handler named beforeName (exact match); appends when beforeName is
    // empty or not registered. Names need not be unique.
    void addHandler(const std::string& name, Handler handler, const std::string& beforeName = {});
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
