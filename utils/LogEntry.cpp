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

std::string escapeControls(std::string_view text) {
    std::string escaped;
    escaped.reserve(text.size());
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if ((byte >= 0x20 && byte != 0x7f) || c == '\t') {
            escaped.push_back(c);
        } else if (c == '\n') {
            escaped += "\\n";
        } else if (c == '\r') {
            escaped += "\\r";
        } else {
            escaped += fmt::format("\\x{:02x}", byte);
        }
    }
    return escaped;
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
