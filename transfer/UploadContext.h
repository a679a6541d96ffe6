#pragma once
// One file's upload as each of its stages sees it (transfer/ContentPreparation.h,
// transfer/ResumeRecord.h, transfer/S3Writer.h, transfer/UploadCommit.h): the job and the cloud
// folder, the object being uploaded, where its bytes are read from, and the reports every stage
// makes about it: a job error, a state notice, the stop test and the test that the file is still
// the one being sent.
//
// The uploader owns one per run (transfer/Uploader.cpp) and the stages keep a reference to it.
// Worker bodies of one uploader run one at a time (hand-off, sequence, re-posted sequence), so
// nothing here is locked. checkInterrupt and checkObjectChanges throw qs::http::BreakExecution;
// report builds one (logging it and publishing the job error) for the caller to throw.

#include "core/BackupSet.h"
#include "core/CFSObject.h"
#include "http/HttpError.h"
#include "utils/Clock.h"
#include "utils/LogEntry.h"
#include "utils/Types.h"

#include <nlohmann/json_fwd.hpp>

#include <atomic>
#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <string>
#include <utility>

namespace qs {

class Uploader;
class VShadowFile;

struct UploadContext {
    UploadContext(Uploader* owner, const BackupSet::Ptr& job);
    ~UploadContext();
    UploadContext(const UploadContext&) = delete;
    UploadContext& operator=(const UploadContext&) = delete;

    // The job error of a failure with the object's paths, logged and published; throw it.
    http::BreakExecution report(const std::string& message, logs::LogLevel level, const SourceLocation& location) const;
    // Publishes the file's state: a file event and an upload state document.
    void notify(CFSObject::Event event, const std::string& details, uint64_t percent);
    // Whether anything listens to what notify publishes (details worth building).
    static bool notifyListened();
    // Throws "Interrupt occurred" once the job was told to stop; an upload without a job can't be
    // stopped this way.
    void checkInterrupt();
    // Throws the job error "File was changed during the uploading" (or "... deleted ...") when
    // the file's size or time differs from the object's; looks at most every 5 s (every time while
    // the report interval is 0). A file read through a shadow copy is not looked at.
    void checkObjectChanges();
    // The same look, made now: after a pass has read the file to its end, whatever it read is
    // taken only while the file still has the size and time the upload started from (a file that
    // grew while it was read would otherwise be stored with bytes its record does not count).
    void checkObjectUnchanged();
    // The look of checkObjectUnchanged, and the bytes a pass read from the file to its end against
    // the size the upload started from: a file that gives more (or fewer) bytes than its size
    // said, as the files of /proc do, is a changed file too.
    void checkReadToEnd(uint64_t bytesRead);
    // The file whose bytes are read: the shadow copy when one is in use.
    Path readPath() const;

    // The extra fields of every log line of the upload: "jobId", "jobName", "localPath",
    // "cloudPath".
    void fillLogContext(nlohmann::json& extra) const;

    // How often (at most) a running upload reports progress and checks for a stop request or a
    // changed file, in seconds; 2 unless a test sets it (Uploader::setReportInterval).
    static std::atomic<int64_t> reportIntervalSeconds;

    Uploader* owner;
    BackupSet::Ptr backupSet;
    CFSObject parent;
    CFSObject::Opt cloudObject;
    // The object the caller found at the file's cloud path whose content was never committed (an
    // upload that ended on the way or is still under way, INCOMPLETE): the upload replaces it
    // and never fills it (transfer/UploadCommit.h).
    CFSObject::Opt unfinished;
    // The file changed, vanished or could not be opened during the upload.
    bool objectChanged = false;
    time_t lastChangeCheck = 0;
    // Set when a locked file is read through a volume shadow copy.
    std::unique_ptr<VShadowFile> shadow;
    // Start of the timed part of the upload (speed and time left).
    Clock::SteadyTime startTime = clock().steadyNow();
    std::function<void(nlohmann::json&)> logContext;
};

// Throws qs::http::BreakExecution "Interrupt occurred" once the job was told to stop; nothing
// without a job.
void checkUploadInterrupt(const BackupSet::Ptr& job);

// Sends a text to the command-line listener of jsonOutputSignal, when there is one.
void publishUploadText(const std::string& text);
bool uploadTextListened();

// The same with the text formatted only when there is a listener.
template <typename Arg, typename... Args>
void publishUploadText(fmt::format_string<Arg, Args...> format, Arg&& arg, Args&&... args) {
    if (uploadTextListened()) {
        publishUploadText(fmt::format(format, std::forward<Arg>(arg), std::forward<Args>(args)...));
    }
}

} // namespace qs
