#pragma once
// The folder run of an uploader (Uploader::upload): walks a local tree below a cloud folder,
// creates the tree's cloud folders and hands every file to a child uploader; the uploader's
// `finished` comes once the walk and every child are done (transfer/AsyncSemaphore.h), with the
// first failure (of the walk or of a child) as its error. Progress is the bytes of the children
// that succeeded over the bytes handed out, as the uploader's `progress` signal and as upload
// state documents of the folder ("isFile" false).
//
// Entries are taken or left out by the entry and name rules of the backup scan
// (transfer/EntryRules.h): an ignored name is logged, a refused one (a name that is not UTF-8
// among them, the top's own too) is a job error counted as skipped and told through `skipped`.
// A file or folder the cloud holds under a name the service takes for the entry's (another
// letter case or Unicode form, CFSObjectSource::findAsTheServiceNames) is that entry's: a file
// gets a new version, a folder is walked into, never a twin made beside it. Linked folders are
// not followed; a folder that can't be listed is a job error and the walk goes on with the
// others. An archived or deleted (not purged) cloud object of a walked
// path is revived with its folder's state before the upload; one whose content was never
// committed (INCOMPLETE) is left to the upload, which resumes or replaces it.
//
// Threads: run() on a worker of the pool; the children finish on other workers, possibly several
// at once, so the counters are atomic and the first failure is kept under a lock (FirstFailure).

#include "core/BackupSet.h"
#include "core/CFSObject.h"
#include "utils/Types.h"

#include <boost/system/error_code.hpp>
#include <nlohmann/json_fwd.hpp>

#include <atomic>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>

namespace qs {

class AsyncSemaphore;
class Uploader;

// The failure of an uploader's run: the first one kept when several arrive at once.
class FirstFailure {
public:
    void store(std::exception_ptr failure);
    void keep(const std::exception_ptr& failure);
    std::exception_ptr get() const;

private:
    mutable std::mutex mutex_;
    std::exception_ptr failure_;
};

class FolderUpload {
public:
    // owner: the uploader whose run this is (its signals are emitted); it must outlive the walk,
    // which the `self` given to run() sees to.
    FolderUpload(Uploader* owner, BackupSet::Ptr job, FirstFailure& error,
                 std::function<void(nlohmann::json&)> logContext);

    // Uploads the file or folder tree at localPath into parentFolder; ends with `finished` of the
    // owner, emitted with self. Never throws.
    void run(Path localPath, CFSObject parentFolder, std::shared_ptr<Uploader> self);

    // The files handed to a child so far and the entries left out (each counted once, a folder
    // as one): what the run was asked to send. Any thread.
    uint64_t entries() const { return entries_.load(); }

private:
    void reviveIfArchived(CFSObject::Opt& found, Path_cref localPath, const CFSObject& folderObject);
    // `found`: what the lookup found at the file's cloud path (the child goes on in an object whose
    // content was never committed).
    void startChild(const std::shared_ptr<AsyncSemaphore>& join, Path_cref localPath, const CFSObject& into,
                    const CFSObject::Opt& found);
    // Lists the tree below top, creates its cloud folders and hands every file to a child.
    void walkTree(const std::shared_ptr<AsyncSemaphore>& join, Path_cref top, const CFSObject& topFolder);
    // A job error for an entry whose name the cloud can't tell from `kept`'s.
    void reportLookAlike(Path_cref entry, Path_cref kept);
    // A job error for an entry the rules leave out, counted as skipped.
    void leaveOut(Path_cref entry, const std::string& reason);
    void reportUnreadableFolder(Path_cref path, const boost::system::error_code& error);
    void onChildFinished(const std::shared_ptr<Uploader>& child);
    void reportFolderProgress();

    Uploader* owner_;
    BackupSet::Ptr backupSet_;
    FirstFailure& error_;
    const std::function<void(nlohmann::json&)> logContext_;
    CFSObject::Opt folder_;
    // One line per look-alike name left out, the error of the whole upload when there is any.
    std::string lookAlikeLines_;
    std::atomic<uint64_t> entries_{0};
    std::atomic<uint64_t> folderDone_{0};
    std::atomic<uint64_t> folderTotal_{0};
};

} // namespace qs
