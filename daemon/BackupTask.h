#pragma once
// One run of one backup job. The task owns two I/O contexts, each run by a detached thread of its
// own: the upload context runs the opening procedure (backupRunProc) and then the upload pass
// over every include path; the count context runs the counting pass over the folder include
// paths. The passes walk the folders with DirectoryTask objects, breadth-first, and every one of
// them holds the backup task; so do the context threads and every upload in flight. When the
// last of them lets go, the run's last step (finishTaskHandler: the job report, the final status
// and the log line that says what comes next) is posted to the worker pool; the task is freed
// once it has run (where the pool takes no more work, at the process's stop, it runs on the
// releasing thread).
//
// Ownership: always held by std::shared_ptr (start() creates it). Threads: start() and
// liveCount() from any thread; the rest belongs to the run's own threads and its directory
// tasks. A failure of the end-of-run step is logged, never thrown.

#include "core/BackupSet.h"
#include "core/MultiThreadExecutor.h"
#include "utils/PImpl.h"

#include <nlohmann/json_fwd.hpp>

#include <functional>
#include <memory>

namespace boost::asio {
class io_context;
}

namespace qs {

class counting_semaphore;
class UnchangedFiles;
class UploadLane;

class BackupTask : public std::enable_shared_from_this<BackupTask> {
public:
    using Ptr = std::shared_ptr<BackupTask>;

    // Starts one run of the job: marks it started, posts backupRunProc to the upload context and
    // starts the upload thread.
    static void start(const BackupSet::Ptr& job);
    // Backup tasks alive in the process (constructed and not yet through their end-of-run
    // step).
    static int liveCount();

    virtual ~BackupTask();
    BackupTask(const BackupTask&) = delete;
    BackupTask& operator=(const BackupTask&) = delete;

    // Starts a detached thread that runs the count context (true) or the upload context (false)
    // until it has no work left.
    void runIoSvc(bool countPass);
    // Queues work for the thread of a pass. Work queued for a pass whose thread has already run
    // out of work runs on the worker pool instead, still holding this task, so nothing posted
    // late is lost and the end of the run still waits for it.
    void post(bool countPass, std::function<void()> work);

    const BackupSet::Ptr& job() const;
    // One permit per file with an uploader; 1000 permits.
    counting_semaphore& uploadSemaphore();
    // The lane of the run's big files (daemon/UploadLane.h): a quarter of the workers.
    const std::shared_ptr<UploadLane>& bigUploadLane();
    // The files one pass found unchanged, for the other (daemon/UnchangedFiles.h).
    UnchangedFiles& unchangedFiles();
    // Keeps the job's worker-pool group alive until the run ends; the first token is kept.
    void keepWorkerGroup(const MultiThreadExecutor::WorkToken& token);
    // Adds "jobId" and "jobName" to the run's log records.
    const std::function<void(nlohmann::json&)>& logExtra() const;

    // The end-of-run step; run once, after the last holder let go.
    void finishTaskHandler();

    class Impl;

private:
    explicit BackupTask(BackupSet::Ptr job);

    // Counts the task among the live ones until the very end of its destruction, when the job
    // and everything else the task holds are let go (a caller that waits for liveCount() to drop
    // may then free the job), and then wakes the main loop.
    struct LiveMark {
        LiveMark();
        ~LiveMark();
        LiveMark(const LiveMark&) = delete;
        LiveMark& operator=(const LiveMark&) = delete;
    };

    LiveMark live_;
    PImpl<Impl> impl_;
};

// The opening procedure of a run, on the upload thread: reports the start, checks each include
// path and hands the good ones to the counting and upload passes.
void backupRunProc(const std::shared_ptr<BackupTask>& task);

// The error handler of the run's thread bodies and queued work; call only inside a catch block.
// Logs the failure at WARNING ("Error in thread proc {file}: [{function}] {text}") unless the
// process is shutting down; never throws.
void logRunFailure(const char* function, const char* file);

} // namespace qs
