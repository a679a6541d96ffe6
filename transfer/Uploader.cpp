#include "transfer/Uploader.h"

#include "cloud/AccountInfo.h"
#include "cloud/CFSObjectSource.h"
#include "core/CFSDAO.h"
#include "core/LocalNames.h"
#include "core/MultiThreadExecutor.h"
#include "core/ProcessState.h"
#include "core/Setting.h"
#include "core/Signals.h"
#include "core/WatchDog.h"
#include "http/BackoffDelayObject.h"
#include "http/HttpError.h"
#include "transfer/ContentPreparation.h"
#include "transfer/FolderUpload.h"
#include "transfer/ResumeRecord.h"
#include "transfer/S3Writer.h"
#include "transfer/UploadCommit.h"
#include "transfer/UploadContext.h"
#include "utils/ErrorInfo.h"
#include "utils/StringUtil.h"
#include "utils/Util.h"

#include <boost/throw_exception.hpp>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <mutex>
#include <optional>

namespace qs {

Setting multipartSinceSizeSetting{"MultipartSinceSize", 10, "S3 use multipart upload since file size in MBytes", 0};
Setting multipartPartSizeSetting{"MultipartPartSize", 10, "S3 multipart upload part size in MBytes", 5};
Setting useCompressionSetting{"UseCompression", "yes", "Use compression for files"};
Setting logHashesSetting{"LogHashes", "no", "Log hashes on upload"};
Setting lzmaLevelSetting{"LzmaLevel", 0, "LZMA compression level", 0, 9};
Setting uploadConnectionTestUrlSetting{"UploadConnectionTestUrl", "https://www.amazon.com/",
                                       "HTTPS address whose reachability tells that the network is back after a "
                                       "failed upload"};

boost::signals2::signal<void(bool, boost::filesystem::path)> uploadActiveSignal;
boost::signals2::signal<void(const nlohmann::json&)> uploadEventSignal;
std::atomic<bool> networkTroubleFlag{false};

namespace {

constexpr std::chrono::microseconds overlimitRetryDelay{300000000};
// Attempts of one upload sequence (new objects after broken or unusable uploads) before the run
// gives up with a clear error.
constexpr int maxUploadAttempts = 10;
const char* const singleUploadName = "void qs::Uploader::Impl::singleUpload(shared_ptr<qs::Uploader>)";
const char* const asyncUploadName = "void qs::Uploader::Impl::asyncUpload(shared_ptr<qs::Uploader>)";

} // namespace

// One run of an uploader: the hand-off of a file, the sequence of its upload through the stages
// (content preparation, resume record, creation, S3 write, commit), the end of a failed run, and
// the folder run. Worker bodies of one uploader run one at a time (hand-off, sequence, re-posted
// sequence), so the members need no lock; only `error` is shared with the children of a folder
// upload.
class Uploader::Impl : public UploadContext {
public:
    Impl(Uploader* owner, const BackupSet::Ptr& job);
    ~Impl();

    void singleUpload(Uploader::Ptr self);
    void doBreakExecution(Uploader::Ptr self);
    bool createCloudDir();
    void handleOverlimit(Uploader::Ptr self);

    void asyncUpload(Uploader::Ptr self);
    void runUpload(const Uploader::Ptr& self);
    // The saved multipart upload of the file, when it can go on; its stream size is committed.
    bool resumeSavedUpload(std::string& location);
    // An upload in flight when the last run ended whose commit the service did take: recorded as
    // done and counted as transferred, nothing sent again. False when there is none.
    bool finishCommittedUpload(const Uploader::Ptr& self);
    bool copyTwin(const Uploader::Ptr& self);
    void finalizeUpload(const Uploader::Ptr& self, int64_t versionId, bool sentToS3);
    // Ends what asyncUpload announced (the upload's active entry in the job and the end of
    // uploadActiveSignal), once. It runs before `finished` is emitted and before the upload is
    // handed back: after that the job and the listeners may be gone, and nothing of the upload
    // touches them.
    // `call`: only what that call of asyncUpload announced (0: whatever is announced).
    void endActive(uint64_t call = 0);

    FirstFailure error;
    ContentPreparation content;
    ResumeRecord resume;
    UploadCommit commit;
    S3Writer writer;
    // What asyncUpload announced, until endActive, and the number of that call.
    std::mutex activeMutex;
    std::optional<ActiveObject> active;
    uint64_t activeCall = 0;
    // Set for a folder run (upload()).
    std::unique_ptr<FolderUpload> folderUpload;
};

// ---- Impl: construction ----

Uploader::Impl::Impl(Uploader* owner, const BackupSet::Ptr& job)
    : UploadContext(owner, job),
      content(*this, !job || job->encryptionKeyType() != NoKey),
      resume(*this, content),
      commit(*this, content),
      writer(*this, content, resume, commit) {}

Uploader::Impl::~Impl() = default;

// ---- Shell ----

Uploader::Uploader(BackupSet::Ptr job) : impl_(this, job) {}

Uploader::~Uploader() = default;

Uploader::Ptr Uploader::create(BackupSet::Ptr job) {
    return Ptr(new Uploader(std::move(job)));
}

void Uploader::setReportInterval(std::chrono::seconds interval) {
    UploadContext::reportIntervalSeconds = interval.count();
}

void Uploader::uploadFile(Path localPath, const CFSObject& parent, CFSObject::Opt unfinished) {
    auto self = shared_from_this();
    try {
        impl_->cloudObject = svc<CFSObjectSource>()->createCfsObject(impl_->backupSet, localPath, parent);
        impl_->parent = parent;
        // The object found for the file in the folder, spelt otherwise (the service takes names
        // in another letter case or Unicode form for one): the upload goes to it, as its version,
        // under the name it has.
        if (unfinished && unfinished->isFile() && unfinished->getParentId() == parent.getId() &&
            unfinished->getTrunkPath().filename() != impl_->cloudObject->getTrunkPath().filename() &&
            names::cloudNameKey(unfinished->getTrunkPath().filename().string()) ==
                names::cloudNameKey(impl_->cloudObject->getTrunkPath().filename().string())) {
            impl_->cloudObject->setTrunkPath(parent.getTrunkPath() / unfinished->getTrunkPath().filename());
        }
        if (!unfinished && impl_->backupSet && impl_->cloudObject->isFile()) {
            // A state database rebuilt from the cloud knows the attempt an earlier run left.
            unfinished = svc<db::CFSDAO>()->getByTrunkPath(impl_->cloudObject->getTrunkPath(), FileOnly);
        }
        if (unfinished && unfinished->isFile() && unfinished->getState() == CFSObject::INCOMPLETE &&
            unfinished->getId() > 0 && !unfinished->isUpload()) {
            impl_->unfinished = std::move(unfinished);
        }
        Impl* impl = &*impl_;
        svc<MultiThreadExecutor>()->post([impl, self] { impl->singleUpload(self); });
    } catch (...) {
        impl_->doBreakExecution(self);
    }
}

void Uploader::upload(Path localPath, const CFSObject& parent) {
    auto self = shared_from_this();
    impl_->folderUpload = std::make_unique<FolderUpload>(this, impl_->backupSet, impl_->error, impl_->logContext);
    FolderUpload* walk = impl_->folderUpload.get();
    svc<MultiThreadExecutor>()->post([walk, self, localPath, parent] { walk->run(localPath, parent, self); });
}

CFSObject::Opt Uploader::createCloudDir(Path localPath, const CFSObject& parent) {
    try {
        impl_->cloudObject = svc<CFSObjectSource>()->createCfsObject(impl_->backupSet, localPath, parent);
        impl_->parent = parent;
        if (impl_->createCloudDir()) {
            return impl_->cloudObject;
        }
    } catch (const std::exception& e) {
        QS_LOG_EXTRA(logs::ERROR, impl_->logContext, "Create directory failed {} due '{}'", localPath, e.what());
    }
    return std::nullopt;
}

bool Uploader::createCloudDirFor(CFSObject& folder) {
    try {
        impl_->cloudObject = folder;
        if (!impl_->createCloudDir()) {
            return false;
        }
        folder = *impl_->cloudObject;
        return true;
    } catch (const std::exception& e) {
        QS_LOG_EXTRA(logs::ERROR, impl_->logContext, "Create directory failed {} due '{}'", folder.getTrunkPath(),
                     e.what());
        return false;
    }
}

CFSObject::Opt Uploader::cloudObject() const {
    return impl_->cloudObject;
}

std::exception_ptr Uploader::error() const {
    return impl_->error.get();
}

uint64_t Uploader::entriesMet() const {
    return impl_->folderUpload ? impl_->folderUpload->entries() : 0;
}

// ---- Impl: start and end of a run ----

void Uploader::Impl::singleUpload(Uploader::Ptr self) {
    QS_THREAD_PROC({
        WatchDogHelper watchDog(svc<WatchDog>().operator->(), singleUploadName);
        try {
            checkInterrupt();
            if (svc<AccountInfo>()->getFreeSpace() < cloudObject->getSize()) {
                handleOverlimit(self);
                return;
            }
            // Announced before the upload is posted: from then on the upload's own thread changes
            // the object.
            if (cloudObject && cloudObject->isFile()) {
                notify(CFSObject::UploadPreparation, "", 0);
            }
            auto task = [this, self] { asyncUpload(self); };
            if (!backupSet || backupSet->isSyncJob()) {
                svc<MultiThreadExecutor>()->post(task);
            } else {
                backupSet->postUpload(task, std::nullopt);
            }
        } catch (...) {
            doBreakExecution(self);
        }
    });
}

void Uploader::Impl::doBreakExecution(Uploader::Ptr self) {
    const std::exception_ptr failure = std::current_exception();
    const std::string text = currentExceptionInfo();
    if (cloudObject) {
        if (cloudObject->isFile()) {
            if (util::existsRegularFile(cloudObject->getLocalPath())) {
                notify(CFSObject::UploadingError, text, 0);
            } else {
                notify(CFSObject::Deleted, "", 0);
            }
        }
        try {
            std::rethrow_exception(failure);
        } catch (const http::BreakExecution&) {
            // Reported when it was built.
        } catch (...) {
            report(fmt::format("Upload aborted. {}", text), logs::ERROR, QS_SOURCE_LOCATION());
            QS_LOG_EXTRA(logs::ERROR, logContext, "Upload {} aborted: {}", cloudObject->getLocalPath(), text);
        }
        if (writer.passingFailure) {
            // The next attempt (this run's retry or the next run) goes on from the parts S3 holds.
            resume.clear();
        } else if (!backupSet || !backupSet->isStopRequested()) {
            resume.drop();
        }
        if (backupSet && cloudObject->isFile()) {
            backupSet->growRemaining(*cloudObject, true);
        }
        cloudObject.reset();
    }
    content.reset();
    publishUploadText(text);
    error.store(failure);
    endActive();
    owner->finished(self);
}

// ---- Cloud folders ----

bool Uploader::Impl::createCloudDir() {
    QS_LOG_EXTRA(logs::INFO, logContext, "Creating cloud directory {} ...", cloudObject->getTrunkPath());
    try {
        const rest::CreateResponse response = commit.createObject();
        if (response.storageLimitExceeded) {
            throw report("Storage limit exceeded", logs::INFO, QS_SOURCE_LOCATION());
        }
        cloudObject->setId(response.id);
        if (response.version) {
            cloudObject->setUploaded(response.version->uploaded);
            cloudObject->setLastChanged(response.version->uploaded);
        }
        cloudObject->setShareToken(response.xShareToken);
        if (backupSet) {
            svc<db::CFSDAO>()->store(*cloudObject);
        }
        return true;
    } catch (const http::BreakExecution& e) {
        QS_LOG_EXTRA(logs::ERROR, logContext, "Create directory failed {} due '{}'", cloudObject->getTrunkPath(),
                     e.what());
        return false;
    }
}

void Uploader::Impl::endActive(uint64_t call) {
    std::optional<ActiveObject> ended;
    {
        std::lock_guard lock(activeMutex);
        if (!active || (call != 0 && call != activeCall)) {
            return;
        }
        ended = std::exchange(active, std::nullopt);
    }
    try {
        uploadActiveSignal(false, ended->localPath);
        if (backupSet) {
            backupSet->removeActiveObject(*ended);
        }
    } catch (...) {
    }
}

// ---- Account space ----

void Uploader::Impl::handleOverlimit(Uploader::Ptr self) {
    endActive();
    if (!backupSet) {
        BOOST_THROW_EXCEPTION(std::runtime_error("ERROR_NO_FREE_SPACE_LEFT"));
    }
    const std::string parking = "File size is larger than account space left";
    notify(CFSObject::UploadQueue, parking, 0);
    QS_LOG_EXTRA(logs::TRACE, logContext, "{} - {}. Will try later", parking, cloudObject->getLocalPath());
    svc<AccountInfo>()->markRefreshDue();
    backupSet->growSkipped(*cloudObject, SkipOverLimit, false);
    // Handed over last: the retry may run on another worker as soon as it is posted.
    backupSet->postUpload(
        [this, self] {
            try {
                if (backupSet->skippedNumber(SkipOverLimit) >= backupSet->remainingNumber()) {
                    BOOST_THROW_EXCEPTION(std::runtime_error("ERROR_NO_FREE_SPACE_LEFT"));
                }
                backupSet->growSkipped(*cloudObject, SkipOverLimit, true);
                singleUpload(self);
            } catch (...) {
                doBreakExecution(self);
            }
        },
        overlimitRetryDelay);
}

// ---- The sequence of one file ----

void Uploader::Impl::asyncUpload(Uploader::Ptr self) {
    WatchDogHelper watchDog(svc<WatchDog>().operator->(), asyncUploadName);
    try {
        const Path localPath = cloudObject->getLocalPath();
        uploadActiveSignal(true, localPath);
        QS_LOG_EXTRA(logs::INFO, logContext, "Starting upload file {} -> {} ({}) ...", localPath,
                     cloudObject->getTrunkPath(), humanReadableSize(static_cast<double>(cloudObject->getSize())));
        const ActiveObject announced{localPath, cloudObject->getTrunkPath(), CFSObject::phasePreparationPass1, 0,
                                     static_cast<int64_t>(cloudObject->getSize())};
        if (backupSet) {
            backupSet->setActiveObject(announced);
        }
        uint64_t call = 0;
        {
            std::lock_guard lock(activeMutex);
            active = announced;
            call = ++activeCall;
        }
        // Normally ended before `finished` (or before the upload is handed back, when a later
        // call may already have announced it again); this covers any other way out of this call.
        struct Guard {
            Impl* impl;
            uint64_t call;
            ~Guard() { impl->endActive(call); }
        } guard{this, call};
        try {
            runUpload(self);
        } catch (...) {
            doBreakExecution(self);
        }
    } catch (const thread_interrupted&) {
    } catch (const std::exception& e) {
        if (!platform::shuttingDown) {
            QS_LOG_WARNING("Error in thread proc {}: [{}] {}", __FILE__, asyncUploadName, e.what());
        }
    } catch (...) {
        if (!platform::shuttingDown) {
            QS_LOG_WARNING("Error in thread proc {}: [{}]", __FILE__, asyncUploadName);
        }
    }
}

void Uploader::Impl::runUpload(const Uploader::Ptr& self) {
    const uint64_t maxLength = svc<AccountInfo>()->getMaxFileLength();
    if (cloudObject->getSize() > maxLength) {
        throw report(fmt::format("File size ({}) is larger than the maximum allowable object size ({})",
                                 humanReadableSize(static_cast<double>(cloudObject->getSize())),
                                 humanReadableSize(static_cast<double>(maxLength))),
                     logs::INFO, QS_SOURCE_LOCATION());
    }
    startTime = clock().steadyNow();
    if (finishCommittedUpload(self) || copyTwin(self)) {
        return;
    }
    http::BackoffDelayObject backoff;
    int brokenLeft = 3;
    for (int attempt = 1;; ++attempt) {
        if (attempt > maxUploadAttempts) {
            throw std::runtime_error(fmt::format("Upload restarted {} times, giving up", maxUploadAttempts));
        }
        backoff.wait();
        std::string location;
        int64_t versionId = 0;
        // The first attempt knows from the look for a committed upload whether the last run left
        // anything of this file to take up.
        const bool lookForSaved = attempt > 1 || commit.rowInFlightFound;
        if (!(lookForSaved && (resumeSavedUpload(location) || commit.reuseCreatedObject(location))) &&
            !commit.reuseUnfinishedObject(location)) {
            resume.abortOpenUploadsAt(std::exchange(commit.abandonedLocation, std::string()));
            const rest::CreateResponse created = commit.createObject();
            if (created.storageLimitExceeded) {
                handleOverlimit(self);
                return;
            }
            cloudObject->setId(created.id);
            cloudObject->setShareToken(created.xShareToken);
            if (created.version) {
                cloudObject->setUploaded(created.version->uploaded);
                cloudObject->setLastChanged(created.version->uploaded);
                versionId = created.version->versionId;
            } else if (created.contentLocation) {
                location = *created.contentLocation;
            } else {
                throw report("Service error. Missing expected upload metadata: neither 'Content-Location' nor "
                             "'CommitResponse'",
                             logs::ERROR, QS_SOURCE_LOCATION());
            }
        }
        svc<WatchDog>()->touch(asyncUploadName);
        if (location.empty()) {
            publishUploadText("Created {}", cloudObject->getTrunkPath().string());
            finalizeUpload(self, versionId, false);
            return;
        }
        commit.markInFlight();
        startTime = clock().steadyNow();
        const rest::CommitCreateResponse result = writer.createS3Object(location);
        if (result.rejected) {
            if (--brokenLeft == 0) {
                throw std::runtime_error("Service error (broken upload)");
            }
            writer.restartRequested = false;
            commit.giveUpOwnAttempt(location);
            continue;
        }
        if (writer.restartRequested) {
            writer.restartRequested = false;
            commit.giveUpOwnAttempt(location);
            continue;
        }
        if (backupSet && backupSet->isPaused()) {
            endActive();
            backupSet->postUpload([this, self] { asyncUpload(self); }, std::nullopt);
            return;
        }
        if (result.storageLimitExceeded) {
            handleOverlimit(self);
            return;
        }
        cloudObject->setUploaded(result.uploaded);
        cloudObject->setLastChanged(result.uploaded);
        finalizeUpload(self, result.versionId, true);
        return;
    }
}

bool Uploader::Impl::resumeSavedUpload(std::string& location) {
    if (!resume.takeUp(location)) {
        return false;
    }
    commit.commitSize = resume.record().size;
    return true;
}

bool Uploader::Impl::finishCommittedUpload(const Uploader::Ptr& self) {
    if (!commit.takeCommittedUpload()) {
        return false;
    }
    resume.clear();
    QS_LOG_EXTRA(logs::INFO, logContext, "Upload of {} was committed before the last run ended; nothing is sent again",
                 cloudObject->getLocalPath());
    notify(CFSObject::Uploaded, "", 0);
    if (backupSet) {
        backupSet->growTransferred(*cloudObject, false);
        backupSet->growRemaining(*cloudObject, true);
    }
    endActive();
    owner->finished(self);
    return true;
}

bool Uploader::Impl::copyTwin(const Uploader::Ptr& self) {
    auto& source = *svc<CFSObjectSource>();
    const CFSObject::Opt twin = source.findDuplicate(*cloudObject);
    if (!twin) {
        return false;
    }
    QS_LOG_EXTRA(logs::INFO, logContext, "Found twin for {} it's {}", cloudObject->getTrunkPath(), twin->getTrunkPath());
    try {
        const CFSObject copy =
            source.copyObject(*twin, parent, cloudObject->getTrunkPath().filename().string());
        cloudObject->setId(copy.getId());
        cloudObject->setUploaded(copy.getUploaded());
        cloudObject->setLastChanged(copy.getLastChanged());
        cloudObject->setShareToken(copy.getShareToken());
        finalizeUpload(self, 0, false);
        return true;
    } catch (const std::exception&) {
        QS_LOG_EXTRA(logs::WARNING, logContext, "Unable to copy the cloud object {} -> {}", twin->getTrunkPath(),
                     cloudObject->getTrunkPath());
        return false;
    }
}

void Uploader::Impl::finalizeUpload(const Uploader::Ptr& self, int64_t versionId, bool sentToS3) {
    checkObjectChanges();
    const CFSObject::Opt replaced = commit.turnReplacedIntoVersion(versionId);
    const double elapsed = std::chrono::duration<double>(clock().steadyNow() - startTime).count();
    const std::string speed =
        elapsed > 0 ? ", " + humanReadableSpeed(static_cast<double>(commit.commitSize) * 8 / elapsed) : std::string();
    const std::string verb = replaced ? "Uploaded replacement for file" : "Uploaded new file";
    const std::string sender = backupSet ? fmt::format(" sent by '{}'", backupSet->name()) : std::string();
    const std::string tail = sentToS3 ? fmt::format(" ({}B{})", cloudObject->getSize(), speed)
                                      : std::string(". File duplication detected. Created by reference");
    const std::string message = fmt::format("{} {} -> {}{} in {:.3f}s{}", verb, cloudObject->getLocalPath(),
                                            cloudObject->getTrunkPath(), sender, elapsed, tail);
    QS_LOG_EXTRA(logs::INFO, logContext, "{}", message);
    publishUploadText(message);
    notify(CFSObject::Uploaded, "", 0);
    if (backupSet) {
        // The job counts what the cloud holds for it: a replaced content that was committed
        // leaves the count; a given-up attempt (never counted) is no replaced object here.
        backupSet->growTransferred(*cloudObject, false);
        if (replaced) {
            backupSet->growTransferred(*replaced, true);
        }
        backupSet->growRemaining(*cloudObject, true);
    }
    commit.recordDone(resume.active());
    content.reset();
    endActive();
    owner->finished(self);
}

} // namespace qs
