/*
 * Escapes text for the log and sends finished records to the slots connected to one signal.
 * Escaping is applied to the arguments while a message is being formatted, so emitLog passes on
 * the message it is given without looking at it.
 */
#include "utils/LogEntry.h"

#include "utils/StringUtil.h"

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
    for (size_t at = 0; at < text.size();) {
        const char c = text[at];
        // Plain char may be signed: without the cast 0xe9 would be negative, miss the test against
        // 0x80 and be handled as a control character.
        const auto byte = static_cast<unsigned char>(c);
        if (byte >= 0x80) {
            // A byte of no well-formed UTF-8 sequence (a Latin-1 name) would make the log no text.
            const size_t length = util::utf8SequenceAt(text, at);
            if (length == 0) {
                escaped += fmt::format("\\x{:02x}", byte);
                ++at;
            } else {
                // Copying the sequence whole leaves at on the start of the next character: the
                // bytes c3 a9 move it by 2.
                escaped.append(text.substr(at, length));
                at += length;
            }
            continue;
        }
        if ((byte >= 0x20 && byte != 0x7f) || c == '\t') {
            escaped.push_back(c);
        } else if (c == '\n') {
            escaped += "\\n";
        } else if (c == '\r') {
            escaped += "\\r";
        } else {
            escaped += fmt::format("\\x{:02x}", byte);
        }
        ++at;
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
