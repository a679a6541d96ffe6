#pragma once
// The retention pass of backup jobs: at most once a day, and never while a backup job runs, marks
// as purged in the cloud the versions and archived objects that are past their job's limits
// (versions by age and by count per file, archived copies by age). Each enabled job purges only
// the cached objects that its own rules take in. A member of the backup service, whose main loop
// calls runOnce every turn.
//
// Threads: runOnce and scheduleSoon from the main loop (scheduleSoon also from elsewhere); the
// pass runs on a detached thread of its own, and at most one pass runs at a time. A failed purge
// of one object is logged and the pass goes on; whatever ends a pass early is logged, and the
// next pass comes a day later in every case.

#include "utils/PImpl.h"

class OldObjectsByAgeHandler {
public:
    // Schedules the first pass 60 s from now.
    OldObjectsByAgeHandler();
    virtual ~OldObjectsByAgeHandler();
    OldObjectsByAgeHandler(const OldObjectsByAgeHandler&) = delete;
    OldObjectsByAgeHandler& operator=(const OldObjectsByAgeHandler&) = delete;

    // The next pass no sooner than 60 s from now.
    void scheduleSoon();
    // The due check: starts a pass when one is due, none is running and no backup job runs (a
    // running job puts the pass off by another 60 s).
    void runOnce();

    class Impl;

private:
    qs::PImpl<Impl> impl_;
};
