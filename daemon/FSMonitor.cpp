#include "daemon/FSMonitor.h"

#include "cloud/CFSObjectSource.h"
#include "core/CFSDAO.h"
#include "core/LocalNames.h"
#include "core/MultiThreadExecutor.h"
#include "core/ProcessState.h"
#include "core/Scheduler.h"
#include "core/Setting.h"
#include "core/Signals.h"
#include "core/WatchDog.h"
#include "daemon/BackupService.h"
#include "daemon/Dispatcher.h"
#include "daemon/MountPoint.h"
#include "daemon/RealTimeReportSet.h"
#include "daemon/RestoreService.h"
#include "daemon/Throttle.h"
#include "fswatch/FileWatcher.h"
#include "transfer/FileEvent.h"
#include "transfer/AsyncSemaphore.h"
#include "transfer/EntryRules.h"
#include "transfer/Uploader.h"
#include "utils/ErrorInfo.h"
#include "utils/LogEntry.h"
#include "utils/SQLiteHelper.h"
#include "utils/TimeUtil.h"
#include "utils/Util.h"

#include <boost/filesystem/fstream.hpp>
#include <boost/filesystem/operations.hpp>
#include <boost/multi_index/composite_key.hpp>
#include <boost/multi_index/member.hpp>
#include <boost/multi_index/ordered_index.hpp>
#include <boost/multi_index_container.hpp>

#include <sys/stat.h>
#include <time.h>

#include <chrono>
#include <deque>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>

namespace qs {

Setting FSRescanInterval("FSRescanInterval", 5, "Continuous file system re-scan interval in seconds", 1, 600);
Setting FSCutoffInterval("FSCutoffInterval", 30, "Handle file system events older than the value in seconds", 1, 600);
Setting FSSyncCutoffInterval("FSSyncCutoffInterval", 3,
                             "For Sync. Handle file system events older than the value in seconds", 1, 600);
Setting FSGenericWatcher("FSGenericWatcher", "no", "Use generic watcher");
Setting FollowMountPoints("FollowMountPoints", "yes",
                          "Traversal of folders into depth across other mounted file-system");

namespace {

namespace fs = boost::filesystem;
namespace mi = boost::multi_index;

constexpr uint64_t intakePriority = 0;
constexpr uint64_t resetPriority = 10000;
constexpr uint64_t endOfUploadsPriority = 50000;
constexpr auto lostWatchPeriod = std::chrono::seconds(5);
constexpr auto reportPeriod = std::chrono::hours(24);
constexpr auto reportMinimumDistance = std::chrono::hours(12);
// A folder holding more than this is left to a full scan of the job instead of being counted on
// the scheduler thread.
constexpr size_t folderCountBudget = 1000;
constexpr auto lockedFileRetry = std::chrono::seconds(5);

const char* actionWord(int action) {
    switch (action) {
    case efsw::Add: return "Add";
    case efsw::Delete: return "Delete";
    case efsw::Modified: return "Modified";
    case efsw::Moved: return "Moved";
    default: return "";
    }
}

bool logEvents() {
    return FSLogEvents.toBoolCached();
}

// The folder text the watcher keys removals by: ends with one separator, so that "/data" never
// matches "/database".
std::string withTrailingSeparator(Path_cref path) {
    std::string text = path.string();
    if (text.empty() || text.back() != Path::preferred_separator) {
        text += Path::preferred_separator;
    }
    return text;
}

std::string timeText(TimePoint time) {
    return toIsoString(std::chrono::system_clock::to_time_t(time));
}

std::string localTimeText(TimePoint time) {
    return formatTime(std::chrono::system_clock::to_time_t(time) + timezoneOffset(), "%Y-%m-%d %H:%M:%S");
}

// Whether the path lies in the folder of the sync job; paths there belong to the sync job only.
bool isSyncPath(Path_cref path) {
    const DeviceConfiguration::Ptr configuration = svc<RestoreService>()->getConfiguration();
    if (!configuration) {
        return false;
    }
    const DeviceSet::Ptr syncJob = configuration->findSyncJob();
    return syncJob && syncJob->includes(path);
}

bool uploadsPaused() {
    return svc<BackupService>()->throttle().isPaused();
}

// Pending and running monitor tasks check this before they touch the monitor, so that a monitor
// can be destroyed while its tasks are still queued.
struct Liveness {
    std::mutex mutex;
    bool alive = true;
};

TaskCanceller postGuarded(const std::weak_ptr<Liveness>& weak, std::function<void()> work, uint64_t priority,
                          std::optional<std::chrono::microseconds> delay = std::nullopt) {
    auto task = [weak, work = std::move(work)]() {
        const std::shared_ptr<Liveness> life = weak.lock();
        if (!life) {
            return;
        }
        std::lock_guard lock(life->mutex);
        if (life->alive) {
            work();
        }
    };
    return svc<Scheduler>()->schedule(ShTask(std::move(task)).priority(priority).delay(delay));
}

std::mutex beforeWatchHookMutex;
std::function<void(Path_cref)> beforeWatchHook;

void runBeforeWatchHook(Path_cref folder) {
    std::function<void(Path_cref)> hook;
    {
        std::lock_guard lock(beforeWatchHookMutex);
        hook = beforeWatchHook;
    }
    if (hook) {
        hook(folder);
    }
}

// How often a run that waits for its job's watch looks at a stop request.
constexpr auto watchWaitStopCheck = std::chrono::milliseconds(200);

struct PathHash {
    size_t operator()(const Path& path) const { return std::hash<std::string>()(path.native()); }
};

// The two outcomes of a pass that end it early: put the taken event back, or drop it.
struct BreakPass {};
struct ContinuePass {};

// Below the folder, by the exact text of both paths (the watcher names entries as they are).
bool isBelow(Path_cref path, Path_cref folder) {
    const std::string& text = path.native();
    const std::string& prefix = folder.native();
    return text.size() > prefix.size() + 1 && text.compare(0, prefix.size(), prefix) == 0 &&
           text[prefix.size()] == Path::preferred_separator;
}

Path rebased(Path_cref path, Path_cref from, Path_cref to) {
    return Path(to.native() + path.native().substr(from.native().size()));
}

} // namespace

class FSMonitor::Impl : public efsw::FileWatchListener {
public:
    struct FSEvent {
        Path path;
        int32_t action = 0;
        TimePoint time;
        uint64_t size = 0;
        BackupSet::Ptr job;
        Path oldPath;
        // A changed file for the job to upload: the job counts it as held while it is queued.
        bool upload = false;
        // A folder whose content is compared with the cloud's view of it, even when the view
        // looks as new as the folder (it was renamed while changes below it were settling).
        bool compare = false;

        std::string text() const {
            return fmt::format("FS event {} path {} time {} size {}", actionWord(action), path, timeText(time), size);
        }
    };

    // The queued events: one per path, walked oldest first (ties by path).
    class EventsStorage {
    public:
        struct ByPath {};
        struct ByAge {};
        struct ByJob {};
        using Container = mi::multi_index_container<
            FSEvent,
            mi::indexed_by<
                mi::ordered_unique<mi::tag<ByPath>, mi::member<FSEvent, Path, &FSEvent::path>>,
                mi::ordered_unique<mi::tag<ByAge>,
                                   mi::composite_key<FSEvent, mi::member<FSEvent, TimePoint, &FSEvent::time>,
                                                     mi::member<FSEvent, Path, &FSEvent::path>>>,
                mi::ordered_unique<mi::tag<ByJob>,
                                   mi::composite_key<FSEvent, mi::member<FSEvent, BackupSet::Ptr, &FSEvent::job>,
                                                     mi::member<FSEvent, TimePoint, &FSEvent::time>,
                                                     mi::member<FSEvent, Path, &FSEvent::path>>>>>;
        using Skip = std::function<bool(const BackupSet::Ptr&)>;

        void store(const FSEvent& event, bool overwrite) {
            if (logEvents()) {
                QS_LOG_TRACE("Adding {}", event.text());
            }
            auto& byPath = events_.get<ByPath>();
            const auto found = byPath.find(event.path);
            if (found == byPath.end()) {
                events_.insert(event);
                hold(event, false);
            } else if (overwrite) {
                hold(*found, true);
                byPath.replace(found, event);
                hold(event, false);
            }
        }

        // The job's count of the files the watch holds for upload follows the queue.
        static void hold(const FSEvent& event, bool release) {
            if (event.upload && event.job) {
                event.job->growWatchHeld(static_cast<CfsSize>(event.size), release);
            }
        }

        void removeJob(const BackupSet::Ptr& job) {
            auto& byJob = events_.get<ByJob>();
            const auto first = byJob.lower_bound(std::make_tuple(job));
            const auto last = byJob.upper_bound(std::make_tuple(job));
            for (auto it = first; it != last; ++it) {
                hold(*it, true);
            }
            byJob.erase(first, last);
            if (lastServed_ == job) {
                lastServed_.reset();
            }
        }

        // The settle rule, per job: the oldest event of each job that may run now decides for
        // that job; it is due when it is a deletion or old enough. The jobs with a due event
        // take turns, so that one job's queue never holds up another's (the sync job's events
        // settle sooner than a backup job's). The taken event stays held until the caller
        // releases it.
        std::optional<FSEvent> popReady(const Skip& skip) {
            auto& byJob = events_.get<ByJob>();
            const auto found = findReady(skip);
            if (found == byJob.end()) {
                return std::nullopt;
            }
            FSEvent event = *found;
            byJob.erase(found);
            lastServed_ = event.job;
            return event;
        }

        bool hasReady(const Skip& skip) const { return findReady(skip) != events_.get<ByJob>().end(); }

        // The events below a folder that was renamed follow it to its new name: their old paths
        // lead nowhere now. A rename pending below it follows with both its names. Of two events
        // that meet at one path, the later stays. Returns how many followed.
        size_t follow(Path_cref from, Path_cref to) {
            auto& byPath = events_.get<ByPath>();
            std::vector<FSEvent> moved;
            // A folder's entries are ordered name by name, so those below it come right after it.
            for (auto it = byPath.lower_bound(from); it != byPath.end() && (it->path == from || isBelow(it->path, from));) {
                if (it->path == from) {
                    ++it;
                    continue;
                }
                moved.push_back(*it);
                it = byPath.erase(it);
            }
            for (FSEvent& event : moved) {
                event.path = rebased(event.path, from, to);
                if (isBelow(event.oldPath, from)) {
                    event.oldPath = rebased(event.oldPath, from, to);
                }
                const auto found = byPath.find(event.path);
                if (found == byPath.end()) {
                    events_.insert(event);
                } else if (found->time <= event.time) {
                    hold(*found, true);
                    byPath.replace(found, event);
                } else {
                    hold(event, true);
                }
            }
            return moved.size();
        }

        // The time of a rename still queued for a folder above the path, in the same job: the
        // path's event waits for it, since until then the cloud knows the folder by its old name.
        std::optional<TimePoint> renameAbove(Path_cref path, const BackupSet::Ptr& job) const {
            const auto& byPath = events_.get<ByPath>();
            for (Path folder = path.parent_path(); folder.has_relative_path(); folder = folder.parent_path()) {
                const auto found = byPath.find(folder);
                if (found != byPath.end() && !found->oldPath.empty() && found->job == job) {
                    return found->time;
                }
            }
            return std::nullopt;
        }

        // Queues the folder for a comparison with the cloud; an event already queued for it is
        // marked so.
        void compare(FSEvent folder) {
            auto& byPath = events_.get<ByPath>();
            const auto found = byPath.find(folder.path);
            if (found == byPath.end()) {
                folder.compare = true;
                folder.upload = false;
                events_.insert(folder);
                hold(folder, false);
            } else {
                byPath.modify(found, [](FSEvent& queued) { queued.compare = true; });
            }
        }

        size_t size() const { return events_.size(); }

    private:
        Container::index<ByJob>::type::const_iterator findReady(const Skip& skip) const {
            const TimePoint now = currentTimePoint();
            const TimePoint cutoff = now - std::chrono::seconds(FSCutoffInterval.toInt());
            const TimePoint syncCutoff = now - std::chrono::seconds(FSSyncCutoffInterval.toInt());
            const auto& byJob = events_.get<ByJob>();
            auto first = byJob.end();
            // Each job's oldest event comes first in its range of the job order.
            for (auto it = byJob.begin(); it != byJob.end(); it = byJob.upper_bound(std::make_tuple(it->job))) {
                const BackupSet::Ptr& job = it->job;
                if (job->isRunning() || !job->isStartAllowed() || skip(job)) {
                    continue;
                }
                const bool due = it->action == efsw::Delete || it->time < cutoff ||
                                 (job->isSyncJob() && it->time < syncCutoff);
                if (!due) {
                    continue;
                }
                // The turn goes to the next job after the one served last, round the order.
                if (lastServed_ && lastServed_ < job) {
                    return it;
                }
                if (first == byJob.end()) {
                    first = it;
                }
            }
            return first;
        }

        Container events_;
        BackupSet::Ptr lastServed_;
    };

    struct ReportEntry {
        TimePoint last;
        TaskCanceller cancel;
    };

    explicit Impl(FSMonitor* owner);
    ~Impl() override;

    void handleFileAction(efsw::WatchID watchid, const std::string& directory, const std::string& filename,
                          efsw::Action action, std::string oldFilename) override;
    void handleLostChanges(efsw::WatchID watchid) override;

    TaskCanceller post(std::function<void()> work, uint64_t priority = ShTask::defaultPriority,
                       std::optional<std::chrono::microseconds> delay = std::nullopt) {
        return postGuarded(life, std::move(work), priority, delay);
    }

    // Intake.
    struct Notification {
        std::string folder;
        std::string name;
        int32_t action = 0;
        Path oldName;
        // The watcher lost reports: every job is scanned again.
        bool lost = false;
    };
    void intakeNext();
    void lostChanges();
    void intake(const std::string& folderText, const std::string& fileName, int32_t action, const Path& oldName);
    BackupSet::Ptr findJob(Path_cref path, bool isFile);

    // Settling and processing.
    void run();
    void takeOneEvent();
    void recheckFolder(FSEvent& event);
    void processEvent(FSEvent event, BackupSet::Ptr job, const fs::file_status& status);
    void endOfUploads();

    // Watch registry.
    void addWatch(const BackupSet::Ptr& job);
    void delWatch(const BackupSet::Ptr& job);
    void addWatchRecursive(const Path& path);
    bool addFileWatch(Path_cref path);
    bool leftOutAsLookAlike(Path_cref path, const BackupSet::Ptr& job);
    // The look-alikes among the folder's names (lookAlikesIn), listed again only when the folder
    // changed since: a burst of new files in one folder is not a listing per file.
    const std::map<std::string, std::string>& lookAlikesOf(Path_cref folder);
    // What the cloud view holds at the path and is gone locally (or is of the other kind now)
    // is archived or deleted.
    void settleGone(const BackupSet::Ptr& job, Path_cref path);
    // A file of the job that is not sent: counted as skipped, reported once as a job error.
    static void leaveOut(const BackupSet::Ptr& job, Path_cref path, const std::string& reason);
    // The scan's entry rules applied to the path and to every folder between the job's folder and
    // it: true when one of them leaves the path out. The entry that does is reported as the scan
    // reports it, once for as long as it stays (a link to a folder and a file below an ignored
    // folder are counted as skipped; a folder the ignore list takes is only reported).
    bool leftOutByEntryRules(Path_cref path, const BackupSet::Ptr& job);
    void reportLeftOutOnce(const BackupSet::Ptr& job, Path_cref entry, const std::string& reason, bool count);
    bool handleWatchID(Path_cref path, efsw::WatchID id, bool recursive);
    void delWatchRecursive(Path_cref path);
    bool isWatchable(Path_cref path);
    std::shared_ptr<efsw::FileWatcher> fileWatcher();

    // Rescans, lost watches, reports.
    // Asks for a rescan of the job; false when one is asked for already.
    bool startScan(const BackupSet::Ptr& job);
    void checkLostWatches();
    void findDeadWatches();
    void reportBackupComplete(const UUID& id);
    void refresh();
    void reset();

    FSMonitor* owner;
    std::set<BackupSet::Ptr> jobs;
    std::map<std::string, ReportEntry> reportSchedule;
    std::set<Path> lostWatches;
    std::shared_ptr<efsw::FileWatcher> watcher;
    bool followMountPoints;
    std::unordered_map<Path, Path, PathHash> watchRoots;
    std::recursive_mutex mutex;
    std::shared_ptr<Liveness> life = std::make_shared<Liveness>();
    std::shared_ptr<AsyncSemaphore> uploadSemaphore;
    std::set<BackupSet::Ptr> activeJobs;
    // Jobs whose rescan is posted and has not run yet: one request per job is enough, and their
    // events wait for the rescan instead of being uploaded one by one just before the full scan.
    std::set<BackupSet::Ptr> rescanPending;
    // The entries each job left out by its entry rules and has reported (until they go).
    std::set<std::pair<BackupSet::Ptr, Path>> reportedLeftOut;
    struct FolderNamesSeen {
        timespec modified{};
        timespec listed{};
        std::map<std::string, std::string> lookAlikes;
    };
    std::unordered_map<Path, FolderNamesSeen, PathHash> lookAlikeCache;
    EventsStorage events;
    bool genericWatcher;
    // Notifications in the order the watcher gave them. The scheduler runs waiting tasks of equal
    // priority newest first, so each intake task takes the oldest notification rather than its
    // own: a delete followed by a new file of the same name must leave the new file's event.
    std::mutex notificationsMutex;
    std::deque<Notification> notifications;
};

FSMonitor::Impl::Impl(FSMonitor* owner)
    : owner(owner), followMountPoints(FollowMountPoints.toBoolCached()) {
    watchRoots.max_load_factor(1.0f);
    const std::weak_ptr<Liveness> weak = life;
    // The end of the monitor's uploads; runs where the last one finished, so it only posts.
    uploadSemaphore = AsyncSemaphore::create([weak, this]() {
        postGuarded(weak, [this]() { endOfUploads(); }, endOfUploadsPriority);
    });
    genericWatcher = FSGenericWatcher.toBoolCached();
    QS_LOG_TRACE("FSMonitor started");
    post([this]() { run(); });
    post([this]() { checkLostWatches(); });
}

FSMonitor::Impl::~Impl() {
    {
        std::lock_guard lock(life->mutex);
        life->alive = false;
    }
    // The watcher's thread calls into this object until the watcher is gone.
    watcher.reset();
}

// ---------------------------------------------------------------------------------------------
// Intake

void FSMonitor::Impl::handleFileAction(efsw::WatchID, const std::string& directory, const std::string& filename,
                                       efsw::Action action, std::string oldFilename) {
    const std::string folder = directory.substr(0, directory.find('\0'));
    if (folder.empty()) {
        QS_LOG_WARNING("Got FS event {} with malformed directory. Skipped", actionWord(action));
        return;
    }
    const std::string name = filename.substr(0, filename.find('\0'));
    if (name.empty()) {
        QS_LOG_WARNING("Got FS event {} with malformed filename. Skipped", actionWord(action));
        return;
    }
    const Path oldName(oldFilename);
    {
        std::lock_guard lock(notificationsMutex);
        notifications.push_back({folder, name, action, oldName});
    }
    post([this]() { intakeNext(); }, intakePriority);
}

void FSMonitor::Impl::handleLostChanges(efsw::WatchID) {
    {
        std::lock_guard lock(notificationsMutex);
        Notification lost;
        lost.lost = true;
        notifications.push_back(std::move(lost));
    }
    post([this]() { intakeNext(); }, intakePriority);
}

void FSMonitor::Impl::intakeNext() {
    Notification next;
    {
        std::lock_guard lock(notificationsMutex);
        if (notifications.empty()) {
            return;
        }
        next = std::move(notifications.front());
        notifications.pop_front();
    }
    if (next.lost) {
        lostChanges();
        return;
    }
    intake(next.folder, next.name, next.action, next.oldName);
}

// Changes that nobody reported are found only by a scan: every monitored job runs again (its
// queued events wait for the scan and go with it).
void FSMonitor::Impl::lostChanges() {
    std::vector<BackupSet::Ptr> all;
    {
        std::lock_guard lock(mutex);
        all.assign(jobs.begin(), jobs.end());
    }
    for (const BackupSet::Ptr& job : all) {
        if (startScan(job)) {
            QS_LOG_WARNING("Change notifications were lost (the watcher's queue overflowed): backup job {} is scanned again",
                           job->name());
        }
    }
}

void FSMonitor::Impl::intake(const std::string& folderText, const std::string& fileName, int32_t action,
                             const Path& oldName) {
    Path folder(folderText);
    if (const auto root = watchRoots.find(folder); root != watchRoots.end()) {
        folder = root->second;
    }
    FSEvent event;
    event.action = action;
    if (!oldName.empty()) {
        event.oldPath = folder / oldName;
    }
    event.path = folder / fileName;
    if (logEvents()) {
        QS_LOG_TRACE("Got FS event {} path {}{}", actionWord(action), event.path,
                     event.oldPath.empty() ? std::string() : fmt::format(" oldName {}", event.oldPath));
    }
    const fs::file_status status = util::fileStatus(event.path);
    const bool isFile = fs::is_regular_file(status);
    if (const std::error_code reason = CFSObjectSource::shouldIgnoreFile(event.path, status)) {
        QS_LOG_INFO("Backup job skipped path {} because {}", event.path, reason.message());
    }
    event.size = util::fileSize(event.path);
    event.time = currentTimePoint();
    event.job = findJob(event.path, isFile);
    if (!event.job) {
        return;
    }
    if (action == efsw::Delete) {
        // A left-out entry that goes is reported again should it come back; a file that is gone
        // is no longer an error of the job.
        const auto& job = event.job;
        job->forgetErrors(event.path);
        for (auto it = reportedLeftOut.lower_bound({job, event.path});
             it != reportedLeftOut.end() && it->first == job && util::hasParentOrEquals(it->second, event.path);) {
            it = reportedLeftOut.erase(it);
        }
    } else if (leftOutByEntryRules(event.path, event.job)) {
        return;
    }

    event.upload = isFile && svc<CFSObjectSource>()->shouldUploadFile(event.path);
    if (!event.oldPath.empty()) {
        const size_t followed = events.follow(event.oldPath, event.path);
        if (followed != 0 && logEvents()) {
            QS_LOG_TRACE("{} queued events follow {} to {}", followed, event.oldPath, event.path);
        }
    }
    // Queued (and so counted by its job) before the job says it runs: a report between the two
    // would show a running job with nothing left to send.
    events.store(event, true);
    if (event.upload) {
        try {
            event.job->setStatus(JobStatus::Running);
            CFSObject queued;
            queued.setLocalPath(event.path);
            queued.setTrunkPath(svc<CFSObjectSource>()->trunkPathForLocalPath(event.path, event.job));
            queued.setSize(event.size);
            queued.setState(event.job->isSyncJob() ? CFSObject::SYNC : CFSObject::COMPLETE);
            queued.setType(CFSObject::FILE);
            queued.setLastModified(event.time);
            fileEventSignal(JobSetPtr(event.job), queued, CFSObject::UploadQueue, std::string());
        } catch (const std::exception& e) {
            QS_LOG_TRACE("Write FS event error {}", e.what());
        }
        activeJobs.insert(event.job);
    }
}

BackupSet::Ptr FSMonitor::Impl::findJob(Path_cref path, bool isFile) {
    std::lock_guard lock(mutex);
    for (const BackupSet::Ptr& job : jobs) {
        if (!job->includes(path) || !job->accepts(path, isFile)) {
            continue;
        }
        if (job->isSyncJob() || !isSyncPath(path)) {
            return job;
        }
    }
    return nullptr;
}

// ---------------------------------------------------------------------------------------------
// Settling and processing

void FSMonitor::Impl::run() {
    // Whatever goes wrong, the pass comes again: a monitor that stopped taking events would
    // leave every continuous job silently out of date.
    try {
        if (!uploadsPaused()) {
            takeOneEvent();
        }
    } catch (const thread_interrupted&) {
    } catch (const std::exception& e) {
        QS_LOG_ERROR("Filesystem events pass failed: {}", e.what());
    } catch (...) {
        QS_LOG_ERROR("Filesystem events pass failed: {}", currentExceptionInfo());
    }
    // Jobs told that a file was queued wait for the end of the uploads to show Monitoring again;
    // when their events ended without any upload (a rename, an unchanged or vanished file), no
    // upload ever ends, so the empty queue ends their activity instead.
    if (!activeJobs.empty() && events.size() == 0 && uploadSemaphore->count() == 0) {
        endOfUploads();
    }
    bool again = false;
    try {
        again = !uploadsPaused() && events.hasReady([this](const BackupSet::Ptr& job) {
            return rescanPending.count(job) != 0;
        });
    } catch (const std::exception& e) {
        QS_LOG_ERROR("Filesystem events pass failed: {}", e.what());
    }
    if (again) {
        post([this]() { run(); });
    } else {
        post([this]() { run(); }, ShTask::defaultPriority, std::chrono::seconds(FSRescanInterval.toInt()));
    }
}

void FSMonitor::Impl::takeOneEvent() {
    std::optional<FSEvent> taken =
        events.popReady([this](const BackupSet::Ptr& job) { return rescanPending.count(job) != 0; });
    if (!taken) {
        return;
    }
    FSEvent event = std::move(*taken);
    // Held from the queue until it has become an upload, has been queued again or was dropped, so
    // the job never looks idle in between.
    struct Release {
        FSEvent taken;
        ~Release() { EventsStorage::hold(taken, true); }
    } const release{event};
    if (logEvents()) {
        QS_LOG_TRACE("Processing {}", event.text());
    }
    try {
        if (const auto renamed = events.renameAbove(event.path, event.job)) {
            if (logEvents()) {
                QS_LOG_TRACE("Waits for the rename of a folder above it: {}", event.text());
            }
            event.time = std::max(event.time, *renamed);
            throw BreakPass{};
        }
        const auto& cache = svc<db::CFSDAO>();
        const bool isDelete = event.action == efsw::Delete;
        const bool isFile = !isDelete && util::existsRegularFile(event.path);
        if (!isDelete) {
            CFSObject::Opt record;
            if (isFile) {
                record = cache->getByLocalPath(event.path, FileOnly, true);
            } else if (isDirectoryNoThrow(event.path)) {
                record = cache->getByLocalPath(event.path, DirOnly, true);
            }
            if (record && !event.compare && record->getLastModified() >= util::lastWriteTime(event.path)) {
                throw ContinuePass{};
            }
        }
        if (isFile) {
            // A file this process may not read stays so until someone changes it: it is left out
            // and reported once, not tried again and again.
            if (const auto unreadable = unreadableFile(event.path)) {
                if (event.job) {
                    leaveOut(event.job, event.path, *unreadable);
                }
                throw ContinuePass{};
            }
            fs::ifstream probe(event.path, std::ios::binary);
            if (!probe.is_open()) {
                if (logEvents()) {
                    QS_LOG_TRACE("Unable to open file {}", event.text());
                }
                event.time = currentTimePoint() + lockedFileRetry;
                throw BreakPass{};
            }
        }

        fs::file_status status;
        if (event.action == efsw::Add || event.action == efsw::Modified || event.action == efsw::Moved) {
            status = util::fileStatus(event.path);
            const TimePoint written = util::lastWriteTime(event.path);
            if (event.time < written) {
                if (logEvents()) {
                    QS_LOG_TRACE("File modify time changed after {}", event.text());
                }
                if (fs::is_regular_file(status)) {
                    event.size = util::fileSize(event.path);
                }
                event.time = written;
                throw BreakPass{};
            }
            if (fs::is_regular_file(status)) {
                const uint64_t size = util::fileSize(event.path);
                if (size != event.size) {
                    if (logEvents()) {
                        QS_LOG_TRACE("File size changed after {}", event.text());
                    }
                    event.size = size;
                    event.time = written;
                    throw BreakPass{};
                }
            } else if (fs::is_directory(status) && event.oldPath.empty()) {
                recheckFolder(event);
            }
        } else if (isDelete && watcher) {
            // The watch of a deleted folder goes with it.
            watcher->removeWatch(withTrailingSeparator(event.path), true);
        }
        processEvent(event, event.job, status);
    } catch (const BreakPass&) {
        events.store(event, false);
    } catch (const ContinuePass&) {
    }
}

void FSMonitor::Impl::recheckFolder(FSEvent& event) {
    const BackupSet::Ptr& job = event.job;
    try {
        std::map<Path, uint64_t> counts;
        fs::recursive_directory_iterator entry(event.path);
        try {
            size_t seen = 0;
            for (const fs::recursive_directory_iterator end; entry != end; ++entry) {
                if (++seen > folderCountBudget) {
                    startScan(job);
                    break;
                }
                const Path path = entry->path();
                const fs::file_status status = util::fileStatus(path);
                const bool isFile = fs::is_regular_file(status);
                if (leftOutByEntryRules(path, job)) {
                    // Nothing below a left-out folder is walked, as in the scan.
                    entry.disable_recursion_pending();
                    continue;
                }
                if (!job->accepts(path, isFile) || (!job->isSyncJob() && isSyncPath(path))) {
                    continue;
                }
                ++counts[path.parent_path()];
                if (isFile && svc<CFSObjectSource>()->shouldUploadFile(path)) {
                    events.store({path, event.action, util::lastWriteTime(path), util::fileSize(path), job, Path(), true},
                                 false);
                }
            }
        } catch (const std::exception& e) {
            QS_LOG_WARNING("Directory {} traversal workaround error: {}", event.path, e.what());
        }
        for (const auto& [folder, count] : counts) {
            if (folder != event.path || count != event.size) {
                events.store({folder, event.action, util::lastWriteTime(folder), count, job, Path()}, true);
            }
        }
        const auto own = counts.find(event.path);
        const uint64_t count = own == counts.end() ? 0 : own->second;
        if (count != event.size) {
            event.size = count;
            if (logEvents()) {
                QS_LOG_TRACE("Directory content changed after {}", event.text());
            }
            throw BreakPass{};
        }
    } catch (const std::exception& e) {
        QS_LOG_ERROR("Directory {} traversal error: {}", event.path, e.what());
    }
    if (const auto record = svc<db::CFSDAO>()->getByLocalPath(event.path, DirOnly, false)) {
        svc<CFSObjectSource>()->handleDeletedChildren(job, *record);
    }
}

// A name the cloud can't hold apart from an earlier one beside it (the path itself or a folder on
// its way down from the job's folder) would become a version of that other object: it is left
// out and reported, as the job's scan does.
bool FSMonitor::Impl::leftOutAsLookAlike(Path_cref path, const BackupSet::Ptr& job) {
    for (const Path& top : job->includePaths()) {
        if (!util::hasParentOrEquals(path, top) || path == top) {
            continue;
        }
        Path folder = top;
        const Path rest = path.lexically_relative(top);
        for (auto part = rest.begin(); part != rest.end(); ++part) {
            const auto& twins = lookAlikesOf(folder);
            if (const auto twin = twins.find(part->string()); twin != twins.end()) {
                leaveOut(job, path,
                         fmt::format("Not uploaded, as the cloud can't hold it apart from {}:", (folder / twin->second).string()));
                return true;
            }
            folder /= *part;
        }
    }
    return false;
}

const std::map<std::string, std::string>& FSMonitor::Impl::lookAlikesOf(Path_cref folder) {
    // A folder's change time moves in clock ticks: a listing counts as current only when it began
    // well after the folder's last change, so that a change in the same tick is not missed.
    constexpr long settledNs = 100'000'000;
    const auto nanoseconds = [](const timespec& t) { return static_cast<long long>(t.tv_sec) * 1'000'000'000 + t.tv_nsec; };
    struct stat facts {};
    const bool known = ::stat(folder.c_str(), &facts) == 0;
    FolderNamesSeen& seen = lookAlikeCache[folder];
    if (known && facts.st_mtim.tv_sec == seen.modified.tv_sec && facts.st_mtim.tv_nsec == seen.modified.tv_nsec &&
        nanoseconds(seen.listed) - nanoseconds(seen.modified) > settledNs) {
        return seen.lookAlikes;
    }
    if (lookAlikeCache.size() > folderCountBudget) {
        // Many folders: start again with this one.
        lookAlikeCache.clear();
        return lookAlikesOf(folder);
    }
    ::clock_gettime(CLOCK_REALTIME, &seen.listed);
    seen.modified = known ? facts.st_mtim : timespec{};
    std::vector<std::string> names;
    boost::system::error_code error;
    for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
        names.push_back(it->path().filename().string());
    }
    seen.lookAlikes = names::lookAlikesIn(names);
    return seen.lookAlikes;
}

void FSMonitor::Impl::settleGone(const BackupSet::Ptr& job, Path_cref path) {
    const auto& cache = svc<db::CFSDAO>();
    for (const ObjectKind kind : {FileOnly, DirOnly}) {
        if (CFSObject::Opt record = cache->getByLocalPath(path, kind, false)) {
            svc<CFSObjectSource>()->handleDeletedObject(job, *record);
        }
    }
}

void FSMonitor::Impl::leaveOut(const BackupSet::Ptr& job, Path_cref path, const std::string& reason) {
    CFSObject record;
    record.setLocalPath(path);
    job->growSkipped(record, SkipExcluded, false);
    fileEventSignal(JobSetPtr(job), record, CFSObject::Ignored, std::string());
    emitFileEvent(JobSetPtr(job), record, reason, logs::WARNING, QS_SOURCE_LOCATION());
}

bool FSMonitor::Impl::leftOutByEntryRules(Path_cref path, const BackupSet::Ptr& job) {
    const std::list<Path>& includes = job->includePaths();
    const Path* top = nullptr;
    for (const Path& include : includes) {
        if (util::hasParentOrEquals(path, include) && (!top || top->size() < include.size())) {
            top = &include;
        }
    }
    if (!top || path == *top) {
        return false;
    }
    // From the first entry below the job's folder down to the path itself.
    Path entry = *top;
    const Path rest = path.lexically_relative(*top);
    for (auto part = rest.begin(); part != rest.end(); ++part) {
        entry /= *part;
        const fs::file_status status = util::fileStatus(entry);
        if (isLinkToFolderInside(entry, status, includes)) {
            reportLeftOutOnce(job, entry, linkToFolderReason, true);
            return true;
        }
        const EntryVerdict verdict = judgeEntry(entry, status);
        if (verdict.kind == EntryVerdict::Take) {
            continue;
        }
        const std::string reason =
            verdict.kind == EntryVerdict::Ignore ? ignoredEntryReason(verdict.reason) : verdict.reason;
        if (entry == path || verdict.kind == EntryVerdict::Skip) {
            // A folder is counted by its files, which are reported as they come.
            reportLeftOutOnce(job, entry, reason, !fs::is_directory(status));
        } else if (fs::is_regular_file(util::fileStatus(path))) {
            reportLeftOutOnce(job, path, reason, true);
        }
        return true;
    }
    return false;
}

void FSMonitor::Impl::reportLeftOutOnce(const BackupSet::Ptr& job, Path_cref entry, const std::string& reason,
                                        bool count) {
    if (!reportedLeftOut.emplace(job, entry).second) {
        return;
    }
    CFSObject record;
    record.setLocalPath(entry);
    if (count) {
        record.setSize(static_cast<CfsSize>(util::fileSize(entry)));
        job->growSkipped(record, SkipExcluded, false);
    }
    fileEventSignal(JobSetPtr(job), record, CFSObject::Ignored, std::string());
    emitFileEvent(JobSetPtr(job), record, reason, logs::WARNING, QS_SOURCE_LOCATION());
}

void FSMonitor::Impl::processEvent(FSEvent event, BackupSet::Ptr job, const fs::file_status& status) {
    svc<WatchDog>()->touch(__func__);
    const auto& source = svc<CFSObjectSource>();
    const Path parentPath = event.path.parent_path();
    const bool isDelete = event.action == efsw::Delete;
    if (!isDelete && (leftOutByEntryRules(event.path, job) || leftOutAsLookAlike(event.path, job))) {
        return;
    }
    const CFSObject::Opt parent = isDelete ? svc<db::CFSDAO>()->getByLocalPath(parentPath, DirOnly, false)
                                           : source->createDirectoryAndParents(parentPath, false, job);
    if (!parent) {
        QS_LOG_ERROR("Parent path for {} not found in metadata cache", event.path);
        return;
    }
    if (!event.oldPath.empty()) {
        try {
            source->moveObject(event.oldPath, event.path, *parent);
            QS_LOG_INFO("Object moved {} -> {}", event.oldPath, event.path);
            if (fs::is_directory(status)) {
                // Files written into the folder while it was renamed may have been reported under
                // either name, or only by the change of the folder: what it holds now is compared
                // with what the cloud holds for it after the move.
                FSEvent folder = event;
                folder.oldPath.clear();
                folder.action = efsw::Add;
                events.compare(folder);
            }
            return;
        } catch (const std::exception& e) {
            QS_LOG_ERROR("Object movement error {} -> {} : {}", event.oldPath, event.path, e.what());
            if (fs::is_directory(status)) {
                // The old folder is no longer in the cloud view (a change beside it found it gone
                // first): the folder is new, and its content is counted and sent as a new
                // folder's is.
                QS_LOG_INFO("Folder {} is taken as a new folder", event.path);
                event.oldPath.clear();
                event.action = efsw::Add;
                events.store(event, false);
                return;
            }
        }
    }
    // Only the path's own entry is looked at, not every entry of its folder for each event: each
    // deletion brings an event of its own, and lost reports bring a rescan.
    settleGone(job, event.path);
    if (isDelete) {
        return;
    }
    if (fs::is_directory(status)) {
        source->createDirectoryAndParents(event.path, false, job);
        return;
    }
    if (!source->shouldUploadFile(event.path)) {
        return;
    }
    if (logEvents()) {
        QS_LOG_TRACE("Added to upload queue {}", event.path);
    }
    job->growRemaining(static_cast<CfsSize>(util::fileSize(event.path)), false);
    const Path path = event.path;
    // The version limit of the file applies once its new content is stored.
    job->growWatchUploads(false);
    auto completion = uploadSemaphore->wrap<Uploader::Ptr>([job, path](const Uploader::Ptr&) {
        job->growWatchUploads(true);
        try {
            svc<CFSObjectSource>()->deleteOverlimitedVersions(job, path);
        } catch (const std::exception& e) {
            QS_LOG_ERROR("Error while handling {} versions: {}", path, e.what());
        }
    });
    const Uploader::Ptr uploader = Uploader::create(job);
    uploader->finished.connect(completion);
    const CFSObject parentRecord = *parent;
    const auto token = svc<MultiThreadExecutor>()->schedule(
        MtTask([uploader, path, parentRecord]() { uploader->uploadFile(path, parentRecord); })
            .group(job->jobId().str()));
    if (!token) {
        // The pool is closing: the upload never starts, so its hold is given back here.
        completion(uploader);
    }
}

void FSMonitor::Impl::endOfUploads() {
    for (const BackupSet::Ptr& job : activeJobs) {
        if (!job->isRunning()) {
            job->resetCounters();
            job->setStatus(JobStatus::Monitoring);
        }
    }
    if (!activeJobs.empty()) {
        QS_LOG_INFO("Filesystem events queue parsed and processed");
    }
    activeJobs.clear();
}

// ---------------------------------------------------------------------------------------------
// Watch registry

void FSMonitor::Impl::addWatch(const BackupSet::Ptr& job) {
    std::lock_guard lock(mutex);
    const UUID id = job->jobId();
    if (reportSchedule.find(id.str()) == reportSchedule.end()) {
        TaskCanceller cancel = post([this, id]() { reportBackupComplete(id); }, ShTask::defaultPriority, reportPeriod);
        reportSchedule[id.str()] = {currentTimePoint(), std::move(cancel)};
    }
    jobs.insert(job);
    for (const Path& path : job->includePaths()) {
        bool watched = false;
        if (isDirectoryNoThrow(path)) {
            addWatchRecursive(path);
            watched = true;
        } else if (util::existsRegularFile(path)) {
            watched = addFileWatch(path);
        }
        if (!watched) {
            lostWatches.insert(path);
        }
    }
}

// Armed at once, not posted: the run that registers the job waits for its watches before its
// scan lists the folders.
void FSMonitor::Impl::addWatchRecursive(const Path& path) {
    if (!isWatchable(path)) {
        return;
    }
    runBeforeWatchHook(path);
    const auto fileWatcher = this->fileWatcher();
    if (handleWatchID(path, fileWatcher->addWatch(path.string(), this, true), true)) {
        fileWatcher->watch();
    }
}

bool FSMonitor::Impl::isWatchable(Path_cref path) {
    const fs::file_status status = util::fileStatus(path);
    return fs::is_directory(status) && !CFSObjectSource::shouldIgnoreFile(path, status) &&
           (followMountPoints || !platform::isMountPoint(path));
}

bool FSMonitor::Impl::addFileWatch(Path_cref path) {
    try {
        const Path real = util::absolutePath(path);
        const Path folder = real.parent_path();
        const auto fileWatcher = this->fileWatcher();
        if (handleWatchID(folder, fileWatcher->addWatch(folder.string(), this, false), false)) {
            fileWatcher->watch();
            if (fs::is_symlink(fs::symlink_status(path))) {
                watchRoots[Path(withTrailingSeparator(real))] = Path(withTrailingSeparator(folder));
            }
        }
        return true;
    } catch (const std::exception& e) {
        QS_LOG_TRACE("Bad symlink: {}", e.what());
        return false;
    }
}

bool FSMonitor::Impl::handleWatchID(Path_cref path, efsw::WatchID id, bool recursive) {
    const char* reason = nullptr;
    switch (id) {
    case efsw::Errors::FileNotFound: reason = "File Not Found"; break;
    case efsw::Errors::FileOutOfScope: reason = "File Out Of Scope"; break;
    case efsw::Errors::FileNotReadable: reason = "File Not Readable"; break;
    case efsw::Errors::FileRepeated: return true;
    case efsw::Errors::FileRemote: break;
    default:
        if (id < 0) {
            reason = "Unspecified";
        }
        break;
    }
    if (reason) {
        QS_LOG_WARNING("Add watcher for path {} failed. Reason:{}. {}", path.string(), reason,
                       efsw::Errors::Log::getLastErrorLog());
        return false;
    }
    if (logEvents()) {
        QS_LOG_TRACE("Added {}watcher for path {}", recursive ? "recursive " : "", path.string());
    }
    return true;
}

void FSMonitor::Impl::delWatchRecursive(Path_cref path) {
    if (!watcher) {
        return;
    }
    watcher->removeWatch(withTrailingSeparator(path), true);
    if (logEvents()) {
        QS_LOG_TRACE("Removed watcher for path {}", path);
    }
}

void FSMonitor::Impl::delWatch(const BackupSet::Ptr& job) {
    for (const Path& path : job->includePaths()) {
        delWatchRecursive(util::existsRegularFile(path) ? path.parent_path() : path);
        lostWatches.erase(path);
    }
    events.removeJob(job);
    for (auto it = reportedLeftOut.lower_bound({job, Path()}); it != reportedLeftOut.end() && it->first == job;) {
        it = reportedLeftOut.erase(it);
    }
    std::lock_guard lock(mutex);
    jobs.erase(job);
    if (const auto entry = reportSchedule.find(job->jobId().str()); entry != reportSchedule.end()) {
        if (entry->second.cancel) {
            entry->second.cancel();
        }
        reportSchedule.erase(entry);
    }
}

std::shared_ptr<efsw::FileWatcher> FSMonitor::Impl::fileWatcher() {
    if (!watcher) {
        watcher = std::make_shared<efsw::FileWatcher>(genericWatcher);
        // Links to folders are left out as the scan leaves them out: their trees are not walked.
        watcher->followSymlinks(false);
        watcher->allowOutOfScopeLinks(true);
    }
    return watcher;
}

// ---------------------------------------------------------------------------------------------
// Rescans, lost watches, reports

bool FSMonitor::Impl::startScan(const BackupSet::Ptr& job) {
    if (!rescanPending.insert(job).second) {
        return false;
    }
    post([this, job]() {
        rescanPending.erase(job);
        delWatch(job);
        job->setInProgress(false);
    });
    return true;
}

void FSMonitor::Impl::checkLostWatches() {
    post([this]() { checkLostWatches(); }, ShTask::defaultPriority, lostWatchPeriod);
    findDeadWatches();
    for (auto it = lostWatches.begin(); it != lostWatches.end();) {
        if (!util::existsPath(*it)) {
            ++it;
            continue;
        }
        const Path back = *it;
        it = lostWatches.erase(it);
        std::lock_guard lock(mutex);
        for (const BackupSet::Ptr& job : jobs) {
            for (const Path& include : job->includePaths()) {
                if (include == back) {
                    job->setInProgress(false);
                }
            }
        }
    }
}

// A watched folder that was renamed or deleted away leaves a watch that sees nothing, even once
// the folder is back under its name: its include path becomes lost, so the job says so and runs
// again (and watches again) as soon as the folder is there.
void FSMonitor::Impl::findDeadWatches() {
    if (!watcher) {
        return;
    }
    std::vector<std::pair<BackupSet::Ptr, Path>> dead;
    {
        std::lock_guard lock(mutex);
        for (const BackupSet::Ptr& job : jobs) {
            for (const Path& include : job->includePaths()) {
                if (lostWatches.count(include) == 0 && watcher->dead(include.string())) {
                    dead.emplace_back(job, include);
                }
            }
        }
    }
    for (const auto& [job, include] : dead) {
        delWatchRecursive(include);
        lostWatches.insert(include);
        QS_LOG_WARNING("Backup job {} no longer watches {}: the folder was moved or deleted", job->name(),
                       include.string());
        CFSObject record;
        record.setLocalPath(include);
        emitFileEvent(JobSetPtr(job), record, fmt::format("Not watched: {} was moved or deleted", include.string()), logs::INFO,
                      QS_SOURCE_LOCATION());
    }
}

void FSMonitor::Impl::reportBackupComplete(const UUID& id) {
    std::lock_guard lock(mutex);
    for (auto it = jobs.begin(); it != jobs.end();) {
        const BackupSet::Ptr job = *it;
        try {
            if (job->jobId() != id) {
                ++it;
                continue;
            }
            job->checkStopRequested();
            const TimePoint now = currentTimePoint();
            const auto entry = reportSchedule.find(id.str());
            if (entry == reportSchedule.end() || entry->second.last + reportMinimumDistance < now) {
                report::sendJobReport(job);
            } else {
                QS_LOG_TRACE("Rejected too early monitoring job report send. Last sent {}",
                             localTimeText(entry->second.last));
            }
            TaskCanceller cancel =
                post([this, id]() { reportBackupComplete(id); }, ShTask::defaultPriority, reportPeriod);
            std::lock_guard again(mutex);
            reportSchedule[id.str()] = {now, std::move(cancel)};
            return;
        } catch (...) {
            // A job that was asked to stop (or whose report failed) leaves the monitor, and with
            // it its report entry, so that registering it again starts its reports again.
            it = jobs.erase(it);
            reportSchedule.erase(job->jobId().str());
        }
    }
}

void FSMonitor::Impl::refresh() {
    std::lock_guard lock(mutex);
    for (const BackupSet::Ptr& job : jobs) {
        if (job->isDetached() || !job->isInProgress()) {
            delWatch(BackupSet::Ptr(job));
            return;
        }
    }
}

void FSMonitor::Impl::reset() {
    watcher.reset();
    events = EventsStorage();
    rescanPending.clear();
    reportedLeftOut.clear();
    lookAlikeCache.clear();
    std::lock_guard lock(mutex);
    jobs.clear();
    lostWatches.clear();
    watchRoots.clear();
}

// ---------------------------------------------------------------------------------------------
// Service shell

FSMonitor::FSMonitor() : impl_(this) {}

FSMonitor::~FSMonitor() = default;

void FSMonitor::addWatch(BackupSet::Ptr job) {
    Impl* impl = &*impl_;
    impl->post([impl, job]() { impl->addWatch(job); });
}

void FSMonitor::addWatchAndWait(BackupSet::Ptr job) {
    auto done = std::make_shared<std::promise<void>>();
    const std::future<void> armed = done->get_future();
    Impl* impl = &*impl_;
    // A task that never runs (the monitor or the scheduler went first) lets go of the promise,
    // which ends the wait as well.
    impl->post([impl, job, done]() {
        impl->addWatch(job);
        done->set_value();
    });
    QS_LOG_TRACE("Backup job {} waits for its watches before its scan", job->name());
    while (armed.wait_for(watchWaitStopCheck) != std::future_status::ready) {
        if (platform::shuttingDown) {
            return;
        }
        job->checkStopRequested();
    }
}

void FSMonitor::setBeforeWatchHook(std::function<void(Path_cref)> hook) {
    std::lock_guard lock(beforeWatchHookMutex);
    beforeWatchHook = std::move(hook);
}

void FSMonitor::delWatch(BackupSet::Ptr job) {
    if (!job || !job->isContinuous()) {
        return;
    }
    Impl* impl = &*impl_;
    impl->post([impl, job]() { impl->delWatch(job); });
}

void FSMonitor::reset() {
    Impl* impl = &*impl_;
    impl->post([impl]() { impl->reset(); }, resetPriority);
}

void FSMonitor::refresh() {
    Impl* impl = &*impl_;
    impl->post([impl]() { impl->refresh(); });
}

} // namespace qs
