#pragma once
// The inside of a restore task, shared by the task (daemon/RestoreTask.cpp) and its folder passes
// (daemon/RDirectoryTask.cpp). Not for other users: include RestoreTask.h.
//
// Who holds the Impl: the shell, every queued item, every queue thread, every download in flight
// and the completion tokens of a run (std::enable_shared_from_this). The queues, the folder
// registry and the retry wait are the only state shared between threads besides the database and
// the job, which lock themselves.

#include "cloud/RestRecords.h"
#include "core/MultiThreadExecutor.h"
#include "daemon/CountingSemaphore.h"
#include "daemon/RestoreTask.h"

#include <boost/system/error_code.hpp>
#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace qs {

class Downloader;
class TargetFolder;

class RestoreTask::Impl : public std::enable_shared_from_this<RestoreTask::Impl> {
public:
    // A first-in, first-out queue served by one thread that exists only while the queue has
    // work or a run of the task is under way. The thread takes items under the queue's mutex;
    // while a run is under way (runs > 0) it waits on `wakeup` for the next item, so a run whose
    // queue now and then runs dry keeps one thread rather than starting a new one each time.
    // Otherwise it leaves when it finds the queue empty, clearing the running flag under the same
    // mutex, so an item posted at any moment is either taken by the running thread or starts a
    // new one.
    struct Queue {
        explicit Queue(const char* threadName) : name(threadName) {}
        const char* name;
        std::mutex mutex;
        std::condition_variable wakeup;
        std::deque<std::function<void()>> items;
        bool running = false;
        int runs = 0;
    };

    explicit Impl(DeviceSet::Ptr job);
    ~Impl();

    // Queues the item and makes sure a thread serves the queue. Items end quietly on
    // qs::thread_interrupted; anything else they throw is logged and the queue goes on.
    void post(Queue& queue, std::function<void()> item);
    bool isRunning(Queue& queue);
    // A scan token begins a run (makeScanToken); the sweep it posts ends it. While any run is
    // under way the queues' threads stay for the next item.
    void runBegins();
    void runEnds();

    void run(const OnFinishCallback& onFinished, const OnFinishCallback& onIndexed);
    // False, after reporting, when the target folder (empty: the job's) cannot be used. A missing
    // target inside a device folder is made here (TargetFolder::openOwnGround) and, for the job's
    // own target, kept open as the run's root.
    bool isAvailableTargetPath(const Path& path);
    // The retry sweep and the end of a run; posted to the scan queue when the run's scan token
    // is released.
    void finishRunTaskHandler(const OnFinishCallback& onFinished);
    void finishTaskHandler();
    // The scan token whose release leads into finishRunTaskHandler.
    OnFinishFinalizer makeScanToken(const OnFinishCallback& onFinished);

    // Index and scan passes of one folder. Index tasks also hold runToken: the end of a run
    // waits for its listing, so rows written after a folder's scan are taken by the sweep.
    void startFolderPasses(const CFSObject& folder, const OnFinishFinalizer& scanToken,
                           const OnFinishFinalizer& indexToken);
    void postIndexTask(const CFSObject& folder, const OnFinishFinalizer& indexToken, const OnFinishFinalizer& runToken);
    void postScanTask(const CFSObject& folder, const OnFinishFinalizer& scanToken, bool descend);

    // Folders whose index pass is queued or running (index tasks register themselves from
    // construction to destruction): the scan of such a folder waits for the rows its listing
    // writes instead of ending early and leaving them to the retry sweep.
    void indexQueued(CfsId folderId);
    void indexDone(CfsId folderId);
    // An index pass wrote rows: a scan pass waiting for its folder looks again.
    void indexProgress();
    bool isIndexPending(CfsId folderId);
    // Counts the writes of index passes (indexProgress).
    uint64_t indexWrites();
    // Waits until the folder's index pass is over or an index pass wrote rows since indexWrites
    // gave `seen`, at most one second.
    void waitForIndexOf(CfsId folderId, uint64_t seen);

    // Index pass: whether a listed file must be fetched.
    bool needsDownload(const CFSObject& object, const Path& folderLocalPath);
    // Hands one file to a download on the worker pool.
    void downloadHandler(const CFSObject& object, const OnFinishFinalizer& token);
    void downloadFinished(const std::shared_ptr<Downloader>& downloader, const CFSObject& object,
                          OnFinishFinalizer& token);
    // Sets a failed file's row aside until its retry time, for the retry sweep. The sync job has
    // no sweep: its file is also queued in the object cache for the sync restorer, and the token
    // is told that the file is missing.
    void setAside(const CFSObject& object, const OnFinishFinalizer& token);
    // The attempt count of a failed file: its row's, or for the sync job the count kept in memory.
    int attemptOf(const CFSObject& object);
    // Records the end of a download that is over: `produced` holds the write time of the file it
    // produced, and is empty when it was given up.
    void downloadOver(const CFSObject& object, const OnFinishFinalizer& token,
                      std::optional<TimePoint> produced = std::nullopt);
    // The rows of a restore job's files whose download is over are written together, in one
    // transaction per group (a commit per file costs more than the row): a group is written when
    // it is full, when doneRowsPause has passed since its first row, and before the retry sweep.
    // Until its row is written, a file's id stays in the object cache's table Downloads, so no
    // pass takes the file up again; a kill loses only the rows still waiting, whose files the next
    // run fetches again. A row is recorded only after its file was placed.
    void recordDone(const CFSObject& row);
    void writeDoneRows();
    // The end of a file's hand-off: its id leaves table Downloads now, or with its row when that
    // waits to be written.
    void releaseDownload(const CFSObject& row);
    void restoreIncludedFile(const CFSObject& object, const OnFinishFinalizer& token);
    void doDownloadObject(const CFSObject& object, bool recursive, const OnFinishCallback& onFinished,
                          const OnFinishCallback& onIndexed);
    // A file handed on by download() is downloaded once at a time: false when its download is
    // under way already (a newer sync event, or the sync queue's retry, meeting it), and then it
    // is handed on again when that download ends (the last such hand-off; one it replaces ends
    // as done).
    bool takeHandedFile(const CFSObject& object, const OnFinishCallback& onFinished);
    void releaseHandedFile(CfsId id);

    // The job error report of restore work; the exception it makes is dropped.
    void reportJobError(const CFSObject& object, const std::string& message, int level);
    // The parameters of the cloud listings of a run: the job's cutoff, versions or not.
    ForEachFilesParams listingParams() const;
    // A folder of the run that could not be made: every file below it in the cloud that the run
    // would have fetched counts as not restored, and the job error names the folder, the reason
    // and that count. A listing that fails counts what it listed so far.
    void refuseFolder(const CFSObject& folder, const std::string& reason);
    // The folder nothing of the run may leave: the job's target, or the sync root's local path
    // for the sync job (empty while there is none).
    Path restoreRoot() const;
    // The local path lies inside the restore root, symbolic links resolved; false while there is
    // no root.
    bool isInsideTarget(const Path& local) const;
    // The restore root opened for the writes of the run: the job's target as it stood when the
    // run first opened it (a link on the way taken as it stood then, unless another user could
    // have placed it: TargetFolder::openOwnGround), the sync root as it stands now.
    // Every local folder and file of the run is reached from it, never through a link. Throws
    // std::system_error when there is none or it can't be opened.
    std::shared_ptr<const TargetFolder> rootFolder();
    // createLocalFolder below the opened root; why it failed, empty when the folder is there.
    std::string makeLocalFolder(const Path& local, TimePoint lastModified);
    // Gives a restored local folder its time, reached from the root; a failure is only traced.
    void setFolderTime(const Path& local, TimePoint time);
    // Removes a local file or tree below the root (TargetFolder::removeTree); a failure is only
    // traced.
    void removeLocal(const Path& local);
    // Blocks until the restore clock reaches the time; false when the job was asked to stop or
    // the process began to stop first.
    bool waitUntil(TimePoint deadline);
    // Waits while restores are paused, touching the watchdog under the name; throws
    // qs::thread_interrupted on a stop request.
    void waitWhilePaused(const char* watchName);

    // Logs an exception that ended a piece of work, unless the process is stopping.
    static void logWorkError(const char* function);
    // Runs the test seam's hook, if any (RestoreTask::setPassHook).
    static void passReached(PassPoint point, CfsId folder);

    const DeviceSet::Ptr job;
    const std::string jobId;
    const Path target;
    Queue indexQueue{"restore_index"};
    Queue scanQueue{"restore_scan"};
    // The scan queue, the one taker, wakes once per 16 downloads that end.
    counting_semaphore downloadPermits{100, 16};
    // Keeps the worker threads of the job's group from the start of a run's scan to its sweep:
    // without it every moment without a download in flight (a folder whose listing is awaited)
    // ends the group's threads, and the next file starts a new set. Touched on the scan queue only.
    MultiThreadExecutor::WorkToken workerGroup;
    std::function<void(nlohmann::json&)> logExtra;

private:
    void serve(Queue& queue);

    std::mutex registryMutex;
    std::condition_variable registryChanged;
    std::unordered_map<CfsId, int> pendingIndex;
    uint64_t indexWriteCount = 0;
    std::mutex waitMutex;
    std::condition_variable waitWakeup;
    const bool counted;
    std::mutex rootMutex;
    std::shared_ptr<const TargetFolder> openedRoot;
    // Held for a whole write of the waiting rows; taken before doneMutex.
    std::mutex doneWriteMutex;
    std::mutex doneMutex;
    std::vector<CFSObject> doneRows;
    // Ids of the rows waiting or being written.
    std::unordered_set<CfsId> doneIds;
    // A write of the waiting rows is scheduled.
    bool doneWriteDue = false;
    std::mutex handedMutex;
    // Files handed on by download() whose download has not ended, and what was handed on for
    // them meanwhile.
    struct HandedAgain {
        CFSObject object;
        OnFinishCallback onFinished;
    };
    std::unordered_set<CfsId> handedFiles;
    std::unordered_map<CfsId, HandedAgain> handedAgain;
    // Attempt counts of the sync job's files set aside after a failure, which have no row of the
    // job's table to count them in: 1 for a file not set aside, one more at every set-aside, gone
    // when its download is over. Guarded by handedMutex.
    std::unordered_map<CfsId, int> syncAttempts;
};

} // namespace qs
