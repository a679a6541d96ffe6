#pragma once
// One folder of a backup run (or one include path that names a single file), in one of the run's
// two passes:
// - the counting pass (countOnly true, on the backup task's count thread) grows the job's
//   remaining and skipped counters, publishes "uploadQueue" and "ignored" events, logs the skips
//   and reports the job errors of the entries; it never uploads and never touches the cloud;
// - the upload pass (countOnly false, on the upload thread) shows the folder being listed as the
//   job's active object, settles cached folder records with the job kind and hands every file that
//   needs uploading to an uploader on the worker pool, at most 1000 files of the run at a time.
//   Files above the multipart size take turns in the run's big-file lane (daemon/UploadLane.h),
//   so that they never hold more than a quarter of the workers and small files keep flowing.
// Child folders get their own tasks, queued behind everything already queued for the pass, so
// each pass walks the tree level by level.
//
// Ownership: always held by std::shared_ptr; queued work and every upload of its files hold the
// task, and the task holds its backup task. When an upload-pass task goes, its destructor makes
// sure its cloud folder exists (empty folders are mirrored too), settles the folder's versions and
// so completes the folder; the last task to go ends the run. Nothing throws out of the destructor.
// The release is what says the folder is done: an uploader still removes its active object and
// reports the end of its activity after `finished`, and work that the worker pool drops at the
// process's stop never runs, but still lets go of the task.
//
// Threads: scanPath, scanFile and uploadHandler run on the thread of the task's pass; the
// workers of its uploads call getCfsObject only after the pass resolved it.

#include "core/BackupSet.h"
#include "core/CFSObject.h"
#include "core/MultiThreadExecutor.h"
#include "transfer/EntryRules.h"
#include "utils/Util.h"

#include <boost/filesystem/file_status.hpp>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qs {

namespace db {
class ReadSnapshot;
}

class BackupTask;

class DirectoryTask : public std::enable_shared_from_this<DirectoryTask> {
public:
    using Ptr = std::shared_ptr<DirectoryTask>;
    using Method = void (DirectoryTask::*)();

    DirectoryTask(Path path, bool countOnly, std::shared_ptr<BackupTask> task);
    virtual ~DirectoryTask();
    DirectoryTask(const DirectoryTask&) = delete;
    DirectoryTask& operator=(const DirectoryTask&) = delete;

    // Queues the method (scanPath or scanFile), bound to this task, for the thread of its pass.
    void post(Method method);

    // Lists the folder once, from the first entry to the last. Never throws: a failure stops the
    // listing of this folder and is logged.
    void scanPath();
    // Counts and hands over the single file of a file include path (upload pass).
    void scanFile();

    // Hands one file to an uploader on the worker pool (a big file through the run's big-file
    // lane); blocks the pass while 1000 files of the run are in flight.
    void uploadHandler(const CFSObject& file);
    // The cloud folder of the task, created with its missing parents on first use; empty when
    // there is none (reported once as a job error). On first use of a folder that was already in
    // the cloud, its children are counted as transferred and checked for local deletion (not when
    // the folder could not be listed: an unreadable folder proves nothing gone).
    const CFSObject::Opt& getCfsObject();

    const Path& path() const { return path_; }
    bool countOnly() const { return countOnly_; }

private:
    // Schedules one upload on the run's worker group after the delay; false when the pool refused
    // it (the process ends). The upload's permit is given back when it is not scheduled.
    bool scheduleUpload(MtTask upload, std::chrono::microseconds delay);
    // A file big enough to go to S3 in parts: its upload goes through the run's big-file lane.
    static bool isBigUpload(const CFSObject& file);
    void postChild(const Path& child);
    void fileEvent(const CFSObject& object, CFSObject::Event event) const;
    void reportJobError(const CFSObject& object, const std::string& message) const;
    // One entry of the folder's listing, looked at through the open folder (name: the entry's
    // name as the listing holds it).
    void scanEntry(const util::FolderLook& folder, const Path& entry, std::string_view name);
    // An entry the name, type or link rules leave out: the counting pass counts it as skipped and
    // reports it.
    void leaveOut(const CFSObject& entry, const std::string& reason);
    // The job error (at WARNING) and the "ignored" event of an entry left out; counting is the
    // caller's.
    void reportLeftOut(const CFSObject& entry, const std::string& reason) const;
    // Counts the entry's files as skipped: the file itself, or every file below the folder. For a
    // folder, how many; empty for a file.
    std::optional<uint64_t> countSkippedFiles(CFSObject& record, const boost::filesystem::file_status& status);
    // Finds this folder's look-alikes among the names of its listing (listed: the folder).
    void findLookAlikes(const util::FolderLook& folder, const Path& listed, const std::vector<std::string>& names);
    // True when the entry is a look-alike of another name here (reported and counted in the
    // counting pass).
    bool leftOutAsLookAlike(const Path& entry, const boost::filesystem::file_status& status);
    // Counting of one regular file that was not skipped by the link and ignore tests.
    void handleFile(const Path& local, const util::FileFacts& facts);
    // The pass's first look: whether the file differs from what was sent (the other pass's answer
    // when it found the same file unchanged, daemon/UnchangedFiles.h).
    bool firstLook(const Path& local, const util::FileFacts& facts) const;
    void handleDirectory(const Path& entry);
    void handleOtherType(const CFSObject& entry, const boost::filesystem::file_status& status);
    bool isSkippedLink(const boost::filesystem::file_status& status, const Path& entry) const;
    void logListingFailure(const boost::system::error_code& error);
    // True (and reported by the counting pass) when the task's own path is not UTF-8: there is
    // no cloud folder or file for it.
    bool leftOutForItsName();
    // Whether this pass's listing found the cached child, of its kind.
    bool wasListed(const CFSObject& child) const;
    void finalDirectoryHandler();

    const Path path_;
    const bool countOnly_;
    const std::shared_ptr<BackupTask> task_;
    const BackupSet::Ptr job_;
    CFSObject::Opt cloudFolder_;
    bool cloudFolderResolved_ = false;
    // The listing of this folder failed to open or to advance.
    bool listingFailed_ = false;
    // The cloud names given out in this folder so far.
    FolderNames names_;
    // This folder's names that the cloud can't tell from another of its names, each with that name.
    std::map<std::string, std::string> lookAlikes_;
    // The names of the upload pass's listing, and the folder's text with its separator that
    // makes each name a path.
    std::vector<std::string> listing_;
    std::string listedPrefix_;
    // The listing so far: each file's or folder's name (in listing_), true for a file. The walk
    // over the folder's cached children (getCfsObject) runs during or right after the listing, and
    // sorts it first.
    std::vector<std::pair<std::string_view, bool>> listed_;
    // The read snapshot of the listing under way, if any.
    db::ReadSnapshot* snapshot_ = nullptr;
    // Points snapshot_ at a listing's snapshot for the listing's life.
    struct SnapshotInUse {
        SnapshotInUse(db::ReadSnapshot*& slot, db::ReadSnapshot& snapshot) : slot(slot) { slot = &snapshot; }
        ~SnapshotInUse() { slot = nullptr; }
        SnapshotInUse(const SnapshotInUse&) = delete;
        SnapshotInUse& operator=(const SnapshotInUse&) = delete;
        db::ReadSnapshot*& slot;
    };
};

// The job's include and exclude rules let the path in, and a backup job leaves the sync job's
// folders alone.
bool isPathIncluded(const BackupSet::Ptr& job, const Path& path, bool isFile);

} // namespace qs
