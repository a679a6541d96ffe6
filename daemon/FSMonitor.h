#pragma once
// The file-system monitor of continuous backup jobs: watches their folders, settles the change
// events and uploads, renames and deletes what changed. Reached through qs::svc<qs::FSMonitor>();
// created on first use (normally the first continuous job's run).
//
// Inside, every piece of work runs as a task on the serial scheduler: the intake of change
// reports, the recurring pass that takes one settled event at a time, the watch registry, the
// check for include paths that come back, rescans and the daily monitoring report of each job.
// The watcher's own thread only posts; upload completions arrive on worker threads and only
// post. A job leaves the monitor through delWatch, a refresh that finds it stale, a rescan
// request (a folder too large to count here) or a reset.
//
// Threads: every public operation may be called from any thread; each only posts one task to the
// scheduler and returns. Destroying a monitor (tests build their own) withdraws its pending
// tasks: a task already under way ends first, later ones find it gone.

#include "core/BackupSet.h"
#include "utils/PImpl.h"

#include <functional>

namespace qs {

class Setting;

// Delay of the next event pass when nothing is due or uploads are paused (1..600 s, default 5).
extern Setting FSRescanInterval;
// Age an event needs before it is handled (1..600 s, default 30).
extern Setting FSCutoffInterval;
// The same for events of the sync job (1..600 s, default 3).
extern Setting FSSyncCutoffInterval;
// The polling watcher instead of the native one; read once per process.
extern Setting FSGenericWatcher;
// Whether watches (and the backup scan) cross into other mounted file systems; read once.
extern Setting FollowMountPoints;

class FSMonitor {
public:
    FSMonitor();
    virtual ~FSMonitor();
    FSMonitor(const FSMonitor&) = delete;
    FSMonitor& operator=(const FSMonitor&) = delete;

    // Registers a continuous job at the start of its run: watches its include paths, remembers
    // the missing ones, and starts its daily report (the first one 24 h later).
    void addWatch(BackupSet::Ptr job);
    // addWatch, then waits until the job's folders are watched (or the registration ended
    // without, the job was asked to stop, or the process stops): a scan that lists the folders
    // afterwards misses nothing, since what appears after its listing is heard by the watch. Not
    // on the monitor's own thread (the scheduler's). Throws thread_interrupted on a stop request.
    void addWatchAndWait(BackupSet::Ptr job);
    // Takes the job out: its watches, missing paths, queued events and report. Posts nothing for
    // a job that is not continuous.
    void delWatch(BackupSet::Ptr job);
    // Drops the watcher, every queued event and every registered job (the running pass and the
    // check for returning paths go on). Runs before other waiting monitor work.
    void reset();
    // After a configuration change: the first registered job that was removed from the
    // configuration or is no longer in progress leaves the monitor.
    void refresh();

    // Test seam: runs on the monitor's thread just before a folder of a job is watched, so that
    // a test can hold the arming. An empty function takes it away. Any thread.
    static void setBeforeWatchHook(std::function<void(Path_cref)> hook);

    class Impl;

private:
    PImpl<Impl> impl_;
};

} // namespace qs
