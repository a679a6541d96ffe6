#pragma once
// Collects the log records emitted while the object lives, for tests that check what was logged.
// Records may arrive from any thread.

#include "utils/LogEntry.h"

#include <boost/signals2/connection.hpp>

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

namespace qs::test {

class LogCapture {
public:
    LogCapture()
        : connection_(logs::logSignal.connect([this](const LogEntry& entry) {
              std::lock_guard lock(mutex_);
              entries_.push_back(entry);
          })) {}

    std::vector<LogEntry> entries() const {
        std::lock_guard lock(mutex_);
        return entries_;
    }

    // Messages of the given level (any level when 0) that contain the text.
    std::vector<std::string> find(const std::string& text, logs::LogLevel level = logs::LogLevel(0)) const {
        std::vector<std::string> found;
        for (const auto& entry : entries()) {
            if ((level == 0 || entry.level == level) && entry.message.find(text) != std::string::npos) {
                found.push_back(entry.message);
            }
        }
        return found;
    }

    bool contains(const std::string& text, logs::LogLevel level = logs::LogLevel(0)) const {
        return !find(text, level).empty();
    }

    void clear() {
        std::lock_guard lock(mutex_);
        entries_.clear();
    }

private:
    mutable std::mutex mutex_;
    std::vector<LogEntry> entries_;
    boost::signals2::scoped_connection connection_;
};

} // namespace qs::test
