#include "transfer/FileEvent.h"

#include <fmt/format.h>

namespace qs {

http::BreakExecution emitFileEvent(const JobSetPtr& job, const CFSObject& object, const std::string& operation,
                                   int level, const SourceLocation& location) {
    const Path& localPath = object.getLocalPath();
    const Path& trunkPath = object.getTrunkPath();
    // The paths as the log writes them: a name's control characters and the bytes of a name that
    // is not UTF-8 escaped.
    std::string text;
    if (localPath.empty()) {
        text = fmt::format("{} {}", operation, logs::loggable(trunkPath));
    } else if (trunkPath.empty()) {
        text = fmt::format("{} {}", operation, logs::loggable(localPath));
    } else {
        // A sentence that names both places: the file here and its object in the cloud.
        text = fmt::format("{} {} (in the cloud {})", operation, logs::loggable(localPath), logs::loggable(trunkPath));
    }
    const auto logLevel = static_cast<logs::LogLevel>(level);
    logs::emitLog(logLevel, text, location);
    jobErrorSignal(job, object, operation, logLevel);
    return http::BreakExecution(text, "", logLevel == logs::INFO);
}

} // namespace qs
