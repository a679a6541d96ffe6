#pragma once
// The receiver of a watch's change reports.

#include "fswatch/WatchErrors.h"

#include <string>

namespace efsw {

class FileWatchListener {
public:
    virtual ~FileWatchListener() = default;
    // Runs on the watcher's thread. directory is the folder of the changed entry with a trailing
    // "/"; oldFilename is the entry's previous name for Moved, else empty.
    virtual void handleFileAction(WatchID watchid, const std::string& directory, const std::string& filename,
                                  Action action, std::string oldFilename = "") = 0;
    // Runs on the watcher's thread when reports of this watch were lost (the system's queue of
    // change reports overflowed): whatever changed meanwhile is known only to a new scan.
    virtual void handleLostChanges(WatchID /*watchid*/) {}
};

} // namespace efsw
