#pragma once
// The file-system monitor of continuous backup jobs: watches their folders, settles the change
// events and uploads, renames and deletes what changed. Reached through qs::svc<qs::FSMonitor>();
// created on first use (normally the first continuous job's run).
//
// Threads: every public operation may be called from any thread; each only posts one task to the
// scheduler and returns.

#include "core/BackupSet.h"
#include "utils/PImpl.h"

namespace qs {

class FSMonitor {
public:
    FSMonitor();
    virtual ~FSMonitor();
    FSMonitor(const FSMonitor&) = delete;
    FSMonitor& operator=(const FSMonitor&) = delete;

    void addWatch(BackupSet::Ptr job);
    // Posts nothing for a job that is not continuous.
    void delWatch(BackupSet::Ptr job);
    void reset();
    void refresh();

    class Impl;

private:
    PImpl<Impl> impl_;
};

} // namespace qs
