#include "tests/support/LogCapture.h"

namespace qs::test {

LogCapture::LogCapture()
    : connection_(logs::logSignal.connect([this](const LogEntry& entry) {
          std::lock_guard lock(mutex_);
          entries_.push_back(entry);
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

bool LogCapture::waitFor(logs::LogLevel level, const std::string& text, size_t atLeast,
                         std::chrono::milliseconds limit) const {
    return waitUntil([&]() { return count(level, text) >= atLeast; }, limit);
}

} // namespace qs::test
