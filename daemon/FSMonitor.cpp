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
#include "utils/Clock.h"
#include "utils/ErrorInfo.h"
#include "utils/LogEntry.h"
#include "utils/SQLiteHelper.h"
#include "utils/TimeUtil.h"
#include "utils/Util.h"

#include <boost/filesystem/fstream.hpp>
#include <boost/filesystem/operations.hpp>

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
        // Its place in the order of intake, given by the store.
        uint64_t sequence = 0;

        bool isRename() const { return !oldPath.empty(); }
        bool isDelete() const { return action == efsw::Delete; }
        // A change of what lies at the path (not a rename, not a deletion).
        bool isContent() const { return !isRename() && !isDelete(); }

        std::string text() const {
            return fmt::format("FS event {} path {} time {} size {}", actionWord(action), path, timeText(time), size);
        }
    };

    using SteadyTime = Clock::SteadyTime;

    // The queued events in the order they were taken in: each gets a sequence number at intake and
    // settles on the steady clock from then on (or from its last write, when it is put back). An
    // event waits for every earlier one that names its path or a folder above it, for either name
    // of a rename (old or new), and, when it is a rename or a deletion itself, for the earlier ones
    // below its names: so no change overtakes one it builds on. Events that share no name settle
    // and run on their own.
    class EventsStorage {
    public:
        using Skip = std::function<bool(const BackupSet::Ptr&)>;

        // A new notification. A change of content merges into the change queued last for the path
        // (it takes its new place in the order); a deletion drops what is queued at and below its
        // path, except that a queued rename to there leaves its old name to be removed; a rename
        // takes the changes queued at and below its old name along to its new name, after itself.
        void takeIn(const FSEvent& event) {
            logAdding(event);
            if (event.isDelete()) {
                dropBelow(event.path);
            } else if (event.isRename()) {
                std::vector<std::pair<FSEvent, SteadyTime>> followers = takeFollowers(event.oldPath);
                insert(event, steadyNow());
                hold(event, false);
                for (auto& [moved, touched] : followers) {
                    moved.path = rebased(moved.path, event.oldPath, event.path);
                    if (moved.isRename() && isAtOrBelow(moved.oldPath, event.oldPath)) {
                        moved.oldPath = rebased(moved.oldPath, event.oldPath, event.path);
                    }
                    insert(moved, touched);
                }
                if (!followers.empty() && logEvents()) {
                    QS_LOG_TRACE("{} queued events follow {} to {}", followers.size(), event.oldPath, event.path);
                }
                return;
            } else if (const auto last = lastAt(event.path); last && !entries_.at(*last).event.isRename()) {
                // A deletion that something new replaced has nothing left to delete.
                FSEvent merged = event;
                merged.compare = entries_.at(*last).event.compare;
                erase(*last, true);
                insert(merged, steadyNow());
                hold(merged, false);
                return;
            }
            insert(event, steadyNow());
            hold(event, false);
        }

        // A change found by a look at a folder: queued unless something is queued for its path.
        void addUnlessQueued(const FSEvent& event) {
            logAdding(event);
            if (lastAt(event.path)) {
                return;
            }
            insert(event, settledAt(event));
            hold(event, false);
        }

        // A folder's new count: replaces the change of content queued last for it, if any.
        void recount(const FSEvent& event) {
            logAdding(event);
            if (const auto last = lastAt(event.path); last && entries_.at(*last).event.isContent()) {
                erase(*last, true);
            }
            insert(event, settledAt(event));
            hold(event, false);
        }

        // The job's count of the files the watch holds for upload follows the queue.
        static void hold(const FSEvent& event, bool release) {
            if (event.upload && event.job) {
                event.job->growWatchHeld(static_cast<CfsSize>(event.size), release);
            }
        }

        void removeJob(const BackupSet::Ptr& job) {
            std::vector<uint64_t> gone;
            for (const auto& [sequence, entry] : entries_) {
                if (entry.event.job == job) {
                    gone.push_back(sequence);
                }
            }
            for (const uint64_t sequence : gone) {
                erase(sequence, true);
            }
            if (lastServed_ == job) {
                lastServed_.reset();
            }
        }

        // The settle rule, per job: the oldest event of each job that waits for no earlier one
        // decides for that job; it is due when it is a deletion or old enough. The jobs with a
        // due event take turns, so that one job's queue never holds up another's (the sync job's
        // events settle sooner than a backup job's). The taken event stays queued, and so held
        // and in the way of later ones, until the caller says it is done or puts it back.
        std::optional<FSEvent> popReady(const Skip& skip) {
            const auto found = findReady(skip);
            if (!found) {
                return std::nullopt;
            }
            Entry& entry = entries_.at(*found);
            unready(entry);
            entry.taken = true;
            lastServed_ = entry.event.job;
            return entry.event;
        }

        bool hasReady(const Skip& skip) const { return findReady(skip).has_value(); }

        // The taken event was handled (or dropped): the events waiting for it may go.
        void done(uint64_t sequence) { erase(sequence, true); }

        // The taken event is not settled yet: it waits again, settling from `written` on. A
        // rename or a deletion keeps its place in the order; a change of content is taken in
        // again (after what came meanwhile), unless a newer change of the path is queued.
        void putBack(FSEvent event, TimePoint written, std::optional<SteadyTime> settleAt = std::nullopt) {
            logAdding(event);
            const auto found = entries_.find(event.sequence);
            if (found == entries_.end()) {
                return;
            }
            const SteadyTime touched = settleAt ? *settleAt : settledAt(written);
            Entry& entry = found->second;
            if (!entry.event.isContent()) {
                hold(entry.event, true);
                forgetNames(entry);
                entry.event = event;
                entry.touched = touched;
                entry.taken = false;
                rememberNames(entry);
                hold(entry.event, false);
                if (entry.blockers == 0) {
                    ready(entry);
                }
                return;
            }
            erase(event.sequence, true);
            if (lastAt(event.path)) {
                return;
            }
            insert(event, touched);
            hold(event, false);
        }

        // The renames and deletions of the job in their order, taken out of the queue: a scan
        // that is to compare the job's folders with the cloud applies them first.
        std::vector<FSEvent> takeMovesAndDeletions(const BackupSet::Ptr& job) {
            std::vector<FSEvent> taken;
            for (const auto& [sequence, entry] : entries_) {
                if (entry.event.job == job && !entry.taken && !entry.event.isContent()) {
                    taken.push_back(entry.event);
                }
            }
            for (const FSEvent& event : taken) {
                erase(event.sequence, true);
            }
            return taken;
        }

        // Queues the folder for a comparison with the cloud; a change queued last for it is
        // marked so.
        void compare(FSEvent folder) {
            if (const auto last = lastAt(folder.path); last && entries_.at(*last).event.isContent()) {
                entries_.at(*last).event.compare = true;
                return;
            }
            folder.compare = true;
            folder.upload = false;
            insert(folder, steadyNow());
        }

        size_t size() const { return entries_.size(); }

    private:
        struct Entry {
            FSEvent event;
            // From when its age counts.
            SteadyTime touched;
            // Earlier events it waits for, still queued.
            size_t blockers = 0;
            // Later events that wait for it (some may be gone already).
            std::vector<uint64_t> dependents;
            // Taken by the pass and not yet done or put back.
            bool taken = false;
        };

        static SteadyTime steadyNow() { return qs::clock().steadyNow(); }

        // The steady time of a wall-clock moment that is not in the future (the time of a write).
        static SteadyTime settledAt(TimePoint written) {
            const auto age = currentTimePoint() - written;
            return steadyNow() - std::max<std::chrono::system_clock::duration>(age, std::chrono::seconds(0));
        }
        static SteadyTime settledAt(const FSEvent& event) { return settledAt(event.time); }

        static bool isAtOrBelow(Path_cref path, Path_cref folder) { return path == folder || isBelow(path, folder); }

        static void logAdding(const FSEvent& event) {
            if (logEvents()) {
                QS_LOG_TRACE("Adding {}", event.text());
            }
        }

        static std::vector<Path> namesOf(const FSEvent& event) {
            std::vector<Path> names{event.path};
            if (event.isRename()) {
                names.push_back(event.oldPath);
            }
            return names;
        }

        // Events naming the path exactly.
        const std::set<uint64_t>* naming(Path_cref path) const {
            const auto found = names_.find(path.native());
            return found == names_.end() ? nullptr : &found->second;
        }

        // Events whose names lie below the folder: their keys follow "folder/" in text order.
        template <typename Visit>
        void forEachBelow(Path_cref folder, Visit visit) const {
            const std::string first = folder.native() + Path::preferred_separator;
            const std::string last = folder.native() + static_cast<char>(Path::preferred_separator + 1);
            for (auto it = names_.lower_bound(first); it != names_.end() && it->first < last; ++it) {
                for (const uint64_t sequence : it->second) {
                    visit(sequence);
                }
            }
        }

        // The newest event not taken whose own path is the path.
        std::optional<uint64_t> lastAt(Path_cref path) const {
            const auto* found = naming(path);
            if (!found) {
                return std::nullopt;
            }
            for (auto it = found->rbegin(); it != found->rend(); ++it) {
                const Entry& entry = entries_.at(*it);
                if (!entry.taken && entry.event.path == path) {
                    return *it;
                }
            }
            return std::nullopt;
        }

        void insert(FSEvent event, SteadyTime touched) {
            event.sequence = nextSequence_++;
            std::set<uint64_t> earlier;
            for (const Path& name : namesOf(event)) {
                for (Path above = name; !above.empty(); above = above.parent_path()) {
                    if (const auto* found = naming(above)) {
                        earlier.insert(found->begin(), found->end());
                    }
                    if (!above.has_relative_path()) {
                        break;
                    }
                }
                if (!event.isContent()) {
                    forEachBelow(name, [&earlier](uint64_t sequence) { earlier.insert(sequence); });
                }
            }
            Entry entry;
            entry.event = std::move(event);
            entry.touched = touched;
            entry.blockers = earlier.size();
            const uint64_t sequence = entry.event.sequence;
            for (const uint64_t before : earlier) {
                entries_.at(before).dependents.push_back(sequence);
            }
            Entry& stored = entries_.emplace(sequence, std::move(entry)).first->second;
            rememberNames(stored);
            if (stored.blockers == 0) {
                ready(stored);
            }
        }

        void erase(uint64_t sequence, bool release) {
            const auto found = entries_.find(sequence);
            if (found == entries_.end()) {
                return;
            }
            Entry& entry = found->second;
            if (release) {
                hold(entry.event, true);
            }
            unready(entry);
            forgetNames(entry);
            for (const uint64_t later : entry.dependents) {
                const auto waiting = entries_.find(later);
                if (waiting != entries_.end() && --waiting->second.blockers == 0 && !waiting->second.taken) {
                    ready(waiting->second);
                }
            }
            entries_.erase(found);
        }

        void rememberNames(const Entry& entry) {
            for (const Path& name : namesOf(entry.event)) {
                names_[name.native()].insert(entry.event.sequence);
            }
        }
        void forgetNames(const Entry& entry) {
            for (const Path& name : namesOf(entry.event)) {
                const auto found = names_.find(name.native());
                if (found != names_.end() && found->second.erase(entry.event.sequence) != 0 && found->second.empty()) {
                    names_.erase(found);
                }
            }
        }

        void ready(const Entry& entry) { ready_[entry.event.job].emplace(entry.touched, entry.event.sequence); }
        void unready(const Entry& entry) {
            const auto job = ready_.find(entry.event.job);
            if (job != ready_.end() && job->second.erase({entry.touched, entry.event.sequence}) != 0 &&
                job->second.empty()) {
                ready_.erase(job);
            }
        }

        // What a deletion of the path makes of the queue: every event at or below it goes, but a
        // rename from elsewhere to there becomes the deletion of its old name (the cloud object is
        // removed under the name it still has).
        void dropBelow(Path_cref path) {
            std::set<uint64_t> there;
            if (const auto* found = naming(path)) {
                there.insert(found->begin(), found->end());
            }
            forEachBelow(path, [&there](uint64_t sequence) { there.insert(sequence); });
            for (const uint64_t sequence : there) {
                const auto found = entries_.find(sequence);
                if (found == entries_.end() || found->second.taken) {
                    continue;
                }
                Entry& entry = found->second;
                if (!isAtOrBelow(entry.event.path, path)) {
                    // Only its old name lies there: the rename still happened first.
                    continue;
                }
                if (entry.event.isRename() && !isAtOrBelow(entry.event.oldPath, path)) {
                    hold(entry.event, true);
                    forgetNames(entry);
                    entry.event.path = entry.event.oldPath;
                    entry.event.oldPath.clear();
                    entry.event.action = efsw::Delete;
                    entry.event.upload = false;
                    entry.event.compare = false;
                    entry.event.size = 0;
                    rememberNames(entry);
                    if (logEvents()) {
                        QS_LOG_TRACE("Deleted after its rename: {}", entry.event.text());
                    }
                    continue;
                }
                erase(sequence, true);
            }
        }

        // Takes out the events that follow a rename from the folder: the changes at it and
        // everything below it, in their order. A rename to the folder itself stays (it comes
        // first), and so does a deletion there.
        std::vector<std::pair<FSEvent, SteadyTime>> takeFollowers(Path_cref from) {
            std::set<uint64_t> there;
            if (const auto* found = naming(from)) {
                there.insert(found->begin(), found->end());
            }
            forEachBelow(from, [&there](uint64_t sequence) { there.insert(sequence); });
            std::vector<std::pair<FSEvent, SteadyTime>> followers;
            for (const uint64_t sequence : there) {
                const auto found = entries_.find(sequence);
                if (found == entries_.end() || found->second.taken) {
                    continue;
                }
                const FSEvent& event = found->second.event;
                const bool atFrom = event.path == from;
                if ((atFrom && !event.isContent()) || !isAtOrBelow(event.path, from)) {
                    continue;
                }
                followers.emplace_back(event, found->second.touched);
                erase(sequence, false);
            }
            return followers;
        }

        std::optional<uint64_t> findReady(const Skip& skip) const {
            const SteadyTime now = steadyNow();
            const SteadyTime cutoff = now - std::chrono::seconds(FSCutoffInterval.toInt());
            const SteadyTime syncCutoff = now - std::chrono::seconds(FSSyncCutoffInterval.toInt());
            std::optional<uint64_t> first;
            for (const auto& [job, waiting] : ready_) {
                if (job->isRunning() || !job->isStartAllowed() || skip(job)) {
                    continue;
                }
                const auto& [touched, sequence] = *waiting.begin();
                const bool due = entries_.at(sequence).event.isDelete() || touched < cutoff ||
                                 (job->isSyncJob() && touched < syncCutoff);
                if (!due) {
                    continue;
                }
                // The turn goes to the next job after the one served last, round the order.
                if (lastServed_ && lastServed_ < job) {
                    return sequence;
                }
                if (!first) {
                    first = sequence;
                }
            }
            return first;
        }

        std::map<uint64_t, Entry> entries_;
        // Path text -> the events that name it (as their path or their old name).
        std::map<std::string, std::set<uint64_t>> names_;
        // Per job, the events that wait for no earlier one and are not taken, oldest first.
        std::map<BackupSet::Ptr, std::set<std::pair<SteadyTime, uint64_t>>> ready_;
        uint64_t nextSequence_ = 1;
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
    // Throws BreakPass when the event is to wait again (changed: a renamed folder whose old name
    // the cloud no longer knows becomes a new folder).
    void processEvent(FSEvent& event, BackupSet::Ptr job, const fs::file_status& status);
    // The job's queued renames and deletions, applied in their order before a scan of the job
    // compares its folders with the cloud.
    void applyMovesAndDeletions(const BackupSet::Ptr& job);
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
    // Queued (and so counted by its job) before the job says it runs: a report between the two
    // would show a running job with nothing left to send.
    events.takeIn(event);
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
    // Held in the queue (and in the way of the later events that build on it) until it has become
    // an upload, has been put back or was dropped, so the job never looks idle in between.
    struct Done {
        EventsStorage& events;
        uint64_t sequence;
        bool putBack = false;
        ~Done() {
            if (!putBack) {
                events.done(sequence);
            }
        }
    } done{events, event.sequence};
    std::optional<Clock::SteadyTime> retryAt;
    if (logEvents()) {
        QS_LOG_TRACE("Processing {}", event.text());
    }
    try {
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
                retryAt = qs::clock().steadyNow() + lockedFileRetry;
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
        } else if (isDelete && watcher && !isDirectoryNoThrow(event.path)) {
            // The watch of a deleted folder goes with it (a folder made again there has its own).
            watcher->removeWatch(withTrailingSeparator(event.path), true);
        }
        processEvent(event, event.job, status);
    } catch (const BreakPass&) {
        done.putBack = true;
        events.putBack(event, event.time, retryAt);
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
                    events.addUnlessQueued(
                        {path, event.action, util::lastWriteTime(path), util::fileSize(path), job, Path(), true});
                }
            }
        } catch (const std::exception& e) {
            QS_LOG_WARNING("Directory {} traversal workaround error: {}", event.path, e.what());
        }
        for (const auto& [folder, count] : counts) {
            if (folder != event.path || count != event.size) {
                events.recount({folder, event.action, util::lastWriteTime(folder), count, job, Path()});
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

void FSMonitor::Impl::processEvent(FSEvent& event, BackupSet::Ptr job, const fs::file_status& status) {
    svc<WatchDog>()->touch(__func__);
    const auto& source = svc<CFSObjectSource>();
    const Path parentPath = event.path.parent_path();
    const bool isDelete = event.action == efsw::Delete;
    if (!isDelete && (leftOutByEntryRules(event.path, job) || leftOutAsLookAlike(event.path, job))) {
        return;
    }
    // A change below a folder that is gone (deleted, or moved out of the watched folders) names
    // nothing that is left: it never brings the folder back. A rename there still moves the cloud
    // object, which the folder's deletion then takes along.
    const bool parentHere = !isDelete && isDirectoryNoThrow(parentPath);
    if (!isDelete && !parentHere && !event.isRename()) {
        if (logEvents()) {
            QS_LOG_TRACE("Gone with its folder: {}", event.text());
        }
        return;
    }
    const CFSObject::Opt parent = parentHere ? source->createDirectoryAndParents(parentPath, false, job)
                                             : svc<db::CFSDAO>()->getByLocalPath(parentPath, DirOnly, false);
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
                throw BreakPass{};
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
    // The run that registers the job scans it next.
    applyMovesAndDeletions(job);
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
        applyMovesAndDeletions(job);
        delWatch(job);
        job->setInProgress(false);
    });
    return true;
}

// A scan compares each local folder with the cloud folder of the same name, by the names, sizes
// and times of their entries: two folders that swapped names look unchanged to it. So the renames
// still settling go first, in their order, and each cloud folder holds the files of the local
// folder of its name again; what they brought along is the scan's to look at.
void FSMonitor::Impl::applyMovesAndDeletions(const BackupSet::Ptr& job) {
    for (FSEvent& event : events.takeMovesAndDeletions(job)) {
        if (logEvents()) {
            QS_LOG_TRACE("Before the scan of job {}: {}", job->name(), event.text());
        }
        try {
            fs::file_status status;
            if (event.isDelete()) {
                if (watcher && !isDirectoryNoThrow(event.path)) {
                    watcher->removeWatch(withTrailingSeparator(event.path), true);
                }
            } else {
                status = util::fileStatus(event.path);
            }
            processEvent(event, job, status);
        } catch (const BreakPass&) {
            // A renamed folder the cloud no longer knows is a new folder, which the scan sends.
        } catch (const ContinuePass&) {
        } catch (const std::exception& e) {
            QS_LOG_ERROR("Filesystem event {} before the scan failed: {}", event.text(), e.what());
        }
    }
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
