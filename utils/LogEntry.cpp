#include "utils/LogEntry.h"

#include <nlohmann/json.hpp>

namespace qs::logs {

LogSignal logSignal;

const char* levelName(LogLevel level) {
    switch (level) {
    case FATAL: return "FATAL";
    case ERROR: return "ERROR";
    case WARNING: return "WARNING";
    case INFO: return "INFO";
    case TRACE: return "TRACE";
    default: return "";
    }
}

void emitLog(LogLevel level, std::string message, const SourceLocation& location, std::function<void(nlohmann::json&)> extra) {
    LogEntry entry;
    entry.setLevel(level).setMessage(std::move(message)).setLocation(location);
    if (extra) {
        entry.setExtra(std::move(extra));
    }
    logSignal(std::move(entry));
}

} // namespace qs::logs
