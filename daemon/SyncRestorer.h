#pragma once
// The download side of the sync folder. It works on the sync job of the device configuration in
// two ways: the initial run, one full restore of the sync root into the sync folder when the event
// queue has no history yet; and passes over the event queue (qs::sync::DAO), each on a thread
// named "sync_restorer", that take the waiting events one at a time in id order and apply them to
// the sync folder and the object cache: a download (1), a delete (0, kept when the local copy is
// newer), a rename (3), a share offered (100), accepted (101) and revoked (102). An event whose
// handler fails stays held until the next start of the engine; an event of an unknown type is
// held and never applied in this process.
//
// Every local path an event leads to comes from cloud names and cached paths; a path that is not
// strictly inside the sync folder, or a name that is not one plain path component, is refused and
// nothing is written or removed for it. A pass whose sync folder has gone (renamed, unmounted)
// stops before the next event, leaving the queue as it is.
//
// Three counters tell the sync service whether it may poll and start passes (isBusy: a pass or an
// initial run in progress) and whether the sync backup job may run (allowsBackup: no index pass of
// an initial run or of an accepted foreign share, and not the first pass of the process).
//
// Owned by the sync service. Threads: setJob, initialRun and resetCounters belong to the main-loop
// thread (and shutdown); run is the pass thread's body; the queries may be called from any thread.
// Download completions run on the threads that end the downloads; they hold the restorer's state
// weakly, so one that ends after the restorer is gone changes nothing.

#include "cloud/RestRecords.h"
#include "core/DeviceSet.h"

#include <memory>

namespace qs::sync {

class Restorer {
public:
    Restorer();
    virtual ~Restorer();
    Restorer(const Restorer&) = delete;
    Restorer& operator=(const Restorer&) = delete;

    // Drops the current job and its restore task; with a job, keeps it and builds a new restore
    // task on it. Completions of work of an earlier job no longer touch the counters.
    void setJob(DeviceSet::Ptr job);
    DeviceSet::Ptr job() const;

    bool isBusy() const;
    bool allowsBackup() const;
    void resetCounters();
    void releaseFirstPassHold();

    // Restores the whole sync root; on an end without a stop, records the baseline event as done
    // so that later polls ask for the events after it.
    void initialRun(const SyncEvent& baseline);
    // Starts a pass on a new thread "sync_restorer"; the service starts one only while not busy.
    void startPass();
    // Returns once no pass thread is running (the join of the pass).
    void waitForPass();
    // Body of a pass thread.
    void run();
    // One step of a pass; false ends the pass.
    bool processNextEvent();

    class Impl;

private:
    std::shared_ptr<Impl> impl_;
};

} // namespace qs::sync
