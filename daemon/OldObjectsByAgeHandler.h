#pragma once
// The retention pass of backup jobs: at most once a day, and never while a backup job runs, marks
// as purged in the cloud the versions and archived objects that are past their job's limits.
// A member of the backup service, whose main loop calls runOnce every turn.
//
// Threads: runOnce and scheduleSoon from the main loop; the pass runs on a detached thread.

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
    // The due check: starts a pass when one is due and none is running.
    void runOnce();

    class Impl;

private:
    qs::PImpl<Impl> impl_;
};
