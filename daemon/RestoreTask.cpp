#include "daemon/RestoreTask.h"

#include "cloud/CFSObjectSource.h"
#include "cloud/ClientInfo.h"
#include "cloud/RestListing.h"
#include "core/CFSDAO.h"
#include "core/DAOService.h"
#include "core/Heartbeat.h"
#include "core/LocalNames.h"
#include "core/MultiThreadExecutor.h"
#include "core/ProcessState.h"
#include "core/RestoreDAO.h"
#include "core/Signals.h"
#include "core/WatchDog.h"
#include "utils/TimeUtil.h"
#include "daemon/RDirectoryTask.h"
#include "daemon/RealTimeReportSet.h"
#include "daemon/RestoreTaskImpl.h"
#include "daemon/SyncService.h"
#include "transfer/FileEvent.h"
#include "transfer/Downloader.h"
#include "transfer/TargetFolder.h"
#include "utils/FileModes.h"
#include "utils/InjectPtr.h"
#include "utils/LogEntry.h"
#include "utils/SQLiteHelper.h"
#include "utils/Util.h"

#include <boost/exception/diagnostic_information.hpp>
#include <boost/filesystem/operations.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <deque>
#include <thread>
#include <utility>

namespace qs {

std::atomic<int64_t> runningRestoreTasks{0};

namespace {

constexpr const char* restoreRunName = "void qs::RestoreTask::Impl::run(qs::OnFinishCallback, qs::OnFinishCallback)";
constexpr const char* restoreQueueName =
    "auto qs::RestoreTask::Impl::runIoSvc(bool)::(anonymous class)::operator()() const";
constexpr const char* restoreFinishName = "void qs::RestoreTask::Impl::finishTaskHandler()";
constexpr const char* restoreSweepName = "void qs::RestoreTask::Impl::finishRunTaskHandler(qs::OnFinishCallback)";
constexpr const char* restoreHandOffName =
    "void qs::RestoreTask::Impl::downloadHandler(qs::CFSObject, qs::OnFinishFinalizer)";
constexpr const char* restoreFinishedName = "auto qs::RestoreTask::Impl::downloadHandler(qs::CFSObject, "
                                            "qs::OnFinishFinalizer)::(anonymous class)::operator()(std::shared_ptr<"
                                            "Downloader>) const";
// Transient failures of one file before the run gives it up.
constexpr int restoreAttemptsLimit = 50;
constexpr const char* frozenErrorText = "Glacier frozen file";
constexpr const char* doneRowsName = "void qs::RestoreTask::Impl::writeDoneRows()";
// Rows of downloads that are over written in one transaction, and how long the first of them
// waits at most for the others.
constexpr size_t doneRowsGroup = 64;
constexpr auto doneRowsPause = std::chrono::milliseconds(200);

std::mutex passHookMutex;
std::function<void(RestoreTask::PassPoint, CfsId)> passHook;

time_t restoreSeconds(TimePoint time) {
    return std::chrono::duration_cast<std::chrono::seconds>(time.time_since_epoch()).count();
}

std::string restoreErrorText(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "Unknown exception type";
    }
}

bool isTransientFailure(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const http::BreakExecution& e) {
        return e.flag();
    } catch (...) {
        return false;
    }
}

// The handler of a download's end keeps the token it must release as soon as the download is
// over, not whenever the downloader object happens to go.
struct DownloadEnd {
    CFSObject object;
    OnFinishFinalizer token;
};

} // namespace

namespace {
// The watchdog of the calling thread's outermost RestoreWatch, if any.
thread_local WatchDog* watchingDog = nullptr;
} // namespace

RestoreWatch::RestoreWatch(const char* name) : held_(std::in_place, svc<WatchDog>()) {
    watchDog_ = held_->empty() ? nullptr : held_->operator->();
    outermost_ = watchDog_ != nullptr && watchingDog != watchDog_;
    if (outermost_) {
        watchDog_->registerThread(name);
        watchingDog = watchDog_;
    } else if (watchDog_ != nullptr) {
        watchDog_->touch(name);
    }
}

RestoreWatch::RestoreWatch(WatchDog* watchDog, const char* name)
    : watchDog_(watchDog), outermost_(watchingDog != watchDog) {
    if (outermost_) {
        watchDog_->registerThread(name);
        watchingDog = watchDog_;
    } else {
        watchDog_->touch(name);
    }
}

RestoreWatch::~RestoreWatch() {
    if (outermost_) {
        watchingDog = nullptr;
        watchDog_->unregisterThread();
    }
}

OnFinishFinalizer makeOnFinishFinalizer(bool withFlag, std::function<void(bool)> action) {
    bool* flag = withFlag ? new bool(false) : nullptr;
    return OnFinishFinalizer(flag, [action = std::move(action)](bool* value) {
        const bool failed = value != nullptr && *value;
        delete value;
        try {
            if (action) {
                action(failed);
            }
        } catch (const thread_interrupted&) {
        } catch (...) {
            RestoreTask::Impl::logWorkError("qs::OnFinishFinalizer");
        }
    });
}

// ---- Impl: queues --------------------------------------------------------------------------

RestoreTask::Impl::Impl(DeviceSet::Ptr jobIn)
    : job(std::move(jobIn)), jobId(job->jobId().str()), target(job->targetPath()), counted(!job->isSyncJob()) {
    logExtra = [id = jobId, name = job->name()](nlohmann::json& extra) {
        extra["jobId"] = id;
        extra["jobName"] = name;
    };
    if (counted) {
        runningRestoreTasks.fetch_add(1);
    }
}

RestoreTask::Impl::~Impl() {
    if (!doneRows.empty()) {
        // Rows no sweep wrote (a process that stops in the middle of a run): written while the
        // database is still there, else their files are fetched again by the next run.
        const InjectPtr<db::DAOService> database(svc<db::DAOService>());
        const InjectPtr<RestoreDAO> progress(svc<RestoreDAO>());
        const InjectPtr<db::CFSDAO> cache(svc<db::CFSDAO>());
        if (!database.empty() && !progress.empty() && !cache.empty()) {
            try {
                writeDoneRows();
            } catch (...) {
            }
        }
    }
    if (counted) {
        // The last holder of a task is often its last queue thread, which may still be ending
        // while the process releases its services: the heartbeat is held for the call, or left
        // alone once released.
        const InjectPtr<Heartbeat> heartbeat(svc<Heartbeat>());
        runningRestoreTasks.fetch_sub(1);
        if (!heartbeat.empty()) {
            heartbeat->wake();
        }
    }
}

void RestoreTask::Impl::post(Queue& queue, std::function<void()> item) {
    bool startThread = false;
    {
        std::lock_guard lock(queue.mutex);
        queue.items.push_back(std::move(item));
        startThread = !queue.running;
        queue.running = true;
    }
    if (!startThread) {
        queue.wakeup.notify_one();
        return;
    }
    try {
        std::thread([self = shared_from_this(), &queue] { self->serve(queue); }).detach();
    } catch (...) {
        // The items stay queued; the next post tries to start a thread again.
        std::lock_guard lock(queue.mutex);
        queue.running = false;
        throw;
    }
}

bool RestoreTask::Impl::isRunning(Queue& queue) {
    std::lock_guard lock(queue.mutex);
    return queue.running;
}

void RestoreTask::Impl::runBegins() {
    for (Queue* queue : {&indexQueue, &scanQueue}) {
        std::lock_guard lock(queue->mutex);
        ++queue->runs;
    }
}

void RestoreTask::Impl::runEnds() {
    for (Queue* queue : {&indexQueue, &scanQueue}) {
        {
            std::lock_guard lock(queue->mutex);
            --queue->runs;
        }
        queue->wakeup.notify_all();
    }
}

void RestoreTask::Impl::serve(Queue& queue) {
    platform::setCurrentThreadName(queue.name);
    RestoreWatch watch(restoreQueueName);
    while (true) {
        std::function<void()> item;
        {
            std::unique_lock lock(queue.mutex);
            while (queue.items.empty()) {
                if (queue.runs <= 0) {
                    queue.running = false;
                    return;
                }
                // Waiting for work is no sign of a stuck thread.
                svc<WatchDog>()->pause();
                queue.wakeup.wait(lock);
                svc<WatchDog>()->touch(restoreQueueName);
            }
            item = std::move(queue.items.front());
            queue.items.pop_front();
        }
        // After a stop every queued item still runs and ends at its stop check, so the tokens
        // and references it holds are let go and a stopped task does not stay in memory.
        try {
            item();
        } catch (const thread_interrupted&) {
        } catch (...) {
            logWorkError(restoreQueueName);
        }
        // Released outside the queue's lock: the last release of a token may post again.
        item = nullptr;
    }
}

void RestoreTask::Impl::passReached(PassPoint point, CfsId folder) {
    std::function<void(PassPoint, CfsId)> hook;
    {
        std::lock_guard lock(passHookMutex);
        hook = passHook;
    }
    if (hook) {
        hook(point, folder);
    }
}

void RestoreTask::Impl::logWorkError(const char* function) {
    if (platform::shuttingDown) {
        return;
    }
    try {
        throw;
    } catch (const boost::exception& e) {
        QS_LOG_WARNING("{}", boost::diagnostic_information(e));
    } catch (const std::exception& e) {
        QS_LOG_WARNING("Error in thread proc {}: [{}:{}] {}", function, __FILE__, __LINE__, e.what());
    } catch (...) {
        QS_LOG_WARNING("Error in thread proc {}: [{}:{}]", function, __FILE__, __LINE__);
    }
}

// ---- Impl: the run ---------------------------------------------------------------------------

void RestoreTask::Impl::run(const OnFinishCallback& onFinished, const OnFinishCallback& onIndexed) {
    RestoreWatch watch(restoreRunName);
    const auto cutoff = job->cutoff();
    QS_LOG_EXTRA(logs::INFO, logExtra, "Starting restore job {} to path {} {}...", job->name(), target,
                 cutoff ? fmt::format(" for point-in-time {}", toIsoString(restoreSeconds(*cutoff))) : std::string());
    report::sendJobReport(job);
    job->setStatus(JobStatus::Scanning);
    workerGroup = svc<MultiThreadExecutor>()->schedule(std::move(MtTask([] {}).group(jobId)));

    OnFinishFinalizer scanToken = makeScanToken(onFinished);
    OnFinishFinalizer indexToken;
    if (onIndexed) {
        indexToken = makeOnFinishFinalizer(false, [job = job, onIndexed](bool) { onIndexed(job->isStopRequested()); });
    }
    if (!isAvailableTargetPath(Path())) {
        return;
    }
    if (!job->isSyncJob()) {
        // Opened now, once: what the run writes goes below the folder this checked.
        try {
            (void)rootFolder();
        } catch (const std::system_error& e) {
            CFSObject place;
            place.setLocalPath(target);
            reportJobError(place, fmt::format("The location selected for restore can't be opened: {}", e.what()),
                           logs::ERROR);
            job->setStatus(JobStatus::Failed);
            return;
        }
    }

    if (job->isSyncJob()) {
        const CFSObject::Opt& root = svc<sync::Service>()->prepareAndGetSyncRoot();
        if (root) {
            QS_LOG_EXTRA(logs::INFO, logExtra, "Sync restore path {} taken into account", root->getLocalPath());
            startFolderPasses(*root, scanToken, indexToken);
        } else {
            CFSObject missing;
            missing.setLocalPath("Sync root");
            reportJobError(missing, "The root sync folder does not exist for this account", logs::INFO);
            job->setStatus(JobStatus::Failed);
        }
        return;
    }

    int taken = 0;
    for (const Path& include : job->includePaths()) {
        const Path cloudPath = CFSObject::childTrunkPath(Path(), include.generic_string());
        FindObjectParams params;
        if (cutoff) {
            params.time = restoreSeconds(*cutoff);
        }
        params.onlyActual = job->hasVerb5Rule() ? 0 : 1;
        params.kind = PreferDir;
        CFSObject::Opt found = svc<CFSObjectSource>()->findInCloud(cloudPath, params, false);
        if (!found) {
            CFSObject missing;
            missing.setLocalPath(cloudPath);
            reportJobError(missing, "The folder or device selected for restore does not exist in this account",
                           logs::INFO);
            job->setStatus(JobStatus::Failed);
            continue;
        }
        QS_LOG_EXTRA(logs::INFO, logExtra, "Restore path {} taken into account", found->getTrunkPath());
        const std::string name = CFSObject::localNameOf(found->getTrunkPath().filename().string());
        const Path local = target / name;
        if (!names::isPlainName(name) || !isInsideTarget(local)) {
            found->setLocalPath(Path());
            reportJobError(*found, "Cloud name refused for restore, it is not a plain file name:", logs::ERROR);
            continue;
        }
        found->setLocalPath(local);
        if (found->isFile()) {
            post(scanQueue, [self = shared_from_this(), object = *found, token = scanToken] {
                self->restoreIncludedFile(object, token);
            });
            ++taken;
            continue;
        }
        if (const std::string error = makeLocalFolder(local, found->getLastModified()); !error.empty()) {
            refuseFolder(*found, error);
            continue;
        }
        svc<RestoreDAO>()->store(jobId, *found);
        startFolderPasses(*found, scanToken, indexToken);
        ++taken;
    }
    if (taken == 0) {
        job->setStatus(JobStatus::Failed);
    }
}

bool RestoreTask::Impl::isAvailableTargetPath(const Path& path) {
    const Path checked = path.empty() ? target : path;
    // An absolute target that is missing is usable only inside one of the device's folders,
    // where its missing levels are made.
    bool usable = !checked.is_absolute() || util::existsPath(checked);
    if (!usable) {
        const auto dirs = svc<ClientInfo>()->getBackupDirs();
        usable = std::any_of(dirs->begin(), dirs->end(),
                             [&](const BackupDir& folder) { return util::hasParentOrEquals(checked, folder.path); });
        if (usable) {
            // Made from the root down, one name at a time: a link that another user could have
            // put on the way is refused, and no folder that was there changes.
            try {
                auto made = std::make_shared<const TargetFolder>(TargetFolder::openOwnGround(checked, true));
                if (checked == target && !job->isSyncJob()) {
                    std::lock_guard lock(rootMutex);
                    openedRoot = std::move(made);
                }
            } catch (const std::system_error& e) {
                CFSObject place;
                place.setLocalPath(checked);
                reportJobError(place, fmt::format("The location selected for restore can't be made: {}", e.what()),
                               logs::ERROR);
                job->setStatus(JobStatus::Failed);
                return false;
            }
        }
    }
    if (!usable) {
        CFSObject place;
        place.setLocalPath(checked);
        reportJobError(place, "The location selected for restore does not exist on the device", logs::INFO);
        job->setStatus(JobStatus::Failed);
    }
    return usable;
}

OnFinishFinalizer RestoreTask::Impl::makeScanToken(const OnFinishCallback& onFinished) {
    // While a token lives, and until the sweep it posts has run, the run is under way: the
    // queues' threads wait for the next item rather than leave. A further scan's token begins
    // before this sweep ends, so the run goes on through it.
    runBegins();
    // The sweep runs on the scan queue, never on the worker whose download happened to end last:
    // it may wait for hours.
    return makeOnFinishFinalizer(false, [self = shared_from_this(), onFinished](bool) {
        self->post(self->scanQueue, [self, onFinished] {
            const struct RunEnd {
                Impl& impl;
                ~RunEnd() { impl.runEnds(); }
            } runEnd{*self};
            self->finishRunTaskHandler(onFinished);
        });
    });
}

void RestoreTask::Impl::finishRunTaskHandler(const OnFinishCallback& onFinished) {
    // The sweep may wait for hours: the group's threads need not wait with it.
    workerGroup.reset();
    // What the sweep reads, and what a stopped run leaves, holds every download that is over.
    writeDoneRows();
    // A stopped run retries nothing: its rows stay as they are for the next run.
    if (!job->isSyncJob() && !job->isStopRequested()) {
        const auto& dao = svc<RestoreDAO>();
        dao->clearAllTempUnavailabaleFlag(jobId);
        if (const auto next = dao->getNext(jobId)) {
            if (!waitUntil(next->second)) {
                if (platform::shuttingDown) {
                    return;
                }
            } else if (const auto parent = dao->getById(jobId, next->first.getParentId())) {
                postScanTask(*parent, makeScanToken(onFinished), false);
                return;
            } else {
                QS_LOG_EXTRA(logs::ERROR, logExtra, "Parent of {} not found", next->first.getLocalPath());
            }
        }
    }
    finishTaskHandler();
    if (onFinished) {
        onFinished(job->isStopRequested());
    }
}

void RestoreTask::Impl::finishTaskHandler() {
    RestoreWatch watch(restoreFinishName);
    try {
        const bool stopped = job->isStopRequested();
        job->markFinished();
        if (stopped) {
            return;
        }
        if (!job->isSyncJob()) {
            svc<RestoreDAO>()->restoreComplete(jobId);
        }
        report::sendJobReport(job);
        job->resetCounters();
        QS_LOG_EXTRA(logs::INFO, logExtra, "Restore job {} complete", job->name());
    } catch (const thread_interrupted&) {
    } catch (...) {
        logWorkError(restoreFinishName);
    }
}

bool RestoreTask::Impl::waitUntil(TimePoint deadline) {
    std::unique_lock lock(waitMutex);
    while (true) {
        if (job->isStopRequested() || platform::shuttingDown) {
            return false;
        }
        const TimePoint now = currentTimePoint();
        if (now >= deadline) {
            return true;
        }
        svc<WatchDog>()->touch(restoreSweepName);
        svc<WatchDog>()->pause();
        // Short steps: neither a stop request nor the clock of the job model wakes this wait.
        waitWakeup.wait_for(lock, std::min<std::chrono::nanoseconds>(deadline - now, std::chrono::seconds(1)));
    }
}

void RestoreTask::Impl::waitWhilePaused(const char* watchName) {
    while (job->isPaused()) {
        job->checkStopRequested();
        svc<WatchDog>()->touch(watchName);
        std::unique_lock lock(waitMutex);
        waitWakeup.wait_for(lock, std::chrono::seconds(1));
    }
}

// ---- Impl: folder passes ---------------------------------------------------------------------

void RestoreTask::Impl::startFolderPasses(const CFSObject& folder, const OnFinishFinalizer& scanToken,
                                          const OnFinishFinalizer& indexToken) {
    postIndexTask(folder, indexToken, scanToken);
    postScanTask(folder, scanToken, true);
}

void RestoreTask::Impl::postIndexTask(const CFSObject& folder, const OnFinishFinalizer& indexToken,
                                      const OnFinishFinalizer& runToken) {
    auto task = std::make_shared<RDirectoryTask>(folder, true, shared_from_this(), indexToken, runToken);
    post(indexQueue, [task] { task->indexDirectory(); });
}

void RestoreTask::Impl::postScanTask(const CFSObject& folder, const OnFinishFinalizer& scanToken, bool descend) {
    auto task = std::make_shared<RDirectoryTask>(folder, false, shared_from_this(), scanToken);
    task->setDescend(descend);
    post(scanQueue, [task] { task->scanDirectory(); });
}

void RestoreTask::Impl::indexQueued(CfsId folderId) {
    std::lock_guard lock(registryMutex);
    ++pendingIndex[folderId];
}

void RestoreTask::Impl::indexDone(CfsId folderId) {
    {
        std::lock_guard lock(registryMutex);
        const auto it = pendingIndex.find(folderId);
        if (it != pendingIndex.end() && --it->second <= 0) {
            pendingIndex.erase(it);
        }
    }
    registryChanged.notify_all();
}

void RestoreTask::Impl::indexProgress() {
    {
        std::lock_guard lock(registryMutex);
        ++indexWriteCount;
    }
    registryChanged.notify_all();
}

uint64_t RestoreTask::Impl::indexWrites() {
    std::lock_guard lock(registryMutex);
    return indexWriteCount;
}

bool RestoreTask::Impl::isIndexPending(CfsId folderId) {
    std::lock_guard lock(registryMutex);
    return pendingIndex.contains(folderId);
}

void RestoreTask::Impl::waitForIndexOf(CfsId folderId, uint64_t seen) {
    std::unique_lock lock(registryMutex);
    registryChanged.wait_for(lock, std::chrono::seconds(1),
                             [&] { return !pendingIndex.contains(folderId) || indexWriteCount != seen; });
}

// ---- Impl: files -----------------------------------------------------------------------------

bool RestoreTask::Impl::needsDownload(const CFSObject& object, const Path& folderLocalPath) {
    const Path local = folderLocalPath / CFSObject::localNameOf(object.getTrunkPath().filename().string());
    if (!util::existsPath(local)) {
        return true;
    }
    if (job->isSyncJob()) {
        return util::lastWriteTime(local) < object.getLastModified();
    }
    const auto recorded = svc<RestoreDAO>()->findLocalFileLastModified(jobId, object);
    if (!recorded) {
        return true;
    }
    const Path written = job->overwriteDirective() == 3 ? CFSObjectSource::lastLocalVersionFileName(local) : local;
    return restoreSeconds(util::lastWriteTime(written)) != *recorded;
}

void RestoreTask::Impl::downloadHandler(const CFSObject& object, const OnFinishFinalizer& token) {
    RestoreWatch watch(restoreHandOffName);
    try {
        job->setStatus(JobStatus::Running);
        job->checkStopRequested();
        const Downloader::Ptr downloader = Downloader::create(job);
        // The file's missing folders are made by the download, reached from the root.
        try {
            downloader->setTargetRoot(rootFolder());
        } catch (const std::system_error& e) {
            reportJobError(object, fmt::format("Can't open the restore root: {}", e.what()), logs::ERROR);
            job->growNotRestored(1);
            downloadOver(object, token);
            return;
        }
        auto end = std::make_shared<DownloadEnd>(DownloadEnd{object, token});
        downloader->finished.connect([self = shared_from_this(), end](const Downloader::Ptr& done) {
            self->downloadFinished(done, end->object, end->token);
            end->token.reset();
        });
        MtTask task([self = shared_from_this(), downloader, end] {
            try {
                // Already on a worker of the job's group: the transfer runs right here.
                downloader->downloadOnThisThread(end->object);
            } catch (const thread_interrupted&) {
            } catch (...) {
                // No download follows: record the file as given up rather than leave a pending
                // row that every sweep would hand on again.
                logWorkError(restoreHandOffName);
                try {
                    self->job->growNotRestored(1);
                    self->downloadOver(end->object, end->token);
                } catch (...) {
                    logWorkError(restoreHandOffName);
                }
                end->token.reset();
            }
        });
        svc<MultiThreadExecutor>()->schedule(std::move(task.group(jobId)));
    } catch (const thread_interrupted&) {
    } catch (...) {
        logWorkError(restoreHandOffName);
    }
}

void RestoreTask::Impl::downloadFinished(const std::shared_ptr<Downloader>& downloader, const CFSObject& object,
                                         OnFinishFinalizer& token) {
    RestoreWatch watch(restoreFinishedName);
    try {
        const std::exception_ptr error = downloader->error();
        if (error && job->isPaused()) {
            MtTask again([self = shared_from_this(), object, token] { self->downloadHandler(object, token); });
            again.group(jobId).delay(std::chrono::seconds(5));
            svc<MultiThreadExecutor>()->schedule(std::move(again));
            return;
        }
        if (error) {
            const int attempt = attemptOf(object);
            const std::string text = restoreErrorText(error);
            if (text == frozenErrorText) {
                // The downloader does not say how long the unfreezing takes: the row waits the
                // usual retry delays instead.
                QS_LOG_EXTRA(logs::INFO, logExtra,
                             "File {} download attempt {} failed: Pending unfreeze on ice storage. Waiting for {} ",
                             object.getTrunkPath(), attempt, "null");
                setAside(object, token);
                return;
            }
            if (isTransientFailure(error) && attempt < restoreAttemptsLimit) {
                QS_LOG_EXTRA(logs::INFO, logExtra, "File {} download attempt {} failed: {}", object.getTrunkPath(),
                             attempt, text);
                setAside(object, token);
                return;
            }
            if (isTransientFailure(error)) {
                QS_LOG_EXTRA(logs::INFO, logExtra, "File {} download attempt {} failed and attempts limit is reached: {}",
                             object.getTrunkPath(), attempt, text);
            } else {
                QS_LOG_EXTRA(logs::INFO, logExtra, "File {} download attempt {} failed for good: {}",
                             object.getTrunkPath(), attempt, text);
            }
            job->growNotRestored(1);
        }
        CFSObject written = downloader->getObject();
        if (written.getId() == 0) {
            written = object;
        }
        // The download read the placed file's write time when it put it in place; a download
        // that placed no file of its own (a folder) is looked at once.
        std::optional<TimePoint> produced;
        if (!error && !written.getLocalPath().empty()) {
            produced = downloader->placedWriteTime();
            if (!produced) {
                const util::FileFacts facts = util::fileFacts(written.getLocalPath());
                if (boost::filesystem::exists(facts.status)) {
                    produced = facts.lastWrite;
                }
            }
        }
        downloadOver(written, token, produced);
    } catch (const thread_interrupted&) {
    } catch (...) {
        logWorkError(restoreFinishedName);
    }
}

int RestoreTask::Impl::attemptOf(const CFSObject& object) {
    if (!job->isSyncJob()) {
        return svc<RestoreDAO>()->getAttempts(jobId, object);
    }
    std::lock_guard lock(handedMutex);
    const auto found = syncAttempts.find(object.getId());
    return found == syncAttempts.end() ? 1 : found->second;
}

void RestoreTask::Impl::setAside(const CFSObject& object, const OnFinishFinalizer& token) {
    svc<RestoreDAO>()->markTempUnavailabale(jobId, object, std::nullopt, restoreSeconds(currentTimePoint()));
    if (!job->isSyncJob()) {
        return;
    }
    {
        std::lock_guard lock(handedMutex);
        ++syncAttempts.try_emplace(object.getId(), 1).first->second;
    }
    // The sync job has no retry sweep: the file stays queued in the object cache, where the sync
    // restorer takes queued downloads up again, and whoever waits for it learns that it is not
    // there yet.
    CFSObject queued = object;
    queued.setDownload(true);
    svc<db::CFSDAO>()->store(queued);
    if (token) {
        *token = true;
    }
}

void RestoreTask::Impl::downloadOver(const CFSObject& object, const OnFinishFinalizer& token,
                                     std::optional<TimePoint> produced) {
    CFSObject row = object;
    row.setDownload(false);
    if (!job->isSyncJob()) {
        if (produced) {
            row.setLastModified(*produced);
        }
        recordDone(row);
    } else {
        {
            std::lock_guard lock(handedMutex);
            syncAttempts.erase(row.getId());
        }
        if (!produced) {
            svc<db::CFSDAO>()->deleteTreeLocal(row.getLocalPath(), true);
        }
        svc<db::CFSDAO>()->store(row);
    }
    if (token) {
        *token = !produced;
    }
}

void RestoreTask::Impl::recordDone(const CFSObject& row) {
    bool writeNow = false;
    bool scheduleWrite = false;
    {
        std::lock_guard lock(doneMutex);
        doneRows.push_back(row);
        doneIds.insert(row.getId());
        writeNow = doneRows.size() >= doneRowsGroup;
        if (!writeNow && !doneWriteDue) {
            doneWriteDue = true;
            scheduleWrite = true;
        }
    }
    if (writeNow) {
        writeDoneRows();
        return;
    }
    if (!scheduleWrite) {
        return;
    }
    MtTask later([weak = weak_from_this()] {
        const auto self = weak.lock();
        if (!self) {
            return;
        }
        {
            std::lock_guard lock(self->doneMutex);
            self->doneWriteDue = false;
        }
        try {
            self->writeDoneRows();
        } catch (...) {
            logWorkError(doneRowsName);
        }
    });
    later.group(jobId).delay(doneRowsPause);
    bool scheduled = false;
    try {
        scheduled = svc<MultiThreadExecutor>()->schedule(std::move(later)) != nullptr;
    } catch (...) {
        logWorkError(doneRowsName);
    }
    if (!scheduled) {
        {
            std::lock_guard lock(doneMutex);
            doneWriteDue = false;
        }
        writeDoneRows();
    }
}

void RestoreTask::Impl::writeDoneRows() {
    // One write at a time: a caller returns only once every row recorded before the call is
    // written, also those another thread was writing (the sweep relies on it).
    std::lock_guard writing(doneWriteMutex);
    std::vector<CFSObject> rows;
    {
        std::lock_guard lock(doneMutex);
        rows.swap(doneRows);
    }
    if (rows.empty()) {
        return;
    }
    // The ids leave the waiting set once their rows are written or given up, whatever happens.
    const struct Written {
        Impl& impl;
        const std::vector<CFSObject>& rows;
        ~Written() {
            std::lock_guard lock(impl.doneMutex);
            for (const CFSObject& row : rows) {
                impl.doneIds.erase(row.getId());
            }
        }
    } written{*this, rows};
    const auto& cache = svc<db::CFSDAO>();
    try {
        const auto connection = svc<db::DAOService>()->getConnection();
        db::SQLTransaction transaction(*connection);
        svc<RestoreDAO>()->storeAll(jobId, rows);
        for (const CFSObject& row : rows) {
            cache->removeDownload(row);
        }
    } catch (...) {
        // The rows stay pending: the sweep fetches their files again once they left Downloads.
        logWorkError(doneRowsName);
        for (const CFSObject& row : rows) {
            try {
                cache->removeDownload(row);
            } catch (...) {
            }
        }
    }
}

void RestoreTask::Impl::releaseDownload(const CFSObject& row) {
    {
        std::lock_guard lock(doneMutex);
        if (doneIds.contains(row.getId())) {
            return;
        }
    }
    svc<db::CFSDAO>()->removeDownload(row);
}

void RestoreTask::Impl::restoreIncludedFile(const CFSObject& object, const OnFinishFinalizer& token) {
    job->growRemaining(object, false);
    fileEventSignal(job, object, CFSObject::DownloadQueue, "");
    if (job->isSyncJob()) {
        CFSObject queued = object;
        queued.setDownload(true);
        svc<db::CFSDAO>()->store(queued);
    }
    downloadHandler(object, token);
}

void RestoreTask::Impl::doDownloadObject(const CFSObject& object, bool recursive, const OnFinishCallback& onFinished,
                                         const OnFinishCallback& onIndexed) {
    if (object.isFile()) {
        // A second download of the file now would be refused as a second entrance to its target
        // and reported as the job's error: it follows the one under way instead.
        const CfsId id = object.getId();
        if (!takeHandedFile(object, onFinished)) {
            QS_LOG_EXTRA(logs::TRACE, logExtra, "File {} is being downloaded already: it is fetched again after that",
                         object.getTrunkPath());
            return;
        }
        const OnFinishFinalizer finishToken =
            makeOnFinishFinalizer(true, [self = shared_from_this(), id, onFinished](bool failed) {
                self->releaseHandedFile(id);
                if (onFinished) {
                    onFinished(failed);
                }
            });
        job->setStatus(JobStatus::Running);
        job->growRemaining(object, false);
        fileEventSignal(job, object, CFSObject::DownloadQueue, "");
        downloadHandler(object, finishToken);
        return;
    }
    OnFinishFinalizer finishToken;
    if (onFinished) {
        finishToken = makeOnFinishFinalizer(true, onFinished);
    }
    if (const std::string error = makeLocalFolder(object.getLocalPath(), object.getLastModified()); !error.empty()) {
        reportJobError(object, fmt::format("Directory creation error: {}", error), logs::ERROR);
        if (finishToken) {
            *finishToken = true;
        }
        return;
    }
    if (recursive) {
        OnFinishFinalizer indexToken;
        if (onIndexed) {
            indexToken = makeOnFinishFinalizer(true, onIndexed);
        }
        startFolderPasses(object, finishToken, indexToken);
        return;
    }
    if (job->isSyncJob() && object.isSync()) {
        svc<db::CFSDAO>()->store(object);
    }
}

bool RestoreTask::Impl::takeHandedFile(const CFSObject& object, const OnFinishCallback& onFinished) {
    OnFinishCallback replaced;
    {
        std::lock_guard lock(handedMutex);
        if (handedFiles.insert(object.getId()).second) {
            return true;
        }
        const auto [again, fresh] = handedAgain.try_emplace(object.getId(), HandedAgain{object, onFinished});
        if (!fresh) {
            replaced = std::exchange(again->second, HandedAgain{object, onFinished}).onFinished;
        }
    }
    if (replaced) {
        replaced(false);
    }
    return false;
}

void RestoreTask::Impl::releaseHandedFile(CfsId id) {
    std::optional<HandedAgain> again;
    {
        std::lock_guard lock(handedMutex);
        handedFiles.erase(id);
        if (const auto found = handedAgain.find(id); found != handedAgain.end()) {
            again = std::move(found->second);
            handedAgain.erase(found);
        }
    }
    if (again) {
        doDownloadObject(again->object, false, again->onFinished, {});
    }
}

// ---- Impl: checks and reports ----------------------------------------------------------------

void RestoreTask::Impl::reportJobError(const CFSObject& object, const std::string& message, int level) {
    (void)emitFileEvent(job, object, message, level, QS_SOURCE_LOCATION());
}

ForEachFilesParams RestoreTask::Impl::listingParams() const {
    ForEachFilesParams params;
    if (const auto cutoff = job->cutoff()) {
        params.lastModified = restoreSeconds(*cutoff);
    }
    params.include = job->hasVerb5Rule() ? ForEachFilesParams::ALL_EXCEPT_VERSIONS : ForEachFilesParams::ACTIVE;
    params.order = ForEachFilesParams::ASC;
    params.orderBy = ForEachFilesParams::NAME;
    return params;
}

void RestoreTask::Impl::refuseFolder(const CFSObject& folder, const std::string& reason) {
    // Nothing below the folder is listed into the run's rows: its files would leave no trace in
    // the run's end but this one error. They are counted from the cloud instead, folder by folder.
    int64_t files = 0;
    std::deque<CFSObject> folders{folder};
    try {
        while (!folders.empty()) {
            job->checkStopRequested();
            const CFSObject listed = std::move(folders.front());
            folders.pop_front();
            for (const CFSObject& child : rest::getFiles<CFSObject>(listed, listingParams())) {
                svc<WatchDog>()->touch(restoreRunName);
                if (!child.isFile()) {
                    folders.push_back(child);
                } else if (job->isUnfiltered() || job->accepts(child.getTrunkPath(), true)) {
                    ++files;
                }
            }
        }
    } catch (const thread_interrupted&) {
        throw;
    } catch (const std::exception& e) {
        QS_LOG_EXTRA(logs::WARNING, logExtra, "The files below {} were not all counted: {}", folder.getTrunkPath(),
                     e.what());
    }
    job->growNotRestored(files);
    reportJobError(folder,
                   fmt::format("Directory creation error: {}; {} {} below it not restored", reason, files,
                               files == 1 ? "file" : "files"),
                   logs::ERROR);
}

Path RestoreTask::Impl::restoreRoot() const {
    if (!job->isSyncJob()) {
        return target;
    }
    const CFSObject::Opt& root = svc<sync::Service>()->prepareAndGetSyncRoot();
    return root ? root->getLocalPath() : Path();
}

bool RestoreTask::Impl::isInsideTarget(const Path& local) const {
    // No root known (the sync root not found) refuses everything.
    if (job->isSyncJob() || target.empty()) {
        return names::isInsideFolder(restoreRoot(), local, names::FolderItself::Accepted);
    }
    // A restore job's target is opened once for the task's life, and every folder and file below
    // it is reached from that descriptor one name at a time, refusing a link on the way: the
    // path's text alone must stay inside.
    return names::isLexicallyInside(target, local, names::FolderItself::Accepted);
}

std::shared_ptr<const TargetFolder> RestoreTask::Impl::rootFolder() {
    const Path root = restoreRoot();
    if (root.empty()) {
        throw std::system_error(ENOENT, std::generic_category(), "No restore root");
    }
    // The sync job's task outlives a sync folder that is removed and made again: its root is
    // opened as it stands at each use.
    if (job->isSyncJob()) {
        return std::make_shared<const TargetFolder>(root, false);
    }
    std::lock_guard lock(rootMutex);
    if (!openedRoot) {
        // The target as it stands now, reached without a link another user could have placed.
        openedRoot = std::make_shared<const TargetFolder>(TargetFolder::openOwnGround(root, false));
    }
    return openedRoot;
}

std::string RestoreTask::Impl::makeLocalFolder(const Path& local, TimePoint lastModified) {
    try {
        return createLocalFolder(*rootFolder(), local, lastModified);
    } catch (const std::system_error& e) {
        return TargetFolder::failureText(e);
    }
}

void RestoreTask::Impl::setFolderTime(const Path& local, TimePoint time) {
    try {
        rootFolder()->reach(local, false).setOwnTime(time);
    } catch (const std::system_error& e) {
        QS_LOG_EXTRA(logs::TRACE, logExtra, "{}", e.what());
    }
}

void RestoreTask::Impl::removeLocal(const Path& local) {
    try {
        rootFolder()->reach(local.parent_path(), false).removeTree(local.filename().string());
    } catch (const std::system_error& e) {
        QS_LOG_EXTRA(logs::TRACE, logExtra, "{}", e.what());
    }
}

// ---- RestoreTask -----------------------------------------------------------------------------

RestoreTask::RestoreTask(DeviceSet::Ptr job) : impl_(std::make_shared<Impl>(std::move(job))) {}

RestoreTask::~RestoreTask() = default;

void RestoreTask::start(OnFinishCallback onFinished, OnFinishCallback onIndexed) {
    impl_->job->markStarted();
    impl_->post(impl_->scanQueue, [impl = impl_, onFinished = std::move(onFinished), onIndexed = std::move(onIndexed)] {
        impl->run(onFinished, onIndexed);
    });
}

void RestoreTask::setPassHook(std::function<void(PassPoint point, CfsId folder)> hook) {
    std::lock_guard lock(passHookMutex);
    passHook = std::move(hook);
}

void RestoreTask::download(const CFSObject& object, bool recursive, OnFinishCallback onFinished,
                           OnFinishCallback onIndexed) {
    impl_->doDownloadObject(object, recursive, onFinished, onIndexed);
}

} // namespace qs
