#pragma once
// Log records and the one process-wide log signal. A log statement formats its message, builds
// one record with its source location and emits it synchronously on the calling thread; it reads
// no setting and applies no level threshold: that is the log writer's job. Records emitted while
// no slot is connected are lost.
//
//   QS_LOG_INFO("Local database {} opened", path);
//
// A qs::Path argument is written as its UTF-8 text in double quotes. Control characters of text
// and path arguments (names from the cloud or the disk) are written as escapes ("\n", "\x1b"), so
// that no name starts a forged line or drives the terminal that shows the log, and so are bytes
// of a name that is not UTF-8 ("caf\xe9"); a report that spans lines on purpose is passed as
// logs::Verbatim.

#include "utils/Types.h"

#include <boost/signals2/signal.hpp>
#include <fmt/format.h>
#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <type_traits>

namespace qs {

namespace logs {

// Smaller is more severe; a threshold T lets records with level <= T through. The two network
// log levels are routes, not severities.
enum LogLevel : uint32_t {
    NETLOG_CLIENT = 1,
    NETLOG_SERVER = 2,
    FATAL = 100,
    ERROR = 200,
    WARNING = 300,
    INFO = 400,
    TRACE = 500,
};

// "FATAL" ... "TRACE"; empty for the network levels and any other value.
const char* levelName(LogLevel level);

} // namespace logs

struct SourceLocation {
    const char* file = nullptr;
    uint32_t line = 0;
    const char* function = nullptr;

    SourceLocation& setFile(const char* value) { file = value; return *this; }
    SourceLocation& setLine(uint32_t value) { line = value; return *this; }
    SourceLocation& setFunction(const char* value) { function = value; return *this; }
};

// One log record. file and function point to static texts of the program.
struct LogEntry {
    logs::LogLevel level = static_cast<logs::LogLevel>(0);
    std::string message;
    // Adds structured context ("jobId", "localPath", ...) for the online log collector.
    std::function<void(nlohmann::json&)> extra;
    const char* file = nullptr;
    uint32_t line = 0;
    const char* function = nullptr;

    LogEntry& setLevel(logs::LogLevel value) { level = value; return *this; }
    LogEntry& setMessage(std::string value) { message = std::move(value); return *this; }
    LogEntry& setLocation(const SourceLocation& location) {
        file = location.file;
        line = location.line;
        function = location.function;
        return *this;
    }
    LogEntry& setExtra(std::function<void(nlohmann::json&)> value) { extra = std::move(value); return *this; }
};

namespace logs {

using LogSignal = boost::signals2::signal<void(LogEntry)>;
extern LogSignal logSignal;

// Emits one record; used by the QS_LOG macros.
void emitLog(LogLevel level, std::string message, const SourceLocation& location,
             std::function<void(nlohmann::json&)> extra = {});

// A log argument written as it stands, line breaks included.
struct Verbatim {
    std::string text;
};

// The text with C0 control characters other than tab, and DEL, as escapes: "\n", "\r", "\x1b";
// so is every byte outside well-formed UTF-8 ("caf\xe9").
std::string escapeControls(std::string_view text);

template <typename T>
decltype(auto) loggable(const T& value) {
    if constexpr (std::is_same_v<T, Path>) {
        return "\"" + escapeControls(value.string()) + "\"";
    } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
        return escapeControls(std::string_view(value));
    } else {
        return (value);
    }
}

template <typename... Values>
std::string formatEscaped(fmt::string_view format, const Values&... values) {
    return fmt::vformat(format, fmt::make_format_args(values...));
}

// fmt::format with the format checked against the arguments as given, and their texts escaped.
template <typename... Args>
std::string formatLog(fmt::format_string<Args...> format, Args&&... args) {
    return formatEscaped(static_cast<fmt::string_view>(format), loggable(args)...);
}

} // namespace logs
} // namespace qs

template <>
struct fmt::formatter<qs::logs::Verbatim> : fmt::formatter<std::string> {
    template <typename Context>
    auto format(const qs::logs::Verbatim& value, Context& context) const {
        return fmt::formatter<std::string>::format(value.text, context);
    }
};

template <>
struct fmt::formatter<qs::Path> : fmt::formatter<std::string> {
    template <typename Context>
    auto format(const qs::Path& path, Context& context) const {
        return fmt::formatter<std::string>::format("\"" + path.string() + "\"", context);
    }
};

#define QS_SOURCE_LOCATION() (::qs::SourceLocation{__FILE__, static_cast<uint32_t>(__LINE__), __PRETTY_FUNCTION__})

#define QS_LOG(level, ...) ::qs::logs::emitLog((level), ::qs::logs::formatLog(__VA_ARGS__), QS_SOURCE_LOCATION())
#define QS_LOG_EXTRA(level, extra, ...) \
    ::qs::logs::emitLog((level), ::qs::logs::formatLog(__VA_ARGS__), QS_SOURCE_LOCATION(), (extra))

#define QS_LOG_FATAL(...) QS_LOG(::qs::logs::FATAL, __VA_ARGS__)
#define QS_LOG_ERROR(...) QS_LOG(::qs::logs::ERROR, __VA_ARGS__)
#define QS_LOG_WARNING(...) QS_LOG(::qs::logs::WARNING, __VA_ARGS__)
#define QS_LOG_INFO(...) QS_LOG(::qs::logs::INFO, __VA_ARGS__)
#define QS_LOG_TRACE(...) QS_LOG(::qs::logs::TRACE, __VA_ARGS__)
