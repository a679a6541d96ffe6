#pragma once
// Holds the first thread that logs a line starting with the given text until the test opens the
// gate: a seam to look at a run while it stands at a known step. Destroying the gate opens it.

#include "utils/LogEntry.h"

#include <boost/signals2/connection.hpp>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>

namespace qs::test {

class LogGate {
public:
    explicit LogGate(std::string prefix) : state_(std::make_shared<State>()) {
        connection_ = logs::logSignal.connect([state = state_, prefix = std::move(prefix)](const LogEntry& entry) {
            if (entry.message.starts_with(prefix) && state->armed.exchange(false)) {
                state->reached.set_value();
                state->opened.wait();
            }
        });
    }
    ~LogGate() { open(); }
    LogGate(const LogGate&) = delete;
    LogGate& operator=(const LogGate&) = delete;

    // True once a thread stands at the gate.
    template <typename Rep, typename Period>
    bool waitReached(std::chrono::duration<Rep, Period> limit) {
        return reached_.wait_for(limit) == std::future_status::ready;
    }
    void open() {
        if (!state_->isOpen.exchange(true)) {
            state_->open.set_value();
        }
    }

private:
    struct State {
        std::promise<void> reached;
        std::promise<void> open;
        std::shared_future<void> opened = open.get_future().share();
        std::atomic<bool> armed{true};
        std::atomic<bool> isOpen{false};
    };
    std::shared_ptr<State> state_;
    std::future<void> reached_ = state_->reached.get_future();
    boost::signals2::scoped_connection connection_;
};

} // namespace qs::test
