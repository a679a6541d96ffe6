#pragma once
// The engine's sync service, reached through qs::svc<qs::sync::Service>(): keeps one local folder,
// the sync folder, and one cloud folder, the sync root, in step both ways. The download side is
// the sync job of the device configuration, run by the sync restorer (qs::sync::Restorer) from the
// events the service polls from the cloud into the event queue (qs::sync::DAO); the upload side is
// the sync backup job of the backup configuration, which the backup service runs and the
// file-system monitor feeds like any other continuous job. The sync backup job is held back while
// a sync restore is in progress.
//
// A sync folder that is missing or can't be read (a renamed folder, an unmounted disk) stops the
// sync: no poll, no pass, no sync backup run, and a job error on the sync job, until it is back.
// Nothing in the cloud is deleted or archived because of it.
//
// Settings: SyncDir (the folder a default sync job is made for when there is none) and SyncStop.
//
// Threads: initConfiguration, startNeededTasks and stop belong to the main-loop thread (stop to the
// shutdown path); prepareAndGetSyncRoot, getSyncBackupJob, isBusy and isSyncJobPath may be called
// from any thread.

#include "core/BackupSet.h"
#include "core/CFSObject.h"
#include "core/Setting.h"
#include "utils/PImpl.h"
#include "utils/Types.h"

namespace qs {

extern Setting SyncDir;
extern Setting SyncStop;

namespace sync {

class Restorer;

class Service {
public:
    Service();
    virtual ~Service();
    Service(const Service&) = delete;
    Service& operator=(const Service&) = delete;

    // Start-up step, right after the restore service's: the default sync job, the sync root's
    // local path, held events released.
    void initConfiguration();
    // Main-loop step: hands the sync job to the restorer, makes sure the sync root and the sync
    // backup job exist, polls events, starts passes, blocks or frees the sync backup job.
    void startNeededTasks();
    bool isBusy() const;
    // Shutdown, before the database closes: stops and joins the restorer, drops the sync backup
    // job.
    void stop();

    // Whether the sync job of the restore service's device configuration includes the path;
    // false when there is no sync job. Reads nothing of this service's own state.
    bool isSyncJobPath(Path_cref path) const;
    // The sync root with the sync folder as its local path: found, moved or created on the first
    // call that can; empty until then. Once filled it never changes.
    const CFSObject::Opt& prepareAndGetSyncRoot();
    // The first backup job with the sync flag; created when there is none.
    BackupSet::Ptr getSyncBackupJob();

    Restorer& restorer();

    class Impl;

private:
    PImpl<Impl> impl_;
};

} // namespace sync
} // namespace qs
