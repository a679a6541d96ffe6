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
#include "http/FileEvent.h"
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

// The decoded content going to the part file through its own descriptor (made by TargetFolder).
class PartWriter {
public:
    explicit PartWriter(int fd) : fd_(fd) {}
    ~PartWriter() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    PartWriter(const PartWriter&) = delete;
    PartWriter& operator=(const PartWriter&) = delete;

    void write(const char* data, size_t n) {
        if (const int failure = util::writeAll(fd_, data, n); failure != 0) {
            throw std::system_error(failure, std::generic_category(), "Can't write the part file");
        }
    }
    void close() {
        const int fd = fd_;
        fd_ = -1;
        if (::close(fd) != 0 && errno != EINTR) {
            throw std::system_error(errno, std::generic_category(), "Can't write the part file");
        }
    }

private:
    int fd_;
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
    bool keepOriginal() const;
    void resetState();
    void checkObjectChanges();
    void checkInterrupt();
    void fillInfoResult();
    void getObjectPayload();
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
    std::string secondCachePath;
    // The folder nothing of this download writes outside of, opened once (given by a restore, or
    // opened at the first use), whether it was given, the target's folder reached from it, and
    // the part file's name in that.
    std::shared_ptr<const TargetFolder> rootFolder;
    bool rootGiven = false;
    std::optional<TargetFolder> target;
    std::string partName;
    void openTarget();
    // The folder `local` reached from the root: a restore's missing folders are made on the way.
    TargetFolder reachFolder(const Path& local);
    // Makes the folder object's local folder: below the root, or, for a folder download's own
    // folder, as the root itself.
    TargetFolder makeFolder(const Path& local);
    // The report of a target folder that can't be reached (a link on the way is permanent).
    http::BreakExecution targetFailure(const Path& folder, const std::system_error& e);
    // Writes the empty or decoded content's part file under partName: `fill` writes its bytes.
    void writePart(const std::function<void(PartWriter&)>& fill);
    // Gives the part file the target's mode and time and renames it over the target name.
    void placePart();
    // The size of the file placePart put in place, read in its folder; none when it is gone.
    std::optional<uint64_t> placedSize;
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
    for (int attempt = 1; attempt <= 10; ++attempt) {
        if (attempt > 1) {
            http::countRetry(http::RetriedService::S3);
            QS_LOG_EXTRA(logs::INFO, logContext, "Connection error in the thread {}. Sleep before next attempt {}s",
                         threadText(), pacer.delay());
        }
        pacer.wait();
        // The storage is watched as an upload's is: a run waiting here says so and gives up
        // (cloud/WaitWatch.h). An error status is an answer too.
        http::exchange_watch::Exchange watched(info.url, "the storage");
        try {
            sink.truncate(0);
            http::Client::downloadTo(sink, info.url, [this, &watched](uint64_t total, uint64_t done, bool sending) {
                watched.alive();
                progressCallback(total, done, sending);
            });
            watched.answered();
            return;
        } catch (const http::BreakExecution& e) {
            QS_LOG_EXTRA(logs::TRACE, logContext, "Download interrupted {} : {}", current->getTrunkPath(), e.what());
            throw report("User stopped job", logs::INFO, QS_SOURCE_LOCATION());
        } catch (const http::HttpError& e) {
            watched.answered();
            const amazons3client::S3Error s3(e.response(), "GET Object");
            const int status = e.response().status;
            if (status >= 400 && status <= 499) {
                throw report(fmt::format("Metadata error while access to s3 object: {} {}", s3.code(), s3.message()),
                             logs::ERROR, QS_SOURCE_LOCATION());
            }
            QS_LOG_EXTRA(logs::TRACE, logContext, "Recovering S3 download error: {} {}", s3.code(), s3.message());
        } catch (const std::exception& e) {
            QS_LOG_EXTRA(logs::TRACE, logContext, "Recovering S3 download error: {}", e.what());
        }
    }
    throw report("S3 Connection error", logs::INFO, QS_SOURCE_LOCATION());
}

void Downloader::Impl::removePartFile() {
    if (target && !partName.empty()) {
        target->remove(partName);
    }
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
    // A folder download's own folder becomes the root of its tree: the folder the user chose as
    // it stands now, or, when missing, made in its parent and never a link.
    Path top = local;
    if (top.filename() == ".") {
        top = top.parent_path();
    }
    try {
        rootFolder = std::make_shared<const TargetFolder>(top, false);
    } catch (const std::system_error& e) {
        if (e.code().value() != ENOENT) {
            throw;
        }
        const TargetFolder holder(top.parent_path(), false);
        rootFolder = std::make_shared<const TargetFolder>(holder.makeChild(top.filename().string()));
    }
    return rootFolder->reach(local, false);
}

http::BreakExecution Downloader::Impl::targetFailure(const Path& folder, const std::system_error& e) {
    return report(fmt::format("Refused target folder {}: {}", folder, e.what()), logs::ERROR, QS_SOURCE_LOCATION());
}

void Downloader::Impl::reportLocalFailure(const std::system_error& e) {
    if (isPermanentLocalFailure(e.code())) {
        throw report(fmt::format("Can't write {}: {}", current->getLocalPath(), e.code().message()), logs::ERROR,
                     QS_SOURCE_LOCATION());
    }
}

void Downloader::Impl::writePart(const std::function<void(PartWriter&)>& fill) {
    PartWriter out(target->createExclusive(partName));
    fill(out);
    out.close();
}

void Downloader::Impl::placePart() {
    const std::string finalName = current->getLocalPath().filename().string();
    // A file that replaces an existing one keeps that file's mode.
    const std::optional<mode_t> existing = target->fileMode(finalName);
    target->setMode(partName, existing ? *existing : static_cast<mode_t>(util::restoredFileMode()));
    target->setTime(partName, current->getLastModified());
    target->rename(partName, finalName);
    placedSize = target->fileSize(finalName);
    partName.clear();
    secondCachePath.clear();
}

void Downloader::Impl::getObjectPayload() {
    std::string personalKey;
    if (info.cryptoMethod == rest::CryptoUserBinKey) {
        personalKey = ClientInfo::getPersonalKey();
        if (personalKey.empty()) {
            throw report("Personal key required for decryption", logs::ERROR, QS_SOURCE_LOCATION());
        }
    }
    // The raw object stays in memory or goes to the temporary folder (RawContent); the decoded
    // content beside the target, so that the final rename never crosses volumes and never
    // exposes a partial file.
    const uint64_t serial = ++downloadFileSerial;
    firstCachePath = (tmpDir / fmt::format("obj{}-{}.dcache1", current->getId(), serial)).string();
    const Path& local = current->getLocalPath();
    partName = target->temporaryName(local.filename().string(), fmt::format("{}-{}", current->getId(), serial));
    secondCachePath = (target->path() / partName).string();
    // Removes the cache file, if the content went there, on every path out.
    RawContent raw(firstCachePath);

    downloadPayloadREST(raw);
    notifyState(CFSObject::DownloadPreparation, "");
    rawSize = raw.size();
    if (rawSize == 0) {
        throw report("Download failed. File is empty", logs::ERROR, QS_SOURCE_LOCATION());
    }
    if (info.isNotEncrypted() && !info.isCompressed()) {
        try {
            if (!raw.inFile()) {
                writePart([&](PartWriter& out) { out.write(raw.memory().data(), raw.memory().size()); });
            } else if (!target->adopt(Path(firstCachePath), partName)) {
                writePart([&](PartWriter& out) {
                    std::ifstream in(firstCachePath, std::ios::binary);
                    std::vector<char> buffer(65536);
                    while (in) {
                        in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
                        out.write(buffer.data(), static_cast<size_t>(in.gcount()));
                    }
                    if (in.bad()) {
                        throw std::runtime_error("Can't read " + firstCachePath);
                    }
                });
            }
        } catch (const std::system_error& e) {
            reportLocalFailure(e);
            throw report(fmt::format("File copy error: {}", e.what()), logs::INFO, QS_SOURCE_LOCATION());
        } catch (const std::exception& e) {
            throw report(fmt::format("File copy error: {}", e.what()), logs::INFO, QS_SOURCE_LOCATION());
        }
        percent = 100;
        return;
    }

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
    const std::string cipherName = info.isTripleDes() ? "DES-EDE3" : "AES256";
    crypto::Vstring fileKey;
    try {
        fileKey = crypto::cryptBuffer(info.decryptionKey, fileKeyProps(userPhrase, basicPhrase));
    } catch (const std::exception& e) {
        throw report(fmt::format("Cannot decrypt encrypted key: {}", e.what()), logs::ERROR, QS_SOURCE_LOCATION());
    }
    if (fileKey.size() > 16) {
        throw report("Cannot decrypt encrypted key", logs::ERROR, QS_SOURCE_LOCATION());
    }

    try {
        crypto::HashFilter digest("MD5");
        {
            // Every stage moves the pieces the loop below asks for: at the filters' default
            // buffer of 128 bytes, each stage would run per 128 bytes, and the progress stage
            // would update the job's activity list, touch the watchdog and look for a stop
            // request as often.
            constexpr std::streamsize piece = 16384;
            boost::iostreams::filtering_istream in;
            in.push(PassProgress(this, CFSObject::phasePostProcessing), piece);
            if (info.isCompressed()) {
                in.push(iostreams::lzma_decompressor(piece), piece);
            }
            in.push(boost::ref(digest), piece);
            if (!info.isNotEncrypted()) {
                in.push(crypto::CryptoFilter(crypto::EncProps(false, cipherName, fileKey, fileKey), info.tokenSize()),
                        piece);
            }
            if (raw.inFile()) {
                in.push(boost::iostreams::file_source(firstCachePath, std::ios::in | std::ios::binary), piece);
            } else {
                in.push(boost::iostreams::array_source(raw.memory().data(), raw.memory().size()), piece);
            }
            // End of input sets failbit too; only a failure of a stage may throw, and it throws
            // its own exception.
            in.exceptions(std::ios::badbit);
            writePart([&](PartWriter& out) {
                std::vector<char> buffer(piece);
                while (true) {
                    in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
                    const std::streamsize got = in.gcount();
                    if (got > 0) {
                        out.write(buffer.data(), static_cast<size_t>(got));
                    }
                    if (in.eof()) {
                        break;
                    }
                }
            });
        }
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
    publishDownloadText(nlohmann::json{{"MD5", fileKey.toHexString()}});
    percent = 100;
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
        std::optional<ScopeExit> targetGuard;
        // Only the sync job compares the local file with what it was when the download began.
        localSizeAtStart = job && job->isSyncJob() ? util::fileSize(current->getLocalPath()) : 0;
        checkLocalPath();
        if (!keepOriginal()) {
            std::lock_guard lock(activeTargetMutex);
            const std::string key = current->getLocalPath().string();
            if (!activeTargetPaths.insert(key).second) {
                // Reported to the job and kept as the outcome, so the caller sees the refusal.
                auto refused = report("Second entrance to download same target file", logs::ERROR, QS_SOURCE_LOCATION());
                std::lock_guard errorLock(errorMutex);
                error = std::make_exception_ptr(refused);
                return false;
            }
            targetGuard.emplace([key] {
                std::lock_guard lock(activeTargetMutex);
                activeTargetPaths.erase(key);
            });
        }
        notifyState(CFSObject::Downloading, "");
        if (current->isFile()) {
            QS_LOG_EXTRA(logs::INFO, logContext, "Starting download file {} -> {} ({}) ...", cloudPath,
                         current->getLocalPath(), humanReadableSize(static_cast<double>(current->getSize())));
        }
        const uint64_t size = current->getSize();
        tmpDir = svc<SettingsManager>()->getTmpDir(true);
        if (size + reservedDownloadBytes.load() >= util::freeSpace(tmpDir).available) {
            throw report("Insufficient space left on tmp", logs::INFO, QS_SOURCE_LOCATION());
        }

        if (!current->isFile()) {
            const Path targetDir = current->getLocalPath().parent_path();
            if (size + reservedDownloadBytes.load() >= util::freeSpace(targetDir).available) {
                if (util::existsPath(targetDir)) {
                    throw report(fmt::format("Insufficient space left on target path. Need {}",
                                             humanReadableSize(static_cast<double>(size))),
                                 logs::INFO, QS_SOURCE_LOCATION());
                }
                throw report(fmt::format("Target path {} not found", targetDir), logs::INFO, QS_SOURCE_LOCATION());
            }
            if (keepOriginal()) {
                current->setLocalPath(CFSObjectSource::createLocalVersionFileName(*current));
            }
            const Path& local = current->getLocalPath();
            if (!rootFolder) {
                // A folder download's own folder (perhaps renamed to keep the original): the
                // root of its tree.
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
                throw report(fmt::format("Unable to create: {}", e.code().message()), logs::INFO, QS_SOURCE_LOCATION());
            }
            publishDownloadText(nlohmann::json(fmt::format("Created directory {}", local)));
            QS_LOG_EXTRA(logs::TRACE, logContext, "Created directory {} -> {} ...", cloudPath, local);
            return true;
        }

        {
            placedSize.reset();
            reservedDownloadBytes += size;
            ScopeExit reservation{[size] { reservedDownloadBytes -= size; }};
            ScopeExit closeTarget{[this] {
                removePartFile();
                partName.clear();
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
            if (size == 0 || emulateDownloadFilesSetting.toBool()) {
                if (keepOriginal()) {
                    current->setLocalPath(CFSObjectSource::createLocalVersionFileName(*current));
                }
                try {
                    partName = target->temporaryName(current->getLocalPath().filename().string(),
                                                     fmt::format("{}-{}", current->getId(), ++downloadFileSerial));
                    writePart([](PartWriter&) {});
                    placePart();
                } catch (const std::system_error& e) {
                    reportLocalFailure(e);
                    throw report("File write error", logs::INFO, QS_SOURCE_LOCATION());
                }
            } else {
                if (info.url.empty()) {
                    fillInfoResult();
                }
                try {
                    getObjectPayload();
                    checkObjectChanges();
                } catch (...) {
                    // A failed attempt leaves no part file beside the target; the next attempt
                    // writes one of its own.
                    removePartFile();
                    throw;
                }
                if (keepOriginal()) {
                    current->setLocalPath(CFSObjectSource::createLocalVersionFileName(*current));
                }
                if (current->getLocalPath().parent_path() != target->path()) {
                    throw report(fmt::format("Refused local path {}: it leaves the target folder {}",
                                             current->getLocalPath(), target->path()),
                                 logs::ERROR, QS_SOURCE_LOCATION());
                }
                try {
                    placePart();
                } catch (const std::system_error& e) {
                    removePartFile();
                    reportLocalFailure(e);
                    throw report(fmt::format("File copy error: {}", e.what()), logs::INFO, QS_SOURCE_LOCATION());
                }
            }
        }
        const Path& local = current->getLocalPath();
        // One look at the written file, in the folder it went to: that it is there, and its size.
        if (!placedSize) {
            throw report("Downloaded Object unavailable", logs::INFO, QS_SOURCE_LOCATION());
        }
        const uint64_t written = *placedSize;
        if (job) {
            job->growTransferred(*current, false);
            job->growRemaining(current->getSize(), true);
        }
        std::string speed;
        if (lastProgressTime != transferStart) {
            const double seconds = std::chrono::duration<double>(lastProgressTime - transferStart).count();
            speed = ", " + humanReadableSpeed(static_cast<double>(lastDone) * 8 / seconds);
        }
        const std::string text = fmt::format("Downloaded file {} -> {} ({}B{})", cloudPath, local, written, speed);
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
    // Children get their local paths from their cloud names below the folder's own, never from
    // what the cloud remembers of where they came from.
    struct Place {
        Path trunk;
        Path local;
    };
    std::unordered_map<CfsId, Place> places{{folder->getId(), {folder->getTrunkPath(), folder->getLocalPath()}}};
    const auto placeChild = [&](const CFSObject& child) -> std::optional<CFSObject> {
        const auto parent = places.find(child.getParentId());
        if (parent == places.end()) {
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
    };
    struct Break {};
    const auto refuse = [&](const CFSObject& child) {
        current = child;
        current->setLocalPath(folder->getLocalPath());
        const auto refused = report(fmt::format("Refused cloud name of {}: it is not a plain file name", child.getTrunkPath()),
                                    logs::ERROR, QS_SOURCE_LOCATION());
        notifyState(CFSObject::DownloadingError, refused.what());
        {
            std::lock_guard lock(errorMutex);
            error = std::make_exception_ptr(refused);
        }
        current = folder;
        throw Break{};
    };
    const auto parentExists = [](const CFSObject& child) { return isDirectoryNoThrow(child.getLocalPath().parent_path()); };

    uint64_t counter = 0;
    try {
        svc<CFSObjectSource>()->forEachAllChildren(*folder, true, [&](const CFSObject& listed) {
            auto child = placeChild(listed);
            if (!child || !child->isActual()) {
                return;
            }
            if (child->getLocalPath().empty()) {
                refuse(listed);
            }
            if (!child->isFile() && parentExists(*child) && !isDirectoryNoThrow(child->getLocalPath())) {
                resetState();
                current = *child;
                if (!download()) {
                    current = folder;
                    throw Break{};
                }
            }
            if (parentExists(*child)) {
                if (!child->isFile()) {
                    places[child->getId()] = {child->getTrunkPath(), current && current->getId() == child->getId()
                                                                         ? current->getLocalPath()
                                                                         : child->getLocalPath()};
                }
                folder->setSize(folder->getSize() + child->getSize());
                if (++counter > 50) {
                    notifyFolderState(false, false);
                    counter = 0;
                }
            }
        });
    } catch (const Break&) {
        return false;
    }
    notifyFolderState(false, false);
    try {
        svc<CFSObjectSource>()->forEachAllChildren(*folder, true, [&](const CFSObject& listed) {
            auto child = placeChild(listed);
            if (!child || !child->isActual() || !child->isFile() || child->getLocalPath().empty() ||
                !parentExists(*child)) {
                return;
            }
            resetState();
            current = *child;
            if (!download()) {
                current = folder;
                notifyFolderState(true, false);
                throw Break{};
            }
            folderDone += child->getSize();
            notifyFolderState(false, false);
        });
    } catch (const Break&) {
        return false;
    }
    notifyFolderState(false, true);
    current = folder;
    return true;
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
        if (impl.current->isFile() && isDirectoryNoThrow(requested)) {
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
