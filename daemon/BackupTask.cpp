#include "daemon/BackupTask.h"

#include "cloud/CFSObjectSource.h"
#include "core/CFSDAO.h"
#include "core/DAOService.h"
#include "core/Heartbeat.h"
#include "core/JobStatus.h"
#include "core/ProcessState.h"
#include "core/Setting.h"
#include "core/SettingsManager.h"
#include "core/WatchDog.h"
#include "daemon/CountingSemaphore.h"
#include "daemon/DirectoryTask.h"
#include "daemon/FSMonitor.h"
#include "daemon/RealTimeReportSet.h"
#include "daemon/SyncService.h"
#include "daemon/UnchangedFiles.h"
#include "daemon/UploadLane.h"
#include "transfer/FileEvent.h"
#include "http/RequestRetries.h"
#include "utils/InjectPtr.h"
#include "utils/LogEntry.h"
#include "utils/TimeUtil.h"
#include "utils/Util.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/exception/diagnostic_information.hpp>
#include <boost/filesystem/operations.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <optional>
#include <thread>

namespace qs {

namespace {

std::atomic<int> liveBackupTasks{0};

constexpr const char* runIoSvcName = "void qs::BackupTask::runIoSvc(bool)";
constexpr const char* backupRunProcName = "void qs::backupRunProc(const std::shared_ptr<BackupTask> &)";
constexpr const char* finishTaskHandlerName = "void qs::BackupTask::finishTaskHandler()";
// Every file handed to an uploader holds its permit through the upload's start delay (1.01 s) and
// its upload: the count caps a run at about uploadPermits files a second, so it is set well
// above what the service takes, while still bounding what a scan that races ahead keeps in memory.
constexpr int uploadPermits = 1000;

// The workers the run's uploads share: the pool's threads of a group.
size_t runWorkers() {
    return static_cast<size_t>(std::max(1, ParallelTasks.toInt()));
}

bool backupBatchMode() {
    return svc<SettingsManager>()->getBool(SettingsManager::kBatchMode, false);
}

// Job error about an include path; the returned transfer-abort object is of no use here.
void reportIncludePath(const BackupSet::Ptr& job, const Path& path, const std::string& message,
                       const SourceLocation& location) {
    CFSObject object;
    object.setLocalPath(path);
    emitFileEvent(JobSetPtr(job), object, message, logs::INFO, location);
}

// An empty include folder leaves nothing out: the service hears of it like of a job error, but the
// run does not count it as one.
void reportEmptyIncludePath(const BackupSet::Ptr& job, const Path& path) {
    CFSObject object;
    object.setLocalPath(path);
    const std::string message = "The folder or device selected for backup is empty on the device";
    logs::emitLog(logs::INFO, fmt::format("{} {}", message, path), QS_SOURCE_LOCATION());
    report::sendJobError(JobSetPtr(job), object, message, logs::INFO, true);
}

// The end-of-run step of a task that nobody holds any more; it owns the task until it has run.
class BackupEndOfRun {
public:
    explicit BackupEndOfRun(BackupTask* task) : task_(task) {}

    void run() {
        task_->finishTaskHandler();
        task_.reset();
    }

private:
    std::unique_ptr<BackupTask> task_;
};

// Whoever lets go of a task last only hands it over: its end-of-run step (REST calls, the job
// report) runs on the worker pool, never on a pass thread or a transfer's worker in the middle of
// its own cleanup. A pool that takes no more work (the process is stopping) leaves the step to the
// releasing thread, so no run ends without it.
void postEndOfRun(BackupTask* task) {
    auto step = std::make_shared<BackupEndOfRun>(task);
    MultiThreadExecutor::WorkToken posted;
    try {
        posted = svc<MultiThreadExecutor>()->schedule(MtTask([step] { step->run(); }));
    } catch (...) {
    }
    if (!posted) {
        step->run();
    }
}

std::string localTimeText(TimePoint time) {
    return formatTime(std::chrono::system_clock::to_time_t(time) + timezoneOffset(), "%Y-%m-%d %H:%M:%S");
}

} // namespace

void logRunFailure(const char* function, const char* file) {
    if (platform::shuttingDown) {
        return;
    }
    try {
        throw;
    } catch (const boost::exception& error) {
        QS_LOG_WARNING("Error in thread proc {}: [{}] {}", file, function, boost::diagnostic_information(error));
    } catch (const std::exception& error) {
        QS_LOG_WARNING("Error in thread proc {}: [{}] {}", file, function, error.what());
    } catch (...) {
        QS_LOG_WARNING("Error in thread proc {}: [{}]", file, function);
    }
}

class BackupTask::Impl {
public:
    explicit Impl(BackupSet::Ptr job)
        : job(std::move(job)), uploadSemaphore(uploadPermits), logExtra([job = this->job](nlohmann::json& extra) {
              extra["jobId"] = job->jobId().str();
              extra["jobName"] = job->name();
          }) {}

    boost::asio::io_context& context(bool countPass) { return countPass ? countContext : uploadContext; }

    // Runs the pass's context until it is out of work and nothing was queued for it meanwhile.
    void runPass(bool countPass) {
        boost::asio::io_context& ctx = context(countPass);
        // The counting pass only counts: its look-ups need not take turns with the upload pass
        // and the uploads for the shared connection. The upload pass takes its first look at each
        // file through a reader too; what it hands on is looked at again on the shared connection.
        const db::ThreadReader reader(countPass ? db::ThreadReader::Use::Always : db::ThreadReader::Use::OnRequest);
        for (;;) {
            ctx.run();
            std::lock_guard lock(drainMutex);
            if (pending[countPass] == 0) {
                drained[countPass] = true;
                return;
            }
            ctx.restart();
        }
    }

    // A handler that fails ends only itself: the other handlers of the pass still run, so the run
    // cannot stall with queued work that keeps the task alive.
    static void runHandler(const std::function<void()>& work) {
        try {
            work();
        } catch (const thread_interrupted&) {
        } catch (...) {
            logRunFailure(runIoSvcName, __FILE__);
        }
    }

    const BackupSet::Ptr job;
    boost::asio::io_context countContext;
    boost::asio::io_context uploadContext;
    counting_semaphore uploadSemaphore;
    const std::shared_ptr<UploadLane> bigUploadLane = UploadLane::create(bigUploadLaneWidth(runWorkers()));
    UnchangedFiles unchangedFiles;
    std::mutex groupMutex;
    MultiThreadExecutor::WorkToken workerGroup;
    const std::function<void(nlohmann::json&)> logExtra;
    // The process's repeated requests when the run began: the run's own are the difference.
    const http::RetryCounts retriesAtStart = http::retryCounts();

    // Work queued per pass (index: countPass) that has not yet run, and whether the pass's thread
    // has run out of work for good.
    std::mutex drainMutex;
    int pending[2] = {0, 0};
    bool drained[2] = {false, false};
};

void BackupTask::start(const BackupSet::Ptr& job) {
    job->markStarted();
    const Ptr task(new BackupTask(job), postEndOfRun);
    task->post(false, [task] { backupRunProc(task); });
    task->runIoSvc(false);
}

int BackupTask::liveCount() {
    return liveBackupTasks;
}

BackupTask::BackupTask(BackupSet::Ptr job) : impl_(std::move(job)) {}

BackupTask::~BackupTask() = default;

BackupTask::LiveMark::LiveMark() {
    ++liveBackupTasks;
}

BackupTask::LiveMark::~LiveMark() {
    // The heartbeat is held for the call: the last holder of a task may be a thread that ends
    // while the process releases its services.
    const InjectPtr<Heartbeat> heartbeat(svc<Heartbeat>());
    --liveBackupTasks;
    // The main loop looks at the jobs again now rather than at its next turn (a run with -e ends
    // as soon as its jobs have).
    if (!heartbeat.empty()) {
        heartbeat->wake();
    }
}

void BackupTask::runIoSvc(bool countPass) {
    std::thread([self = shared_from_this(), countPass]() mutable {
        platform::setCurrentThreadName(countPass ? "backup_count" : "backup_upload");
        {
            WatchDogHelper watchDog(svc<WatchDog>().operator->(), runIoSvcName);
            try {
                self->impl_->runPass(countPass);
            } catch (const thread_interrupted&) {
            } catch (...) {
                logRunFailure(runIoSvcName, __FILE__);
            }
        }
        // The last reference may go here, and with it the end-of-run handling.
        self.reset();
    }).detach();
}

void BackupTask::post(bool countPass, std::function<void()> work) {
    std::unique_lock lock(impl_->drainMutex);
    if (!impl_->drained[countPass]) {
        ++impl_->pending[countPass];
        Impl* impl = &*impl_;
        boost::asio::post(impl_->context(countPass), [impl, countPass, work = std::move(work)]() mutable {
            Impl::runHandler(work);
            work = nullptr;
            std::lock_guard done(impl->drainMutex);
            --impl->pending[countPass];
        });
        return;
    }
    lock.unlock();
    svc<MultiThreadExecutor>()->post([self = shared_from_this(), work = std::move(work)] {
        WatchDogHelper watchDog(svc<WatchDog>().operator->(), runIoSvcName);
        Impl::runHandler(work);
    });
}

const BackupSet::Ptr& BackupTask::job() const {
    return impl_->job;
}

counting_semaphore& BackupTask::uploadSemaphore() {
    return impl_->uploadSemaphore;
}

UnchangedFiles& BackupTask::unchangedFiles() {
    return impl_->unchangedFiles;
}

const std::shared_ptr<UploadLane>& BackupTask::bigUploadLane() {
    return impl_->bigUploadLane;
}

void BackupTask::keepWorkerGroup(const MultiThreadExecutor::WorkToken& token) {
    std::lock_guard lock(impl_->groupMutex);
    if (!impl_->workerGroup) {
        impl_->workerGroup = token;
    }
}

const std::function<void(nlohmann::json&)>& BackupTask::logExtra() const {
    return impl_->logExtra;
}

void BackupTask::finishTaskHandler() {
    const BackupSet::Ptr& job = impl_->job;
    try {
        WatchDogHelper watchDog(svc<WatchDog>().operator->(), finishTaskHandlerName);
        const bool stopRequested = job->isStopRequested();
        job->markFinished();
        if (stopRequested) {
            return;
        }
        report::sendJobReport(JobSetPtr(job));
        const int overLimit = job->skippedNumber(SkipOverLimit);
        if (overLimit > 0) {
            report::sendJobError(JobSetPtr(job), CFSObject(),
                                 fmt::format("{} files skipped due to account storage limit", overLimit), logs::INFO);
        }
        if (job->isContinuous()) {
            job->setStatus(JobStatus::Monitoring);
            QS_LOG_EXTRA(logs::INFO, impl_->logExtra, "Backup job {} scan complete. Switched to monitoring", job->name());
        } else {
            job->setStatus(JobStatus::Scheduled);
            QS_LOG_EXTRA(logs::INFO, impl_->logExtra, "Backup job {} complete. Next start is scheduled on {}",
                         job->name(), localTimeText(job->nextStartTime()));
        }
        QS_LOG_EXTRA(logs::INFO, impl_->logExtra, "Backup job {} summary: {} files ({} bytes) in the cloud, {} left out, {} job errors; {}",
                     job->name(), job->transferredNumber(), job->transferredSize(), job->skippedNumber(SkipExcluded),
                     job->errorsNumber(), http::retrySummary(http::retryCounts() - impl_->retriesAtStart));
        job->resetCounters();
    } catch (const thread_interrupted&) {
    } catch (...) {
        // The run's last step: a failure is logged and goes no further.
        if (!platform::shuttingDown) {
            try {
                throw;
            } catch (const std::exception& error) {
                QS_LOG_ERROR("Error in thread proc {}: [{}] {}", __FILE__, finishTaskHandlerName, error.what());
            } catch (...) {
                QS_LOG_ERROR("Error in thread proc {}: [{}]", __FILE__, finishTaskHandlerName);
            }
        }
    }
}

void backupRunProc(const std::shared_ptr<BackupTask>& task) {
    namespace fs = boost::filesystem;
    WatchDogHelper watchDog(svc<WatchDog>().operator->(), backupRunProcName);
    BackupSet::Ptr job = task->job();
    bool folderHandedOver = false;
    try {
        QS_LOG_EXTRA(logs::INFO, task->logExtra(), "Starting backup job {} ...", job->name());
        // A rebuilt database knows nothing of what was sent: without the cloud's records every
        // file would look new.
        svc<CFSObjectSource>()->readDeviceTreeOnce();
        report::sendJobReport(JobSetPtr(job));
        job->setStatus(JobStatus::Scanning);
        if (job->isContinuous() && !backupBatchMode()) {
            // Watched before the scan lists anything: a file made between a folder's listing and
            // its watch would be heard by neither.
            svc<FSMonitor>()->addWatchAndWait(job);
        }
        const std::list<Path> includePaths = job->includePaths();
        for (const Path& path : includePaths) {
            const fs::file_status status = util::fileStatus(path);
            const bool isFile = fs::is_regular_file(status);
            if (!isFile && !fs::is_directory(status)) {
                job->setStatus(JobStatus::Empty);
                reportIncludePath(job, path, "The folder or device selected for backup does not exist on the device",
                                  QS_SOURCE_LOCATION());
                continue;
            }
            if (!isFile) {
                boost::system::error_code error;
                const bool empty = fs::is_empty(util::toLongPath(path.string()), error) || error;
                if (empty) {
                    if ((status.permissions() & fs::all_all) == 0) {
                        job->setStatus(JobStatus::Failed);
                        reportIncludePath(job, path, "The folder or device selected for backup is inaccessible",
                                          QS_SOURCE_LOCATION());
                    } else {
                        job->setStatus(JobStatus::Empty);
                        reportEmptyIncludePath(job, path);
                    }
                    continue;
                }
            }
            if (!job->isSyncJob() && svc<sync::Service>()->isSyncJobPath(path)) {
                reportIncludePath(job, path, "The backup job has been overriden by sync job", QS_SOURCE_LOCATION());
                job->setStatus(JobStatus::Failed);
                continue;
            }
            QS_LOG_EXTRA(logs::INFO, task->logExtra(), "Backup path taken into account: {}", path.string());
            const CFSObject::Opt cached = svc<db::CFSDAO>()->getByLocalPath(path, isFile ? FileOnly : DirOnly, true);
            if (cached && cached->isSync() != job->isSyncJob()) {
                svc<CFSObjectSource>()->changeObjectState(job, *cached, CFSObject::LOCAL_DELETED_PURGED);
            }
            bool created = false;
            const CFSObject::Opt folder =
                svc<CFSObjectSource>()->createDirectoryAndParents(isFile ? path.parent_path() : path, false, job, created);
            if (!folder) {
                job->setStatus(JobStatus::Empty);
                reportIncludePath(job, path,
                                  "The folder or device the object is being added to does not exist in this account",
                                  QS_SOURCE_LOCATION());
                continue;
            }
            if (isFile) {
                std::make_shared<DirectoryTask>(path, false, task)->post(&DirectoryTask::scanFile);
            } else {
                std::make_shared<DirectoryTask>(path, true, task)->post(&DirectoryTask::scanPath);
                std::make_shared<DirectoryTask>(path, false, task)->post(&DirectoryTask::scanPath);
                folderHandedOver = true;
            }
        }
    } catch (const thread_interrupted&) {
    } catch (...) {
        logRunFailure(backupRunProcName, __FILE__);
    }
    // Counting work already queued must run even when the walk ended early: queued work holds the
    // task, and a pass that never runs would keep the run from ever ending.
    if (folderHandedOver) {
        task->runIoSvc(true);
    }
}

} // namespace qs
