#pragma once
// One folder pass of a restore run (see RestoreTask.h). An index task lists one cloud folder and
// writes its children into the job's progress rows, marking the files that must be fetched, and
// queues an index task per sub-folder; it runs on the task's index queue. A scan task reads the
// pending rows under one folder, hands every file to a download and queues a scan task per
// pending sub-folder; it runs on the scan queue. Both kinds hold a copy of their pass's
// completion token, and so does every task they queue.
//
// A scan task lives until the downloads of the files it handed on are over (each file's token
// holds it); when it goes, the local folder gets the cloud folder's modification time.
//
// Local folders are made and touched only through the run's opened root (TargetFolder::reach):
// a folder swapped for a link while the run goes on is an error, never followed.
//
// Also here: createLocalFolder, the one-level folder creation of restores.
//
// Threads: indexDirectory on the index queue thread, scanDirectory on the scan queue thread; the
// destructor on whichever thread lets the last reference go.

#include "core/CFSObject.h"
#include "core/DeviceSet.h"
#include "daemon/RestoreTask.h"

#include <memory>
#include <vector>
#include <string>

namespace qs {

class TargetFolder;

// Creates the one folder (no parents) below the restore root with the restored folder mode and
// the modification time; nothing when it is a folder already. Its parent is reached from the
// root, never through a link. Why it could not be made (naming what stands in its place: a link,
// a FIFO, a file), empty when it is there.
std::string createLocalFolder(const TargetFolder& root, const Path& path, TimePoint lastModified);

class RDirectoryTask : public std::enable_shared_from_this<RDirectoryTask> {
public:
    RDirectoryTask(CFSObject folder, bool isIndexTask, std::shared_ptr<RestoreTask::Impl> impl,
                   OnFinishFinalizer finalizer, OnFinishFinalizer runToken = {});
    ~RDirectoryTask();
    RDirectoryTask(const RDirectoryTask&) = delete;
    RDirectoryTask& operator=(const RDirectoryTask&) = delete;

    void indexDirectory();
    void scanDirectory();

    // The retry sweep's rescans hand on the folder's files; pending sub-folders (never scanned
    // yet) are still scanned, or the sweep would meet them again and again.
    void setDescend(bool value) { descend = value; }

    const CFSObject folder;
    const bool isIndexTask;

private:
    void indexChild(const CFSObject& child);
    // Rows of a restore job's listing go through here: gathered, then written by storeListedRows
    // in one transaction per group, and a waiting scan pass is told.
    void listRow(CFSObject row);
    void storeListedRows();
    // Reports a child whose cloud name can't be a local name here; nothing is written for it.
    void refuseName(const std::string& name);
    void handOnFile(const CFSObject& row);
    void scanSyncSubfolders();

    std::shared_ptr<RestoreTask::Impl> impl;
    OnFinishFinalizer finalizer;
    DeviceSet::Ptr job;
    bool descend = true;
    OnFinishFinalizer runToken;
    int childCounter = 0;
    // Rows of the listing not yet written: written in groups, a transaction each instead of one
    // per row. Rows lost to a crash are listed again by the next run.
    std::vector<CFSObject> listedRows;
};

} // namespace qs
