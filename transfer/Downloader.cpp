#include "transfer/Downloader.h"

#include "cloud/AccountInfo.h"
#include "cloud/CFSObjectSource.h"
#include "cloud/ClientInfo.h"
#include "cloud/RestFiles.h"
#include "core/LocalNames.h"
#include "cloud/S3Error.h"
#include "core/CFSDAO.h"
#include "core/MultiThreadExecutor.h"
#include "core/Setting.h"
#include "core/SettingsManager.h"
#include "core/Signals.h"
#include "core/WatchDog.h"
#include "http/BackoffDelayObject.h"
#include "http/Client.h"
#include "http/ExchangeWatch.h"
#include "http/FileContentWriter.h"
#include "transfer/FileEvent.h"
#include "http/HttpError.h"
#include "http/RequestRetries.h"
#include "transfer/TargetFolder.h"
#include "transfer/TransferLogContext.h"
#include "utils/FileModes.h"
#include "utils/CryptoAlgorithms.h"
#include "utils/CryptoFilter.h"
#include "utils/HashFilter.h"
#include "utils/LzmaFilter.h"
#include "utils/SQLiteHelper.h"
#include "utils/StringUtil.h"
#include "utils/TimeUtil.h"
#include "utils/Util.h"

#include <boost/filesystem/operations.hpp>
#include <boost/iostreams/categories.hpp>
#include <boost/iostreams/copy.hpp>
#include <boost/iostreams/device/array.hpp>
#include <boost/iostreams/device/file.hpp>
#include <boost/iostreams/filtering_stream.hpp>
#include <boost/iostreams/operations.hpp>
#include <boost/scope_exit.hpp>
#include <boost/throw_exception.hpp>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include <unistd.h>

namespace qs {

boost::signals2::signal<void(bool, boost::filesystem::path)> downloadActiveSignal;
boost::signals2::signal<void(const nlohmann::json&)> downloadStateSignal;
Setting emulateDownloadFilesSetting{"EmulateDownloadFiles", "no", "Restore directory structure and create zero size files"};

namespace {

namespace fs = boost::filesystem;
using SteadyClock = std::chrono::steady_clock;

// The frozen answer of the download info; turned into "Glacier frozen file" by the worker.
struct GlacierPostpone {};

// Local targets being written now; a second download of one of them is refused.
std::recursive_mutex activeTargetMutex;
std::unordered_set<std::string> activeTargetPaths;
// Sizes of the files whose download passed the free-space checks and has not ended.
std::atomic<uint64_t> reservedDownloadBytes{0};
// Makes the names of cache and part files unique per download, so that two downloads of one
// object never share a file.
std::atomic<uint64_t> downloadFileSerial{0};

void publishDownloadText(const nlohmann::json& value) {
    if (!jsonOutputSignal.empty()) {
        jsonOutputSignal(value);
    }
}


std::string timeText(TimePoint time) {
    return toIsoString(std::chrono::duration_cast<std::chrono::seconds>(time.time_since_epoch()).count());
}

std::string threadText() {
    std::ostringstream text;
    text << std::this_thread::get_id();
    return text.str();
}

// The set-up that deciphers the file keys of the service's answers: the phrases stay the same
// over a whole restore.
crypto::EncProps fileKeyProps(const std::string& userPhrase, const std::string& basicPhrase) {
    static crypto::KeptEncProps kept;
    return kept.get(false, crypto::cipherAES256, userPhrase, basicPhrase);
}

// The raw object as it comes in: in memory while it is small, as most files of a restore are,
// which spares creating, reading and removing a cache file for each; beyond the limit in the
// cache file, so that a large object never sits in memory.
class RawContent : public http::Client::ContentSink {
public:
    static constexpr uint64_t memoryLimit = 1024 * 1024;

    explicit RawContent(std::string path) : path_(std::move(path)) {}
    RawContent(const RawContent&) = delete;
    RawContent& operator=(const RawContent&) = delete;
    ~RawContent() override {
        if (file_) {
            file_.reset();
            util::removeFile(Path(path_));
        }
    }

    void write(uint64_t offset, const char* data, size_t size) override {
        if (!file_ && offset + size > memoryLimit) {
            spill();
        }
        if (file_) {
            file_->seek(offset);
            file_->write(data, size);
            return;
        }
        if (memory_.size() < offset + size) {
            memory_.resize(offset + size);
        }
        std::memcpy(memory_.data() + offset, data, size);
    }

    void truncate(uint64_t size) override {
        if (file_) {
            file_->truncate(size);
        } else if (size < memory_.size()) {
            memory_.resize(size);
        }
    }

    bool inFile() const { return file_.has_value(); }
    const std::string& path() const { return path_; }
    const std::string& memory() const { return memory_; }
    uint64_t size() const { return file_ ? util::fileSize(Path(path_)) : memory_.size(); }

private:
    void spill() {
        // Never written through whatever an earlier process left under the name.
        util::removeFile(Path(path_));
        {
            std::ofstream create(path_, std::ios::binary | std::ios::trunc);
            if (!create) {
                throw std::runtime_error("Can't open target file " + path_);
            }
        }
        file_.emplace(path_, nullptr, 0);
        file_->write(memory_.data(), memory_.size());
        std::string().swap(memory_);
    }

    std::string path_;
    std::string memory_;
    std::optional<http::FileContentWriter> file_;
};

// A link or a file where the walk from the root needs a folder, or a path that leaves the root.
bool isLinkInTheWay(const std::error_code& code) {
    return code.value() == ELOOP || code.value() == ENOTDIR || code.value() == EXDEV;
}

// Local failures that no later attempt cures: the file ends with a job error at once.
bool isPermanentLocalFailure(const std::error_code& code) {
    if (code.category() != std::generic_category() && code.category() != std::system_category()) {
        return false;
    }
    switch (code.value()) {
    case ENAMETOOLONG:
    case ENOSPC:
    case EDQUOT:
    case EACCES:
    case EPERM:
    case EROFS:
    case ELOOP:
    case ENOTDIR:
    case EISDIR:
        return true;
    default:
        return false;
    }
}

struct ScopeExit {
    explicit ScopeExit(std::function<void()> action) : action(std::move(action)) {}
    ScopeExit(const ScopeExit&) = delete;
    ScopeExit& operator=(const ScopeExit&) = delete;
    std::function<void()> action;
    ~ScopeExit() {
        if (action) {
            action();
        }
    }
};

} // namespace

class Downloader::Impl {
public:
    Impl(Downloader* owner, DeviceSet::Ptr job);

    bool downloadRecursive();
    bool download();

    // A folder download's walk over its tree: the local folder of every folder listed so far,
    // and how many files there are and how many were placed.
    struct FolderWalk {
        struct Place {
            Path trunk;
            Path local;
        };
        struct Stop {};
        std::unordered_map<CfsId, Place> places;
        uint64_t files = 0;
        uint64_t placed = 0;
        uint64_t counter = 0;
        // Folders that could not be made (the files below them count among the files).
        uint64_t foldersFailed = 0;
        // What went wrong first, for the walk's own error.
        std::string firstFailure;
        void failed(const std::string& text) {
            if (firstFailure.empty()) {
                firstFailure = text;
            }
        }
    };
    // The child with its local path below its folder's, from its cloud name (empty when that is
    // no plain name); none when its folder has no place.
    std::optional<CFSObject> placeChild(const FolderWalk& walk, const CFSObject& child) const;
    // First walk: makes a folder child and counts the files; second walk: downloads a file child.
    void makeChild(FolderWalk& walk, const CFSObject& listed);
    void fetchChild(FolderWalk& walk, const CFSObject& listed);
    // Reports a child that can't be downloaded as an error of that child.
    void childFailed(FolderWalk& walk, const CFSObject& child, const std::string& text, const SourceLocation& location);
    // The text of the failure the last download() stored, and whether a later attempt may cure it.
    std::pair<std::string, bool> lastFailure() const;
    bool keepOriginal() const;
    void resetState();
    void checkObjectChanges();
    void checkInterrupt();
    void fillInfoResult();
    // Fetches the object and writes its content into a new part: copied as it is, or decoded
    // (deciphered, decompressed, its digest checked against the file key).
    void getObjectPayload();
    std::string personalKeyWhenNeeded() const;
    void copyPlainPart(const RawContent& raw);
    crypto::Vstring decryptFileKey(const std::string& personalKey) const;
    void decodePart(const RawContent& raw, const crypto::Vstring& fileKey);
    void decodeInto(const RawContent& raw, const crypto::Vstring& fileKey, crypto::HashFilter& digest);
    void downloadPayloadREST(http::Client::ContentSink& sink);
    void progressCallback(uint64_t total, uint64_t done, bool sending);
    void notifyState(CFSObject::Event event, const std::string& details);
    void notifyFolderState(bool error, bool finished);
    void fillLogContext(nlohmann::json& extra) const;
    http::BreakExecution report(const std::string& message, logs::LogLevel level, const SourceLocation& location) const;
    void checkLocalPath();
    void removePartFile();

    // Counts the decoded bytes into the job's activity list and gives a stop request its chance.
    class PassProgress {
    public:
        typedef char char_type;
        struct category : boost::iostreams::input, boost::iostreams::filter_tag, boost::iostreams::multichar_tag {};
        PassProgress(Impl* owner, std::string stage) : owner_(owner), stage_(std::move(stage)) {}
        template <typename Source>
        std::streamsize read(Source& source, char* s, std::streamsize n) {
            const std::streamsize got = boost::iostreams::read(source, s, n);
            if (got <= 0) {
                return got;
            }
            svc<WatchDog>()->touch("qs::Downloader::Impl::PassProgress::read");
            owner_->checkInterrupt();
            passed_ += static_cast<uint64_t>(got);
            if (owner_->job) {
                const CFSObject& object = *owner_->current;
                owner_->job->setActiveObject(ActiveObject{object.getLocalPath(), object.getTrunkPath(), stage_,
                                                          static_cast<int64_t>(passed_),
                                                          static_cast<int64_t>(object.getSize())});
            }
            return got;
        }

    private:
        Impl* owner_;
        std::string stage_;
        uint64_t passed_ = 0;
    };

    Downloader* owner;
    DeviceSet::Ptr job;
    // The temporary folder, made sure of by the download that uses it.
    Path tmpDir;
    std::string firstCachePath;
    // The folder nothing of this download writes outside of, opened once (given by a restore, or
    // opened at the first use), whether it was given, the target's folder reached from it, and
    // the part file being written in that.
    std::shared_ptr<const TargetFolder> rootFolder;
    bool rootGiven = false;
    std::optional<TargetFolder> target;
    PartFile part;
    // The placed file's write time, once a file download put its file in place.
    std::optional<TimePoint> placedWrite;
    // Refuses a second download of the local path while this one runs (false: refused, reported
    // and kept as the error); `release` ends the claim.
    bool claimTarget(ScopeExit& release);
    // The two kinds of object: a folder made, or a file fetched (or made empty) and placed.
    void downloadFolder();
    uint64_t downloadFile();
    // With keep-original, the local path becomes a numbered name that is free now.
    void takeVersionNameWhenKept();
    void openTarget();
    // The folder `local` reached from the root: a restore's missing folders are made on the way.
    TargetFolder reachFolder(const Path& local);
    // Makes the folder object's local folder: below the root, or, for a folder download's own
    // folder, as the root itself.
    TargetFolder makeFolder(const Path& local);
    // The report of a target folder that can't be reached (a link on the way is permanent).
    http::BreakExecution targetFailure(const Path& folder, const std::system_error& e);
    // Creates the part file in the target folder and fills it: `fill` writes its bytes.
    void writePart(const std::function<void(PartFile&)>& fill);
    // Puts the written part in place under the local path (numbered first with keep-original),
    // with the cloud time; its size.
    uint64_t placePart();
    // A permanent local failure becomes a job error (no retry); anything else is rethrown.
    void reportLocalFailure(const std::system_error& e);
    SteadyClock::time_point lastProgressTime{};
    SteadyClock::time_point transferStart{};
    uint64_t lastDone = 0;
    uint64_t rawSize = 0;
    CFSObject::Opt current;
    rest::FileDownloadInfo info;
    std::atomic<uint64_t> percent{0};
    SteadyClock::time_point lastStatusTime{};
    SteadyClock::time_point lastMessageTime{};
    uint64_t localSizeAtStart = 0;
    bool keepOriginalFlag = true;
    std::atomic<uint64_t> folderDone{0};
    CFSObject::Opt folder;
    std::exception_ptr error;
    mutable std::mutex errorMutex;
    // The folder that nothing of this download may leave.
    Path root;
    std::function<void(nlohmann::json&)> logContext;
};

Downloader::Impl::Impl(Downloader* owner, DeviceSet::Ptr job)
    : owner(owner), job(std::move(job)), logContext([this](nlohmann::json& extra) { fillLogContext(extra); }) {
    resetState();
}

void Downloader::Impl::fillLogContext(nlohmann::json& extra) const {
    fillTransferLogContext(extra, job.get(), current);
}

http::BreakExecution Downloader::Impl::report(const std::string& message, logs::LogLevel level,
                                              const SourceLocation& location) const {
    return emitFileEvent(job, current ? *current : CFSObject(), message, level, location);
}

void Downloader::Impl::resetState() {
    info.url.clear();
    placedWrite.reset();
    lastStatusTime = SteadyClock::time_point{};
    lastMessageTime = SteadyClock::time_point{};
    percent = 0;
    keepOriginalFlag = true;
}

bool Downloader::Impl::keepOriginal() const {
    return job ? job->overwriteDirective() == 3 : keepOriginalFlag;
}

void Downloader::Impl::notifyState(CFSObject::Event event, const std::string& details) {
    static const CFSObject none;
    const CFSObject& object = current ? *current : none;
    // Only when someone listens: the job pointer the signal takes is counted on the job's holder
    // through signals of its own at every copy.
    if (!fileEventSignal.empty()) {
        fileEventSignal(job, object, event, details);
    }
    // A document per state change of every file: made only when someone listens.
    if (downloadStateSignal.empty()) {
        return;
    }
    downloadStateSignal(nlohmann::json{{"localPath", object.getLocalPath().string()},
                                       {"cloudPath", object.getTrunkPath().string()},
                                       {"size", object.getSize()},
                                       {"progress", percent.load()},
                                       {"state", CFSObject::eventToString(event)},
                                       {"details", details},
                                       {"isFile", object.isFile()}});
}

void Downloader::Impl::notifyFolderState(bool failed, bool finishedWalk) {
    if (downloadStateSignal.empty()) {
        return;
    }
    const uint64_t size = folder->getSize();
    const uint64_t done = folderDone.load();
    int event = CFSObject::Downloading;
    if (finishedWalk || (done != 0 && done >= size)) {
        event = CFSObject::Downloaded + (failed ? 1 : 0);
    }
    const uint64_t progress = size == 0 ? 0 : static_cast<uint64_t>(static_cast<double>(done) * 100 / static_cast<double>(size));
    downloadStateSignal(nlohmann::json{{"localPath", folder->getLocalPath().string()},
                                       {"cloudPath", folder->getTrunkPath().string()},
                                       {"size", size},
                                       {"progress", progress},
                                       {"state", CFSObject::eventToString(static_cast<CFSObject::Event>(event))},
                                       {"details", ""},
                                       {"isFile", false}});
}

// A local path that a cloud name made must stay inside the folder of the download.
void Downloader::Impl::checkLocalPath() {
    const Path& local = current->getLocalPath();
    if (root.empty()) {
        return;
    }
    // Once the root is open, every folder and file below it is reached from its descriptor one
    // name at a time and a link on the way is refused there: the path's text alone must stay
    // inside. Before that, the path is resolved against the root.
    const bool inside = rootFolder && rootFolder->path() == root
                            ? names::isLexicallyInside(root, local, names::FolderItself::Accepted)
                            : names::isInsideFolder(root, local, names::FolderItself::Accepted);
    if (!inside) {
        throw report(fmt::format("Refused local path {}: it leaves the target folder {}", local, root), logs::ERROR,
                     QS_SOURCE_LOCATION());
    }
}

void Downloader::Impl::checkObjectChanges() {
    if (!job || !job->isSyncJob()) {
        return;
    }
    const Path& local = current->getLocalPath();
    const uint64_t size = util::fileSize(local);
    const TimePoint modified = util::lastWriteTime(local);
    if (size == 0) {
        return;
    }
    if (size == localSizeAtStart && modified <= current->getLastModified()) {
        return;
    }
    throw report(fmt::format("Target file changed locally when downloading. Local file last modified at {}, size is "
                             "{}B. Cloud file last modified at {}, size is {}B",
                             timeText(modified), size, timeText(current->getLastModified()), current->getSize()),
                 logs::ERROR, QS_SOURCE_LOCATION());
}

void Downloader::Impl::checkInterrupt() {
    if (!job) {
        return;
    }
    bool interrupted = false;
    try {
        job->checkStopRequested();
        interrupted = job->isPaused();
    } catch (...) {
        interrupted = true;
    }
    if (interrupted) {
        BOOST_THROW_EXCEPTION(http::BreakExecution("Interrupt occurred", "", false));
    }
}

void Downloader::Impl::progressCallback(uint64_t total, uint64_t done, bool sending) {
    svc<WatchDog>()->touch("void qs::Downloader::Impl::progressCallback(qs::CfsSize, qs::CfsSize, bool)");
    if (sending) {
        return;
    }
    checkObjectChanges();
    checkInterrupt();
    if (done == 0) {
        percent = 0;
    }
    if (total != 0) {
        owner->progress(total, done);
    }
    const uint64_t pct = total == 0 ? 0 : static_cast<uint64_t>(static_cast<double>(done) * 100 / static_cast<double>(total));
    const CFSObject& object = *current;
    if (job) {
        job->setActiveObject(ActiveObject{object.getLocalPath(), object.getTrunkPath(), CFSObject::phaseDownloading,
                                          static_cast<int64_t>(done), static_cast<int64_t>(object.getSize())});
    }
    auto now = SteadyClock::now();
    uint64_t secondsLeft = 0;
    if (done != 0) {
        const double elapsed = std::chrono::duration<double>(now - transferStart).count();
        if (elapsed > 0) {
            secondsLeft = static_cast<uint64_t>(static_cast<double>(total - std::min(total, done)) /
                                                (static_cast<double>(done) / elapsed));
        }
    }
    if (now - lastStatusTime > std::chrono::milliseconds(500)) {
        notifyState(CFSObject::Downloading, fmt::format("{}% {}B/{}B {}s", pct, done, total, secondsLeft));
        percent = pct;
        lastStatusTime = now;
    }
    if (!jsonOutputSignal.empty() && now - lastMessageTime > std::chrono::seconds(1)) {
        jsonOutputSignal(nlohmann::json(fmt::format("{:5}% [{}B/{}B] {}s", pct, done, total, secondsLeft)));
        lastMessageTime = now;
    }
    now = SteadyClock::now();
    lastProgressTime = now;
    if (done == 0) {
        transferStart = now;
    }
    lastDone = done;
}

void Downloader::Impl::fillInfoResult() {
    try {
        info = rest::getFileDownloadInfo(*current);
    } catch (const std::exception& e) {
        throw report(e.what(), logs::ERROR, QS_SOURCE_LOCATION());
    }
    if (info.frozen) {
        notifyState(CFSObject::DownloadPreparation, "Pending from glacier storage");
        throw GlacierPostpone{};
    }
}

void Downloader::Impl::downloadPayloadREST(http::Client::ContentSink& sink) {
    http::BackoffDelayObject pacer;
    // Why the last attempt failed, as a person reads it ("the storage reset the connection",
    // "the storage answered 500 Internal Server Error"). A 5xx is an answer, repeated at the same
    // pace, counted: a run that gives up ends on the storage's wait first (cloud/WaitWatch.h), and
    // the paced attempts outlast ServiceWaitTimeout's default before the file fails with it.
    std::string lastFailure;
    for (int attempt = 1; attempt <= 10; ++attempt) {
        if (attempt > 1) {
            http::countRetry(http::RetriedService::S3);
            QS_LOG_EXTRA(logs::INFO, logContext, "S3 download failed in the thread {}: {}. Sleep before next attempt {}s",
                         threadText(), lastFailure, pacer.delay());
        }
        pacer.wait();
        try {
            sink.truncate(0);
            // Every round is watched as an exchange with the storage: its failures count against
            // the storage's wait, which a run that gives up ends (cloud/WaitWatch.h).
            http::Client::downloadTo(
                sink, info.url, [this](uint64_t total, uint64_t done, bool sending) { progressCallback(total, done, sending); },
                "the storage");
            return;
        } catch (const http::BreakExecution& e) {
            QS_LOG_EXTRA(logs::TRACE, logContext, "Download interrupted {} : {}", current->getTrunkPath(), e.what());
            throw report("User stopped job", logs::INFO, QS_SOURCE_LOCATION());
        } catch (const http::HttpError& e) {
            const amazons3client::S3Error s3(e.response(), "GET Object");
            const int status = e.response().status;
            if (status >= 400 && status <= 499) {
                QS_LOG_EXTRA(logs::INFO, logContext, "The storage refused GET Object: {} {}", s3.code(), s3.message());
                // The report names the file and its object.
                throw report(status == 404 ? std::string("The storage holds no content (it answered 404) for")
                                           : fmt::format("The storage refused to give the content (it answered {}{}{}) of",
                                                         status, s3.message().empty() ? "" : ": ", s3.message()),
                             logs::ERROR, QS_SOURCE_LOCATION());
            }
            QS_LOG_EXTRA(logs::TRACE, logContext, "Recovering S3 download error: {} {}", s3.code(), s3.message());
            lastFailure = "the storage " + http::exchange_watch::failureReason(e.response());
        } catch (const std::exception& e) {
            QS_LOG_EXTRA(logs::TRACE, logContext, "Recovering S3 download error: {}", e.what());
            lastFailure = "the storage " + http::exchange_watch::failureReason(e);
        }
    }
    throw report(fmt::format("S3 download failed: {}", lastFailure), logs::INFO, QS_SOURCE_LOCATION());
}

void Downloader::Impl::removePartFile() {
    if (target && !part.name().empty()) {
        target->remove(part.name());
    }
    part = PartFile();
}

void Downloader::Impl::openTarget() {
    const Path folder = current->getLocalPath().parent_path();
    try {
        target.emplace(reachFolder(folder));
    } catch (const std::system_error& e) {
        if (isLinkInTheWay(e.code())) {
            throw targetFailure(folder, e);
        }
        reportLocalFailure(e);
        throw report(fmt::format("Target path {} not found", folder), logs::INFO, QS_SOURCE_LOCATION());
    }
    TargetFolder::runAfterCheck(folder);
}

TargetFolder Downloader::Impl::reachFolder(const Path& local) {
    if (!rootFolder) {
        // The root is the user's choice: a link there is taken as it stands now, once.
        rootFolder = std::make_shared<const TargetFolder>(root, false);
    }
    return rootFolder->reach(local, rootGiven);
}

TargetFolder Downloader::Impl::makeFolder(const Path& local) {
    if (rootFolder) {
        return rootFolder->reach(local, true);
    }
    // A folder download's own folder becomes the root of its tree: made in its parent (or taken
    // when it is there) and opened from the parent's descriptor, never a link, whoever put it there
    // after the name was found free.
    Path top = local;
    if (top.filename() == ".") {
        top = top.parent_path();
    }
    rootFolder = std::make_shared<const TargetFolder>(TargetFolder::makeOwnFolder(top));
    return rootFolder->reach(local, false);
}

http::BreakExecution Downloader::Impl::targetFailure(const Path& folder, const std::system_error& e) {
    return report(fmt::format("Refused target folder {}: {}", folder, TargetFolder::failureText(e)), logs::ERROR,
                  QS_SOURCE_LOCATION());
}

void Downloader::Impl::reportLocalFailure(const std::system_error& e) {
    if (isPermanentLocalFailure(e.code())) {
        throw report(fmt::format("Can't write {}: {}", current->getLocalPath(), e.what()), logs::ERROR,
                     QS_SOURCE_LOCATION());
    }
}

void Downloader::Impl::writePart(const std::function<void(PartFile&)>& fill) {
    part = target->createPart(current->getLocalPath().filename().string());
    fill(part);
}

void Downloader::Impl::takeVersionNameWhenKept() {
    if (keepOriginal()) {
        current->setLocalPath(CFSObjectSource::createLocalVersionFileName(*current));
    }
}

uint64_t Downloader::Impl::placePart() {
    takeVersionNameWhenKept();
    const Path& local = current->getLocalPath();
    if (local.parent_path() != target->path()) {
        throw report(fmt::format("Refused local path {}: it leaves the target folder {}", local, target->path()),
                     logs::ERROR, QS_SOURCE_LOCATION());
    }
    try {
        const TargetFolder::Placed placed = target->place(part, local.filename().string(), current->getLastModified());
        // As util::fileFacts reads it: whole seconds on the server clock.
        placedWrite = std::chrono::system_clock::from_time_t(toServerTime(placed.modified.tv_sec));
        return placed.size;
    } catch (const std::system_error& e) {
        removePartFile();
        // The part was written whole: what failed here is the ground under it (the part removed
        // or replaced, its folder changed), and another attempt meets the same hand. The file
        // ends now rather than wait through the retry schedule.
        // The system's word for what failed; the part file it came from is no business of the user.
        QS_LOG_EXTRA(logs::INFO, logContext, "Placing the download failed: {}", e.what());
        throw report(fmt::format("Can't put the download in place ({}):", e.code().message()), logs::ERROR,
                     QS_SOURCE_LOCATION());
    }
}

void Downloader::Impl::getObjectPayload() {
    const std::string personalKey = personalKeyWhenNeeded();
    // The raw object stays in memory or goes to the temporary folder (RawContent); the decoded
    // content beside the target, so that the final rename never crosses volumes and never
    // exposes a partial file.
    const uint64_t serial = ++downloadFileSerial;
    firstCachePath = (tmpDir / fmt::format("obj{}-{}.dcache1", current->getId(), serial)).string();
    // Removes the cache file, if the content went there, on every path out.
    RawContent raw(firstCachePath);

    downloadPayloadREST(raw);
    notifyState(CFSObject::DownloadPreparation, "");
    rawSize = raw.size();
    if (rawSize == 0) {
        throw report("Download failed. File is empty", logs::ERROR, QS_SOURCE_LOCATION());
    }
    if (info.isNotEncrypted() && !info.isCompressed()) {
        copyPlainPart(raw);
    } else {
        decodePart(raw, decryptFileKey(personalKey));
    }
    percent = 100;
}

std::string Downloader::Impl::personalKeyWhenNeeded() const {
    if (info.cryptoMethod != rest::CryptoUserBinKey) {
        return {};
    }
    std::string personalKey = ClientInfo::getPersonalKey();
    if (personalKey.empty()) {
        throw report("Personal key required for decryption", logs::ERROR, QS_SOURCE_LOCATION());
    }
    return personalKey;
}

void Downloader::Impl::copyPlainPart(const RawContent& raw) {
    try {
        if (!raw.inFile()) {
            writePart([&](PartFile& out) { out.write(raw.memory().data(), raw.memory().size()); });
            return;
        }
        // The part's name is taken first; the cache file then moves in over it, or is copied
        // into it from another file system.
        writePart([](PartFile&) {});
        if (target->adoptInto(Path(raw.path()), part)) {
            return;
        }
        std::ifstream in(raw.path(), std::ios::binary);
        std::vector<char> buffer(65536);
        while (in) {
            in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
            part.write(buffer.data(), static_cast<size_t>(in.gcount()));
        }
        if (in.bad()) {
            throw std::runtime_error("Can't read " + raw.path());
        }
    } catch (const std::system_error& e) {
        reportLocalFailure(e);
        throw report(fmt::format("File copy error: {}", e.what()), logs::INFO, QS_SOURCE_LOCATION());
    } catch (const std::exception& e) {
        throw report(fmt::format("File copy error: {}", e.what()), logs::INFO, QS_SOURCE_LOCATION());
    }
}

crypto::Vstring Downloader::Impl::decryptFileKey(const std::string& personalKey) const {
    const std::string basicPhrase = svc<AccountInfo>()->getBasicPhrase();
    std::string userPhrase = basicPhrase;
    if (info.cryptoMethod == rest::CryptoUserBinKey) {
        userPhrase = AccountInfo::makeUserPhrase(personalKey);
    } else if (info.cryptoMethod == rest::CryptoUserBin3DESKey) {
        userPhrase = AccountInfo::makeUserPhrase(ClientInfo::getPasswordHash());
    }
    if (userPhrase.empty() || basicPhrase.empty()) {
        throw report("Empty or null strPassX|strPassB ", logs::ERROR, QS_SOURCE_LOCATION());
    }
    crypto::Vstring fileKey;
    try {
        fileKey = crypto::cryptBuffer(info.decryptionKey, fileKeyProps(userPhrase, basicPhrase));
    } catch (const std::exception& e) {
        throw report(fmt::format("Cannot decrypt encrypted key: {}", e.what()), logs::ERROR, QS_SOURCE_LOCATION());
    }
    if (fileKey.size() > 16) {
        throw report("Cannot decrypt encrypted key", logs::ERROR, QS_SOURCE_LOCATION());
    }
    return fileKey;
}

void Downloader::Impl::decodePart(const RawContent& raw, const crypto::Vstring& fileKey) {
    try {
        crypto::HashFilter digest("MD5");
        decodeInto(raw, fileKey, digest);
        if (digest.digest() != fileKey) {
            throw std::runtime_error("CRC does not match");
        }
    } catch (const http::BreakExecution&) {
        removePartFile();
        throw;
    } catch (const std::system_error& e) {
        removePartFile();
        reportLocalFailure(e);
        throw report(fmt::format("File decryption break due: {}", e.what()), logs::INFO, QS_SOURCE_LOCATION());
    } catch (const std::exception& e) {
        removePartFile();
        throw report(fmt::format("File decryption break due: {}", e.what()), logs::INFO, QS_SOURCE_LOCATION());
    }
}

void Downloader::Impl::decodeInto(const RawContent& raw, const crypto::Vstring& fileKey, crypto::HashFilter& digest) {
    // Every stage moves the pieces the loop below asks for: at the filters' default buffer of
    // 128 bytes, each stage would run per 128 bytes, and the progress stage would update the
    // job's activity list, touch the watchdog and look for a stop request as often.
    constexpr std::streamsize piece = 16384;
    // The cache file is read, and the part written, in larger pieces: a system call each.
    constexpr std::streamsize filePiece = 256 * 1024;
    const std::string cipherName = info.isTripleDes() ? "DES-EDE3" : "AES256";
    boost::iostreams::filtering_istream in;
    in.push(PassProgress(this, CFSObject::phasePostProcessing), piece);
    if (info.isCompressed()) {
        in.push(iostreams::lzma_decompressor(piece), piece);
    }
    in.push(boost::ref(digest), piece);
    if (!info.isNotEncrypted()) {
        in.push(crypto::CryptoFilter(crypto::EncProps(false, cipherName, fileKey, fileKey), info.tokenSize()), piece);
    }
    if (raw.inFile()) {
        in.push(boost::iostreams::file_source(raw.path(), std::ios::in | std::ios::binary), filePiece);
    } else {
        in.push(boost::iostreams::array_source(raw.memory().data(), raw.memory().size()), piece);
    }
    // End of input sets failbit too; only a failure of a stage may throw, and it throws its own
    // exception.
    in.exceptions(std::ios::badbit);
    writePart([&](PartFile& out) {
        // Left as allocated: every byte written is read into it first.
        const auto buffer = std::make_unique_for_overwrite<char[]>(static_cast<size_t>(filePiece));
        while (true) {
            in.read(buffer.get(), filePiece);
            const std::streamsize got = in.gcount();
            if (got > 0) {
                out.write(buffer.get(), static_cast<size_t>(got));
            }
            if (in.eof()) {
                break;
            }
        }
    });
}

bool Downloader::Impl::claimTarget(ScopeExit& release) {
    if (keepOriginal()) {
        return true;
    }
    std::lock_guard lock(activeTargetMutex);
    const std::string key = current->getLocalPath().string();
    if (!activeTargetPaths.insert(key).second) {
        // Reported to the job and kept as the outcome, so the caller sees the refusal.
        auto refused = report("Second entrance to download same target file", logs::ERROR, QS_SOURCE_LOCATION());
        std::lock_guard errorLock(errorMutex);
        error = std::make_exception_ptr(refused);
        return false;
    }
    release.action = [key] {
        std::lock_guard lock(activeTargetMutex);
        activeTargetPaths.erase(key);
    };
    return true;
}

bool Downloader::Impl::download() {
    const Path cloudPath = current->getTrunkPath();
    downloadActiveSignal(true, cloudPath);
    const ActiveObject record{current->getLocalPath(), cloudPath, "", 0, 0};
    ScopeExit activeGuard{[this, cloudPath, record] {
        downloadActiveSignal(false, cloudPath);
        if (job) {
            job->removeActiveObject(record);
        }
    }};
    try {
        // Only the sync job compares the local file with what it was when the download began.
        localSizeAtStart = job && job->isSyncJob() ? util::fileSize(current->getLocalPath()) : 0;
        checkLocalPath();
        ScopeExit targetClaim{nullptr};
        if (!claimTarget(targetClaim)) {
            return false;
        }
        notifyState(CFSObject::Downloading, "");
        if (current->isFile()) {
            QS_LOG_EXTRA(logs::INFO, logContext, "Starting download file {} -> {} ({}) ...", cloudPath,
                         current->getLocalPath(), humanReadableSize(static_cast<double>(current->getSize())));
        }
        // The stored stream of a small file stays in memory (RawContent): only a larger one, with
        // room for what the stream adds to its file, needs the temporary folder.
        const bool usesTmp = !current->isFile() || current->getSize() > RawContent::memoryLimit / 2;
        tmpDir = svc<SettingsManager>()->getTmpDir(usesTmp);
        if (usesTmp && current->getSize() + reservedDownloadBytes.load() >= util::freeSpace(tmpDir).available) {
            throw report("Insufficient space left on tmp", logs::INFO, QS_SOURCE_LOCATION());
        }
        if (!current->isFile()) {
            downloadFolder();
            return true;
        }
        const uint64_t written = downloadFile();
        if (job) {
            job->growTransferred(*current, false);
            job->growRemaining(current->getSize(), true);
        }
        std::string speed;
        if (lastProgressTime != transferStart) {
            const double seconds = std::chrono::duration<double>(lastProgressTime - transferStart).count();
            speed = ", " + humanReadableSpeed(static_cast<double>(lastDone) * 8 / seconds);
        }
        const std::string text =
            fmt::format("Downloaded file {} -> {} ({}B{})", cloudPath, current->getLocalPath(), written, speed);
        QS_LOG_EXTRA(logs::INFO, logContext, "{}", text);
        publishDownloadText(nlohmann::json(text));
        notifyState(CFSObject::Downloaded, fmt::format("{}B {}", written, speed));
        return true;
    } catch (const http::BreakExecution& e) {
        notifyState(CFSObject::DownloadingError, e.what());
        publishDownloadText(nlohmann::json(std::string(e.what())));
        std::lock_guard lock(errorMutex);
        error = std::current_exception();
        return false;
    }
}

void Downloader::Impl::downloadFolder() {
    const uint64_t size = current->getSize();
    const Path targetDir = current->getLocalPath().parent_path();
    if (size + reservedDownloadBytes.load() >= util::freeSpace(targetDir).available) {
        if (util::existsPath(targetDir)) {
            throw report(fmt::format("Insufficient space left on target path. Need {}",
                                     humanReadableSize(static_cast<double>(size))),
                         logs::INFO, QS_SOURCE_LOCATION());
        }
        throw report(fmt::format("Target path {} not found", targetDir), logs::INFO, QS_SOURCE_LOCATION());
    }
    takeVersionNameWhenKept();
    const Path& local = current->getLocalPath();
    if (!rootFolder) {
        // A folder download's own folder (perhaps renamed to keep the original): the root of
        // its tree.
        root = local;
    }
    checkLocalPath();
    try {
        const TargetFolder made = makeFolder(local);
        try {
            made.setOwnMode(static_cast<mode_t>(util::restoredFolderMode()));
            made.setOwnTime(current->getLastModified());
        } catch (const std::system_error& e) {
            QS_LOG_EXTRA(logs::TRACE, logContext, "{}", e.what());
        }
    } catch (const std::system_error& e) {
        if (isLinkInTheWay(e.code())) {
            throw targetFailure(local, e);
        }
        reportLocalFailure(e);
        throw report(fmt::format("Unable to create: {}", e.code().message()), logs::INFO, QS_SOURCE_LOCATION());
    }
    publishDownloadText(nlohmann::json(fmt::format("Created directory {}", local)));
    QS_LOG_EXTRA(logs::TRACE, logContext, "Created directory {} -> {} ...", current->getTrunkPath(), local);
}

uint64_t Downloader::Impl::downloadFile() {
    const uint64_t size = current->getSize();
    reservedDownloadBytes += size;
    ScopeExit reservation{[size] { reservedDownloadBytes -= size; }};
    ScopeExit closeTarget{[this] {
        removePartFile();
        target.reset();
    }};
    openTarget();
    // The reservation holds this file's size already.
    if (reservedDownloadBytes.load() >= target->available()) {
        throw report(fmt::format("Insufficient space left on target path. Need {}",
                                 humanReadableSize(static_cast<double>(size))),
                     logs::INFO, QS_SOURCE_LOCATION());
    }
    checkObjectChanges();
    if (size == 0 || emulateDownloadFilesSetting.toBoolCached()) {
        try {
            writePart([](PartFile&) {});
        } catch (const std::system_error& e) {
            reportLocalFailure(e);
            throw report("File write error", logs::INFO, QS_SOURCE_LOCATION());
        }
        return placePart();
    }
    if (info.url.empty()) {
        fillInfoResult();
    }
    try {
        getObjectPayload();
        checkObjectChanges();
    } catch (...) {
        // A failed attempt leaves no part file beside the target; the next attempt writes one of
        // its own.
        removePartFile();
        throw;
    }
    return placePart();
}

bool Downloader::Impl::downloadRecursive() {
    folderDone = 0;
    const bool done = download();
    if (!done || current->isFile()) {
        return done;
    }
    folder = *current;
    // Keep-original may have given the folder a numbered name; its tree goes there.
    if (!rootGiven) {
        root = folder->getLocalPath();
    }
    FolderWalk walk;
    walk.places.emplace(folder->getId(), FolderWalk::Place{folder->getTrunkPath(), folder->getLocalPath()});
    try {
        svc<CFSObjectSource>()->forEachAllChildren(*folder, true, [&](const CFSObject& listed) { makeChild(walk, listed); });
        notifyFolderState(false, false);
        svc<CFSObjectSource>()->forEachAllChildren(*folder, true, [&](const CFSObject& listed) { fetchChild(walk, listed); });
    } catch (const FolderWalk::Stop&) {
    }
    current = folder;
    const uint64_t missing = walk.files - walk.placed;
    if (missing == 0 && walk.firstFailure.empty()) {
        notifyFolderState(false, true);
        return true;
    }
    notifyFolderState(true, false);
    // What was left out, each kind once; the folder is named once (the first failure names its
    // own object).
    std::string leftOut = missing > 0 ? fmt::format("{} of {} files", missing, walk.files) : std::string();
    if (walk.foldersFailed > 0) {
        leftOut += fmt::format("{}{} folder{}", leftOut.empty() ? "" : " and ", walk.foldersFailed,
                               walk.foldersFailed == 1 ? "" : "s");
    }
    if (leftOut.empty()) {
        leftOut = "Some objects";
    }
    const std::string operation = fmt::format("{} not downloaded (first: {})", leftOut, walk.firstFailure);
    const std::string text =
        fmt::format("{} not downloaded to {} (first: {})", leftOut, folder->getLocalPath(), walk.firstFailure);
    logs::emitLog(logs::ERROR, text, QS_SOURCE_LOCATION());
    jobErrorSignal(job, *folder, operation, logs::ERROR);
    std::lock_guard lock(errorMutex);
    error = std::make_exception_ptr(http::BreakExecution(text, "", false));
    return false;
}

std::optional<CFSObject> Downloader::Impl::placeChild(const FolderWalk& walk, const CFSObject& child) const {
    const auto parent = walk.places.find(child.getParentId());
    if (parent == walk.places.end()) {
        return std::nullopt;
    }
    const std::string parentText = parent->second.trunk.generic_string();
    const std::string childText = child.getTrunkPath().generic_string();
    const std::string prefix = parentText.empty() || parentText.back() == '/' ? parentText : parentText + "/";
    CFSObject placed = child;
    std::string name;
    if (childText.size() > prefix.size() && childText.compare(0, prefix.size(), prefix) == 0) {
        name = childText.substr(prefix.size());
    }
    const std::string localName = CFSObject::localNameOf(name);
    const bool plain = names::isPlainCloudName(name) && names::isPlainName(localName);
    placed.setLocalPath(plain ? parent->second.local / localName : Path());
    return placed;
}

std::pair<std::string, bool> Downloader::Impl::lastFailure() const {
    std::lock_guard lock(errorMutex);
    try {
        std::rethrow_exception(error);
    } catch (const http::BreakExecution& e) {
        return {e.what(), e.flag()};
    } catch (const std::exception& e) {
        return {e.what(), false};
    } catch (...) {
        return {"unknown failure", false};
    }
}

void Downloader::Impl::childFailed(FolderWalk& walk, const CFSObject& child, const std::string& text,
                                   const SourceLocation& location) {
    current = child;
    const auto failed = report(text, logs::ERROR, location);
    walk.failed(failed.what());
    notifyState(CFSObject::DownloadingError, failed.what());
    publishDownloadText(nlohmann::json(std::string(failed.what())));
    current = folder;
}

void Downloader::Impl::makeChild(FolderWalk& walk, const CFSObject& listed) {
    if (!listed.isActual()) {
        return;
    }
    if (listed.isFile()) {
        ++walk.files;
    }
    auto child = placeChild(walk, listed);
    if (!child) {
        // Below a folder that could not be made: counted as not downloaded.
        return;
    }
    if (child->getLocalPath().empty()) {
        if (!listed.isFile()) {
            ++walk.foldersFailed;
        }
        // Named by its cloud path alone: it has no local one.
        CFSObject named = listed;
        named.setLocalPath(Path());
        childFailed(walk, named, "Refused cloud name (not a plain file name):", QS_SOURCE_LOCATION());
        return;
    }
    if (child->isFile()) {
        folder->setSize(folder->getSize() + child->getSize());
        return;
    }
    if (!isDirectoryNoThrow(child->getLocalPath())) {
        resetState();
        current = *child;
        const bool made = download();
        const Path local = current->getLocalPath();
        current = folder;
        if (!made) {
            ++walk.foldersFailed;
            walk.failed(lastFailure().first);
            return;
        }
        child->setLocalPath(local);
    }
    walk.places[child->getId()] = {child->getTrunkPath(), child->getLocalPath()};
    if (++walk.counter > 50) {
        notifyFolderState(false, false);
        walk.counter = 0;
    }
}

void Downloader::Impl::fetchChild(FolderWalk& walk, const CFSObject& listed) {
    auto child = placeChild(walk, listed);
    if (!child || !child->isActual() || !child->isFile() || child->getLocalPath().empty()) {
        return;
    }
    // The folder was made (or found) by the first walk: gone now means it was moved or removed
    // while the download ran, and the file has nowhere to go.
    const Path parent = child->getLocalPath().parent_path();
    if (!isDirectoryNoThrow(parent)) {
        childFailed(walk, *child, fmt::format("Target path {} not found", parent), QS_SOURCE_LOCATION());
        return;
    }
    resetState();
    current = *child;
    const bool fetched = download();
    current = folder;
    if (fetched) {
        ++walk.placed;
        folderDone += child->getSize();
        notifyFolderState(false, false);
        return;
    }
    const auto [text, transient] = lastFailure();
    walk.failed(text);
    // A failure a later attempt may cure (the network, the storage) ends the walk: the next files
    // would meet it too. A local one ends only that file.
    if (transient) {
        throw FolderWalk::Stop{};
    }
}

// ---- Downloader ----

Downloader::Downloader(DeviceSet::Ptr job) : impl_(this, std::move(job)) {}

Downloader::~Downloader() {
    impl_->removePartFile();
}

Downloader::Ptr Downloader::create(DeviceSet::Ptr job) {
    return Ptr(new Downloader(std::move(job)));
}

void Downloader::setKeepOriginal(bool keep) {
    impl_->keepOriginalFlag = keep;
}

void Downloader::setTargetRoot(std::shared_ptr<const TargetFolder> root) {
    impl_->rootGiven = root != nullptr;
    impl_->root = root ? root->path() : Path();
    impl_->rootFolder = std::move(root);
}

std::exception_ptr Downloader::error() const {
    std::lock_guard lock(impl_->errorMutex);
    return impl_->error;
}

CFSObject Downloader::getObject() const {
    return impl_->current ? *impl_->current : CFSObject();
}

std::optional<TimePoint> Downloader::placedWriteTime() const {
    return impl_->placedWrite;
}

void Downloader::download(const CFSObject& object) {
    resolve(object);
    svc<MultiThreadExecutor>()->post([self = shared_from_this()] { asyncDownloadHandler(self); });
}

void Downloader::downloadOnThisThread(const CFSObject& object) {
    resolve(object);
    asyncDownloadHandler(shared_from_this());
}

void Downloader::resolve(const CFSObject& object) {
    Impl& impl = *impl_;
    impl.current = object;
    const Path requested = object.getLocalPath();
    if (object.getTrunkPath().empty()) {
        auto found = rest::getFileMetadata(object.getId(), object.getShareToken(), CFSObject());
        if (!found) {
            throw std::runtime_error(fmt::format("Object {} not found", object.getId()));
        }
        impl.current = *found;
        Path local = requested;
        std::string cloudPath;
        try {
            cloudPath = rest::getObjectPath(impl.current->getId(), impl.current->getShareToken());
        } catch (const std::exception& e) {
            QS_LOG_EXTRA(logs::TRACE, impl.logContext, "{} at {}", e.what(), QS_SOURCE_LOCATION().function);
        }
        // Into an existing folder, a file and a folder alike go under their own name, as a copy
        // command puts them.
        if (isDirectoryNoThrow(requested) && (impl.current->isFile() || !cloudPath.empty())) {
            const std::string cloudName = Path(cloudPath).filename().string();
            const std::string name = CFSObject::localNameOf(cloudName);
            if (!names::isPlainCloudName(cloudName) || !names::isPlainName(name)) {
                throw std::runtime_error(fmt::format("Refused cloud name of {}: it is not a plain file name", cloudPath));
            }
            local = requested / name;
        }
        impl.current->setLocalPath(local);
        if (!cloudPath.empty()) {
            impl.current->setTrunkPath(cloudPath);
        }
    } else if (object.getId() == 0) {
        FindObjectParams params;
        params.kind = PreferFile;
        auto found = svc<CFSObjectSource>()->findInCloud(object.getTrunkPath(), params, false);
        if (!found) {
            throw std::runtime_error(fmt::format("Cloud path {} not found", object.getTrunkPath()));
        }
        impl.current = *found;
        impl.current->setLocalPath(requested);
    }
    if (!impl.rootGiven) {
        impl.root = impl.current->isFile() ? impl.current->getLocalPath().parent_path() : impl.current->getLocalPath();
    }
}

void Downloader::asyncDownloadHandler(Ptr self) {
    Impl& impl = *self->impl_;
    try {
        try {
            impl.downloadRecursive();
        } catch (const GlacierPostpone&) {
            if (impl.job) {
                const CFSObject& object = *impl.current;
                impl.job->setActiveObject(ActiveObject{object.getLocalPath(), object.getTrunkPath(),
                                                       CFSObject::phasePrepareDownload, 0,
                                                       static_cast<int64_t>(object.getSize())});
            }
            BOOST_THROW_EXCEPTION(std::runtime_error("Glacier frozen file"));
        }
    } catch (...) {
        std::lock_guard lock(impl.errorMutex);
        impl.error = std::current_exception();
    }
    self->finished(self);
}

} // namespace qs
