/*
 * Applies the cloud's queued sync events to the local sync folder and tells callers when a backup
 * has to wait for that work. startPass puts run() on a detached thread, which first retries
 * downloads left queued, then takes waiting events in id order and hands them to a handler by
 * type. Deletes, renames and similar events are marked done when their handler returns, downloads
 * by a completion callback that may outlive the pass. initialRun starts the job's whole restore
 * instead and records a baseline event. Atomic counters answer isBusy and allowsBackup, and a
 * generation number keeps completions of a replaced job away from them. Without a job set, neither
 * a pass nor the initial run does anything.
 */
#include "daemon/SyncRestorer.h"

#include "cloud/AccountInfo.h"
#include "cloud/CFSObjectSource.h"
#include "cloud/RestAccount.h"
#include "cloud/RestFiles.h"
#include "core/CFSDAO.h"
#include "core/LocalNames.h"
#include "utils/LogEntry.h"
#include "core/ProcessState.h"
#include "core/Signals.h"
#include "core/WatchDog.h"
#include "daemon/BackupTask.h"
#include "daemon/Dispatcher.h"
#include "daemon/RestoreTask.h"
#include "daemon/SyncDAO.h"
#include "daemon/SyncService.h"
#include "utils/Clock.h"
#include "utils/InjectPtr.h"
#include "utils/StringUtil.h"
#include "utils/TimeUtil.h"
#include "utils/Util.h"

#include <boost/filesystem.hpp>
#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace qs::sync {

namespace {

const char* const restorerThreadName = "sync_restorer";
const char* const restorerRunName = "void qs::sync::Restorer::run()";
const char* const nextEventName = "bool qs::sync::Restorer::processNextEvent()";

// Seconds a refusal for lack of space, or a download that failed for now, holds back the retry
// of queued downloads.
constexpr int64_t queueRetryDelay = 180;
// With a one-second wait after each failed try, a tree that won't go holds up the pass for about
// ten seconds.
constexpr int deleteAttempts = 10;

// Unscoped, so the plain integer stored with an event can be switched on and compared directly.
// The share kinds must stay numbered from ShareAdded up, as runDownload tells them from the others
// by that order.
enum EventType : int32_t {
    Deleted = 0,
    Download = 1,
    Renamed = 3,
    ShareAdded = 100,
    ShareAccepted = 101,
    ShareRevoked = 102,
};

// Holds a counter up for the life of the scope.
class CounterHold {
public:
    // Keeps a reference, so the counter must outlive the hold.
    explicit CounterHold(std::atomic<int>& counter) : counter_(counter) { ++counter_; }
    ~CounterHold() { --counter_; }
    CounterHold(const CounterHold&) = delete;
    CounterHold& operator=(const CounterHold&) = delete;

private:
    std::atomic<int>& counter_;
};

// Strictly below the folder: the folder itself does not count, nor anything a ".." or a link leads
// out of it.
bool isInsideSyncFolder(Path_cref path, Path_cref folder) {
    // An empty or relative path is refused before the folder comparison is made.
    return path.is_absolute() && names::isInsideFolder(folder, path);
}

std::string timeText(TimePoint time) {
    return toIsoString(std::chrono::system_clock::to_time_t(time));
}

} // namespace

// Shared with the restore-completion callbacks only weakly: a download that ends after the
// restorer is gone finds nothing to release or record.
class Restorer::Impl : public std::enable_shared_from_this<Restorer::Impl> {
public:
    // What one pass works with; the handlers run inside it.
    struct Pass {
        // Job and task are the pass's own references: setJob may swap the current ones meanwhile,
        // and the pass still finishes with the pair it began with.
        DeviceSet::Ptr job;
        std::shared_ptr<RestoreTask> task;
        CFSObject root;
        // Released by the pass and every download it started: the last release shows the job as
        // monitoring again.
        std::shared_ptr<void> guard;
    };

    // Both are read under one lock, so a caller can't get the job of one setJob call with the task
    // of another.
    std::pair<DeviceSet::Ptr, std::shared_ptr<RestoreTask>> current() const {
        std::lock_guard lock(mutex);
        return {job, task};
    }

    // A completion that still belongs to the current job.
    bool isCurrent(uint64_t of) const { return generation.load() == of; }

    // Lowers a counter by one but not below zero: resetCounters may have cleared it since it was
    // raised. With 1 the exchange writes 0; with 0 the loop does not run. A failed exchange
    // reloads the value, so the zero check is made again.
    void releaseCounter(std::atomic<int>& counter, uint64_t of) {
        if (!isCurrent(of)) {
            return;
        }
        int value = counter.load();
        while (value > 0 && !counter.compare_exchange_weak(value, value - 1)) {
        }
    }

    // The result says whether the pass should go on to the next event, not whether this one
    // succeeded.
    bool processNextEvent(Pass& pass);
    void retryQueuedDownloads(Pass& pass);
    void onInitialRunEnd(const DeviceSet::Ptr& job, const SyncEvent& baseline, bool stopRequested, uint64_t of);

    // Gives nothing both when the parent is not in the cache and when the cloud returns no object;
    // callers can't tell the two apart.
    CFSObject::Opt fetchCloudObject(const SyncEvent& event);
    void handleDownloadEvent(Pass& pass, const SyncEvent& event, const OnFinishCallback& callback);
    void runDownload(Pass& pass, const CFSObject& object, const SyncEvent& event, const OnFinishCallback& callback);
    void handleDeleteEvent(Pass& pass, const SyncEvent& event);
    void handleRenameEvent(Pass& pass, const SyncEvent& event);
    void handleAddSyncShare(Pass& pass, const SyncEvent& event);
    void handleAcceptSyncShare(Pass& pass, const SyncEvent& event, const OnFinishCallback& callback);
    void handleRevokeSyncShare(Pass& pass, const SyncEvent& event);

    // Guards job and task. The counters and flags below are atomic, and passRunning has its own
    // mutex.
    mutable std::mutex mutex;
    DeviceSet::Ptr job;
    std::shared_ptr<RestoreTask> task;
    // Grows with every job change; completions of an earlier job's work leave the counters alone.
    std::atomic<uint64_t> generation{0};

    // A pass thread is running; its threads are detached and "joined" through this flag, so
    // none is left unjoined when the process ends between passes.
    std::mutex passMutex;
    std::condition_variable passEnded;
    bool passRunning = false;

    // Raised for the length of a pass and of the initialRun call; work that goes on after that
    // call returns is counted by initialRunPending.
    std::atomic<int> activeCalls{0};
    // Up until the initial run or the restore of a foreign share has ended completely; isBusy
    // reads it.
    std::atomic<int> initialRunPending{0};
    // Above zero, backups have to wait. For an initial run or a foreign share it falls as soon as
    // the listing is through, earlier than initialRunPending.
    std::atomic<int> restoreRunning{0};
    // Stays true while a pass has found nothing to apply; it only decides whether run() logs the
    // end of the queue.
    std::atomic<bool> idlePass{false};
    // When queued downloads were last held back (0: none are known to wait); the first pass of
    // the process takes them up at once.
    std::atomic<int64_t> queueHeldSince{1};
    // A download handed on by a pass failed: what it left queued waits for the retry.
    void holdQueueAfter(bool failed) {
        // A success leaves the mark alone, since other downloads may still be queued.
        if (failed) {
            queueHeldSince = currentSystemTime();
        }
    }
    // True until the event queue has been found empty once, an initial run starts or
    // releaseFirstPassHold is called. A pass that starts while it is true keeps backups waiting
    // for its whole length.
    std::atomic<bool> holdFirstPass{true};
};

// ---- Restorer --------------------------------------------------------------------------------

Restorer::Restorer() : impl_(std::make_shared<Impl>()) {}
// A pass thread still under way uses this object to its end.
Restorer::~Restorer() {
    waitForPass();
}

// The generation rises with the swap, so callbacks of the former job's restores no longer match it
// and leave counters and status alone. A null job leaves no task, which makes initialRun and run()
// return early.
void Restorer::setJob(DeviceSet::Ptr job) {
    Impl& impl = *impl_;
    std::lock_guard lock(impl.mutex);
    ++impl.generation;
    impl.task.reset();
    impl.job = std::move(job);
    if (impl.job) {
        impl.task = std::make_shared<RestoreTask>(impl.job);
    }
}

DeviceSet::Ptr Restorer::job() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->job;
}

bool Restorer::isBusy() const {
    return impl_->activeCalls.load() != 0 || impl_->initialRunPending.load() != 0;
}

bool Restorer::allowsBackup() const {
    return impl_->restoreRunning.load() == 0;
}

void Restorer::resetCounters() {
    impl_->restoreRunning = 0;
    impl_->activeCalls = 0;
    impl_->initialRunPending = 0;
}

void Restorer::releaseFirstPassHold() {
    impl_->holdFirstPass = false;
}

// Raises two counters that fall at different times: restoreRunning once the listing is through,
// initialRunPending only at the very end. Both are raised before the task starts, because a
// callback may come at any time after that.
void Restorer::initialRun(const SyncEvent& baseline) {
    Impl& impl = *impl_;
    CounterHold active(impl.activeCalls);
    const auto [job, task] = impl.current();
    if (!task) {
        return;
    }
    const uint64_t of = impl.generation.load();
    ++impl.restoreRunning;
    ++impl.initialRunPending;
    impl.holdFirstPass = false;
    // The index callback can be left out by a run that ends before it lists anything: whichever
    // callback comes first releases the hold on the sync backup job, once.
    auto indexed = std::make_shared<std::atomic<bool>>(false);
    // The callbacks hold the state weakly, so a long restore doesn't keep it alive.
    const std::weak_ptr<Impl> weak = impl_;
    auto releaseIndexHold = [weak, indexed, of] {
        const auto alive = weak.lock();
        if (alive && !indexed->exchange(true)) {
            alive->releaseCounter(alive->restoreRunning, of);
        }
    };
    // The first callback reports the end of the run, the second the end of the listing. Both call
    // releaseIndexHold, and the exchange inside lets just the first of them lower the counter.
    task->start(
        [weak, job = job, baseline, of, releaseIndexHold](bool stopRequested) {
            releaseIndexHold();
            if (const auto alive = weak.lock()) {
                alive->onInitialRunEnd(job, baseline, stopRequested, of);
            }
        },
        [releaseIndexHold](bool) { releaseIndexHold(); });
}

void Restorer::Impl::onInitialRunEnd(const DeviceSet::Ptr& runJob, const SyncEvent& baseline, bool stopRequested,
                                     uint64_t of) {
    // A failure here is only logged, so the code below still records the baseline and ends the
    // busy state.
    try {
        const CFSObject::Opt& root = svc<Service>()->prepareAndGetSyncRoot();
        const Path folder = root ? root->getLocalPath() : Path();
        // An archived object whose local copy nobody changed since goes locally too.
        svc<db::CFSDAO>()->forEachSyncArchives([&](const CFSObject& archived) {
            const Path local = archived.getLocalPath();
            // An equal modification time is taken as proof that the copy is unchanged; a copy with
            // any other time, older or newer, stays.
            if (isInsideSyncFolder(local, folder) && util::existsRegularFile(local) &&
                util::lastWriteTime(local) == archived.getLastModified()) {
                util::removeFile(local);
            }
        });
    } catch (const std::exception& e) {
        QS_LOG_WARNING("Sync initial run: archived copies not checked: {}", e.what());
    }
    // With the job replaced meanwhile, the baseline, the status and the counter are no longer this
    // run's to set.
    if (!isCurrent(of)) {
        return;
    }
    // Recorded before the restorer reads as free: a poll in between would find no history yet
    // and start the whole initial run again.
    if (!stopRequested) {
        // Inserted and at once marked done, the baseline is never applied but counts as the
        // highest id. With a baseline id of 500 in an empty table, getLastEventID gives 500 and
        // the next poll starts there. A stopped run records nothing.
        svc<DAO>()->insertEvent(baseline);
        svc<DAO>()->deleteEvent(baseline);
    }
    runJob->setStatus(JobStatus::Monitoring);
    initialRunPending = 0;
}

// passRunning is a flag and not a count, so the caller must not start a pass while another is
// under way.
void Restorer::startPass() {
    Impl& impl = *impl_;
    {
        // Set before the thread exists, so a waitForPass right after this call can't miss the
        // pass.
        std::lock_guard lock(impl.passMutex);
        impl.passRunning = true;
    }
    // Busy from the start, not only once the new thread runs: a look in between (the end-on-idle
    // check of the main loop, the next poll) would find nothing to wait for.
    auto starting = std::make_unique<CounterHold>(impl.activeCalls);
    std::thread([this, starting = std::move(starting)]() mutable {
        run();
        // Released before passRunning falls: whoever returns from waitForPass no longer finds this
        // pass counted as busy.
        starting.reset();
        Impl& ended = *impl_;
        std::lock_guard lock(ended.passMutex);
        ended.passRunning = false;
        // Notified with the lock held: the destructor's wait needs the same lock to return, so the
        // condition variable can't be destroyed during this call.
        ended.passEnded.notify_all();
    }).detach();
}

// Returns at once when no pass runs. Downloads that a pass handed on may still be under way
// afterwards.
void Restorer::waitForPass() {
    Impl& impl = *impl_;
    std::unique_lock lock(impl.passMutex);
    impl.passEnded.wait(lock, [&] { return !impl.passRunning; });
}

// Ends when the job asks to stop, when processNextEvent returns false or when something throws. An
// event whose handler threw stays held, so later passes go past it until held rows are released.
void Restorer::run() {
    platform::setCurrentThreadName(restorerThreadName);
    Impl& impl = *impl_;
    CounterHold active(impl.activeCalls);
    // Declared outside the try block, so backups stay held until the pass has ended, whichever way
    // it ends.
    std::optional<CounterHold> firstPass;
    if (impl.holdFirstPass) {
        firstPass.emplace(impl.restoreRunning);
    }
    impl.idlePass = true;
    try {
        RestoreWatch watch(restorerRunName);
        Impl::Pass pass;
        std::tie(pass.job, pass.task) = impl.current();
        if (!pass.job) {
            return;
        }
        const CFSObject::Opt& root = svc<Service>()->prepareAndGetSyncRoot();
        if (!root) {
            return;
        }
        pass.root = *root;
        // The pointer is null on purpose: a shared_ptr built with a deleter runs it when the last
        // copy goes, even for null. Copies travel in the download callbacks, so the job's status
        // changes only after the slowest of them.
        pass.guard = std::shared_ptr<void>(nullptr, [job = pass.job](void*) { job->setStatus(JobStatus::Monitoring); });
        impl.retryQueuedDownloads(pass);
        // The stop request is looked at between events; a handler already at work finishes first.
        while (!pass.job->isStopRequested()) {
            if (!impl.processNextEvent(pass)) {
                break;
            }
        }
        if (!impl.idlePass) {
            QS_LOG_TRACE("Sync events queue processed");
        }
    } catch (const thread_interrupted&) {
    } catch (...) {
        logRunFailure(restorerRunName, __FILE__);
    }
}

// Applies a single event outside a pass. The guard stays empty, so the job's status is not touched
// when the work ends.
bool Restorer::processNextEvent() {
    Impl& impl = *impl_;
    Impl::Pass pass;
    std::tie(pass.job, pass.task) = impl.current();
    const CFSObject::Opt& root = svc<Service>()->prepareAndGetSyncRoot();
    if (!pass.job || !root) {
        return false;
    }
    pass.root = *root;
    return impl.processNextEvent(pass);
}

// ---- Impl: the queue -------------------------------------------------------------------------

void Restorer::Impl::retryQueuedDownloads(Pass& pass) {
    const int64_t refused = queueHeldSince.load();
    // With a mark of 1000, a pass at 1180 still returns and one at 1181 goes on. The starting mark
    // of 1 lies far enough back to let the first pass through.
    if (refused == 0 || refused + queueRetryDelay >= currentSystemTime()) {
        return;
    }
    bool met = false;
    std::list<CFSObject> ready;
    svc<db::CFSDAO>()->forEachDownload([&](const CFSObject& object) {
        met = true;
        // A changed mark means that an object did not fit, or that a download failed meanwhile;
        // the rest of the walk then adds nothing. Objects collected before that are still handed
        // over.
        if (queueHeldSince.load() != refused) {
            return;
        }
        const uint64_t available = util::freeSpace(pass.root.getLocalPath()).available;
        // An object exactly as large as the free space is refused too, as in runDownload.
        if (static_cast<uint64_t>(object.getSize()) >= available) {
            QS_LOG_WARNING("Insufficient space left for {} need {}", object.getLocalPath(),
                           humanReadableSize(static_cast<double>(object.getSize())));
            queueHeldSince = currentSystemTime();
            return;
        }
        ready.push_back(object);
    });
    // With no queued object left, later passes return at once until a refusal or failure sets the
    // mark again. While some are met, the mark stays and the queue is walked again.
    if (!met) {
        queueHeldSince = 0;
    }
    // Handed over outside the walk: the walk's callback runs under the connection lock.
    for (const CFSObject& object : ready) {
        // Cached paths are checked again before anything is written; an object outside the folder
        // is passed over and stays queued.
        if (!isInsideSyncFolder(object.getLocalPath(), pass.root.getLocalPath())) {
            continue;
        }
        pass.task->download(
            object, false,
            [weak = weak_from_this(), guard = pass.guard](bool error) {
                if (const auto alive = weak.lock()) {
                    alive->holdQueueAfter(error);
                }
            },
            {});
    }
}

bool Restorer::Impl::processNextEvent(Pass& pass) {
    svc<WatchDog>()->touch(nextEventName);
    // A sync folder that has gone (renamed away, an unmounted disk) must not be filled again by
    // downloads or emptied by deletes: the events wait for it.
    if (!util::existsDirectory(pass.root.getLocalPath())) {
        return false;
    }
    const auto& dao = svc<DAO>();
    // The read also holds the row, so asking from 0 each time still moves forward. With 7 and 9
    // waiting, this call gives 7 and the next one 9, even if the download for 7 has not ended.
    const SyncEvent::Opt event = dao->peekEventAfter(0);
    if (!event) {
        // Only later passes are affected: the current one took its hold at the start and keeps it
        // to its end.
        holdFirstPass = false;
        return false;
    }
    // An event for the sync root itself is marked done without being applied.
    if (event->objId == pass.root.getId()) {
        dao->deleteEvent(*event);
        return true;
    }
    // The error flag is ignored: a failed download also completes its event, and the retry goes
    // through the download queue instead. Event and guard are copied because the callback may run
    // after the pass has ended.
    const auto markDone = [event = *event, guard = pass.guard](bool) { svc<DAO>()->deleteEvent(event); };
    switch (event->type) {
    case Deleted:
        handleDeleteEvent(pass, *event);
        // Marked done only after the handler returned; had it thrown, the event would stay held
        // and be offered again after a restart.
        dao->deleteEvent(*event);
        return true;
    case Download:
        handleDownloadEvent(pass, *event, markDone);
        return true;
    case Renamed:
        handleRenameEvent(pass, *event);
        dao->deleteEvent(*event);
        return true;
    case ShareAdded:
        handleAddSyncShare(pass, *event);
        dao->deleteEvent(*event);
        return true;
    case ShareAccepted:
        handleAcceptSyncShare(pass, *event, markDone);
        // Ends the pass even with events waiting; a later pass takes them up.
        return false;
    case ShareRevoked:
        handleRevokeSyncShare(pass, *event);
        dao->deleteEvent(*event);
        return true;
    default:
        // Held: never applied in this process, offered again after a restart.
        return true;
    }
}

// ---- Impl: event handlers --------------------------------------------------------------------

CFSObject::Opt Restorer::Impl::fetchCloudObject(const SyncEvent& event) {
    const CFSObject::Opt parent = svc<db::CFSDAO>()->getCFSDataByObjID(event.parentId);
    if (!parent) {
        return std::nullopt;
    }
    return rest::getFileMetadataByParentShareToken(event.objId, *parent);
}

// An object missing from the cache is looked up in the cloud and stored; for a known one the
// cached row and the local disk decide whether a download is needed.
void Restorer::Impl::handleDownloadEvent(Pass& pass, const SyncEvent& event, const OnFinishCallback& callback) {
    // Each path that starts no download must go through this, because the callback is what marks
    // the event done; a path that skipped it would leave the event held.
    const auto end = [&] {
        if (callback) {
            callback(false);
        }
    };
    const auto& cache = svc<db::CFSDAO>();
    const CFSObject::Opt cached = cache->getCFSDataByObjID(event.objId);
    if (!cached) {
        idlePass = false;
        CFSObject::Opt object = fetchCloudObject(event);
        if (!object) {
            QS_LOG_WARNING("Download sync event failed: Could not find object Id {}", event.objId);
            return end();
        }
        if (!object->isSync()) {
            return end();
        }
        const Path local = object->getLocalPath();
        if (!isInsideSyncFolder(local, pass.root.getLocalPath())) {
            QS_LOG_WARNING("Download sync event refused: {} is not inside the sync folder", local);
            return end();
        }
        // A local copy at least as new as the cloud's is kept: one from 12:00 stays against a
        // cloud time of 11:00, one from 10:00 is downloaded again.
        if (util::existsPath(local) && util::lastWriteTime(local) >= object->getLastModified()) {
            return end();
        }
        // The download flag is stored before the download starts, so that the row can be found by
        // the queue walk of a later pass if the download fails.
        if (object->isFile()) {
            object->setDownload(true);
            cache->store(*object);
        }
        QS_LOG_TRACE("Download sync event {} - Downloading", local);
        return runDownload(pass, *object, event, callback);
    }
    const Path local = cached->getLocalPath();
    if (!isInsideSyncFolder(local, pass.root.getLocalPath())) {
        return end();
    }
    const bool present = util::existsPath(local);
    if (present && cached->isSync()) {
        return end();
    }
    // The cached row alone can't tell whether the object was deleted for good, so the cloud is
    // asked; an object that is no longer actual there is left alone.
    if (cached->getState() == CFSObject::LOCAL_DELETED) {
        const CFSObject::Opt now = rest::getFileMetadata(event.objId, event.xShareToken, CFSObject());
        if (now && now->isActual()) {
            idlePass = false;
            QS_LOG_TRACE("Download sync event {} - Restoring from archived state", local);
            // Current again: kept as an archived row, the restored copy would count as a
            // leftover of the archive.
            CFSObject restored = *cached;
            restored.setState(CFSObject::SYNC);
            return runDownload(pass, restored, event, callback);
        }
        return end();
    }
    // Without its parent folder on the disk, the object is not downloaded and the event ends as
    // done.
    if (cached->isSync() && !present && util::existsDirectory(local.parent_path())) {
        idlePass = false;
        QS_LOG_TRACE("Download sync event {} - Downloading first time", local);
        return runDownload(pass, *cached, event, callback);
    }
    end();
}

void Restorer::Impl::runDownload(Pass& pass, const CFSObject& object, const SyncEvent& event,
                                 const OnFinishCallback& callback) {
    const uint64_t available = util::freeSpace(pass.root.getLocalPath()).available;
    // The callback is called only on this branch. When space is short the event is not marked
    // done.
    if (static_cast<uint64_t>(object.getSize()) < available) {
        pass.task->download(
            object, event.type >= ShareAdded,
            [weak = weak_from_this(), callback, guard = pass.guard](bool error) {
                // The retry mark is set before the callback completes the event. The callback
                // itself doesn't depend on this object and runs even when the restorer is gone.
                if (const auto alive = weak.lock()) {
                    alive->holdQueueAfter(error);
                }
                if (callback) {
                    callback(error);
                }
            },
            {});
        return;
    }
    // The event stays held; the queued object is fetched by a later pass once there is room.
    queueHeldSince = currentSystemTime();
    QS_LOG_WARNING("Insufficient space left for {} need {}", object.getLocalPath(),
                   humanReadableSize(static_cast<double>(object.getSize())));
    // The flag makes the row part of the queue that retryQueuedDownloads walks, at the earliest
    // 180 seconds after the mark set above.
    CFSObject queued = object;
    queued.setDownload(true);
    svc<db::CFSDAO>()->store(queued);
}

void Restorer::Impl::handleDeleteEvent(Pass& pass, const SyncEvent& event) {
    const auto& cache = svc<db::CFSDAO>();
    CFSObject::Opt object = fetchCloudObject(event);
    const bool found = object.has_value();
    // When the cloud no longer returns the object, the cached row still supplies the local path to
    // delete.
    if (!found) {
        object = cache->getCFSDataByObjID(event.objId);
    }
    if (!object) {
        QS_LOG_TRACE("File not found for delete sync event id={}", event.objId);
        return;
    }
    const Path local = object->getLocalPath();
    if (!isInsideSyncFolder(local, pass.root.getLocalPath())) {
        return;
    }
    idlePass = false;
    if (logObjectDifferentiationSetting.toBoolCached()) {
        QS_LOG_TRACE("Delete sync event for {} id={}. Local file modify time {}. Cloud file modify time {}", local,
                     object->getId(), timeText(util::lastWriteTime(local)), timeText(object->getLastModified()));
    }
    if (!util::existsPath(local)) {
        return;
    }
    // A file changed locally after the cloud's version is kept: local 12:00 against cloud 11:00
    // means no delete. The check needs the cloud's own record, so it doesn't apply to objects
    // known from the cache alone.
    if (found && object->isFile() && util::lastWriteTime(local) > object->getLastModified()) {
        return;
    }
    QS_LOG_INFO("Delete sync event {}", local);
    // The cache is changed before the disk, so a removal that fails below finds the rows already
    // updated.
    cache->deleteTreeLocal(local, !found);
    for (int attempt = 0; attempt < deleteAttempts && util::existsPath(local); ++attempt) {
        util::removeAll(local);
        if (util::existsPath(local)) {
            clock().sleepFor(std::chrono::seconds(1));
        }
    }
    // One last try through a call that reports its error, to have a reason for the log. The
    // handler returns normally even then, so the event is still marked done.
    if (util::existsPath(local)) {
        boost::system::error_code error;
        boost::filesystem::remove_all(local, error);
        if (error) {
            QS_LOG_ERROR("Delete object failed {} due {}", local, error.message());
            return;
        }
    }
    if (object->isFile()) {
        fileEventSignal(pass.job, *object, CFSObject::Deleted, "");
    } else {
        fileFlagSignal(pass.job, *object, false);
    }
}

// Changes the last part of the path only. If the cache has /sync/a/x.txt and the cloud now says
// y.txt, the target is /sync/a/y.txt; the folder is taken from the cache, not from the cloud.
void Restorer::Impl::handleRenameEvent(Pass& pass, const SyncEvent& event) {
    const auto& cache = svc<db::CFSDAO>();
    const CFSObject::Opt cached = cache->getCFSDataByObjID(event.objId);
    if (!cached) {
        QS_LOG_WARNING("Rename sync event failed: Could not find object Id {}", event.objId);
        return;
    }
    const CFSObject::Opt cloud = fetchCloudObject(event);
    if (!cloud) {
        QS_LOG_WARNING("Rename sync event failed: Could not find cloud object Id {}", event.objId);
        return;
    }
    const std::string newName = cloud->getTrunkPath().filename().string();
    const Path oldLocal = cached->getLocalPath();
    // A stand-alone parent that carries just the local folder, enough for childLocalPath to turn
    // the cloud name into a local path.
    CFSObject parent;
    parent.setLocalPath(oldLocal.parent_path());
    const Path newLocal = parent.childLocalPath(newName);
    const Path& folder = pass.root.getLocalPath();
    if (!names::isPlainName(newLocal.filename().string()) || !isInsideSyncFolder(oldLocal, folder) ||
        !isInsideSyncFolder(newLocal, folder)) {
        QS_LOG_WARNING("Rename sync event refused: {} to \"{}\" would leave the sync folder", oldLocal, newName);
        return;
    }
    CFSObject renamed = *cached;
    renamed.setTrunkPath(CFSObject::childTrunkPath(cached->getTrunkPath().parent_path(), newName));
    renamed.setLocalPath(newLocal);
    QS_LOG_TRACE("Rename sync event \"{}\" to {}", oldLocal, newLocal);
    idlePass = false;
    // A rename here silently replaces a file under the new name, which may hold local changes
    // not uploaded yet: the event is held instead, as where renaming onto a taken name fails.
    boost::system::error_code notSame;
    // Two spellings of one file, such as Photo.jpg and photo.jpg on a file system that ignores
    // case, are equivalent and may be renamed. A comparison that fails counts as a different file
    // and throws, which ends the pass with the event held.
    if (util::existsPath(newLocal) && !boost::filesystem::equivalent(oldLocal, newLocal, notSame)) {
        throw boost::filesystem::filesystem_error(
            "Rename sync event: the new name is taken", oldLocal, newLocal,
            boost::system::errc::make_error_code(boost::system::errc::file_exists));
    }
    // The disk comes first: if this throws, the cache still describes the old name, which is what
    // the disk holds.
    boost::filesystem::rename(oldLocal, newLocal);
    if (!cached->isFile()) {
        // The rows below a folder carry its paths as their prefix.
        cache->move(*cached, renamed);
    }
    cache->store(renamed);
}

// Only announces the share; nothing is downloaded until a ShareAccepted event comes. With RichUI
// on, the signal carries the share's own record, and none is sent when the list has no entry for
// this object.
void Restorer::Impl::handleAddSyncShare(Pass&, const SyncEvent& event) {
    QS_LOG_INFO("New Sync Share is added. Waiting for accept");
    if (RichUI.toBoolCached()) {
        rest::forEachSyncShares([&](const rest::SyncShare& share, const nlohmann::json& doc) {
            if (share.sharedObjectId == event.objId) {
                jsonEventSignal("syncShareAdded", doc);
            }
        });
        return;
    }
    eventSignal("syncShareAdded", "Added new Sync Share");
}

// An own share only gets its cache rows rebuilt, while a foreign one is downloaded. Refusals are
// logged and end the event as done, so they are not tried again.
void Restorer::Impl::handleAcceptSyncShare(Pass& pass, const SyncEvent& event, const OnFinishCallback& callback) {
    const auto end = [&] {
        if (callback) {
            callback(false);
        }
    };
    QS_LOG_INFO("Accepting new Sync Share ...");
    if (event.xShareToken.empty()) {
        QS_LOG_ERROR("xShareToken not found");
        return end();
    }
    // The sync root is passed as the parent, and the resulting local path must lie below it to
    // pass the check that follows.
    CFSObject::Opt object = rest::getFileMetadata(event.objId, event.xShareToken, pass.root);
    if (!object) {
        QS_LOG_ERROR("SyncShare not found");
        return end();
    }
    const Path local = object->getLocalPath();
    if (!isInsideSyncFolder(local, pass.root.getLocalPath())) {
        QS_LOG_ERROR("Sync Share {} refused: its name is not a plain file name", object->getTrunkPath());
        return end();
    }
    // In the cache the share hangs directly below the sync root, whatever parent the cloud
    // reported.
    object->setParentId(pass.root.getId());
    idlePass = false;
    const auto& cache = svc<db::CFSDAO>();
    if (object->isShareOwner()) {
        cache->deleteTreeLocal(local, true);
        cache->store(*object);
        // The visitor is empty: the walk over the children is made for its own effect, after the
        // old rows were dropped and the share's row stored.
        svc<CFSObjectSource>()->forEachAllChildren(*object, false, [](const CFSObject&) {});
        const std::string text = fmt::format("Accepted own Sync Share {}", local);
        eventSignal("syncShareAccepted", text);
        QS_LOG_INFO("{}", text);
        return end();
    }
    // Same scheme as initialRun: backups wait until the share is listed, and the restorer reads as
    // busy until its download has ended.
    const uint64_t of = generation.load();
    ++restoreRunning;
    ++initialRunPending;
    auto indexed = std::make_shared<std::atomic<bool>>(false);
    auto releaseIndexHold = [weak = weak_from_this(), indexed, of] {
        const auto alive = weak.lock();
        if (alive && !indexed->exchange(true)) {
            alive->releaseCounter(alive->restoreRunning, of);
        }
    };
    pass.task->download(
        *object, true,
        [weak = weak_from_this(), callback, local, of, releaseIndexHold, guard = pass.guard](bool error) {
            // Covers a download that ends without having reported its listing; otherwise the hold
            // on backups would stay up.
            releaseIndexHold();
            if (callback) {
                callback(error);
            }
            if (error) {
                QS_LOG_WARNING("Foreign Sync Share {} restored in part: a file of it failed or waits for a retry", local);
            } else {
                QS_LOG_INFO("Restored foreign Sync Share {}", local);
            }
            const auto alive = weak.lock();
            if (alive) {
                alive->holdQueueAfter(error);
            }
            // A completion that belongs to a replaced job must not clear the pending state of the
            // current one.
            if (alive && alive->isCurrent(of)) {
                alive->initialRunPending = 0;
            }
        },
        [releaseIndexHold](bool) { releaseIndexHold(); });
    // Sent once the download has been handed over, so listeners hear of the share before its files
    // are complete.
    eventSignal("syncShareAccepted", local.string());
    QS_LOG_INFO("Accepted foreign Sync Share {}", local);
}

void Restorer::Impl::handleRevokeSyncShare(Pass& pass, const SyncEvent& event) {
    QS_LOG_TRACE("Revoke Sync Share detected");
    bool listed = false;
    // The event alone doesn't say whose access ended. If the share is still listed for this
    // account, the revoke concerned someone else and nothing changes here.
    rest::forEachSyncShares([&](const rest::SyncShare& share, const nlohmann::json&) {
        listed = listed || share.sharedObjectId == event.objId;
    });
    if (listed) {
        QS_LOG_TRACE("Sync Share revoke doesn't relates this client");
        return;
    }
    QS_LOG_INFO("Revoking Sync Share ...");
    const auto& cache = svc<db::CFSDAO>();
    const CFSObject::Opt object = cache->getCFSDataByObjID(event.objId);
    if (!object) {
        QS_LOG_ERROR("SyncShare not found");
        return;
    }
    idlePass = false;
    const Path local = object->getLocalPath();
    // For the owner only the cache changes and the local files stay; someone else's share is
    // removed from the disk as well.
    if (object->isShareOwner()) {
        cache->revokeOwnSyncShare(*object);
        QS_LOG_INFO("Revoked own Sync Share {}", local);
    } else {
        // Checked on this branch only, because it is the one that deletes files.
        if (!isInsideSyncFolder(local, pass.root.getLocalPath())) {
            QS_LOG_ERROR("Sync Share {} not removed: it is not inside the sync folder", local);
            return;
        }
        util::removeAll(local);
        cache->deleteTreeLocal(local, true);
        fileFlagSignal(pass.job, *object, true);
        QS_LOG_INFO("Revoked foreign Sync Share {}", local);
    }
    // Reached only when the share was really revoked here; the early returns above send no signal.
    eventSignal("syncShareRevoked", local.string());
}

} // namespace qs::sync
