/*
 * Subscribes to the log signal and stores a copy of each record, so that a test can query or await
 * what was logged. The slot runs on the logging thread and appends under the mutex; the queries
 * take the same mutex and return copies, so results stay valid while logging goes on. Waiting
 * polls through the same queries.
 */
#include "tests/support/LogCapture.h"

namespace qs::test {

LogCapture::LogCapture()
    : connection_(logs::logSignal.connect([this](const LogEntry& entry) {
          LogEntry kept = entry;
          if (entry.extra) {
              // Never let the capture break the log statement under test.
              nlohmann::json extra = nlohmann::json::object();
              // Runs before the lock is taken, so the callback does not hold up other threads; if
              // it throws, whatever it had written by then is kept.
              try {
                  entry.extra(extra);
              } catch (...) {
              }
              // Later calls replay the JSON already read instead of running the original callback.
              kept.extra = [extra](nlohmann::json& into) { into.update(extra); };
          }
          std::lock_guard lock(mutex_);
          entries_.push_back(std::move(kept));
      })) {}

LogCapture::~LogCapture() {
    connection_.disconnect();
}

std::vector<std::string> LogCapture::find(logs::LogLevel level, const std::string& text) const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> found;
    for (const LogEntry& entry : entries_) {
        if (entry.level == level && entry.message.find(text) != std::string::npos) {
            found.push_back(entry.message);
        }
    }
    return found;
}

std::vector<nlohmann::json> LogCapture::extras(logs::LogLevel level, const std::string& text) const {
    std::lock_guard lock(mutex_);
    std::vector<nlohmann::json> found;
    for (const LogEntry& entry : entries_) {
        if (entry.level == level && entry.message.find(text) != std::string::npos) {
            nlohmann::json extra = nlohmann::json::object();
            if (entry.extra) {
                entry.extra(extra);
            }
            found.push_back(std::move(extra));
        }
    }
    return found;
}

std::vector<std::string> LogCapture::messages() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> all;
    for (const LogEntry& entry : entries_) {
        all.push_back(entry.message);
    }
    return all;
}

bool LogCapture::waitFor(logs::LogLevel level, const std::string& text, size_t atLeast,
                         std::chrono::milliseconds limit) const {
    // Each poll takes the lock anew, so logging threads can append in between.
    return waitUntil([&]() { return count(level, text) >= atLeast; }, limit);
}

} // namespace qs::test
