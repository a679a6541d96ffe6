#include "transfer/FileEvent.h"

#include "utils/StringUtil.h"

#include <fmt/format.h>

namespace qs {

http::BreakExecution emitFileEvent(const JobSetPtr& job, const CFSObject& object, const std::string& operation,
                                   int level, const SourceLocation& location) {
    // Each place in quotes, shown as a terminal should get it (control characters, bytes that are
    // not UTF-8 and direction changes escaped): the text reaches the command line's messages.
    const auto quoted = [](const Path& path) { return "\"" + util::shownText(path.string()) + "\""; };
    const std::string localPath = object.getLocalPath().empty() ? std::string() : quoted(object.getLocalPath());
    const std::string trunkPath = object.getTrunkPath().empty() ? std::string() : quoted(object.getTrunkPath());
    std::string text;
    if (localPath.empty()) {
        text = fmt::format("{} {}", operation, trunkPath);
    } else if (trunkPath.empty()) {
        text = fmt::format("{} {}", operation, localPath);
    } else {
        // A sentence that names both places: the file here and its object in the cloud.
        text = fmt::format("{} {} (in the cloud {})", operation, localPath, trunkPath);
    }
    const auto logLevel = static_cast<logs::LogLevel>(level);
    logs::emitLog(logLevel, text, location);
    jobErrorSignal(job, object, operation, logLevel);
    return http::BreakExecution(text, "", logLevel == logs::INFO);
}

} // namespace qs
