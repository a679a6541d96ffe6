#pragma once
// One run of one backup job. Placeholder face until the run itself lands: start() records
// nothing and no run is ever live.

#include "core/BackupSet.h"

namespace qs {

class BackupTask {
public:
    // Starts a run of the job on threads of its own; returns at once.
    static void start(const BackupSet::Ptr& job);
    // Runs constructed and not yet ended.
    static int liveCount();
};

} // namespace qs
