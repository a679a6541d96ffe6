/*
 * Uploads one local file, or a local tree, into a cloud folder by giving each file its own child
 * uploader. The run holds a shared semaphore while it looks up or makes the top object and walks
 * the tree; children join the same semaphore, and the owner's completion signal goes out after the
 * last release. Walk and children meet in atomic byte counters and in one lock-guarded failure
 * slot, from which progress reports are computed. Refused entries go another way, as job events
 * and skip counts that leave the failure slot alone, whereas unreadable folders and look-alike
 * names do fill it.
 */
#include "transfer/FolderUpload.h"

#include "cloud/CFSObjectSource.h"
#include "cloud/RestListing.h"
#include "core/LocalNames.h"
#include "transfer/FileEvent.h"
#include "transfer/AsyncSemaphore.h"
#include "transfer/EntryRules.h"
#include "transfer/UploadContext.h"
#include "transfer/Uploader.h"
#include "utils/InjectPtr.h"
#include "utils/StringUtil.h"
#include "utils/ErrorInfo.h"
#include "utils/StringUtil.h"
#include "utils/TimeUtil.h"
#include "utils/Util.h"

#include <boost/filesystem/directory.hpp>
#include <boost/filesystem/operations.hpp>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace qs {

// Overwrites whatever is held, a null pointer included, so it can also clear the slot; keep() is
// the one that preserves an earlier failure.
void FirstFailure::store(std::exception_ptr failure) {
    std::lock_guard lock(mutex_);
    failure_ = std::move(failure);
}

void FirstFailure::keep(const std::exception_ptr& failure) {
    std::lock_guard lock(mutex_);
    if (!failure_) {
        failure_ = failure;
    }
}

std::exception_ptr FirstFailure::get() const {
    std::lock_guard lock(mutex_);
    return failure_;
}

// The error slot is held by reference and must outlive this object. The job may be empty: the code
// here checks it before counting skips.
FolderUpload::FolderUpload(Uploader* owner, BackupSet::Ptr job, FirstFailure& error,
                           std::function<void(nlohmann::json&)> logContext)
    : owner_(owner), backupSet_(std::move(job)), error_(error), logContext_(std::move(logContext)) {}

void FolderUpload::reviveIfArchived(CFSObject::Opt& found, Path_cref localPath, const CFSObject& folderObject) {
    // An object whose content was never committed (an upload that ended on the way, or one
    // another process is making) is not brought back: the upload of the file replaces it.
    if (!found || found->isActual() || !found->isRecoverable()) {
        return;
    }
    // The object came from a cloud lookup, so the local path is set here, before the state change
    // is passed on with it.
    found->setLocalPath(localPath);
    found->setLastChanged(currentTimePoint());
    svc<CFSObjectSource>()->changeObjectState(backupSet_, *found, static_cast<CFSObject::State>(folderObject.getState()));
}

void FolderUpload::startChild(const std::shared_ptr<AsyncSemaphore>& join, Path_cref localPath, const CFSObject& into,
                              const CFSObject::Opt& found) {
    auto child = Uploader::create(backupSet_);
    // Connected before uploadFile starts the work, so that even a child that ends at once is
    // counted and its failure kept.
    child->finished.connect(join->wrap<Uploader::Ptr>([this](Uploader::Ptr done) { onChildFinished(done); }));
    child->uploadFile(localPath, into, found);
}

void FolderUpload::run(Path localPath, CFSObject parentFolder, Uploader::Ptr self) {
    // The callback holds self, which keeps the owner alive until the last child has finished, long
    // after run() has returned.
    auto join = AsyncSemaphore::create([this, self] { owner_->finished(self); });
    // The walk's own hold: without it a first child that finished early could complete the upload
    // while files are still being found. Every way out of run() must release it exactly once.
    join->acquire();
    try {
        if (!util::existsPath(localPath)) {
            throw std::runtime_error(fmt::format("\"{}\" does not exist", util::shownText(localPath.string())));
        }
        // The walk never meets such a name below the top; the top itself is left out the same way.
        if (!util::isValidUtf8(localPath.filename().string())) {
            // The failure slot stays empty on this path, so the run ends without an error and the
            // refusal is told only as a skipped entry.
            leaveOut(localPath, invalidNameReason(localPath));
            join->release();
            return;
        }
        folder_ = parentFolder;
        if (folder_->getLocalPath().empty()) {
            folder_->setLocalPath(localPath.parent_path());
        }
        const bool isFile = util::existsRegularFile(localPath);
        const FindObjectParams lookup{std::nullopt, 0, isFile ? FileOnly : DirOnly};
        auto& source = *svc<CFSObjectSource>();
        // Looked up by kind as well as name: a cloud folder with the name of a local file is not
        // taken for that file, nor the reverse.
        CFSObject::Opt existing = source.findAsTheServiceNames(
            folder_->getTrunkPath() / CFSObject::cloudNameOf(localPath.filename().string()), lookup);
        reviveIfArchived(existing, localPath, *folder_);
        if (isFile) {
            ++entries_;
            startChild(join, localPath, *folder_, existing);
            join->release();
            return;
        }
        if (existing) {
            existing->setLocalPath(localPath);
            // From here folder_ is the tree's own cloud folder and no longer the parent; progress
            // documents carry its paths.
            folder_ = existing;
        } else {
            auto creator = Uploader::create(backupSet_);
            folder_ = creator->createCloudDir(localPath, *folder_);
            if (!folder_) {
                throw std::runtime_error(
                    fmt::format("Can't make the cloud folder of {}", util::shownText(localPath.string())));
            }
        }
        folder_->setSize(0);
        folderTotal_ = 0;
        folderDone_ = 0;
        reportFolderProgress();
        walkTree(join, localPath, *folder_);
        folder_->setSize(folderTotal_.load());
    } catch (...) {
        // keep() and not store(): a child on another worker may have failed first, and that
        // failure stays. Children already started run on, and the semaphore still waits for them.
        error_.keep(std::current_exception());
        QS_LOG_EXTRA(logs::ERROR, logContext_, "Upload of {} failed: {}", localPath, currentExceptionInfo());
    }
    join->release();
}

void FolderUpload::leaveOut(Path_cref entry, const std::string& reason) {
    ++entries_;
    CFSObject record;
    record.setLocalPath(entry);
    // The returned exception is dropped on purpose: at level INFO this is a report, and the walk
    // goes on to the next entry.
    emitFileEvent(backupSet_, record, reason, logs::INFO, QS_SOURCE_LOCATION());
    if (backupSet_) {
        backupSet_->growSkipped(record, SkipExcluded, false);
    }
    owner_->skipped(entry, reason);
}

void FolderUpload::reportUnreadableFolder(Path_cref path, const boost::system::error_code& error) {
    CFSObject record;
    record.setLocalPath(path);
    const std::string reason = fmt::format("Can't read folder: {}", error.message());
    // Unlike a left-out entry, this makes the whole upload end with an error, though the remaining
    // folders are still walked.
    error_.keep(std::make_exception_ptr(emitFileEvent(backupSet_, record, reason, logs::ERROR, QS_SOURCE_LOCATION())));
}

// Two names the cloud can't hold apart would become one cloud object, each upload a version of
// the other: the first in byte order goes, the other is an error of the upload, told with both.
void FolderUpload::reportLookAlike(Path_cref entry, Path_cref kept) {
    CFSObject record;
    record.setLocalPath(entry);
    emitFileEvent(backupSet_, record, fmt::format("Not uploaded, as the cloud can't hold it apart from {}:", kept.string()), logs::ERROR,
                  QS_SOURCE_LOCATION());
    if (backupSet_) {
        backupSet_->growSkipped(record, SkipExcluded, false);
    }
    // Only the walk's thread touches this text, so it needs no lock. The names are gathered
    // because the failure slot keeps a single error: stored one by one, all but the first would be
    // lost.
    lookAlikeLines_ += fmt::format("{}{} is not uploaded: the cloud can't hold it apart from {}", lookAlikeLines_.empty() ? "" : "\n",
                                   util::shownText(entry.string()), util::shownText(kept.string()));
}

void FolderUpload::walkTree(const std::shared_ptr<AsyncSemaphore>& join, Path_cref top, const CFSObject& topFolder) {
    namespace fs = boost::filesystem;
    auto& source = *svc<CFSObjectSource>();
    // Folders still to list, each with its cloud folder. Entry rules as in the backup scan; a
    // folder that can't be listed is reported and the walk goes on with the others.
    std::vector<std::pair<Path, CFSObject>> pending{{top, topFolder}};
    // The list is used as a stack: if a folder yields b and then c, c is listed first, with
    // everything below it, before b. Exceptions from the body end the walk and are caught in
    // run().
    while (!pending.empty()) {
        checkUploadInterrupt(backupSet_);
        // Moved out into values of its own before the pop, since the loop below appends to pending
        // and may reallocate it.
        auto [dir, cloudDir] = std::move(pending.back());
        pending.pop_back();
        boost::system::error_code error;
        std::vector<std::string> listed;
        // A first pass that reads names only: a look-alike may come later in the listing than its
        // twin, so the whole folder must be known before any entry is sent. An error here is not
        // reported; the second pass opens the folder again and reports its own.
        for (fs::directory_iterator each(dir, error); !error && each != fs::directory_iterator(); each.increment(error)) {
            listed.push_back(each->path().filename().string());
        }
        const auto lookAlikes = names::lookAlikesIn(listed);
        // The cloud folder's objects by the key of their names (the service's rule: letter case,
        // Unicode form), read once, when the first entry is not found under its own spelling.
        std::optional<std::map<std::string, std::vector<CFSObject>>> namesakes;
        const auto namesakeOf = [&namesakes, &cloudDir](const std::string& cloudName, bool file) -> CFSObject::Opt {
            // The optional tells "not read yet" from "read and empty", so an empty cloud folder is
            // also listed only once.
            if (!namesakes) {
                namesakes.emplace();
                ForEachFilesParams listing;
                listing.include = ForEachFilesParams::ALL_EXCEPT_VERSIONS;
                for (const CFSObject& child : rest::getFiles<CFSObject>(cloudDir, listing)) {
                    if (child.getState() != CFSObject::VERSION) {
                        (*namesakes)[names::cloudNameKey(child.getTrunkPath().filename().string())].push_back(child);
                    }
                }
            }
            CFSObject::Opt best;
            if (const auto at = namesakes->find(names::cloudNameKey(cloudName)); at != namesakes->end()) {
                for (const CFSObject& child : at->second) {
                    // The kind must match, and an actual object beats one that is not. With an
                    // archived "Photo.jpg" listed before an actual "photo.JPG", the second
                    // replaces the first; if neither is actual, the first listed stays.
                    if (child.isFile() == file && (!best || (child.isActual() && !best->isActual()))) {
                        best = child;
                    }
                }
            }
            return best;
        };
        error.clear();
        fs::directory_iterator it(dir, error);
        // New for each folder, as equal names clash only within one folder.
        FolderNames names;
        for (; !error && it != fs::directory_iterator(); it.increment(error)) {
            const Path entry = it->path();
            // Checked before judgeEntry, so that a look-alike never claims a cloud name in names.
            if (const auto twin = lookAlikes.find(entry.filename().string()); twin != lookAlikes.end()) {
                reportLookAlike(entry, dir / twin->second);
                continue;
            }
            boost::system::error_code statusError;
            const fs::file_status status = fs::status(entry, statusError);
            const EntryVerdict verdict = judgeEntry(entry, status, names);
            if (verdict.kind == EntryVerdict::Ignore) {
                // An ignored entry is only logged: it raises neither entries_ nor the job's skip
                // count.
                QS_LOG_EXTRA(logs::INFO, logContext_, "Upload skipped path {} because {}", entry, verdict.reason);
                continue;
            }
            if (verdict.kind == EntryVerdict::Skip) {
                leaveOut(entry, verdict.reason);
                continue;
            }
            if (fs::is_regular_file(status)) {
                const std::string cloudName = CFSObject::cloudNameOf(entry.filename().string());
                CFSObject::Opt file = source.findInCloud(cloudDir.getTrunkPath() / cloudName,
                                                         FindObjectParams{std::nullopt, 0, FileOnly}, false);
                // A file the cloud holds in another spelling is this one: the upload is its version.
                if (!file || !file->isActual()) {
                    // An object under the exact spelling gives way only to an actual namesake. For
                    // a local "a.txt": if "a.txt" is archived and "A.txt" actual, "A.txt" gets the
                    // version; if both are archived, "a.txt" is kept and revived.
                    if (CFSObject::Opt other = namesakeOf(cloudName, true); other && (!file || other->isActual())) {
                        file = std::move(other);
                    }
                }
                reviveIfArchived(file, entry, cloudDir);
                // Added before the child starts: a quick child could otherwise add its bytes to
                // folderDone_ before they are part of the total.
                folderTotal_ += util::fileSize(entry);
                ++entries_;
                startChild(join, entry, cloudDir, file);
            } else if (fs::is_directory(status) && !fs::is_symlink(fs::symlink_status(entry, statusError))) {
                // Linked folders are not followed: a link may lead back into the tree.
                // A folder the cloud holds in another spelling (letter case, Unicode form) is this one.
                const std::string cloudName = CFSObject::cloudNameOf(entry.filename().string());
                const Path cloudPath = cloudDir.getTrunkPath() / cloudName;
                CFSObject::Opt made = namesakeOf(cloudName, false);
                if (!made || !made->isActual()) {
                    // Made under the local entry's spelling, when no actual folder in the cloud
                    // has a matching name.
                    made = source.createDirectoryAndParents(cloudPath, true, backupSet_);
                }
                if (!made) {
                    // Ends the whole walk, unlike a folder that can't be listed: the entries below
                    // would have no cloud folder to go into.
                    throw std::runtime_error(fmt::format("Can't make the cloud folder of {}", util::shownText(entry.string())));
                }
                made->setLocalPath(entry);
                pending.emplace_back(entry, *made);
            } else if (statusError) {
                // Reached by an entry the rules took that is neither a regular file nor a folder
                // to walk and whose status gave an error. A linked folder whose status reads well
                // has no error and is passed over without a report.
                leaveOut(entry, fmt::format("Filesystem object access error: {}", statusError.message()));
            }
            reportFolderProgress();
        }
        if (error) {
            // Entries met before the listing broke off have already been handed out, and their
            // uploads go on.
            reportUnreadableFolder(dir, error);
        }
    }
    if (!lookAlikeLines_.empty()) {
        // Comes after the walk, so an earlier failure of a child or a folder keeps its place as
        // the error.
        error_.keep(std::make_exception_ptr(http::BreakExecution(lookAlikeLines_, "", false)));
    }
}

// May run on several workers at once. The failure is kept before progress is reported, so that the
// state computed below already sees it; a failed child's bytes are not added.
void FolderUpload::onChildFinished(const Uploader::Ptr& child) {
    const std::exception_ptr childError = child->error();
    if (childError) {
        error_.keep(childError);
    } else if (const auto object = child->cloudObject()) {
        folderDone_ += object->getSize();
    }
    reportFolderProgress();
}

void FolderUpload::reportFolderProgress() {
    if (!folder_) {
        return;
    }
    const uint64_t size = folderTotal_.load();
    const uint64_t done = folderDone_.load();
    // Cut down to a whole number: 100 of 300 bytes gives 33. The total grows during the walk, so
    // the figure can fall: 50 of 100 bytes is 50, and once another 100-byte file is found it is
    // 25.
    const uint64_t percent =
        size == 0 ? 0 : static_cast<uint64_t>(static_cast<double>(done) / static_cast<double>(size) * 100.0);
    CFSObject::Event state = CFSObject::Uploading;
    // The test for zero keeps the first report, where both counters are 0, from passing as a
    // finished upload.
    if (done != 0 && done >= size) {
        state = error_.get() ? CFSObject::UploadingError : CFSObject::Uploaded;
    }
    uploadEventSignal(nlohmann::json{{"localPath", folder_->getLocalPath().string()},
                                     {"cloudPath", folder_->getTrunkPath().string()},
                                     {"size", size},
                                     {"progress", percent},
                                     {"state", CFSObject::eventToString(state)},
                                     {"details", ""},
                                     {"isFile", false}});
    owner_->progress(size, done);
}

} // namespace qs
