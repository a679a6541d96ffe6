/*
 * Connects an upload's stages to the listeners' signals and to the job's stop request. A stop or a
 * changed file becomes a thrown http::BreakExecution, a type that doBreakExecution in the uploader
 * takes as already reported and does not report again. Reports and state notices work with an
 * empty cloudObject, while the file checks need it set unless a shadow copy is in use.
 */
#include "transfer/UploadContext.h"

#include "core/Signals.h"
#include "core/VShadow.h"
#include "transfer/FileEvent.h"
#include "transfer/TransferLogContext.h"
#include "transfer/Uploader.h"
#include "utils/InjectPtr.h"
#include "utils/Util.h"

#include <boost/throw_exception.hpp>
#include <nlohmann/json.hpp>

namespace qs {

std::atomic<int64_t> UploadContext::reportIntervalSeconds{2};

bool uploadTextListened() {
    return !jsonOutputSignal.empty();
}

void publishUploadText(const std::string& text) {
    if (uploadTextListened()) {
        jsonOutputSignal(nlohmann::json(text));
    }
}

bool UploadContext::notifyListened() {
    return !fileEventSignal.empty() || !uploadEventSignal.empty();
}

// The lambda captures this and reads cloudObject at each call, so log lines follow the object as
// it is set or reset later.
UploadContext::UploadContext(Uploader* owner, const BackupSet::Ptr& job)
    : owner(owner), backupSet(job), logContext([this](nlohmann::json& extra) { fillLogContext(extra); }) {}

// Defined here because the unique_ptr member needs the complete VShadowFile type, which the header
// only declares.
UploadContext::~UploadContext() = default;

void UploadContext::fillLogContext(nlohmann::json& extra) const {
    fillTransferLogContext(extra, backupSet.get(), cloudObject);
}

http::BreakExecution UploadContext::report(const std::string& message, logs::LogLevel level,
                                           const SourceLocation& location) const {
    return emitFileEvent(backupSet, cloudObject ? *cloudObject : CFSObject(), message, level, location);
}

void checkUploadInterrupt(const BackupSet::Ptr& job) {
    if (!job) {
        return;
    }
    try {
        job->checkStopRequested();
    } catch (...) {
        // Whatever the job throws is replaced by this one type, so a stop does not end up reported
        // as "Upload aborted".
        BOOST_THROW_EXCEPTION(http::BreakExecution("Interrupt occurred", "", false));
    }
}

void UploadContext::checkInterrupt() {
    checkUploadInterrupt(backupSet);
}

void UploadContext::notify(CFSObject::Event event, const std::string& details, uint64_t percent) {
    static const CFSObject none;
    const CFSObject& object = cloudObject ? *cloudObject : none;
    // Without a listener (only the local server's rich interface connects one) the job pointer
    // the event takes is not copied: every copy counts on the job's holder.
    if (!fileEventSignal.empty()) {
        fileEventSignal(backupSet, object, event, details);
    }
    // Only a command-line link listens; without one, the event text is not built.
    if (uploadEventSignal.empty()) {
        return;
    }
    uploadEventSignal(nlohmann::json{{"localPath", object.getLocalPath().string()},
                                     {"cloudPath", object.getTrunkPath().string()},
                                     {"size", object.getSize()},
                                     {"progress", percent},
                                     {"state", CFSObject::eventToString(event)},
                                     {"details", details},
                                     {"isFile", object.isFile()}});
}

void UploadContext::checkObjectChanges() {
    if (shadow) {
        return;
    }
    const time_t now = std::chrono::system_clock::to_time_t(clock().systemNow());
    // With the last look at second 100, calls up to 105 return and 106 looks again. The initial 0
    // lets the first call look.
    if (lastChangeCheck + 5 >= now && reportIntervalSeconds.load() != 0) {
        return;
    }
    lastChangeCheck = now;
    checkObjectUnchanged();
}

void UploadContext::checkObjectUnchanged() {
    if (shadow) {
        return;
    }
    const Path& path = cloudObject->getLocalPath();
    // Times are compared in whole seconds, so 10.2 s and 10.9 s count as equal.
    if (util::fileSize(path) == cloudObject->getSize() &&
        std::chrono::time_point_cast<std::chrono::seconds>(util::lastWriteTime(path)) ==
            std::chrono::time_point_cast<std::chrono::seconds>(cloudObject->getLastModified())) {
        return;
    }
    objectChanged = true;
    throw report(util::existsRegularFile(path) ? "File was changed during the uploading"
                                               : "File was deleted during the uploading",
                 logs::INFO, QS_SOURCE_LOCATION());
}

void UploadContext::checkReadToEnd(uint64_t bytesRead) {
    // Runs first so that a deleted file is reported as deleted. With a shadow copy it returns at
    // once, and the byte count below is still compared: size 0 with 1200 bytes read throws.
    checkObjectUnchanged();
    if (bytesRead == cloudObject->getSize()) {
        return;
    }
    objectChanged = true;
    throw report("File was changed during the uploading", logs::INFO, QS_SOURCE_LOCATION());
}

Path UploadContext::readPath() const {
    return shadow ? shadow->getShadowPath() : cloudObject->getLocalPath();
}

} // namespace qs
