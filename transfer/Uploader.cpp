#include "transfer/Uploader.h"

#include "cloud/AccountInfo.h"
#include "cloud/CFSObjectSource.h"
#include "cloud/ClientInfo.h"
#include "cloud/RestFiles.h"
#include "cloud/S3Error.h"
#include "core/CFSDAO.h"
#include "core/DAOService.h"
#include "core/MultipartUploadDAO.h"
#include "core/VShadow.h"
#include "core/MultiThreadExecutor.h"
#include "core/ProcessState.h"
#include "core/Setting.h"
#include "core/SettingsManager.h"
#include "core/Signals.h"
#include "core/WatchDog.h"
#include "http/BackoffDelayObject.h"
#include "http/Client.h"
#include "http/FileEvent.h"
#include "http/HttpError.h"
#include "transfer/AsyncSemaphore.h"
#include "transfer/EntryRules.h"
#include "transfer/MultipartSink.h"
#include "transfer/PreparedContent.h"
#include "transfer/S3Client.h"
#include "transfer/ScopedTimer.h"
#include "utils/Base64.h"
#include "utils/CryptoFilter.h"
#include "utils/ErrorInfo.h"
#include "utils/HashInterface.h"
#include "utils/LzmaFilter.h"
#include "utils/SQLiteHelper.h"
#include "utils/StringUtil.h"
#include "utils/TimeUtil.h"
#include "utils/Util.h"

#include <boost/algorithm/string/join.hpp>
#include <boost/algorithm/string/split.hpp>
#include <boost/exception/get_error_info.hpp>
#include <boost/filesystem/directory.hpp>
#include <boost/filesystem/operations.hpp>
#include <boost/iostreams/device/file_descriptor.hpp>
#include <boost/iostreams/filtering_stream.hpp>
#include <boost/throw_exception.hpp>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <fstream>
#include <list>
#include <mutex>
#include <optional>
#include <vector>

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

constexpr std::streamsize uploadBlockSize = 16 * 1024;
constexpr uint64_t mebibyte = 1024 * 1024;
constexpr uint64_t maxUploadParts = 9998;
constexpr uint64_t minCompressedSize = 140;
constexpr std::chrono::microseconds overlimitRetryDelay{300000000};
// Attempts of one S3 write after failures of the network, and of one upload sequence (new
// objects after broken or unusable uploads), before the run gives up with a clear error.
constexpr int maxS3WriteAttempts = 8;
constexpr int maxUploadAttempts = 10;
const char* const singleUploadName = "void qs::Uploader::Impl::singleUpload(shared_ptr<qs::Uploader>)";
const char* const asyncUploadName = "void qs::Uploader::Impl::asyncUpload(shared_ptr<qs::Uploader>)";
const char* const updateProgressName = "void qs::Uploader::Impl::PassProgress::updateProgress(uintmax_t, bool)";

std::atomic<int64_t> reportIntervalSeconds{2};

void publishText(const std::string& text) {
    if (!jsonOutputSignal.empty()) {
        jsonOutputSignal(nlohmann::json(text));
    }
}

// An ETag as S3 returns it for a part: the MD5 in lower-case hexadecimal, in double quotes.
std::string unquotedLower(std::string text) {
    text.erase(std::remove(text.begin(), text.end(), '"'), text.end());
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

// Reads the whole stream in blocks, handing each block on.
template <typename Consumer>
void drain(std::istream& in, Consumer&& consumer) {
    std::vector<char> buffer(uploadBlockSize);
    while (true) {
        in.read(buffer.data(), uploadBlockSize);
        const std::streamsize got = in.gcount();
        if (got > 0) {
            consumer(buffer.data(), got);
        }
        if (!in) {
            if (in.bad()) {
                throw std::ios_base::failure("Read error");
            }
            return;
        }
    }
}

std::string timeText(TimePoint time) {
    return formatTime(std::chrono::system_clock::to_time_t(time), "%Y-%m-%d %H:%M:%S");
}

std::unique_ptr<std::istream> openFileStream(Path_cref path) {
    auto stream = std::make_unique<std::ifstream>(path.string(), std::ios::binary);
    if (!*stream) {
        throw std::runtime_error(fmt::format("Can't open file {} for reading", path));
    }
    return stream;
}

} // namespace


// The state of one run. Worker bodies of one uploader run one at a time (hand-off, sequence,
// re-posted sequence), so the members need no lock; only `error` is shared with the children of
// a folder upload, and `folderDone` and `folderTotal` are atomic (the children report progress
// while the walk still adds to the total).
class Uploader::Impl {
public:
    // Bytes passing one stage of the upload, and the reports made from them at most once per
    // report interval: the job's active object, the progress signal, the console line and the
    // state document. Each report is also where a stop request or a changed file is noticed.
    struct PassProgress {
        PassProgress(Impl* impl, std::string phase, uintmax_t total);
        void updateProgress(uintmax_t n, bool fromSink);
        uint64_t done() const { return committed + pending; }
        void commit() {
            committed += pending;
            pending = 0;
        }

        Impl* impl;
        std::string phase;
        uint64_t committed = 0;
        uint64_t pending = 0;
        uint64_t total = 0;
        time_t lastReport = 0;
        uint64_t lastPercent = 0;
    };

    // The segments of a "MULTI_PART|..." content location.
    struct ContentLocation {
        std::string segment1;
        std::string bucket;
        std::string key;
        std::string accessKeyId;
        std::string secretAccessKey;
        std::string sessionToken;  // Base64
        std::string segment7;
    };

    // What the preparation learnt about the stream S3 will hold.
    struct Prepared {
        uint64_t streamSize = 0;
        std::string eTag;
        crypto::Vstring sha1;
        crypto::Vstring encryptedHashKey;
    };

    Impl(Uploader* owner, const BackupSet::Ptr& job);
    ~Impl();

    void fillLogContext(nlohmann::json& extra) const;
    http::BreakExecution report(const std::string& message, logs::LogLevel level, const SourceLocation& location) const;
    void storeError(std::exception_ptr failure);
    void keepFirstError(const std::exception_ptr& failure);
    std::exception_ptr currentError() const;

    void singleUpload(Uploader::Ptr self);
    void doBreakExecution(Uploader::Ptr self);
    bool createCloudDir();
    void reviveIfArchived(CFSObject::Opt& found, Path_cref localPath, const CFSObject& folderObject);
    void startChild(const std::shared_ptr<AsyncSemaphore>& join, Path_cref localPath, const CFSObject& into);
    void recursiveUpload(Path localPath, CFSObject parentFolder, Uploader::Ptr self);
    // Lists the tree below top, creates its cloud folders and hands every file to a child.
    void walkTree(const std::shared_ptr<AsyncSemaphore>& join, Path_cref top, const CFSObject& topFolder);
    // A job error for an entry the rules leave out, counted as skipped.
    void leaveOut(Path_cref entry, const std::string& reason);
    void reportUnreadableFolder(Path_cref path, const boost::system::error_code& error);
    void onFolderDone(Uploader::Ptr self);
    void onChildFinished(Uploader::Ptr child);
    void reportFolderProgress();

    void checkInterrupt();
    void notify(CFSObject::Event event, const std::string& details, uint64_t percent);
    void onBytesUploaded(unsigned long long n);
    void checkObjectChanges();

    void handleOverlimit(Uploader::Ptr self);
    void makeShadowIfNeed();
    bool shouldCompress(Path_cref localPath, uintmax_t size);
    Path readPath() const;
    std::unique_ptr<std::istream> openContent() const;

    bool fillRecipe(rest::TokenMethod& tokenMethod, rest::CryptoMethod& cryptoMethod) const;
    void raisePartSize(uint64_t size);
    void prepareContent();
    void wrapContentKey();
    void prepareIfNeeded();
    rest::CreateResponse createCfsTrunkObject();

    bool savedPartsMatch(const db::MultipartUploadRecord& record);
    bool reuseSavedUpload(std::string& location);
    // The id of the file's placeholder row: a negative number of its own per local path, never
    // the id of a cloud object.
    CfsId pendingId() const;
    // Writes the placeholder row (an upload in flight without a cloud id) before the service is
    // asked to create the object: a run that ends before the answer is stored leaves the next
    // run a row that tells it to look for the object under its cloud path.
    void markPending();
    // Deletes the placeholder row, if any.
    void forgetPending();
    // Marks the object's cache row as an upload in flight before its content goes out (in place
    // of the placeholder), so that the next run can ask the service whether the commit went
    // through.
    void markInFlight();
    // The service's record of the object an earlier run created for the in-flight row: by its id,
    // or for a placeholder by the cloud path. Empty when there is none (or it can't be read).
    CFSObject::Opt lastRunObject(const CFSObject& marker);
    // An upload in flight when the last run ended whose commit the service did take: recorded as
    // done and counted as transferred, nothing sent again. False when there is none.
    bool finishCommittedUpload(const Uploader::Ptr& self);
    // An object the last run created for this very file (its in-flight row, same size and time,
    // same recipe) whose content never got committed: its content goes into that object with
    // fresh credentials instead of a new creation, which would make the never-committed attempt
    // a version. False when there is none.
    bool reuseCreatedObject(std::string& location);
    void asyncUpload(Uploader::Ptr self);
    void runUpload(const Uploader::Ptr& self);
    bool copyTwin(const Uploader::Ptr& self);
    void finalizeUpload(const Uploader::Ptr& self, int64_t versionId, bool sentToS3);

    ContentLocation parseContentLocation(const std::string& text);
    static std::string describeLocation(const std::string& text);
    // The content location as the resume record keeps it: the S3 credentials blanked out. A
    // resumed upload fetches fresh ones from the service.
    static std::string withoutCredentials(const std::string& location);
    // Fresh credentials for the saved upload, from the service; empty when the service gives
    // none or they name another bucket or key than the record.
    std::string renewedLocation(const db::MultipartUploadRecord& record);
    // Asks S3 to drop the parts of a saved upload that will not be continued, so that no
    // multipart upload stays open; a failure is logged and goes no further.
    void abortSavedUpload(const db::MultipartUploadRecord& record);
    // Aborts every multipart upload S3 holds open for the key: those of runs that ended between
    // S3's creation of an upload and the resume record learning its id. A failure is logged and
    // goes no further.
    void abortOpenUploads(const std::string& bucket, const std::string& key,
                         const amazons3client::S3Credentials& credentials);
    // Forgets the saved upload of the object, aborting it in S3 first.
    void dropSavedUpload();
    void tokenExpired(amazons3client::MultipartSink& sink);
    void onPartUploaded(unsigned long long uploadedSize, const std::list<std::string>& eTags);
    void onUploadBroken();
    rest::CommitCreateResponse createS3Object(const std::string& location);
    bool retryAfterWriteFailure();
    void writeS3(amazons3client::MultipartSink& sink);

    Uploader* owner;
    BackupSet::Ptr backupSet;
    CFSObject parent;
    // The commit request: stream size and eTag (the MD5 text, then the ETag S3 returned).
    uint64_t commitSize = 0;
    std::string commitETag;
    CFSObject::Opt cloudObject;
    std::exception_ptr error;
    mutable std::mutex errorMutex;
    uint64_t partSize;
    // MD5 of the (compressed) plaintext: the content key's source. Never logged unless LogHashes.
    crypto::Vstring hashKey;
    std::string cipherName;
    bool compress = false;
    std::optional<db::MultipartUploadRecord> savedUpload;
    std::atomic<uint64_t> folderDone{0};
    std::atomic<uint64_t> folderTotal{0};
    CFSObject::Opt folder;
    bool objectChanged = false;
    time_t lastChangeCheck = 0;
    std::unique_ptr<VShadowFile> shadow;
    bool restartRequested = false;
    std::chrono::steady_clock::time_point startTime = std::chrono::steady_clock::now();
    bool encrypt;
    uint64_t tokenSize = 512000;
    std::shared_ptr<PassProgress> progress;
    // The stream S3 will hold, when it was kept; null: it is the file itself.
    std::shared_ptr<PreparedContent> content;
    Prepared prepared;
    bool preparedReady = false;
    std::function<void(nlohmann::json&)> logContext;
};

// ---- PassProgress ----

Uploader::Impl::PassProgress::PassProgress(Impl* impl, std::string phase, uintmax_t total)
    : impl(impl), phase(std::move(phase)), total(total) {}

void Uploader::Impl::PassProgress::updateProgress(uintmax_t n, bool fromSink) {
    pending += n;
    const time_t now = std::time(nullptr);
    if (lastReport != 0 && now - lastReport < reportIntervalSeconds.load()) {
        return;
    }
    try {
        impl->checkInterrupt();
        impl->checkObjectChanges();
        const uint64_t doneBytes = done();
        const uint64_t percent =
            total == 0 ? 0 : static_cast<uint64_t>(static_cast<double>(doneBytes) / static_cast<double>(total) * 100.0);
        const CFSObject& object = *impl->cloudObject;
        if (impl->backupSet) {
            impl->backupSet->setActiveObject({object.getLocalPath(), object.getTrunkPath(), phase,
                                              static_cast<int64_t>(doneBytes), static_cast<int64_t>(object.getSize())});
        }
        if (!fromSink) {
            commit();
        } else {
            impl->owner->progress(total, doneBytes);
            const double elapsed =
                std::chrono::duration<double>(std::chrono::steady_clock::now() - impl->startTime).count();
            uint64_t secondsLeft = 0;
            if (doneBytes != 0 && elapsed > 0) {
                secondsLeft = static_cast<uint64_t>(static_cast<double>(total - std::min(total, doneBytes)) /
                                                    (static_cast<double>(doneBytes) / elapsed));
            }
            publishText(fmt::format("{:5}% [{}B/{}B] {}s", percent, doneBytes, total, secondsLeft));
            if (percent != lastPercent) {
                impl->notify(CFSObject::Uploading, fmt::format("{}% {}B/{}B {}s", percent, doneBytes, total, secondsLeft),
                             percent);
                lastPercent = percent;
            }
        }
        svc<WatchDog>()->touch(updateProgressName);
        lastReport = now;
    } catch (const http::BreakExecution&) {
        impl->objectChanged = true;
        throw;
    }
}

// ---- Impl: construction and log context ----

Uploader::Impl::Impl(Uploader* owner, const BackupSet::Ptr& job)
    : owner(owner),
      backupSet(job),
      partSize(static_cast<uint64_t>(multipartPartSizeSetting.toInt()) << 20),
      cipherName("AES256"),
      encrypt(!job || job->encryptionKeyType() != NoKey),
      logContext([this](nlohmann::json& extra) { fillLogContext(extra); }) {}

Uploader::Impl::~Impl() = default;

void Uploader::Impl::fillLogContext(nlohmann::json& extra) const {
    if (backupSet) {
        extra["jobId"] = backupSet->jobId().str();
        extra["jobName"] = backupSet->name();
    }
    if (cloudObject) {
        extra["localPath"] = cloudObject->getLocalPath().string();
        extra["cloudPath"] = cloudObject->getTrunkPath().string();
    }
}

http::BreakExecution Uploader::Impl::report(const std::string& message, logs::LogLevel level,
                                            const SourceLocation& location) const {
    return emitFileEvent(backupSet, cloudObject ? *cloudObject : CFSObject(), message, level, location);
}

void Uploader::Impl::storeError(std::exception_ptr failure) {
    std::lock_guard lock(errorMutex);
    error = std::move(failure);
}

void Uploader::Impl::keepFirstError(const std::exception_ptr& failure) {
    std::lock_guard lock(errorMutex);
    if (!error) {
        error = failure;
    }
}

std::exception_ptr Uploader::Impl::currentError() const {
    std::lock_guard lock(errorMutex);
    return error;
}

// ---- Shell ----

Uploader::Uploader(BackupSet::Ptr job) : impl_(this, job) {}

Uploader::~Uploader() = default;

Uploader::Ptr Uploader::create(BackupSet::Ptr job) {
    return Ptr(new Uploader(std::move(job)));
}

void Uploader::setReportInterval(std::chrono::seconds interval) {
    reportIntervalSeconds = interval.count();
}

void Uploader::uploadFile(Path localPath, const CFSObject& parent) {
    auto self = shared_from_this();
    try {
        impl_->cloudObject = svc<CFSObjectSource>()->createCfsObject(impl_->backupSet, localPath, parent);
        impl_->parent = parent;
        Impl* impl = &*impl_;
        svc<MultiThreadExecutor>()->post([impl, self] { impl->singleUpload(self); });
    } catch (...) {
        impl_->doBreakExecution(self);
    }
}

void Uploader::upload(Path localPath, const CFSObject& parent) {
    auto self = shared_from_this();
    Impl* impl = &*impl_;
    svc<MultiThreadExecutor>()->post([impl, self, localPath, parent] { impl->recursiveUpload(localPath, parent, self); });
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
    return impl_->currentError();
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
        if (!backupSet || !backupSet->isStopRequested()) {
            dropSavedUpload();
        }
        if (backupSet && cloudObject->isFile()) {
            backupSet->growRemaining(*cloudObject, true);
        }
        cloudObject.reset();
    }
    content.reset();
    preparedReady = false;
    publishText(text);
    storeError(failure);
    owner->finished(self);
}

// ---- Folders ----

bool Uploader::Impl::createCloudDir() {
    QS_LOG_EXTRA(logs::INFO, logContext, "Creating cloud directory {} ...", cloudObject->getTrunkPath());
    try {
        const rest::CreateResponse response = createCfsTrunkObject();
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

void Uploader::Impl::reviveIfArchived(CFSObject::Opt& found, Path_cref localPath, const CFSObject& folderObject) {
    if (!found || found->isActual() || found->getState() >= CFSObject::DEL_TRASH) {
        return;
    }
    found->setLocalPath(localPath);
    found->setLastChanged(currentTimePoint());
    svc<CFSObjectSource>()->changeObjectState(backupSet, *found, static_cast<CFSObject::State>(folderObject.getState()));
}

void Uploader::Impl::startChild(const std::shared_ptr<AsyncSemaphore>& join, Path_cref localPath,
                                const CFSObject& into) {
    auto child = Uploader::create(backupSet);
    child->finished.connect(join->wrap<Uploader::Ptr>([this](Uploader::Ptr done) { onChildFinished(done); }));
    child->uploadFile(localPath, into);
}

void Uploader::Impl::recursiveUpload(Path localPath, CFSObject parentFolder, Uploader::Ptr self) {
    auto join = AsyncSemaphore::create([this, self] { onFolderDone(self); });
    join->acquire();
    try {
        if (!util::existsPath(localPath)) {
            throw std::runtime_error(fmt::format("{} does not exist", localPath));
        }
        folder = parentFolder;
        if (folder->getLocalPath().empty()) {
            folder->setLocalPath(localPath.parent_path());
        }
        const bool isFile = util::existsRegularFile(localPath);
        const FindObjectParams lookup{std::nullopt, 0, isFile ? FileOnly : DirOnly};
        auto& source = *svc<CFSObjectSource>();
        CFSObject::Opt existing =
            source.findInCloud(folder->getTrunkPath() / CFSObject::cloudNameOf(localPath.filename().string()), lookup,
                               false);
        reviveIfArchived(existing, localPath, *folder);
        if (isFile) {
            startChild(join, localPath, *folder);
            join->release();
            return;
        }
        if (existing) {
            existing->setLocalPath(localPath);
            folder = existing;
        } else {
            auto creator = Uploader::create(backupSet);
            folder = creator->createCloudDir(localPath, *folder);
            if (!folder) {
                throw std::runtime_error(fmt::format("Error directory creation {}", localPath));
            }
        }
        folder->setSize(0);
        folderTotal = 0;
        folderDone = 0;
        reportFolderProgress();
        walkTree(join, localPath, *folder);
        folder->setSize(folderTotal.load());
    } catch (...) {
        keepFirstError(std::current_exception());
        QS_LOG_EXTRA(logs::ERROR, logContext, "Upload of {} failed: {}", localPath, currentExceptionInfo());
    }
    join->release();
}

void Uploader::Impl::leaveOut(Path_cref entry, const std::string& reason) {
    CFSObject record;
    record.setLocalPath(entry);
    emitFileEvent(backupSet, record, reason, logs::INFO, QS_SOURCE_LOCATION());
    if (backupSet) {
        backupSet->growSkipped(record, SkipExcluded, false);
    }
}

void Uploader::Impl::reportUnreadableFolder(Path_cref path, const boost::system::error_code& error) {
    CFSObject record;
    record.setLocalPath(path);
    const std::string reason = fmt::format("Can't read folder: {}", error.message());
    keepFirstError(std::make_exception_ptr(emitFileEvent(backupSet, record, reason, logs::ERROR, QS_SOURCE_LOCATION())));
}

void Uploader::Impl::walkTree(const std::shared_ptr<AsyncSemaphore>& join, Path_cref top, const CFSObject& topFolder) {
    namespace fs = boost::filesystem;
    auto& source = *svc<CFSObjectSource>();
    // Folders still to list, each with its cloud folder. Entry rules as in the backup scan; a
    // folder that can't be listed is reported and the walk goes on with the others.
    std::vector<std::pair<Path, CFSObject>> pending{{top, topFolder}};
    while (!pending.empty()) {
        checkInterrupt();
        auto [dir, cloudDir] = std::move(pending.back());
        pending.pop_back();
        boost::system::error_code error;
        fs::directory_iterator it(dir, error);
        FolderNames names;
        for (; !error && it != fs::directory_iterator(); it.increment(error)) {
            const Path entry = it->path();
            boost::system::error_code statusError;
            const fs::file_status status = fs::status(entry, statusError);
            const EntryVerdict verdict = judgeEntry(entry, status, names);
            if (verdict.kind == EntryVerdict::Ignore) {
                QS_LOG_EXTRA(logs::INFO, logContext, "Upload skipped path {} because {}", entry, verdict.reason);
                continue;
            }
            if (verdict.kind == EntryVerdict::Skip) {
                leaveOut(entry, verdict.reason);
                continue;
            }
            if (fs::is_regular_file(status)) {
                CFSObject::Opt file = source.findInCloud(cloudDir.getTrunkPath() / CFSObject::cloudNameOf(entry.filename().string()),
                                                         FindObjectParams{std::nullopt, 0, FileOnly}, false);
                reviveIfArchived(file, entry, cloudDir);
                folderTotal += util::fileSize(entry);
                startChild(join, entry, cloudDir);
            } else if (fs::is_directory(status) && !fs::is_symlink(fs::symlink_status(entry, statusError))) {
                // Linked folders are not followed: a link may lead back into the tree.
                CFSObject::Opt made = source.createDirectoryAndParents(
                    cloudDir.getTrunkPath() / CFSObject::cloudNameOf(entry.filename().string()), true, backupSet);
                if (!made) {
                    throw std::runtime_error(fmt::format("Error directory creation {}", entry));
                }
                made->setLocalPath(entry);
                pending.emplace_back(entry, *made);
            } else if (statusError) {
                leaveOut(entry, fmt::format("Filesystem object access error: {}", statusError.message()));
            }
            reportFolderProgress();
        }
        if (error) {
            reportUnreadableFolder(dir, error);
        }
    }
}

void Uploader::Impl::onFolderDone(Uploader::Ptr self) {
    owner->finished(self);
}

void Uploader::Impl::onChildFinished(Uploader::Ptr child) {
    const std::exception_ptr childError = child->error();
    if (childError) {
        keepFirstError(childError);
    } else if (const auto object = child->cloudObject()) {
        folderDone += object->getSize();
    }
    reportFolderProgress();
}

void Uploader::Impl::reportFolderProgress() {
    if (!folder) {
        return;
    }
    const uint64_t size = folderTotal.load();
    const uint64_t done = folderDone.load();
    const uint64_t percent =
        size == 0 ? 0 : static_cast<uint64_t>(static_cast<double>(done) / static_cast<double>(size) * 100.0);
    CFSObject::Event state = CFSObject::Uploading;
    if (done != 0 && done >= size) {
        state = currentError() ? CFSObject::UploadingError : CFSObject::Uploaded;
    }
    uploadEventSignal(nlohmann::json{{"localPath", folder->getLocalPath().string()},
                                     {"cloudPath", folder->getTrunkPath().string()},
                                     {"size", size},
                                     {"progress", percent},
                                     {"state", CFSObject::eventToString(state)},
                                     {"details", ""},
                                     {"isFile", false}});
    owner->progress(size, done);
}

// ---- Progress, interruption, events ----

void Uploader::Impl::checkInterrupt() {
    if (!backupSet) {
        return;
    }
    try {
        backupSet->checkStopRequested();
    } catch (...) {
        BOOST_THROW_EXCEPTION(http::BreakExecution("Interrupt occurred", "", false));
    }
}

void Uploader::Impl::notify(CFSObject::Event event, const std::string& details, uint64_t percent) {
    const CFSObject object = cloudObject ? *cloudObject : CFSObject();
    fileEventSignal(backupSet, object, event, details);
    uploadEventSignal(nlohmann::json{{"localPath", object.getLocalPath().string()},
                                     {"cloudPath", object.getTrunkPath().string()},
                                     {"size", object.getSize()},
                                     {"progress", percent},
                                     {"state", CFSObject::eventToString(event)},
                                     {"details", details},
                                     {"isFile", object.isFile()}});
}

void Uploader::Impl::onBytesUploaded(unsigned long long n) {
    if (progress) {
        progress->updateProgress(n, true);
    }
    if (backupSet) {
        backupSet->throttleBytes(n);
        if (backupSet->isPaused()) {
            throw "pauseTime";
        }
    }
}

void Uploader::Impl::checkObjectChanges() {
    if (shadow) {
        return;
    }
    const time_t now = std::time(nullptr);
    if (lastChangeCheck + 5 >= now && reportIntervalSeconds.load() != 0) {
        return;
    }
    lastChangeCheck = now;
    const Path& path = cloudObject->getLocalPath();
    if (util::fileSize(path) == cloudObject->getSize() &&
        std::chrono::time_point_cast<std::chrono::seconds>(util::lastWriteTime(path)) ==
            std::chrono::time_point_cast<std::chrono::seconds>(cloudObject->getLastModified())) {
        return;
    }
    objectChanged = true;
    throw report(util::existsRegularFile(path) ? "File was changed during the uploading"
                                               : "File was deleted during the uploading",
                 logs::INFO, QS_SOURCE_LOCATION());
}

// ---- Account space, shadow copies, compression ----

void Uploader::Impl::handleOverlimit(Uploader::Ptr self) {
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

void Uploader::Impl::makeShadowIfNeed() {
    try {
        boost::iostreams::file_descriptor_source probe(cloudObject->getLocalPath().string(), std::ios::in);
        if (probe.is_open()) {
            return;
        }
        throw std::runtime_error("Can't open the file");
    } catch (const std::exception&) {
    }
    try {
        shadow.reset();
        shadow = std::make_unique<VShadowFile>(cloudObject->getLocalPath());
        cloudObject->setSize(util::fileSize(shadow->getShadowPath()));
        cloudObject->setLastModified(util::lastWriteTime(shadow->getShadowPath()));
        QS_LOG_EXTRA(logs::TRACE, logContext, "Upload {} from shadow copy {}", cloudObject->getLocalPath(),
                     shadow->getShadowPath());
    } catch (...) {
        shadow.reset();
        const std::string text = currentExceptionInfo();
        QS_LOG_EXTRA(logs::TRACE, logContext, "Unable create shadow copy: {}", text);
        throw report(fmt::format("Unable to open file for reading: {}", text), logs::INFO, QS_SOURCE_LOCATION());
    }
}

bool Uploader::Impl::shouldCompress(Path_cref localPath, uintmax_t size) {
    if (size < minCompressedSize || !useCompressionSetting.toBool()) {
        return false;
    }
    std::string ext = localPath.extension().string();
    if (!ext.empty() && ext.front() == '.') {
        ext.erase(0, 1);
    }
    for (const auto& listed : svc<AccountInfo>()->listCompressionExts()) {
        if (listed == ext) {
            return true;
        }
    }
    return false;
}

Path Uploader::Impl::readPath() const {
    return shadow ? shadow->getShadowPath() : cloudObject->getLocalPath();
}

std::unique_ptr<std::istream> Uploader::Impl::openContent() const {
    if (content) {
        return content->open();
    }
    return openFileStream(readPath());
}

// ---- Preparation and creation ----

bool Uploader::Impl::fillRecipe(rest::TokenMethod& tokenMethod, rest::CryptoMethod& cryptoMethod) const {
    const CFSObject& object = *cloudObject;
    if (!object.isFile()) {
        tokenMethod = rest::TokenNone;
        cryptoMethod = rest::CryptoNone;
        return false;
    }
    if (object.getSize() == 0) {
        tokenMethod = rest::TokenUnknown;
        cryptoMethod = rest::CryptoUnknown;
        return false;
    }
    cryptoMethod = rest::CryptoNone;
    if (!encrypt) {
        tokenMethod = compress ? rest::TokenNoneCompressed : rest::TokenNone;
        return compress;
    }
    tokenMethod = compress ? rest::TokenX500KCompressed : rest::TokenX500K;
    const bool tripleDes = backupSet && backupSet->encryptionAlgorithm() == "DES-EDE3";
    if (object.getType() == CFSObject::ENC_FILE) {
        cryptoMethod =
            tripleDes || ClientInfo::getPersonalKey().empty() ? rest::CryptoUserBin3DESKey : rest::CryptoUserBinKey;
    } else {
        cryptoMethod = tripleDes ? rest::CryptoQSV3DESKey : rest::CryptoQuillBinKey;
    }
    return compress;
}

void Uploader::Impl::raisePartSize(uint64_t size) {
    if ((size - 1) / partSize + 1 > maxUploadParts) {
        partSize = (size - 1) / maxUploadParts + 1;
    }
}

void Uploader::Impl::prepareContent() {
    const uint64_t size = cloudObject->getSize();
    prepared = Prepared{};
    content.reset();
    if (size == 0) {
        return;
    }
    const Path tmpDir = svc<SettingsManager>()->getTmpDir(true);
    ScopedTimer timer([this](std::chrono::duration<double> elapsed) {
        QS_LOG_EXTRA(logs::TRACE, logContext, "Upload {} prepared in {:.3f}s", cloudObject->getLocalPath(),
                     elapsed.count());
    });
    partSize = static_cast<uint64_t>(multipartPartSizeSetting.toInt()) << 20;
    raisePartSize(size);

    // First pass: the digest of the (compressed) plaintext, which is the source of the content
    // key. The compressed bytes are kept so that the file is compressed only once; so are the
    // raw bytes of a small file, so that it is read only once.
    std::shared_ptr<PreparedContent> stage;
    uint64_t streamSize = 0;
    crypto::Vstring md5;
    crypto::Vstring sha1;
    try {
        PassProgress counter(this, CFSObject::phasePreparationPass1, size);
        crypto::HashInterface md5Pass("MD5");
        std::optional<crypto::HashInterface> sha1Pass;
        if (!encrypt) {
            sha1Pass.emplace("SHA1");
        }
        if (compress || size <= PreparedContent::defaultMemoryLimit) {
            stage = std::make_shared<PreparedContent>(tmpDir);
        }
        boost::iostreams::filtering_istream in;
        if (compress) {
            in.push(iostreams::lzma_compressor(
                iostreams::lzma_params(static_cast<uint32_t>(lzmaLevelSetting.toInt()), false), uploadBlockSize));
        }
        auto file = openFileStream(readPath());
        in.push(*file);
        drain(in, [&](const char* data, std::streamsize n) {
            md5Pass.update(data, static_cast<size_t>(n));
            if (sha1Pass) {
                sha1Pass->update(data, static_cast<size_t>(n));
            }
            if (stage) {
                stage->append(data, n);
            }
            counter.updateProgress(static_cast<uintmax_t>(n), false);
        });
        in.reset();
        if (stage) {
            stage->finish();
        }
        streamSize = counter.done();
        if (compress) {
            if (streamSize == 0) {
                throw std::runtime_error("Compressed object size is zero");
            }
            publishText(fmt::format("Compressed size {}B", streamSize));
        }
        md5 = md5Pass.digest();
        if (!encrypt) {
            sha1 = sha1Pass->digest();
            if (streamSize == 0) {
                throw std::runtime_error("Object size is zero");
            }
            prepared.eTag = md5.toHexString();
        }
        hashKey = md5;
        if (hashKey.empty()) {
            throw std::runtime_error("Can't create hash");
        }
    } catch (const http::BreakExecution& e) {
        throw report(fmt::format("File compression break due: {}", e.what()), logs::INFO, QS_SOURCE_LOCATION());
    } catch (const std::exception& e) {
        throw report(fmt::format("File compression break due: {}", e.what()), logs::INFO, QS_SOURCE_LOCATION());
    }

    wrapContentKey();

    if (!encrypt) {
        prepared.sha1 = sha1;
        prepared.streamSize = streamSize;
        content = stage;
        return;
    }

    // Second pass: encipher the first pass's output to learn the size and digests of what S3
    // will hold, keeping those bytes for the S3 write.
    try {
        PassProgress counter(this, CFSObject::phasePreparationPass2, size);
        crypto::HashInterface md5Pass("MD5");
        crypto::HashInterface sha1Pass("SHA1");
        auto enciphered = std::make_shared<PreparedContent>(tmpDir);
        boost::iostreams::filtering_istream in;
        in.push(crypto::CryptoFilter(crypto::EncProps(true, cipherName, hashKey, hashKey), tokenSize));
        std::unique_ptr<std::istream> source = stage ? stage->open() : openFileStream(readPath());
        in.push(*source);
        drain(in, [&](const char* data, std::streamsize n) {
            md5Pass.update(data, static_cast<size_t>(n));
            sha1Pass.update(data, static_cast<size_t>(n));
            enciphered->append(data, n);
            counter.updateProgress(static_cast<uintmax_t>(n), false);
        });
        in.reset();
        enciphered->finish();
        prepared.sha1 = sha1Pass.digest();
        prepared.eTag = md5Pass.digest().toHexString();
        prepared.streamSize = counter.done();
        if (prepared.streamSize == 0) {
            throw std::runtime_error("Object size is zero");
        }
        publishText(fmt::format("Encrypted size {}B", prepared.streamSize));
        content = enciphered;
    } catch (const std::exception& e) {
        throw report(fmt::format("File encryption break due: {}", e.what()), logs::INFO, QS_SOURCE_LOCATION());
    }
}

void Uploader::Impl::wrapContentKey() {
    const std::string basicPhrase = svc<AccountInfo>()->getBasicPhrase();
    if (basicPhrase.empty()) {
        throw report("Empty BasicPhrase", logs::INFO, QS_SOURCE_LOCATION());
    }
    const bool tripleDes = backupSet && backupSet->encryptionAlgorithm() == "DES-EDE3";
    if (cloudObject->getType() == CFSObject::ENC_FILE) {
        std::string userKey;
        if (tripleDes) {
            userKey = ClientInfo::getPasswordHash();
            cipherName = "DES-EDE3";
        } else {
            userKey = ClientInfo::getPersonalKey();
            if (userKey.empty()) {
                userKey = ClientInfo::getPasswordHash();
                cipherName = "DES-EDE3";
            }
        }
        const std::string userPhrase = AccountInfo::makeUserPhrase(userKey);
        if (userPhrase.empty()) {
            throw report("Empty UserPhrase", logs::INFO, QS_SOURCE_LOCATION());
        }
        try {
            prepared.encryptedHashKey = crypto::cryptBuffer(
                hashKey, crypto::EncProps(true, "AES256", crypto::toVstring(userPhrase), crypto::toVstring(basicPhrase)));
        } catch (const std::exception& e) {
            throw report(fmt::format("HashKey encryption error: {}", e.what()), logs::INFO, QS_SOURCE_LOCATION());
        }
    } else {
        if (encrypt && tripleDes) {
            cipherName = "DES-EDE3";
        }
        try {
            const crypto::Vstring phrase = crypto::toVstring(basicPhrase);
            prepared.encryptedHashKey = crypto::cryptBuffer(hashKey, crypto::EncProps(true, "AES256", phrase, phrase));
        } catch (const std::exception& e) {
            throw report(fmt::format("HashKey encryption error: {}", e.what()), logs::INFO, QS_SOURCE_LOCATION());
        }
    }
    if (prepared.encryptedHashKey.empty()) {
        throw report("Encode key hash generation failed", logs::INFO, QS_SOURCE_LOCATION());
    }
}

void Uploader::Impl::prepareIfNeeded() {
    if (!cloudObject->isFile() || preparedReady) {
        return;
    }
    if (!util::existsPath(cloudObject->getLocalPath())) {
        throw report("File is missing", logs::INFO, QS_SOURCE_LOCATION());
    }
    makeShadowIfNeed();
    compress = shouldCompress(cloudObject->getLocalPath(), cloudObject->getSize());
    prepareContent();
    preparedReady = true;
}

rest::CreateResponse Uploader::Impl::createCfsTrunkObject() {
    // A folder made from a cloud path carries a placeholder local path: only files are read.
    prepareIfNeeded();
    rest::CreateInfo info(*cloudObject);
    info.parentShareToken = parent.getShareToken();
    fillRecipe(info.tokenMethod, info.cryptoMethod);
    if (cloudObject->isFile()) {
        info.encryptedSize = prepared.streamSize;
        info.encryptedHashKey = prepared.encryptedHashKey;
        info.sha1Signature = prepared.sha1;
        info.eTag = prepared.eTag;
    }
    commitSize = cloudObject->isFile() ? prepared.streamSize : 0;
    commitETag = prepared.eTag;
    // The content key's source (bHashKey) is key material and is never logged.
    if (logHashesSetting.toBool()) {
        const Path& local = cloudObject->getLocalPath();
        QS_LOG_EXTRA(logs::TRACE, logContext, "eTag {} : {}", local, prepared.eTag);
        QS_LOG_EXTRA(logs::TRACE, logContext, "bSignature {} : {}", local, prepared.sha1.toHexString());
    }
    if (svc<AccountInfo>()->getFreeSpace() < cloudObject->getSize()) {
        rest::CreateResponse full;
        full.storageLimitExceeded = true;
        return full;
    }
    if (cloudObject->isFile()) {
        markPending();
    }
    ScopedTimer timer([this](std::chrono::duration<double> elapsed) {
        QS_LOG_EXTRA(logs::TRACE, logContext, "Upload {} created on service in {:.3f}s", cloudObject->getLocalPath(),
                     elapsed.count());
    });
    try {
        return rest::postFile(info);
    } catch (const std::exception& e) {
        throw report(fmt::format("Upload failed due server error {}", e.what()), logs::INFO, QS_SOURCE_LOCATION());
    }
}

// ---- The sequence of one file ----

bool Uploader::Impl::savedPartsMatch(const db::MultipartUploadRecord& record) {
    if (record.eTags.empty() || record.size != prepared.streamSize) {
        return false;
    }
    const uint64_t parts = record.eTags.size();
    if (parts * partSize < record.uploadedSize || (parts - 1) * partSize >= std::max<uint64_t>(record.uploadedSize, 1)) {
        return false;
    }
    auto in = openContent();
    std::vector<char> buffer(uploadBlockSize);
    for (const auto& eTag : record.eTags) {
        crypto::HashInterface md5("MD5");
        uint64_t left = partSize;
        uint64_t got = 0;
        while (left != 0 && *in) {
            in->read(buffer.data(), static_cast<std::streamsize>(std::min<uint64_t>(left, buffer.size())));
            const auto n = static_cast<uint64_t>(in->gcount());
            md5.update(buffer.data(), n);
            got += n;
            left -= n;
        }
        if (got == 0 || md5.digest().toHexString() != unquotedLower(eTag)) {
            return false;
        }
    }
    return true;
}

bool Uploader::Impl::reuseSavedUpload(std::string& location) {
    auto& dao = *svc<db::MultipartUploadDAO>();
    savedUpload = dao.getUploadByLocalPath(cloudObject->getLocalPath());
    if (!savedUpload) {
        return false;
    }
    QS_LOG_EXTRA(logs::TRACE, logContext, "Saved multi-part upload found for {}", cloudObject->getLocalPath());
    const CFSObject& saved = savedUpload->object;
    bool reusable = saved.getSize() == cloudObject->getSize() &&
                    std::chrono::time_point_cast<std::chrono::seconds>(saved.getLastModified()) ==
                        std::chrono::time_point_cast<std::chrono::seconds>(cloudObject->getLastModified());
    if (reusable) {
        // A run that did not prepare this content itself (a new uploader after a stop or a
        // restart) derives it again; it continues only when what S3 already holds is the start of
        // exactly that stream, so a resumed object never mixes keys, ciphers or part sizes.
        prepareIfNeeded();
        rest::TokenMethod tokenMethod{};
        rest::CryptoMethod cryptoMethod{};
        fillRecipe(tokenMethod, cryptoMethod);
        reusable = tokenMethod == savedUpload->tokenMethod && cryptoMethod == savedUpload->cryptoMethod &&
                   savedPartsMatch(*savedUpload);
    }
    std::string renewed;
    if (reusable) {
        renewed = renewedLocation(*savedUpload);
        reusable = !renewed.empty();
    }
    if (!reusable) {
        abortSavedUpload(*savedUpload);
        // The row stays an upload in flight: the object it names may still take the content.
        dao.removeRecord(saved);
        savedUpload.reset();
        QS_LOG_EXTRA(logs::TRACE, logContext, "Removed saved multi-part upload for {}", cloudObject->getLocalPath());
        return false;
    }
    const Path localPath = cloudObject->getLocalPath();
    cloudObject = saved;
    cloudObject->setLocalPath(localPath);
    location = renewed;
    // A record written before credentials were kept out of it loses them now.
    if (savedUpload->createMessage != withoutCredentials(renewed)) {
        savedUpload->createMessage = withoutCredentials(renewed);
        dao.update(*savedUpload);
    }
    commitSize = savedUpload->size;
    return true;
}

void Uploader::Impl::asyncUpload(Uploader::Ptr self) {
    WatchDogHelper watchDog(svc<WatchDog>().operator->(), asyncUploadName);
    try {
        const Path localPath = cloudObject->getLocalPath();
        uploadActiveSignal(true, localPath);
        QS_LOG_EXTRA(logs::INFO, logContext, "Starting upload file {} -> {} ({}) ...", localPath,
                     cloudObject->getTrunkPath(), humanReadableSize(static_cast<double>(cloudObject->getSize())));
        ActiveObject active{localPath, cloudObject->getTrunkPath(), CFSObject::phasePreparationPass1, 0,
                            static_cast<int64_t>(cloudObject->getSize())};
        if (backupSet) {
            backupSet->setActiveObject(active);
        }
        struct Guard {
            Impl* impl;
            ActiveObject active;
            ~Guard() {
                try {
                    uploadActiveSignal(false, active.localPath);
                    if (impl->backupSet) {
                        impl->backupSet->removeActiveObject(active);
                    }
                } catch (...) {
                }
            }
        } guard{this, active};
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
    startTime = std::chrono::steady_clock::now();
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
        if (!reuseSavedUpload(location) && !reuseCreatedObject(location)) {
            const rest::CreateResponse created = createCfsTrunkObject();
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
            publishText(fmt::format("Created {}", cloudObject->getTrunkPath().string()));
            finalizeUpload(self, versionId, false);
            return;
        }
        markInFlight();
        startTime = std::chrono::steady_clock::now();
        const rest::CommitCreateResponse result = createS3Object(location);
        if (result.rejected) {
            if (--brokenLeft == 0) {
                throw std::runtime_error("Service error (broken upload)");
            }
            continue;
        }
        if (restartRequested) {
            restartRequested = false;
            continue;
        }
        if (backupSet && backupSet->isPaused()) {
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

CfsId Uploader::Impl::pendingId() const {
    // FNV-1a: the same path gives the same id in every run, so a new placeholder replaces the
    // old one.
    uint64_t hash = 14695981039346656037ULL;
    for (const unsigned char c : cloudObject->getLocalPath().string()) {
        hash = (hash ^ c) * 1099511628211ULL;
    }
    return -static_cast<CfsId>(hash >> 2) - 1;
}

void Uploader::Impl::markPending() {
    CFSObject marker = *cloudObject;
    marker.setId(pendingId());
    marker.setUpload(true);
    marker.setUploaded(currentTimePoint());
    const auto connection = svc<db::DAOService>()->getConnection();
    db::SQLTransaction transaction(*connection);
    // A row an earlier run left for this file was not taken up (its object is gone or already
    // made a version): from now on only the new object counts.
    auto& cache = *svc<db::CFSDAO>();
    for (int rows = 0; rows < 8; ++rows) {
        const CFSObject::Opt stale = cache.getUploadByLocalPath(cloudObject->getLocalPath());
        if (!stale) {
            break;
        }
        svc<db::MultipartUploadDAO>()->remove(*stale);
    }
    cache.store(marker);
}

void Uploader::Impl::forgetPending() {
    CFSObject marker;
    marker.setId(pendingId());
    svc<db::MultipartUploadDAO>()->remove(marker);
}

void Uploader::Impl::markInFlight() {
    CFSObject marker = *cloudObject;
    marker.setUpload(true);
    marker.setUploaded(currentTimePoint());
    const auto connection = svc<db::DAOService>()->getConnection();
    db::SQLTransaction transaction(*connection);
    svc<db::CFSDAO>()->store(marker);
    forgetPending();
}

CFSObject::Opt Uploader::Impl::lastRunObject(const CFSObject& marker) {
    if (marker.getId() > 0) {
        return rest::getFileMetadata(marker.getId(), parent.getShareToken(), parent);
    }
    if (marker.getId() == 0) {
        return std::nullopt;
    }
    const Path& trunkPath = cloudObject->getTrunkPath();
    const std::list<CFSObject> chain = rest::getFileMetadata(trunkPath);
    if (chain.empty() || !util::pathEquals(chain.back().getTrunkPath(), trunkPath)) {
        QS_LOG_EXTRA(logs::TRACE, logContext, "The last run created no object for {}", cloudObject->getLocalPath());
        return std::nullopt;
    }
    return chain.back();
}

bool Uploader::Impl::finishCommittedUpload(const Uploader::Ptr& self) {
    if (!cloudObject->isFile()) {
        return false;
    }
    const CFSObject::Opt marker = svc<db::CFSDAO>()->getUploadByLocalPath(cloudObject->getLocalPath());
    if (!marker || marker->getId() == 0) {
        return false;
    }
    QS_LOG_EXTRA(logs::TRACE, logContext, "Upload of {} in flight: object {}", cloudObject->getLocalPath(), marker->getId());
    CFSObject::Opt cloud;
    try {
        cloud = lastRunObject(*marker);
    } catch (const std::exception& e) {
        QS_LOG_EXTRA(logs::TRACE, logContext, "No service record of the upload in flight of {}: {}",
                     cloudObject->getLocalPath(), e.what());
        return false;
    }
    const auto seconds = [](TimePoint time) { return std::chrono::time_point_cast<std::chrono::seconds>(time); };
    // The service takes the file's time with the object's creation and makes the object actual
    // again only with a committed content; the size it keeps is that of the stored stream.
    if (!cloud || !cloud->isFile() || !cloud->isActual() ||
        seconds(cloud->getLastModified()) != seconds(cloudObject->getLastModified())) {
        return false;
    }
    cloudObject->setId(cloud->getId());
    cloudObject->setParentId(cloud->getParentId());
    cloudObject->setUploaded(cloud->getUploaded());
    cloudObject->setLastChanged(cloud->getLastChanged());
    cloudObject->setUpload(false);
    {
        const auto connection = svc<db::DAOService>()->getConnection();
        db::SQLTransaction transaction(*connection);
        svc<db::MultipartUploadDAO>()->remove(*marker);
        forgetPending();
        svc<db::CFSDAO>()->store(*cloudObject);
    }
    savedUpload.reset();
    QS_LOG_EXTRA(logs::INFO, logContext, "Upload of {} was committed before the last run ended; nothing is sent again",
                 cloudObject->getLocalPath());
    notify(CFSObject::Uploaded, "", 0);
    if (backupSet) {
        backupSet->growTransferred(*cloudObject, false);
        backupSet->growRemaining(*cloudObject, true);
    }
    owner->finished(self);
    return true;
}

bool Uploader::Impl::reuseCreatedObject(std::string& location) {
    if (!cloudObject->isFile() || cloudObject->getSize() == 0) {
        return false;
    }
    const CFSObject::Opt marker = svc<db::CFSDAO>()->getUploadByLocalPath(cloudObject->getLocalPath());
    const auto seconds = [](TimePoint time) { return std::chrono::time_point_cast<std::chrono::seconds>(time); };
    if (!marker || marker->getId() == 0) {
        return false;
    }
    if (marker->getSize() != cloudObject->getSize() ||
        seconds(marker->getLastModified()) != seconds(cloudObject->getLastModified())) {
        QS_LOG_EXTRA(logs::TRACE, logContext, "The file {} changed since the last run created its object",
                     cloudObject->getLocalPath());
        return false;
    }
    CFSObject::Opt cloud;
    try {
        cloud = lastRunObject(*marker);
        if (!cloud || !cloud->isFile() || cloud->getState() != CFSObject::INCOMPLETE ||
            seconds(cloud->getLastModified()) != seconds(cloudObject->getLastModified())) {
            QS_LOG_EXTRA(logs::TRACE, logContext, "The object created for {} before is not waiting for content ({})",
                         cloudObject->getLocalPath(), cloud ? std::to_string(cloud->getState()) : std::string("none"));
            return false;
        }
        // The object keeps the recipe of its creation: it takes this content only when the
        // content is made the same way now (settings may have changed in between).
        prepareIfNeeded();
        rest::TokenMethod tokenMethod{};
        rest::CryptoMethod cryptoMethod{};
        fillRecipe(tokenMethod, cryptoMethod);
        const rest::FileDownloadInfo stored = rest::getFileDownloadInfo(*cloud);
        if (stored.tokenMethod != tokenMethod || stored.cryptoMethod != cryptoMethod) {
            QS_LOG_EXTRA(logs::TRACE, logContext, "The object created for {} before has another recipe",
                         cloudObject->getLocalPath());
            return false;
        }
        location = rest::getMultipartToken(*cloud);
    } catch (const std::exception& e) {
        QS_LOG_EXTRA(logs::TRACE, logContext, "The object created for {} before can't take its content: {}",
                     cloudObject->getLocalPath(), e.what());
        return false;
    }
    cloudObject->setId(cloud->getId());
    cloudObject->setParentId(cloud->getParentId());
    commitSize = prepared.streamSize;
    commitETag = prepared.eTag;
    QS_LOG_EXTRA(logs::TRACE, logContext, "Upload of {} goes on into the object the last run created",
                 cloudObject->getLocalPath());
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
    CFSObject::Opt replaced;
    if (cloudObject->isFile() && versionId != 0) {
        replaced = svc<db::CFSDAO>()->getCFSDataByObjID(versionId);
        if (!replaced) {
            replaced = rest::getFileMetadata(versionId, parent.getShareToken(), parent);
        }
        if (replaced) {
            replaced->setState(CFSObject::VERSION);
            replaced->setLastChanged(cloudObject->getUploaded());
            if (backupSet && backupSet->maxVersionsNumber() == 0) {
                svc<CFSObjectSource>()->changeObjectState(backupSet, *replaced, CFSObject::LOCAL_DELETED_PURGED);
                QS_LOG_EXTRA(logs::TRACE, logContext, "The version of {} (last changed {}, uploaded {}) was purged",
                             replaced->getLocalPath(), timeText(replaced->getLastChanged()),
                             timeText(replaced->getUploaded()));
            } else {
                QS_LOG_EXTRA(logs::TRACE, logContext, "The object  was turned to version {} (last changed {}, uploaded {})",
                             replaced->getLocalPath(), timeText(replaced->getLastChanged()),
                             timeText(replaced->getUploaded()));
                svc<db::CFSDAO>()->store(*replaced);
            }
        }
    }
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - startTime).count();
    const std::string speed =
        elapsed > 0 ? ", " + humanReadableSpeed(static_cast<double>(commitSize) * 8 / elapsed) : std::string();
    const std::string verb = replaced ? "Uploaded replacement for file" : "Uploaded new file";
    const std::string sender = backupSet ? fmt::format(" sent by '{}'", backupSet->name()) : std::string();
    const std::string tail = sentToS3 ? fmt::format(" ({}B{})", cloudObject->getSize(), speed)
                                      : std::string(". File duplication detected. Created by reference");
    const std::string message = fmt::format("{} {} -> {}{} in {:.3f}s{}", verb, cloudObject->getLocalPath(),
                                            cloudObject->getTrunkPath(), sender, elapsed, tail);
    QS_LOG_EXTRA(logs::INFO, logContext, "{}", message);
    publishText(message);
    notify(CFSObject::Uploaded, "", 0);
    if (backupSet) {
        backupSet->growTransferred(*cloudObject, false);
        if (replaced) {
            backupSet->growTransferred(*replaced, true);
        }
        backupSet->growRemaining(*cloudObject, true);
    }
    cloudObject->setUpload(false);
    {
        // The in-flight row (and any resume record with it) gives way to the object's row.
        const auto connection = svc<db::DAOService>()->getConnection();
        db::SQLTransaction transaction(*connection);
        if (cloudObject->isFile()) {
            svc<db::MultipartUploadDAO>()->remove(*cloudObject);
            forgetPending();
        }
        svc<db::CFSDAO>()->store(*cloudObject);
    }
    content.reset();
    preparedReady = false;
    owner->finished(self);
}

// ---- S3 write ----

Uploader::Impl::ContentLocation Uploader::Impl::parseContentLocation(const std::string& text) {
    std::vector<std::string> parts;
    boost::algorithm::split(parts, text, [](char c) { return c == '|'; });
    if (parts.size() > 6 && parts[0] == "MULTI_PART") {
        return ContentLocation{parts[1], parts[2], parts[3], parts[4], parts[5], parts[6],
                               parts.size() == 8 ? parts[7] : std::string()};
    }
    // The text carries credentials: only its shape is told.
    throw report(fmt::format("Unrecognized ContentLocation format: '{}'", describeLocation(text)), logs::INFO,
                 QS_SOURCE_LOCATION());
}

std::string Uploader::Impl::withoutCredentials(const std::string& location) {
    std::vector<std::string> parts;
    boost::algorithm::split(parts, location, [](char c) { return c == '|'; });
    for (size_t i = 4; i < parts.size() && i <= 6; ++i) {
        parts[i].clear();
    }
    return boost::algorithm::join(parts, "|");
}

std::string Uploader::Impl::renewedLocation(const db::MultipartUploadRecord& record) {
    std::vector<std::string> stored;
    boost::algorithm::split(stored, record.createMessage, [](char c) { return c == '|'; });
    try {
        const std::string location = rest::getMultipartToken(record.object);
        std::vector<std::string> fresh;
        boost::algorithm::split(fresh, location, [](char c) { return c == '|'; });
        if (stored.size() > 6 && fresh.size() > 6 && fresh[0] == "MULTI_PART" && stored[2] == fresh[2] &&
            stored[3] == fresh[3]) {
            return location;
        }
        QS_LOG_EXTRA(logs::TRACE, logContext, "Saved multi-part upload of {} names another place than the service",
                     cloudObject->getLocalPath());
    } catch (const std::exception& e) {
        QS_LOG_EXTRA(logs::TRACE, logContext, "No credentials to resume the upload of {}: {}",
                     cloudObject->getLocalPath(), e.what());
    }
    return {};
}

void Uploader::Impl::abortSavedUpload(const db::MultipartUploadRecord& record) {
    try {
        std::vector<std::string> parts;
        boost::algorithm::split(parts, rest::getMultipartToken(record.object), [](char c) { return c == '|'; });
        if (parts.size() < 7 || parts[0] != "MULTI_PART") {
            throw std::runtime_error("the service gave no multi-part credentials");
        }
        // The upload lies under the key the record names, whatever the object's key is now.
        std::vector<std::string> stored;
        boost::algorithm::split(stored, record.createMessage, [](char c) { return c == '|'; });
        const bool storedPlace = stored.size() > 3 && stored[0] == "MULTI_PART" && !stored[2].empty() && !stored[3].empty();
        const std::string& bucket = storedPlace ? stored[2] : parts[2];
        const std::string& key = storedPlace ? stored[3] : parts[3];
        const amazons3client::S3Credentials credentials{parts[4], parts[5], util::base64Decode(parts[6])};
        if (!record.uploadId.empty()) {
            const amazons3client::S3Client client(bucket, key, credentials);
            const http::reply reply = client.abortMultipartUpload(record.uploadId);
            QS_LOG_EXTRA(logs::TRACE, logContext, "Saved multi-part upload of {} aborted in S3 ({})",
                         cloudObject->getLocalPath(), reply.status);
        }
        // A record without an upload id: the run ended before it learnt the id S3 gave.
        abortOpenUploads(bucket, key, credentials);
    } catch (const std::exception& e) {
        QS_LOG_EXTRA(logs::WARNING, logContext, "Can't abort the saved multi-part upload of {}: {}",
                     cloudObject->getLocalPath(), e.what());
    }
}

void Uploader::Impl::abortOpenUploads(const std::string& bucket, const std::string& key,
                                     const amazons3client::S3Credentials& credentials) {
    try {
        const amazons3client::S3Client client(bucket, key, credentials);
        const http::reply listing = client.listMultipartUploads();
        if (listing.status != 200) {
            throw amazons3client::S3Error(listing, "List multi-part uploads");
        }
        for (const auto& id : amazons3client::S3Client::openUploadIds(listing.body, key)) {
            const http::reply reply = client.abortMultipartUpload(id);
            QS_LOG_EXTRA(logs::TRACE, logContext, "Open multi-part upload of {} left by an earlier run aborted ({})",
                         cloudObject->getLocalPath(), reply.status);
        }
    } catch (const std::exception& e) {
        QS_LOG_EXTRA(logs::TRACE, logContext, "Can't list the open multi-part uploads of {}: {}",
                     cloudObject->getLocalPath(), e.what());
    }
}

void Uploader::Impl::dropSavedUpload() {
    if (savedUpload) {
        abortSavedUpload(*savedUpload);
    }
    // The row of the upload in flight stays: the next run takes up the object the service made
    // (a new creation would turn it into a version).
    svc<db::MultipartUploadDAO>()->removeRecord(*cloudObject);
    savedUpload.reset();
}

std::string Uploader::Impl::describeLocation(const std::string& text) {
    std::vector<std::string> parts;
    boost::algorithm::split(parts, text, [](char c) { return c == '|'; });
    std::string shape = parts.front().substr(0, 16);
    for (size_t i = 1; i < parts.size(); ++i) {
        shape += i < 4 ? "|" + parts[i] : "|***";
    }
    return shape;
}

void Uploader::Impl::tokenExpired(amazons3client::MultipartSink& sink) {
    QS_LOG_EXTRA(logs::TRACE, logContext, "Upload time window expired. Renew multi-part token...");
    const std::string location = rest::getMultipartToken(*cloudObject);
    const ContentLocation parts = parseContentLocation(location);
    const std::string token = util::base64Decode(parts.sessionToken);
    sink.setAccessKeyId(parts.accessKeyId);
    sink.setSecretKey(parts.secretAccessKey);
    sink.setSessionToken(token);
    if (savedUpload && savedUpload->createMessage != withoutCredentials(location)) {
        savedUpload->createMessage = withoutCredentials(location);
        svc<db::MultipartUploadDAO>()->update(*savedUpload);
    }
}

void Uploader::Impl::onPartUploaded(unsigned long long uploadedSize, const std::list<std::string>& eTags) {
    if (savedUpload) {
        savedUpload->uploadedSize = uploadedSize;
        savedUpload->eTags.assign(eTags.begin(), eTags.end());
        svc<db::MultipartUploadDAO>()->update(*savedUpload);
    }
    if (progress) {
        progress->commit();
    }
}

void Uploader::Impl::onUploadBroken() {
    svc<db::MultipartUploadDAO>()->removeRecord(*cloudObject);
    savedUpload.reset();
    restartRequested = true;
}

rest::CommitCreateResponse Uploader::Impl::createS3Object(const std::string& location) {
    rest::CommitCreateResponse result;
    checkInterrupt();
    notify(CFSObject::Uploading, "", 0);
    if (backupSet) {
        backupSet->setActiveObject({cloudObject->getLocalPath(), cloudObject->getTrunkPath(),
                                    CFSObject::phaseUploading, 0, static_cast<int64_t>(cloudObject->getSize())});
    }
    const ContentLocation parts = parseContentLocation(location);
    http::BackoffDelayObject backoff;
    bool firstAttempt = true;
    for (int attempt = 1;; ++attempt) {
        if (restartRequested) {
            return result;
        }
        if (attempt > maxS3WriteAttempts) {
            throw report(fmt::format("S3 upload failed: no success after {} attempts", maxS3WriteAttempts), logs::INFO,
                         QS_SOURCE_LOCATION());
        }
        backoff.wait();
        const std::string token = util::base64Decode(parts.sessionToken);
        // The temporary credentials stay inside the process: they are never published, not
        // even to a command-line listener.
        publishText(fmt::format("Multi-part uploading to s3://{}/{}", parts.bucket, parts.key));
        bool retry = false;
        try {
            amazons3client::MultipartSink sink(parts.bucket, parts.key, parts.accessKeyId, parts.secretAccessKey,
                                               commitSize, &*cloudObject);
            sink.chunkSize(partSize);
            sink.setSessionToken(token);
            sink.tokenExpired.connect([this](amazons3client::MultipartSink& s) { tokenExpired(s); });
            sink.retrying.connect([this](amazons3client::MultipartSink&) {
                if (progress) {
                    progress->pending = 0;
                }
            });
            sink.bytesSent.connect([this](unsigned long long n) { onBytesUploaded(n); });
            sink.setMultipart(commitSize > static_cast<uint64_t>(multipartSinceSizeSetting.toInt()) * mebibyte);
            if (firstAttempt) {
                QS_LOG_EXTRA(logs::TRACE, logContext, "{} S3 uploading {} ...",
                             sink.isMultipart() ? "Multi-part" : "Single-part", cloudObject->getLocalPath());
                firstAttempt = false;
            }
            if (sink.isMultipart()) {
                if (!savedUpload) {
                    db::MultipartUploadRecord record;
                    record.object = *cloudObject;
                    record.size = commitSize;
                    record.createMessage = withoutCredentials(location);
                    // The record's age is that of the upload: the start-up clean-up drops only
                    // records that are weeks old, never one of the last run.
                    record.object.setUploaded(currentTimePoint());
                    fillRecipe(record.tokenMethod, record.cryptoMethod);
                    savedUpload = record;
                }
                sink.partUploaded.connect([this](unsigned long long uploaded, const std::list<std::string>& eTags) {
                    onPartUploaded(uploaded, eTags);
                });
                sink.uploadBroken.connect([this](amazons3client::MultipartSink&) { onUploadBroken(); });
                if (!savedUpload->uploadId.empty()) {
                    sink.reInit(savedUpload->uploadId, savedUpload->uploadedSize,
                                std::list<std::string>(savedUpload->eTags.begin(), savedUpload->eTags.end()));
                } else {
                    // The record exists before S3 makes the upload: a run that ends before the
                    // record learns the upload id leaves the next one the key to find it under.
                    svc<db::MultipartUploadDAO>()->insert(*savedUpload);
                    abortOpenUploads(parts.bucket, parts.key,
                                     {parts.accessKeyId, parts.secretAccessKey, util::base64Decode(parts.sessionToken)});
                    savedUpload->uploadId = sink.init();
                    svc<db::MultipartUploadDAO>()->update(*savedUpload);
                }
            }
            try {
                writeS3(sink);
                commitETag = sink.etag();
                {
                    ScopedTimer timer([this](std::chrono::duration<double> elapsed) {
                        QS_LOG_EXTRA(logs::TRACE, logContext, "Upload {} finalized on service on s3 in {:.3f}s",
                                     cloudObject->getLocalPath(), elapsed.count());
                    });
                    result = rest::putFile(rest::CommitInfo(*cloudObject, commitSize, commitETag, ""));
                }
                // The record goes only once the service has answered the commit: a commit lost
                // on the way is repeated from it. The row stays an upload in flight until the
                // upload is recorded as done, so a run ending in between finds the commit.
                if (savedUpload) {
                    svc<db::MultipartUploadDAO>()->removeRecord(*cloudObject);
                    savedUpload.reset();
                }
                if (result.rejected) {
                    QS_LOG_EXTRA(logs::TRACE, logContext, "Upload {} broken or not found on server",
                                 cloudObject->getLocalPath());
                    restartRequested = true;
                } else {
                    networkTroubleFlag = false;
                }
            } catch (...) {
                retry = retryAfterWriteFailure();
                if (!retry) {
                    return rest::CommitCreateResponse{};
                }
            }
        } catch (const http::BreakExecution&) {
            throw;
        } catch (const std::exception& e) {
            throw report(fmt::format("S3 upload failed: {}", e.what()), logs::INFO, QS_SOURCE_LOCATION());
        }
        if (!retry) {
            return result;
        }
    }
}

bool Uploader::Impl::retryAfterWriteFailure() {
    if (restartRequested) {
        return false;
    }
    if (backupSet && backupSet->isPaused()) {
        return false;
    }
    if (objectChanged) {
        BOOST_THROW_EXCEPTION(http::BreakExecution(currentExceptionInfo(), "", false));
    }
    networkTroubleFlag = true;
    try {
        // A failed write arrives as a stream failure carrying the sink's own exception.
        try {
            throw;
        } catch (const std::ios_base::failure& failure) {
            if (const auto* nested = boost::get_error_info<amazons3client::nested_exception_ptr>(failure)) {
                boost::rethrow_exception(*nested);
            }
            throw;
        }
    } catch (const amazons3client::S3Error&) {
        throw;
    } catch (const http::BreakExecution&) {
        throw;
    } catch (const std::exception& e) {
        QS_LOG_EXTRA(logs::TRACE, logContext, "S3 upload {} failed due {}", cloudObject->getLocalPath(), e.what());
        http::Client::testConnection(uploadConnectionTestUrlSetting.value());
        QS_LOG_EXTRA(logs::TRACE, logContext, "Test network connection successful");
        return true;
    }
}

void Uploader::Impl::writeS3(amazons3client::MultipartSink& sink) {
    ScopedTimer timer([this](std::chrono::duration<double> elapsed) {
        QS_LOG_EXTRA(logs::TRACE, logContext, "Upload {} put on s3 in {:.3f}s", cloudObject->getLocalPath(),
                     elapsed.count());
    });
    progress = std::make_shared<PassProgress>(this, CFSObject::phaseUploading, commitSize);
    struct Release {
        Impl* impl;
        ~Release() { impl->progress.reset(); }
    } release{this};
    std::unique_ptr<std::istream> in;
    try {
        in = openContent();
    } catch (...) {
        objectChanged = true;
        throw;
    }
    drain(*in, [&](const char* data, std::streamsize n) { sink.write(data, n); });
    sink.close();
}

} // namespace qs
