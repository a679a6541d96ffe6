#pragma once
// Collects the log records emitted while the object lives, from any thread.

#include "tests/support/TestSupport.h"
#include "utils/LogEntry.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace qs::test {

class LogCapture {
public:
    LogCapture();
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    // Records of that level whose message contains the text.
    std::vector<std::string> find(logs::LogLevel level, const std::string& text) const;
    size_t count(logs::LogLevel level, const std::string& text) const { return find(level, text).size(); }
    // The structured context of those records (an empty object for a record without), read when
    // the record was published: the context may name values that live only as long as the log
    // statement.
    std::vector<nlohmann::json> extras(logs::LogLevel level, const std::string& text) const;
    // Every message, in the order published, whatever its level.
    std::vector<std::string> messages() const;
    // Waits until at least that many such records arrived; false at the limit.
    bool waitFor(logs::LogLevel level, const std::string& text, size_t atLeast, std::chrono::milliseconds limit) const;

private:
    mutable std::mutex mutex_;
    std::vector<LogEntry> entries_;
    boost::signals2::scoped_connection connection_;
};

// Polls the condition every few milliseconds until it holds; false at the limit.
template <typename Condition>
bool waitUntil(Condition condition, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

} // namespace qs::test
