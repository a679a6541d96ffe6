#include "daemon/DirectoryTask.h"

#include "cloud/AccountInfo.h"
#include "cloud/CFSObjectSource.h"
#include "core/CFSDAO.h"
#include "core/DAOService.h"
#include "core/JobStatus.h"
#include "core/LocalNames.h"
#include "core/MultiThreadExecutor.h"
#include "core/ProcessState.h"
#include "core/Setting.h"
#include "core/SettingsManager.h"
#include "core/Signals.h"
#include "core/WatchDog.h"
#include "daemon/BackupTask.h"
#include "daemon/CountingSemaphore.h"
#include "daemon/Dispatcher.h"
#include "daemon/MountPoint.h"
#include "daemon/SyncService.h"
#include "daemon/UnchangedFiles.h"
#include "daemon/UploadLane.h"
#include "transfer/FileEvent.h"
#include "transfer/EntryRules.h"
#include "transfer/Uploader.h"
#include "utils/Clock.h"
#include "utils/InjectPtr.h"
#include "utils/LogEntry.h"
#include "utils/StringUtil.h"
#include "utils/Util.h"

#include <boost/filesystem/directory.hpp>
#include <boost/filesystem/operations.hpp>
#include <boost/iostreams/device/file_descriptor.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <chrono>

namespace qs {

namespace {

namespace fs = boost::filesystem;

constexpr const char* scanPathName = "void qs::DirectoryTask::scanPath()";
constexpr const char* finalDirectoryHandlerName = "void qs::DirectoryTask::finalDirectoryHandler()";
constexpr const char* finalFollowUpName = "auto qs::DirectoryTask::finalDirectoryHandler()::(anonymous class)::operator()() const";
constexpr const char* childrenWalkName =
    "auto qs::DirectoryTask::getCfsObject()::(anonymous class)::operator()(qs::CFSObject) const";
constexpr const char* uploadTaskName = "auto qs::DirectoryTask::uploadHandler(const qs::CFSObject &)::(anonymous class)::operator()() const";
// The throttle is asked once per this many entries of a folder.
constexpr int entriesPerPauseCheck = 1000;
// A paused scan looks at the pause and at a stop request this often: a stop must not wait for the
// end of the pause window.
constexpr std::chrono::seconds pausePollInterval{1};
// Uploads of a run start no earlier than this after their hand-off.
constexpr std::chrono::microseconds uploadDelay{1010000};
constexpr const char* noCloudFolderMessage =
    "The folder or device the object is being added to does not exist in this account";
constexpr const char* overLimitMessage =
    "This file exceeds the maximum individual file size limit for your subscription plan";

// FollowMountPoints is the file-system monitor's setting, which the scan reads as well; it is
// read by key so that only the monitor declares it. On unless set to a false word.
bool scanFollowsMountPoints() {
    return svc<SettingsManager>()->getBool("FollowMountPoints", true);
}

void touchScanWatchDog(const char* name) {
    svc<WatchDog>()->touch(name);
}

std::string fileCount(uint64_t files) {
    return files == 1 ? std::string("1 file") : fmt::format("{} files", files);
}

CFSObject scanLocalRecord(const Path& path) {
    CFSObject object;
    object.setLocalPath(path);
    return object;
}

// Shows the folder being listed as the job's activity while it is listed.
class ScanActivity {
public:
    ScanActivity(const BackupSet::Ptr& job, const Path& folder) : job_(job) {
        active_.localPath = folder;
        active_.cloudPath = CFSObject::localChildTrunkPath(svc<AccountInfo>()->getDeviceRoot().getTrunkPath(), folder);
        active_.status = CFSObject::phaseScan;
        job_->setActiveObject(active_);
    }
    ~ScanActivity() {
        try {
            job_->removeActiveObject(active_);
        } catch (...) {
        }
    }
    ScanActivity(const ScanActivity&) = delete;
    ScanActivity& operator=(const ScanActivity&) = delete;

private:
    const BackupSet::Ptr& job_;
    ActiveObject active_;
};

} // namespace

bool isPathIncluded(const BackupSet::Ptr& job, const Path& path, bool isFile) {
    bool included = job->accepts(path, isFile);
    if (included && !job->isSyncJob()) {
        included = !svc<sync::Service>()->isSyncJobPath(path);
    }
    return included;
}

DirectoryTask::DirectoryTask(Path path, bool countOnly, std::shared_ptr<BackupTask> task)
    : path_(std::move(path)), countOnly_(countOnly), task_(std::move(task)), job_(task_->job()) {}

DirectoryTask::~DirectoryTask() {
    if (!countOnly_) {
        finalDirectoryHandler();
    }
}

void DirectoryTask::post(Method method) {
    task_->post(countOnly_, [self = shared_from_this(), method] { ((*self).*method)(); });
}

void DirectoryTask::postChild(const Path& child) {
    task_->post(countOnly_, [child, countOnly = countOnly_, task = task_] {
        const auto childTask = std::make_shared<DirectoryTask>(child, countOnly, task);
        childTask->scanPath();
    });
}

void DirectoryTask::fileEvent(const CFSObject& object, CFSObject::Event event) const {
    fileEventSignal(JobSetPtr(job_), object, event, {});
}

void DirectoryTask::reportJobError(const CFSObject& object, const std::string& message) const {
    emitFileEvent(JobSetPtr(job_), object, message, logs::INFO, QS_SOURCE_LOCATION());
}

void DirectoryTask::logListingFailure(const boost::system::error_code& error) {
    listingFailed_ = true;
    if (countOnly_) {
        reportLeftOut(scanLocalRecord(path_), fmt::format("Not backed up: the folder can't be listed ({})", error.message()));
    }
}

void DirectoryTask::scanPath() {
    try {
        WatchDogHelper watchDog(svc<WatchDog>().operator->(), scanPathName);
        job_->checkStopRequested();
        if (!util::existsPath(path_)) {
            if (countOnly_) {
                reportJobError(scanLocalRecord(path_), "Include path is lost");
            }
            return;
        }
        if (leftOutForItsName()) {
            return;
        }
        // One listing, read whole before the first entry is looked at: the look-alike test needs
        // every name. A failure to go on reading is reported after the entries read before it.
        const Path listed = util::toLongPath(path_.string());
        std::vector<std::string> names;
        const util::FolderListing listing = util::listFolderNames(listed, names);
        if (!listing.opened) {
            logListingFailure(listing.error);
            return;
        }
        std::optional<ScanActivity> activity;
        if (!countOnly_) {
            activity.emplace(job_, path_);
        }
        // The folder's look-ups read one commit, without a lock of the database file each.
        db::ReadSnapshot snapshot;
        const SnapshotInUse inUse(snapshot_, snapshot);
        const util::FolderLook folder(listed);
        findLookAlikes(folder, listed, names);
        listing_ = std::move(names);
        if (!countOnly_) {
            listed_.reserve(listing_.size());
        }
        // Each entry's path is made in one buffer: the folder's text, a separator, the name.
        listedPrefix_ = listed.native();
        if (!listedPrefix_.empty() && listedPrefix_.back() != fs::path::preferred_separator) {
            listedPrefix_ += fs::path::preferred_separator;
        }
        std::string entryText = listedPrefix_;
        Path entry;
        int count = 0;
        for (const std::string& name : listing_) {
            if (count == entriesPerPauseCheck) {
                snapshot.renew();
                job_->checkStopRequested();
                while (job_->isPaused()) {
                    clock().sleepFor(pausePollInterval);
                    touchScanWatchDog(scanPathName);
                    job_->checkStopRequested();
                }
                count = 0;
            }
            touchScanWatchDog(scanPathName);
            entryText.resize(listedPrefix_.size());
            entryText += name;
            entry = entryText;
            scanEntry(folder, entry, name);
            ++count;
        }
        if (countOnly_) {
            // Only the upload pass's walk over the cached children reads the listing later.
            listing_ = {};
        }
        if (listing.error) {
            logListingFailure(listing.error);
        }
    } catch (const thread_interrupted&) {
    } catch (...) {
        logRunFailure(scanPathName, __FILE__);
    }
}

// Two names the cloud can't hold apart would become one cloud object, each upload a version of
// the other: the first in byte order goes, the others are left out and reported. Only entries the
// walk would take count: a name the ignore list or the type rules leave out anyway (an ignored
// "Temp" beside "temp") is no twin of anything. Look-alikes are rare: only names that share a key
// with another name are looked at closer.
void DirectoryTask::findLookAlikes(const util::FolderLook& folder, const Path& listed,
                                   const std::vector<std::string>& names) {
    lookAlikes_.clear();
    std::vector<std::string> taken;
    for (const size_t at : names::namesSharingAKey(names)) {
        const Path entry = listed / names[at];
        const fs::file_status status = folder.facts(entry).status;
        const bool regular = fs::is_regular_file(status);
        if (!regular && !fs::is_directory(status)) {
            continue;
        }
        const fs::file_status kind(regular ? fs::regular_file : fs::directory_file);
        if (isSkippedLink(kind, entry) || judgeEntry(entry, kind).kind != EntryVerdict::Take) {
            continue;
        }
        taken.push_back(names[at]);
    }
    if (!taken.empty()) {
        lookAlikes_ = names::lookAlikesIn(taken);
    }
}

bool DirectoryTask::leftOutAsLookAlike(const Path& entry, const fs::file_status& status) {
    if (lookAlikes_.empty()) {
        return false;
    }
    const auto found = lookAlikes_.find(entry.filename().string());
    if (found == lookAlikes_.end()) {
        return false;
    }
    if (countOnly_) {
        CFSObject record = scanLocalRecord(entry);
        const auto files = countSkippedFiles(record, status);
        reportLeftOut(record, fmt::format("Not uploaded{}, as the cloud can't hold it apart from {}:",
                                          files ? fmt::format(" ({})", fileCount(*files)) : std::string(),
                                          (path_ / found->second).string()));
    }
    return true;
}

void DirectoryTask::reportLeftOut(const CFSObject& entry, const std::string& reason) const {
    fileEvent(entry, CFSObject::Ignored);
    emitFileEvent(JobSetPtr(job_), entry, reason, logs::WARNING, QS_SOURCE_LOCATION());
}

void DirectoryTask::leaveOut(const CFSObject& entry, const std::string& reason) {
    if (!countOnly_) {
        return;
    }
    job_->growSkipped(entry, SkipExcluded, false);
    reportLeftOut(entry, reason);
}

// What is left out is still the user's data that is not in the cloud: a folder counts with every
// file below it (links not followed), so a folder of two files is two skipped files.
std::optional<uint64_t> DirectoryTask::countSkippedFiles(CFSObject& record, const fs::file_status& status) {
    const Path& entry = record.getLocalPath();
    if (fs::is_regular_file(status)) {
        record.setSize(util::fileSize(entry));
        job_->growSkipped(record, SkipExcluded, false);
        return std::nullopt;
    }
    uint64_t files = 0;
    boost::system::error_code error;
    for (fs::recursive_directory_iterator it(entry, fs::directory_options::skip_permission_denied, error), end;
         !error && it != end; it.increment(error)) {
        boost::system::error_code entryError;
        if (!fs::is_regular_file(it->symlink_status(entryError))) {
            continue;
        }
        CFSObject file;
        file.setLocalPath(it->path());
        const auto size = fs::file_size(it->path(), entryError);
        file.setSize(entryError ? 0 : size);
        job_->growSkipped(file, SkipExcluded, false);
        ++files;
    }
    return files;
}

void DirectoryTask::scanEntry(const util::FolderLook& folder, const Path& entry, std::string_view name) {
    // One look at the entry answers every question below about its type, size and time. The
    // entry's record is made only where it is reported: an unchanged file needs none.
    const util::FileFacts facts = folder.facts(entry);
    const fs::file_status& status = facts.status;
    const bool isFile = fs::is_regular_file(status);
    const bool isDirectory = fs::is_directory(status);
    if (!countOnly_ && (isFile || isDirectory)) {
        listed_.emplace_back(name, isFile);
    }
    if (!countOnly_ && FSLogEvents.toBoolCached()) {
        QS_LOG_EXTRA(logs::TRACE, task_->logExtra(), "Scan found {} {}", isDirectory ? "folder" : "file", entry.string());
    }
    if (!isFile && !isDirectory) {
        handleOtherType(scanLocalRecord(entry), status);
        return;
    }
    if (isSkippedLink(status, entry)) {
        leaveOut(scanLocalRecord(entry), linkToFolderReason);
        return;
    }
    // The ignore list comes before the look-alike test: "temp" beside an ignored "Temp" is
    // ignored too, for what it is, and its files are counted.
    const EntryVerdict verdict = judgeEntry(entry, status);
    if (verdict.kind == EntryVerdict::Ignore) {
        if (countOnly_) {
            CFSObject record = scanLocalRecord(entry);
            const auto files = countSkippedFiles(record, status);
            reportLeftOut(record, ignoredEntryReason(verdict.reason, files));
        }
        return;
    }
    if (verdict.kind == EntryVerdict::Skip) {
        leaveOut(scanLocalRecord(entry), verdict.reason);
        return;
    }
    if (leftOutAsLookAlike(entry, status)) {
        return;
    }
    if (auto taken = names_.claim(entry)) {
        leaveOut(scanLocalRecord(entry), *taken);
        return;
    }
    if (isFile) {
        handleFile(entry, facts);
    } else {
        handleDirectory(entry);
    }
}

bool DirectoryTask::firstLook(const Path& local, const util::FileFacts& facts) const {
    UnchangedFiles& unchanged = task_->unchangedFiles();
    if (unchanged.take(local, facts)) {
        return false;
    }
    // Through the pass's reader, in the folder's snapshot: what the upload pass hands on is
    // looked at again on the shared connection.
    const db::ThreadReader::Request request;
    const bool differs = svc<CFSObjectSource>()->shouldUploadFile(local, facts);
    if (!differs) {
        unchanged.mark(local, facts);
    }
    return differs;
}

void DirectoryTask::handleFile(const Path& local, const util::FileFacts& facts) {
    const bool included = isPathIncluded(job_, local, true);
    const bool overLimit = included && svc<AccountInfo>()->getMaxFileLength() < facts.size;
    if (included && !overLimit && !firstLook(local, facts)) {
        // Unchanged since it was sent: nothing to count, report or send.
        return;
    }
    CFSObject entry = scanLocalRecord(local);
    entry.setSize(facts.size);
    entry.setTrunkPath(svc<CFSObjectSource>()->trunkPathForLocalPath(local, job_));
    std::string message;
    if (!included) {
        message = fmt::format("File {} excluded from backup {}", local.string(), job_->name());
        if (countOnly_) {
            job_->growSkipped(entry, SkipExcluded, false);
            QS_LOG_EXTRA(logs::TRACE, task_->logExtra(), "{}", message);
        }
    } else if (overLimit) {
        message = overLimitMessage;
        if (countOnly_) {
            reportJobError(entry, message);
            job_->growSkipped(entry, SkipOverLimit, false);
        }
    } else if (const auto unreadable = unreadableFile(local)) {
        // Both passes ask; the counting pass reports it.
        leaveOut(entry, *unreadable);
    } else if (countOnly_) {
        fileEvent(entry, CFSObject::UploadQueue);
        job_->growRemaining(entry.getSize(), false);
    } else {
        // The hand-off may wait for a free upload: the snapshot is not held meanwhile.
        if (snapshot_ != nullptr) {
            snapshot_->renew();
        }
        uploadHandler(entry);
    }
    if (!message.empty() && countOnly_) {
        fileEvent(entry, CFSObject::Ignored);
    }
}

void DirectoryTask::handleDirectory(const Path& entry) {
    if (!scanFollowsMountPoints() && platform::isMountPoint(entry)) {
        return;
    }
    if (!job_->hasIncludePatterns() && !isPathIncluded(job_, entry, false)) {
        return;
    }
    if (!countOnly_) {
        const CFSObject::Opt cached = svc<db::CFSDAO>()->getByLocalPath(entry, DirOnly, true);
        if (cached && cached->isSync() != job_->isSyncJob()) {
            svc<CFSObjectSource>()->changeObjectState(job_, *cached, CFSObject::LOCAL_DELETED_PURGED);
        }
    }
    if (!job_->isSyncJob() && svc<sync::Service>()->isSyncJobPath(entry)) {
        return;
    }
    postChild(entry);
}

void DirectoryTask::handleOtherType(const CFSObject& entry, const fs::file_status& status) {
    if (!countOnly_) {
        return;
    }
    std::string message;
    if (status.type() == fs::status_error || status.type() == fs::type_unknown) {
        try {
            boost::iostreams::file_descriptor_source probe(util::toLongPath(entry.getLocalPath().string()));
        } catch (const std::runtime_error& error) {
            message = fmt::format("Filesystem object access error: {}", error.what());
        }
    } else {
        message = unsupportedTypeReason(status);
    }
    if (message.empty()) {
        fileEvent(entry, CFSObject::Ignored);
    } else {
        leaveOut(entry, message);
    }
}

bool DirectoryTask::isSkippedLink(const fs::file_status& status, const Path& entry) const {
    return isLinkToFolderInside(entry, status, job_->includePaths());
}

// The walk never enters a folder whose name has no cloud name; only an include path itself may
// have one. It is the job's error, and nothing of it is sent (there is no cloud folder for it).
bool DirectoryTask::leftOutForItsName() {
    if (util::isValidUtf8(path_.string())) {
        return false;
    }
    cloudFolderResolved_ = true;
    if (countOnly_) {
        reportLeftOut(scanLocalRecord(path_), invalidNameReason(path_));
    }
    return true;
}

void DirectoryTask::scanFile() {
    const fs::file_status status = util::fileStatus(path_);
    CFSObject record;
    record.setLocalPath(path_);
    if (!util::isValidUtf8(path_.string())) {
        // scanFile is the only pass of a file include path: it counts and reports.
        cloudFolderResolved_ = true;
        job_->growSkipped(record, SkipExcluded, false);
        reportLeftOut(record, invalidNameReason(path_));
        return;
    }
    if (const std::error_code ignored = CFSObjectSource::shouldIgnoreFile(path_, status)) {
        countSkippedFiles(record, status);
        reportLeftOut(record, ignoredEntryReason(ignored.message()));
        return;
    }
    record.setTrunkPath(svc<CFSObjectSource>()->trunkPathForLocalPath(path_, job_));
    record.setSize(util::fileSize(path_));
    std::string message;
    if (!isPathIncluded(job_, path_, true)) {
        message = fmt::format("File {} excluded from backup {}", path_.string(), job_->name());
        job_->growSkipped(record, SkipExcluded, false);
        QS_LOG_EXTRA(logs::TRACE, task_->logExtra(), "{}", message);
    } else if (svc<AccountInfo>()->getMaxFileLength() < record.getSize()) {
        message = overLimitMessage;
        reportJobError(record, message);
        job_->growSkipped(record, SkipOverLimit, false);
    } else if (svc<CFSObjectSource>()->shouldUploadFile(path_)) {
        if (const auto unreadable = unreadableFile(path_)) {
            job_->growSkipped(record, SkipExcluded, false);
            reportLeftOut(record, *unreadable);
            return;
        }
        fileEvent(record, CFSObject::UploadQueue);
        job_->growRemaining(record.getSize(), false);
        uploadHandler(record);
    }
    if (!message.empty()) {
        fileEvent(record, CFSObject::Ignored);
    }
}

void DirectoryTask::uploadHandler(const CFSObject& file) {
    job_->setStatus(JobStatus::Running);
    if (!getCfsObject()) {
        fileEvent(file, CFSObject::UploadingError);
        job_->growRemaining(file.getSize(), true);
        return;
    }
    if (!svc<CFSObjectSource>()->shouldUploadFile(file.getLocalPath())) {
        fileEvent(file, CFSObject::Uploaded);
        job_->growRemaining(file.getSize(), true);
        return;
    }
    counting_semaphore& permits = task_->uploadSemaphore();
    permits.acquire();
    const Uploader::Ptr uploader = Uploader::create(job_);
    // A big file's upload holds a place of the run's big-file lane from its start to its end.
    auto place = std::make_shared<UploadLane::PlacePtr>();
    uploader->finished.connect([self = shared_from_this(), place](const Uploader::Ptr&) {
        self->task_->uploadSemaphore().release();
        if (*place) {
            (*place)->release();
        }
    });
    MtTask upload([uploader, file, place, self = shared_from_this()] {
        bool handedOver = false;
        try {
            WatchDogHelper watchDog(svc<WatchDog>().operator->(), uploadTaskName);
            // A file gone before its upload starts would end the uploader without a job error.
            if (!util::existsRegularFile(file.getLocalPath())) {
                self->reportJobError(file, "File is missing");
                self->fileEvent(file, CFSObject::UploadingError);
                self->job_->growRemaining(file.getSize(), true);
            } else {
                handedOver = true;
                uploader->uploadFile(file.getLocalPath(), *self->getCfsObject());
            }
        } catch (const thread_interrupted&) {
        } catch (...) {
            logRunFailure(uploadTaskName, __FILE__);
        }
        if (!handedOver) {
            self->task_->uploadSemaphore().release();
            if (*place) {
                (*place)->release();
            }
        }
    });
    upload.group(job_->jobId().str());
    if (!isBigUpload(file)) {
        scheduleUpload(std::move(upload), uploadDelay);
        return;
    }
    // Big files hold a worker for long: they take turns in their lane, off the pool, so that
    // they never take more than the lane's share of the workers. One that waited has waited
    // out its start delay already, or part of it.
    const auto handedOverAt = clock().steadyNow();
    task_->bigUploadLane()->submit(
        [self = shared_from_this(), upload = std::move(upload), place, handedOverAt](const UploadLane::PlacePtr& held) {
            *place = held;
            const auto waited = clock().steadyNow() - handedOverAt;
            const auto delay = std::max(std::chrono::microseconds::zero(),
                                        uploadDelay - std::chrono::duration_cast<std::chrono::microseconds>(waited));
            try {
                return self->scheduleUpload(upload, delay);
            } catch (...) {
                logRunFailure(uploadTaskName, __FILE__);
                return false;
            }
        });
}

bool DirectoryTask::scheduleUpload(MtTask upload, std::chrono::microseconds delay) {
    counting_semaphore& permits = task_->uploadSemaphore();
    upload.delay(delay);
    MultiThreadExecutor::WorkToken group;
    try {
        group = svc<MultiThreadExecutor>()->schedule(std::move(upload));
    } catch (...) {
        permits.release();
        throw;
    }
    if (!group) {
        // The pool refuses work only while the process ends.
        permits.release();
        return false;
    }
    task_->keepWorkerGroup(group);
    return true;
}

bool DirectoryTask::isBigUpload(const CFSObject& file) {
    return file.getSize() > static_cast<uint64_t>(std::max(0, multipartSinceSizeSetting.toInt())) * 1024 * 1024;
}

const CFSObject::Opt& DirectoryTask::getCfsObject() {
    if (cloudFolderResolved_) {
        return cloudFolder_;
    }
    const bool isFile = util::existsRegularFile(path_);
    const Path folderPath = isFile ? path_.parent_path() : path_;
    BackupSet::Ptr job = job_;
    bool created = false;
    auto& source = *svc<CFSObjectSource>();
    cloudFolder_ = source.createDirectoryAndParents(folderPath, false, job, created);
    // Children of a folder that could not be listed are not looked at: an unreadable folder says
    // nothing about what was deleted in it.
    if (cloudFolder_ && !created && !listingFailed_) {
        std::sort(listed_.begin(), listed_.end());
        CFSObject folder = *cloudFolder_;
        source.forEachDirectChildren(folder, false, [&](const CFSObject& child) {
            touchScanWatchDog(childrenWalkName);
            job_->checkStopRequested();
            if (isFile && !util::pathEquals(child.getLocalPath(), path_)) {
                return;
            }
            if (child.isActual() && child.isFile() && isPathIncluded(job_, child.getLocalPath(), true)) {
                job_->growFound(child);
            }
            // A child this pass's listing has just found, of its kind, is not gone.
            if (wasListed(child)) {
                return;
            }
            CFSObject copy = child;
            source.handleDeletedObject(job_, copy);
        });
    }
    if (cloudFolder_) {
        if (isFile) {
            source.deleteOverlimitedVersions(job_, path_);
        } else {
            source.handleChildrenVersionsNumber(job_, *cloudFolder_);
        }
    } else {
        reportJobError(scanLocalRecord(path_), noCloudFolderMessage);
    }
    cloudFolderResolved_ = true;
    return cloudFolder_;
}

bool DirectoryTask::wasListed(const CFSObject& child) const {
    const std::string_view text = child.getLocalPath().native();
    if (listedPrefix_.empty() || text.size() <= listedPrefix_.size() || !text.starts_with(listedPrefix_)) {
        return false;
    }
    const std::string_view name = text.substr(listedPrefix_.size());
    if (name.find(fs::path::preferred_separator) != std::string_view::npos) {
        return false;
    }
    const auto found = std::lower_bound(listed_.begin(), listed_.end(), std::make_pair(name, false));
    return found != listed_.end() && found->first == name && found->second == child.isFile();
}

void DirectoryTask::finalDirectoryHandler() {
    try {
        WatchDogHelper watchDog(svc<WatchDog>().operator->(), finalDirectoryHandlerName);
        // With wildcard include paths only folders that received a file are mirrored.
        if (!cloudFolder_ && job_->hasIncludePatterns()) {
            return;
        }
        const CFSObject::Opt& folder = getCfsObject();
        if (!folder) {
            return;
        }
        if (util::pathEquals(folder->getLocalPath(), path_)) {
            task_->post(false, [job = job_, folder = *folder] {
                try {
                    WatchDogHelper followUpWatchDog(svc<WatchDog>().operator->(), finalFollowUpName);
                    svc<CFSObjectSource>()->handleChildrenVersionsNumber(job, folder);
                } catch (const thread_interrupted&) {
                } catch (...) {
                    logRunFailure(finalFollowUpName, __FILE__);
                }
            });
        } else {
            task_->post(false, [job = job_, path = path_] { svc<CFSObjectSource>()->deleteOverlimitedVersions(job, path); });
        }
    } catch (const thread_interrupted&) {
    } catch (...) {
        logRunFailure(finalDirectoryHandlerName, __FILE__);
    }
}

} // namespace qs
