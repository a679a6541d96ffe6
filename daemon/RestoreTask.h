#pragma once
// One running restore job: brings the cloud objects that a restore job of the device
// configuration names back to the job's target folder. The restore service creates one per due
// restore job; the sync restorer creates one for the sync job and also restores single objects
// through it (download).
//
// A run works folder by folder on two single-thread work queues of the task, each served by a
// thread that exists only while its queue has work: the index queue lists cloud folders into the
// job's rows of the progress table (qs::RestoreDAO), the scan queue walks those rows and hands
// files to downloads on the worker pool, in a group named by the job id. When the scan side has
// no work left, a retry sweep takes up the files set aside after failed attempts, waiting for
// their retry time; the run ends when no pending row is left. Only a failure a later attempt may
// cure sets a file aside: a file that fails for good (a local failure, the attempts spent), and
// every file below a folder of the target that can't be made, counts as not restored
// (JobSet::growNotRestored) at once. A run that ends without a stop deletes the job's rows; a
// stopped run leaves them, and the next run skips the files it already restored unchanged.
//
// Local paths come from cloud names: a name that is not one plain path component (".", "..",
// separators, NUL), or a path that resolves outside the job's target, is refused with a job error
// and nothing is written for it.
//
// Lifetime: the shell owns a reference to its Impl; every queued item, queue thread, download and
// completion token holds another, so the work of a run goes on after the shell is dropped, and
// the Impl ends when its last piece of work is gone, also after a stop: a stopped run's queued
// items still run, end at their stop check, and let their references go.
//
// Threads: start and download may be called from any thread (download runs its first steps on the
// caller's thread). Callbacks run on the thread that ends the last piece of work they wait for.

#include "core/CFSObject.h"
#include "core/DeviceSet.h"
#include "utils/InjectPtr.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

namespace qs {

// Completion of a restore run or of one restore: the job's stop-requested flag, or an error flag.
using OnFinishCallback = std::function<void(bool)>;
// A completion token: every piece of work of a pass holds a copy, and releasing the last copy
// performs the completion action. It points at an error flag (a heap bool, false until failing
// work sets it) or at nothing; an empty pointer with no owner is no token at all.
using OnFinishFinalizer = std::shared_ptr<bool>;

// A token whose last release calls the action with its flag (false for a token without flag).
// The action must not throw; whatever it throws is logged.
OnFinishFinalizer makeOnFinishFinalizer(bool withFlag, std::function<void(bool)> action);

// Live restore tasks of jobs other than the sync job.
extern std::atomic<int64_t> runningRestoreTasks;

class WatchDog;

// Registers the calling thread's work with the watchdog for the life of the object, as
// qs::WatchDogHelper does, but nests. The watchdog keeps one registration per thread, and a
// helper's end removes it whatever came before: a work item that registered itself on a thread
// already registered (a download hand-off on the scan queue or on the sync restorer's thread,
// an index pass on the index queue) left that thread unwatched for the rest of its life. Inside
// another RestoreWatch of the same thread and watchdog, this one only touches the watchdog with
// its name, and its end leaves the outer registration standing. One thread; not copyable.
class RestoreWatch {
public:
    // With the process's watchdog, held for the object's life: a restore thread may still be
    // ending while the process releases its services. Nothing is watched once it is released.
    explicit RestoreWatch(const char* name);
    RestoreWatch(WatchDog* watchDog, const char* name);
    ~RestoreWatch();
    RestoreWatch(const RestoreWatch&) = delete;
    RestoreWatch& operator=(const RestoreWatch&) = delete;

private:
    std::optional<InjectPtr<WatchDog>> held_;
    WatchDog* watchDog_;
    bool outermost_;
};

class RestoreTask {
public:
    explicit RestoreTask(DeviceSet::Ptr job);
    virtual ~RestoreTask();
    RestoreTask(const RestoreTask&) = delete;
    RestoreTask& operator=(const RestoreTask&) = delete;

    // Starts a run and returns at once. onFinished (may be empty) gets the job's stop-requested
    // flag at the very end of the run; onIndexed (may be empty) gets it once the listing of the
    // run is over.
    void start(OnFinishCallback onFinished, OnFinishCallback onIndexed);
    // Restores one object whose local path is set: a file, a folder alone, or a folder with its
    // tree (recursive). onFinished gets true when something was not produced; onIndexed, for a
    // tree, true when a local folder could not be made. A file whose download by this call is
    // still running is downloaded again once that download ends (only the last such call waits;
    // one it replaces gets false at once).
    void download(const CFSObject& object, bool recursive, OnFinishCallback onFinished, OnFinishCallback onIndexed);

    // Test seam: runs on the pass's thread at these points of the folder passes of every task:
    // before an index pass lists its folder, once the index pass has ended, and after a scan
    // pass's look for pending rows of its folder found none. Empty: nothing runs.
    enum class PassPoint { IndexStarts, IndexEnded, ScanFoundNothing };
    static void setPassHook(std::function<void(PassPoint point, CfsId folder)> hook);

    class Impl;

private:
    std::shared_ptr<Impl> impl_;
};

} // namespace qs
