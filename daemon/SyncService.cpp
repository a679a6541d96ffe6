/*
 * Ties one local folder to one cloud folder, turn by turn, through Service::startNeededTasks. A
 * turn adopts the configured job, checks that its folder can be read, finds or creates the cloud
 * root, gets the sync backup job, then polls cloud events and has the Restorer apply them. The
 * folder path comes from the restorer's job, so a turn goes no further until a job has been
 * adopted. Impl keeps what must last between turns: the next poll time, the cached root and the
 * folder's last known condition. initConfiguration readies the configuration and the event queue,
 * and stop ends the pass and lets go of the job.
 */
#include "daemon/SyncService.h"

#include "cloud/AccountInfo.h"
#include "cloud/CFSObjectSource.h"
#include "cloud/RestAccount.h"
#include "core/CFSDAO.h"
#include "utils/LogEntry.h"
#include "transfer/FileEvent.h"
#include "transfer/Uploader.h"
#include "daemon/BackupService.h"
#include "daemon/FSMonitor.h"
#include "daemon/RestoreService.h"
#include "daemon/SyncDAO.h"
#include "daemon/SyncRestorer.h"
#include "utils/SQLiteHelper.h"
#include "utils/InjectPtr.h"
#include "utils/TimeUtil.h"
#include "utils/Util.h"

#include <boost/filesystem.hpp>

#include <atomic>
#include <mutex>
#include <optional>

namespace qs {

// Used only when the configuration has no sync job; an existing job keeps its own path whatever
// this says.
Setting SyncDir("SyncDir", "",
                "Default Sync directory. When set and directory exists or InitMode then default Sync job will be "
                "created if yet absent");
Setting SyncStop("SyncStop", "no", "Suppress Sync start");

namespace sync {

namespace {

// Seconds between polls while events arrive, and the extra wait after a poll that brought none.
constexpr time_t pollInterval = 5;
constexpr time_t idlePollExtra = 30;

const char* const defaultJobName = "Sync Job";
const char* const defaultTargetPath = "Everywhere";

// Asks the configuration on each call, so the result can differ from restorer.job() until a turn
// has adopted it. Null when there is no configuration or it has no sync job.
DeviceSet::Ptr findSyncJob() {
    const DeviceConfiguration::Ptr configuration = svc<RestoreService>()->getConfiguration();
    return configuration ? configuration->findSyncJob() : DeviceSet::Ptr();
}

// A folder whose listing can be opened; an empty one counts.
bool isReadableFolder(Path_cref path) {
    if (!util::existsDirectory(path)) {
        return false;
    }
    boost::system::error_code error;
    // With the error code overload a folder that can't be opened gives false instead of an
    // exception.
    boost::filesystem::directory_iterator it(path, error);
    return !error;
}

bool isEmptyFolder(Path_cref path) {
    boost::system::error_code error;
    boost::filesystem::directory_iterator it(path, error);
    return error || it == boost::filesystem::directory_iterator();
}

} // namespace

// nextPoll, emptyFolderChecked and folderMissing are plain fields used without a lock, so turns
// must stay on one thread. Only the root and the sync backup job lookup are guarded for use from
// others.
class Service::Impl {
public:
    explicit Impl(Service& owner) : owner(owner) {}

    void setJob(const DeviceSet::Ptr& job);
    std::optional<Path> syncPath() const;
    void checkEmptySyncFolder(Path_cref folder);
    void pollEvents();
    void startRestorerIfNeeded();
    // False (after a job error, once) while the sync folder is missing or unreadable.
    bool checkSyncFolder(const DeviceSet::Ptr& job, Path_cref folder);
    CFSObject::Opt findOrCreateSyncRoot(const DeviceSet::Ptr& job, Path_cref folder);

    Service& owner;
    // Zero lets the first turn poll at once.
    time_t nextPoll = 0;
    Restorer restorer;
    std::recursive_mutex mutex;
    // Filled once under rootMutex and published through rootReady; never changed afterwards, so
    // readers that saw rootReady may use it without the lock.
    std::mutex rootMutex;
    CFSObject::Opt syncRoot;
    std::atomic<bool> rootReady{false};
    // Set after the first check, so a folder that becomes empty later in the life of the service
    // does not start over.
    bool emptyFolderChecked = false;
    // The sync folder was found missing or unreadable at the last turn.
    bool folderMissing = false;
};

Service::Service() : impl_(*this) {}

Service::~Service() = default;

Restorer& Service::restorer() {
    return impl_->restorer;
}

bool Service::isSyncJobPath(Path_cref path) const {
    const DeviceSet::Ptr job = findSyncJob();
    return job && job->includes(path);
}

void Service::initConfiguration() {
    if (SyncStop.toBool()) {
        return;
    }
    DeviceSet::Ptr job = findSyncJob();
    const std::string dir = SyncDir.value();
    if (!job && !dir.empty()) {
        const Path path(dir);
        // A relative path would depend on the daemon's working directory, so it is refused like a
        // missing one.
        if (isDirectoryNoThrow(path) && path.has_root_directory() && path.is_absolute()) {
            const DeviceConfiguration::Ptr configuration = svc<RestoreService>()->getConfiguration();
            if (configuration) {
                job = configuration->addSyncJob(defaultJobName, dir, defaultTargetPath);
                svc<RestoreService>()->updateConfiguration();
            }
        } else {
            QS_LOG_WARNING("Sync path {} does not exists", dir);
        }
    }
    if (job && !job->includePaths().empty()) {
        // Only a root with no local path is filled in here. One that points to another folder is
        // left to findOrCreateSyncRoot, which must first mark the old place as purged.
        if (CFSObject::Opt root = svc<AccountInfo>()->getSyncRoot(); root && root->getLocalPath().empty()) {
            root->setLocalPath(job->includePaths().front());
            // The sync tree's folders are found by local path among SYNC rows only.
            root->setState(CFSObject::SYNC);
            svc<db::CFSDAO>()->store(*root);
        }
    }
    // Events held after a failed handler get another try with this start.
    svc<DAO>()->unHoldAll();
}

void Service::startNeededTasks() {
    if (SyncStop.toBool()) {
        return;
    }
    Impl& impl = *impl_;
    if (const DeviceSet::Ptr job = findSyncJob(); job && job->isStartNeeded()) {
        impl.setJob(job);
    }
    const std::optional<Path> folder = impl.syncPath();
    if (!folder) {
        return;
    }
    // Must come before the root, the empty-folder check and the poll: they would otherwise work
    // against a folder that is not there.
    if (!impl.checkSyncFolder(impl.restorer.job(), *folder)) {
        return;
    }
    if (!prepareAndGetSyncRoot()) {
        QS_LOG_WARNING("The root sync folder does not exist for this account");
        return;
    }
    const BackupSet::Ptr backupJob = getSyncBackupJob();
    const bool active = backupJob && backupJob->isStartAllowed();
    // Runs before the poll, so that a queue cleared for an empty folder is seen without history by
    // pollEvents in this same turn and leads to a full restore.
    impl.checkEmptySyncFolder(*folder);
    impl.pollEvents();
    // Read after the poll, which may just have started an initial run or a pass. The job is
    // touched only on a change: blocked while the folder was missing (active false) and now
    // allowed (true), it is freed here.
    const bool allowed = impl.restorer.allowsBackup();
    if (backupJob && active != allowed) {
        backupJob->setStartAllowed(allowed);
        QS_LOG_TRACE("Sync backup job {}", allowed ? "is active" : "is blocked while sync restore is running");
    }
}

bool Service::isBusy() const {
    return impl_->restorer.isBusy();
}

void Service::stop() {
    Impl& impl = *impl_;
    if (const DeviceSet::Ptr job = impl.restorer.job()) {
        // The stop request goes first, or the wait below would last until the pass had worked
        // through its queue. Dropping the job before resetting the counters keeps late completions
        // from changing them afterwards.
        job->requestStop(true);
    }
    impl.restorer.waitForPass();
    impl.restorer.setJob(nullptr);
    impl.restorer.resetCounters();
    svc<BackupService>()->removeSyncJob();
}

// Finds or creates the root once and then hands out the same object without locking. A failure is
// not remembered, so the next call tries again.
const CFSObject::Opt& Service::prepareAndGetSyncRoot() {
    Impl& impl = *impl_;
    if (impl.rootReady.load(std::memory_order_acquire)) {
        return impl.syncRoot;
    }
    // The result is a reference, so the empty answer needs an object that outlives the call.
    static const CFSObject::Opt none;
    const std::optional<Path> folder = impl.syncPath();
    if (!folder) {
        return none;
    }
    std::lock_guard lock(impl.rootMutex);
    // Another thread may have filled the root while this one waited for the lock; without a second
    // look the cloud folder could be created twice.
    if (impl.rootReady.load(std::memory_order_acquire)) {
        return impl.syncRoot;
    }
    // Runs with rootMutex held, and that mutex is not recursive: nothing reached from here may
    // call prepareAndGetSyncRoot.
    CFSObject::Opt root = impl.findOrCreateSyncRoot(impl.restorer.job(), *folder);
    if (!root) {
        return none;
    }
    impl.syncRoot = std::move(root);
    // Stored after syncRoot is complete; the release pairs with the acquire loads above, so a
    // thread that sees true also sees the whole object.
    impl.rootReady.store(true, std::memory_order_release);
    return impl.syncRoot;
}

BackupSet::Ptr Service::getSyncBackupJob() {
    // Covers both the search and the adding, so two threads that find no job can't each add one.
    std::lock_guard lock(impl_->mutex);
    const BackupConfiguration::Ptr configuration = svc<BackupService>()->getConfiguration();
    if (!configuration) {
        return nullptr;
    }
    for (const BackupSet::Ptr& job : configuration->jobs()) {
        if (job->isSyncJob()) {
            return job;
        }
    }
    const std::optional<Path> folder = impl_->syncPath();
    if (!folder) {
        return nullptr;
    }
    BackupSet::Ptr job = svc<BackupService>()->addJob({{"name", defaultJobName},
                                                      {"includePath", folder->string()},
                                                      {"archivedMaxAge", 30},
                                                      {"maxVersionsNumber", 20},
                                                      {"versionMaxAge", 30},
                                                      {"detached", true}});
    if (job) {
        // The mark is what the search above looks for; without it the next call would add another
        // job.
        job->setSyncJob(true);
    }
    return job;
}

// ---- Impl ------------------------------------------------------------------------------------

void Service::Impl::setJob(const DeviceSet::Ptr& job) {
    const DeviceSet::Ptr current = restorer.job();
    // The same job id means nothing to do: a running pass, its counters and the job object in use
    // stay as they are.
    if (current && current->jobId() == job->jobId()) {
        return;
    }
    if (current) {
        current->requestStop(true);
        restorer.waitForPass();
        // Work of the old job no longer counts: the new one starts free.
        restorer.resetCounters();
        restorer.setJob(job);
        return;
    }
    restorer.setJob(job);
    if (job->isCompleted()) {
        job->markStarted();
        job->markFinished();
        job->setStatus(JobStatus::Monitoring);
    }
}

// The sync folder is the first include path of the adopted job; further paths are not used. Empty
// before a job is adopted and after stop.
std::optional<Path> Service::Impl::syncPath() const {
    const DeviceSet::Ptr job = restorer.job();
    if (!job || job->includePaths().empty()) {
        return std::nullopt;
    }
    return job->includePaths().front();
}

// Acts only when the folder's condition changes. If it is missing for three turns, the first
// reports it and blocks the backup job, the next two just return false, and the turn that finds it
// again restores the status.
bool Service::Impl::checkSyncFolder(const DeviceSet::Ptr& job, Path_cref folder) {
    if (isReadableFolder(folder)) {
        if (folderMissing) {
            folderMissing = false;
            QS_LOG_INFO("Sync folder {} is back, sync resumes", folder);
            if (job) {
                job->setStatus(JobStatus::Monitoring);
            }
            // Its watches went with the folder: a new run of the sync backup job scans it again
            // and watches it anew. The job is freed by the turn's usual check.
            if (rootReady.load()) {
                if (const BackupSet::Ptr backupJob = owner.getSyncBackupJob()) {
                    backupJob->setInProgress(false);
                }
            }
        }
        return true;
    }
    if (!folderMissing) {
        folderMissing = true;
        // The monitor and the backup run leave a missing folder's cloud objects alone, but the
        // sync backup job has no reason to run or watch until it is back.
        if (rootReady.load()) {
            // getSyncBackupJob adds a job when there is none, hence the rootReady condition: no
            // job is added for a folder whose cloud root is not settled.
            if (const BackupSet::Ptr backupJob = owner.getSyncBackupJob()) {
                backupJob->setStartAllowed(false);
                svc<FSMonitor>()->delWatch(backupJob);
            }
        }
        // Only carries the path into the event; it is not stored in the cache.
        CFSObject missing;
        missing.setLocalPath(folder);
        (void)emitFileEvent(job, missing, "Sync stopped: the sync folder is missing or can't be read:", logs::WARNING,
                            QS_SOURCE_LOCATION());
        if (job) {
            job->setStatus(JobStatus::Failed);
        }
    }
    return false;
}

CFSObject::Opt Service::Impl::findOrCreateSyncRoot(const DeviceSet::Ptr& job, Path_cref folder) {
    const auto& cache = svc<db::CFSDAO>();
    CFSObject::Opt root = svc<AccountInfo>()->getSyncRoot();
    if (root && !util::pathEquals(root->getLocalPath(), folder)) {
        // The sync folder moved: a backed-up folder at the new place is no longer a device folder.
        if (const CFSObject::Opt previous = cache->getByLocalPath(folder, DirOnly, true);
            previous && !previous->isSync()) {
            (void)svc<CFSObjectSource>()->changeObjectState(owner.getSyncBackupJob(), *previous,
                                                              CFSObject::LOCAL_DELETED_PURGED);
        }
        CFSObject moved = *root;
        // Stored twice on purpose: first as purged while it still has the old path, then as SYNC
        // with the new one. Setting the path first would put the purged state on the new folder.
        moved.setState(CFSObject::LOCAL_DELETED_PURGED);
        cache->store(moved);
        moved.setState(CFSObject::SYNC);
        moved.setLocalPath(folder);
        cache->store(moved);
        root = moved;
    }
    if (root && !root->isSync()) {
        root->setState(CFSObject::SYNC);
        cache->store(*root);
    }
    if (root) {
        return root;
    }
    if (!job) {
        return std::nullopt;
    }
    CFSObject created;
    // Makes the sync root a sibling of the devices node, under the same parent.
    created.setParentId(svc<AccountInfo>()->getDevicesNode().getParentId());
    created.setType(CFSObject::SYNC_ROOT);
    created.setState(CFSObject::SYNC);
    // With the default target this gives "/Everywhere".
    created.setTrunkPath(Path("/") / job->targetPath());
    created.setLocalPath(folder);
    created.setLastModified(currentTimePoint());
    const BackupSet::Ptr backupJob = owner.getSyncBackupJob();
    if (!Uploader::create(backupJob)->createCloudDirFor(created)) {
        return std::nullopt;
    }
    QS_LOG_INFO("Created Sync root. Local path {}. Cloud path {}", created.getLocalPath(), created.getTrunkPath());
    return created;
}

void Service::Impl::checkEmptySyncFolder(Path_cref folder) {
    if (emptyFolderChecked) {
        return;
    }
    // An unreadable folder never gets here (checkSyncFolder): only a truly empty one starts over.
    if (isEmptyFolder(folder)) {
        svc<DAO>()->deleteAllEvents();
        svc<db::CFSDAO>()->deleteTreeLocal(folder, true);
        // The root's own local path is the folder whose tree was just deleted from the cache, so
        // it is stored again.
        if (const CFSObject::Opt& root = owner.prepareAndGetSyncRoot()) {
            svc<db::CFSDAO>()->store(*root);
        }
    }
    emptyFolderChecked = true;
}

void Service::Impl::pollEvents() {
    if (!restorer.job()) {
        return;
    }
    const time_t now = currentTime();
    if (now < nextPoll) {
        return;
    }
    // Moved on before the busy check, so a busy restorer is asked again only after the interval.
    nextPoll = now + pollInterval;
    if (restorer.isBusy()) {
        return;
    }
    const auto& dao = svc<DAO>();
    const CfsId last = dao->getLastEventID();
    if (last <= 0) {
        SyncEvent baseline;
        baseline.id = 1;
        // The latest event is fetched before the restore, so changes made in the cloud meanwhile
        // have later ids and are polled afterwards. With no event at all the id stays 1, which is
        // above zero, so once recorded it does not lead to another initial run.
        if (const SyncEvent::Opt latest = rest::getDevicesEventsSyncLatest()) {
            baseline = *latest;
        }
        restorer.initialRun(baseline);
        return;
    }
    bool anyNew = false;
    for (const SyncEvent& event : rest::getDevicesEventsSync(last)) {
        // insertEvent must stand on the left: after the first new event, the reverse order would
        // skip the remaining inserts.
        anyNew = dao->insertEvent(event) || anyNew;
    }
    if (!anyNew) {
        // A poll at 1000 that brings nothing new sets the next to 1000 + 5 + 30 = 1035; with new
        // events it stays 1005.
        nextPoll += idlePollExtra;
    }
    // Called even when nothing new came, since earlier events or downloads may still be waiting.
    startRestorerIfNeeded();
}

void Service::Impl::startRestorerIfNeeded() {
    if (restorer.isBusy()) {
        return;
    }
    // Pending downloads in the cache are reason enough for a pass, even with an empty queue. With
    // neither, no first pass will come to end the hold on the backup job, so it is released here.
    if (svc<DAO>()->empty() && !svc<db::CFSDAO>()->hasDownloads()) {
        restorer.releaseFirstPassHold();
        return;
    }
    restorer.startPass();
}

} // namespace sync
} // namespace qs
