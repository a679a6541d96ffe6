#include "cloud/CFSObjectSource.h"

#include "cloud/AccountInfo.h"
#include "core/CFSDAO.h"
#include "core/DAOService.h"
#include "core/GenRange.h"
#include "core/LocalNames.h"
#include "core/MiscDAO.h"
#include "core/Setting.h"
#include "core/SettingsManager.h"
#include "core/Signals.h"
#include "core/WatchDog.h"
#include "cloud/RestFiles.h"
#include "cloud/RestListing.h"
#include "utils/Clock.h"
#include "utils/ErrorInfo.h"
#include "utils/InjectPtr.h"
#include "utils/LogEntry.h"
#include "utils/PathRegex.h"
#include "utils/SQLiteHelper.h"
#include "utils/StringUtil.h"
#include "utils/TimeUtil.h"
#include "utils/Util.h"

#include <boost/algorithm/string/predicate.hpp>
#include <boost/algorithm/string/split.hpp>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <deque>
#include <list>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace qs {

Setting vetoFilesSetting{"VetoFiles", "", "File name patterns to exclude when processing. Delimited by / "};
Setting logObjectDifferentiationSetting{"LogObjectDifferentiation", "no",
                                        "Logging file differentiation with TRACE level"};
Setting revertLastModifyTimeSetting{"RevertLastModifyTime", "no",
                                    "Revert files LastModifyTime during backup as it is in the cloud"};
Setting quickSearchDuplicatesSetting{"QuickSearchDuplicates", "no",
                                     "Quick search duplicates by file name, parent name and last modify time"};

class CFSObjectSource::Impl {
public:
    explicit Impl(CFSObjectSource& owner) : owner(owner) {}

    // Log records made for a job carry its id and name.
    static std::function<void(nlohmann::json&)> mkLogEx(const JobSetPtr& job);

    CFSObject::Opt createDirectoryAndParents(Path_cref path, bool cloudPath, BackupSet::Ptr& job, bool& created);
    // The cloud's listing of the folder, each child stored in the cache by the listing's rules
    // before it is handed on (forEachDirectChildren's second half). True when the cloud listed
    // any child.
    // With ownBackup (the device's own tree read for the upload decision), complete objects are
    // cached as this device's upload leaves its own (SUPER_COMPLETE).
    bool listFromCloud(CFSObject& parent, bool onlyActual, const CFSObject::Callback& callback, bool ownBackup = false);

    CFSObjectSource& owner;
    // One walk of the device's tree at a time: a second would only list the same folders again.
    std::mutex deviceWalkMutex;

private:
    struct CachedFolder {
        CFSObject::Opt folder;
        // An actual file stands where the folder belongs and stays there.
        bool blocked = false;
    };
    CachedFolder cachedFolder(Path_cref path, bool cloudPath, const BackupSet::Ptr& job);
    CFSObject rootRecord(bool cloudPath);
    CFSObject::Opt createFolder(Path_cref path, bool cloudPath, const BackupSet::Ptr& job, const CFSObject& parent);
};

namespace {

// Objects uploaded before this moment have no trustworthy cached size.
const TimePoint sizeTrustedSince = std::chrono::system_clock::from_time_t(fromIsoString("2018-01-01T00:00:00Z"));

class IgnoreFileCategory : public std::error_category {
public:
    const char* name() const noexcept override { return "ignore_file"; }
    std::string message(int code) const override {
        switch (static_cast<IgnoreFile>(code)) {
        case IgnoreFile::automatic:
            return "automatically ignored";
        case IgnoreFile::controlSymbols:
            return "having unacceptable control symbols";
        case IgnoreFile::invalidUtf8:
            return "having unacceptable utf8 codepoints";
        case IgnoreFile::osSpecialPath:
            return "located in OS special path";
        case IgnoreFile::specialFileType:
            return "is special file type";
        }
        return {};
    }
};

const PathRegex& nameFilter() {
    static const PathRegex filter = [] {
        const std::string text = "/Temp/Temporary Internet Files/" + vetoFilesSetting.value();
        std::vector<std::string> parts;
        boost::algorithm::split(parts, text, [](char c) { return c == '/'; }, boost::algorithm::token_compress_on);
        std::erase_if(parts, [](const std::string& part) { return part.empty(); });
        return PathRegex(parts);
    }();
    return filter;
}

// The last component, also of a Windows-style path ("c:\dir\name") on this system; a path of
// this system's own form keeps a "\" that is part of its name.
// The name of the path's last component: a view into the path's text, or into holder where the
// name is not the text's end (a trailing separator, a root).
std::string_view lastComponent(const boost::filesystem::path& path, std::string& holder) {
    const std::string& text = path.native();
    if (CFSObject::localPathSeparator(text) == '/') {
        const size_t cut = text.find_last_of('/');
        if (cut != std::string::npos && cut + 1 < text.size() && !text.starts_with("//")) {
            return std::string_view(text).substr(cut + 1);
        }
        holder = path.filename().string();
        return holder;
    }
    const auto cut = text.find_last_of("/\\");
    return cut == std::string::npos ? std::string_view(text) : std::string_view(text).substr(cut + 1);
}

std::string timeText(TimePoint time) {
    return toIsoString(std::chrono::system_clock::to_time_t(time));
}


// A listing's cache transaction is renewed once it is this old, so that other threads waiting
// for the database get their turn during a long listing.
constexpr std::chrono::seconds listingTransactionAge{3};

// Serialises folder creation process-wide, so that two threads missing the same folder create it
// once.
std::recursive_mutex& folderCreationMutex() {
    static std::recursive_mutex mutex;
    return mutex;
}

void touchWatchDog(const std::string& operation) {
    svc<WatchDog>()->touch(operation);
}

bool batchMode() {
    return svc<SettingsManager>()->getBool(SettingsManager::kBatchMode, false);
}

// Installed once at start by the transfer layer's wiring; nothing creates folders before it.
struct FolderCreationHolder {
    std::mutex mutex;
    FolderCreation creation;
};

FolderCreationHolder& folderCreationHolder() {
    static FolderCreationHolder holder;
    return holder;
}

FolderCreation folderCreation() {
    auto& holder = folderCreationHolder();
    std::lock_guard lock(holder.mutex);
    if (!holder.creation.createCloudDir) {
        throw std::logic_error(CFSObjectSource::kFolderCreationUnwired);
    }
    return holder.creation;
}

bool isActualState(int32_t state) {
    return state == CFSObject::COMPLETE || state == CFSObject::SUPER_COMPLETE || state == CFSObject::SYNC;
}

// Whether an object is a better match than the one found before for the kind asked for, and
// whether the search may stop there.
bool endsSearch(ObjectKind kind, const CFSObject& object) {
    switch (kind) {
    case PreferFile:
        return object.isFile();
    case PreferDir:
        return !object.isFile();
    case FileOnly:
    case DirOnly:
        return true;
    }
    return true;
}

bool kindAdmits(ObjectKind kind, const CFSObject& object) {
    return !(kind == FileOnly && !object.isFile()) && !(kind == DirOnly && object.isFile());
}

// How well an object of the name answers a lookup: the kind asked for first, then an actual
// state. A lookup that will create or write must find the actual object of the name: an archived
// one is another object, and one of the other kind is none at all.
int matchRank(ObjectKind kind, const CFSObject& object) {
    return (endsSearch(kind, object) ? 2 : 0) + (object.isActual() ? 1 : 0);
}
constexpr int bestMatch = 3;

bool betterMatch(ObjectKind kind, const CFSObject::Opt& candidate, const CFSObject::Opt& than) {
    return candidate && (!than || matchRank(kind, *candidate) > matchRank(kind, *than));
}

// The path without trailing separators (a bare "/" stays).
Path withoutTrailingSeparators(Path_cref path) {
    std::string text = path.string();
    while (text.size() >= 2 && (text.back() == '/' || text.back() == '\\')) {
        text.pop_back();
    }
    return Path(text);
}

} // namespace

const std::error_category& ignoreFileCategory() {
    static const IgnoreFileCategory category;
    return category;
}

std::error_code make_error_code(IgnoreFile reason) {
    return {static_cast<int>(reason), ignoreFileCategory()};
}


CFSObjectSource::CFSObjectSource() : impl_(*this) {}
CFSObjectSource::~CFSObjectSource() = default;

std::error_code CFSObjectSource::shouldIgnoreFile(const boost::filesystem::path& path,
                                                  const boost::filesystem::file_status& status) {
    // Asked for every entry of every scan: the name is a view into the path.
    std::string holder;
    const std::string_view name = lastComponent(path, holder);
    // The filter lower-cases the name itself.
    if (nameFilter().match(name)) {
        return IgnoreFile::automatic;
    }
    for (const char c : name) {
        if (static_cast<unsigned char>(c) < 32) {
            return IgnoreFile::controlSymbols;
        }
    }
    // The service's names are UTF-8: a name that is not (a Latin-1 "caf\xe9") has no cloud name.
    if (!util::isValidUtf8(name)) {
        return IgnoreFile::invalidUtf8;
    }
    namespace fs = boost::filesystem;
    switch (status.type()) {
    case fs::status_error:
    case fs::file_not_found:
    case fs::regular_file:
    case fs::directory_file:
        return {};
    default:
        return IgnoreFile::specialFileType;
    }
}

bool CFSObjectSource::shouldUploadFile(Path_cref localPath) {
    const auto cached = svc<db::CFSDAO>()->getCachedFile(localPath);
    // No look at the file when the cache has none.
    return shouldUploadFile(localPath, cached ? util::fileFacts(localPath) : util::FileFacts{}, cached);
}

bool CFSObjectSource::shouldUploadFile(Path_cref localPath, const util::FileFacts& facts) {
    return shouldUploadFile(localPath, facts, svc<db::CFSDAO>()->getCachedFile(localPath));
}

bool CFSObjectSource::shouldUploadFile(Path_cref localPath, const util::FileFacts& facts,
                                       const std::optional<db::CFSDAO::CachedFile>& cached) {
    bool upload = true;
    if (cached) {
        const uint64_t localSize = facts.size;
        const TimePoint localTime = facts.lastWrite;
        const bool sameSize = cached->uploaded < sizeTrustedSince || localSize == cached->size;
        if (!revertLastModifyTimeSetting.toBoolCached()) {
            if ((sameSize && localTime == cached->lastModified) || cached->size + localSize == 0) {
                upload = false;
            }
        } else {
            if (localTime != cached->lastModified) {
                // A failure shows in the time read back, which is what the line reports.
                util::setLastWriteTime(localPath, cached->lastModified);
                QS_LOG_INFO("File last modify time was updated to {} same as of the cloud object while "
                            "differentiation. Old value {}",
                            timeText(util::lastWriteTime(localPath)), timeText(localTime));
            }
            if (sameSize) {
                upload = false;
            }
        }
    }
    if (upload && logObjectDifferentiationSetting.toBoolCached()) {
        const std::string local = fmt::format("Differentiation file \"{}\" modify time {} size {}", localPath.string(),
                                              timeText(util::lastWriteTime(localPath)), util::fileSize(localPath));
        if (cached) {
            QS_LOG_TRACE("{}. CFSObject modify time: {} size {} isFile {}", local, timeText(cached->lastModified),
                         cached->size, true);
        } else {
            QS_LOG_TRACE("{}. CFSObject not found", local);
        }
    }
    return upload;
}

CFSObject::Opt CFSObjectSource::findDuplicate(const CFSObject& object) {
    if (object.getSize() == 0 || !quickSearchDuplicatesSetting.toBoolCached()) {
        return std::nullopt;
    }
    return svc<db::CFSDAO>()->findTwin(object, sizeTrustedSince);
}

Path CFSObjectSource::versionFileName(uint64_t number, bool isFile, Path_cref localPath) {
    if (!isFile) {
        return Path(fmt::format("{}({})", localPath.string(), number));
    }
    Path stem = localPath;
    std::string extension = stem.extension().string();
    stem.replace_extension();
    if (boost::algorithm::iequals(stem.extension().string(), ".tar")) {
        extension = stem.extension().string() + extension;
        stem.replace_extension();
    }
    return Path(fmt::format("{}({}){}", stem.string(), number, extension));
}

Path CFSObjectSource::createLocalVersionFileName(const CFSObject& object) {
    const Path& localPath = object.getLocalPath();
    Path candidate = localPath;
    for (uint64_t n = 1; util::existsPath(candidate); ++n) {
        candidate = versionFileName(n, object.isFile(), localPath);
    }
    return candidate;
}

Path CFSObjectSource::lastLocalVersionFileName(Path_cref localPath) {
    Path last = localPath;
    for (uint64_t n = 1;; ++n) {
        Path next = versionFileName(n, true, localPath);
        if (!util::existsPath(next)) {
            return last;
        }
        last = std::move(next);
    }
}

// ---- Walks ------------------------------------------------------------------------------------

bool CFSObjectSource::forEachDirectChildren(CFSObject& parent, bool onlyActual, const CFSObject::Callback& callback) {
    if (parent.isLeaf() && !parent.isSync()) {
        return false;
    }
    const auto& cache = svc<db::CFSDAO>();
    bool childrenSeen = false;
    bool listFromCloud = false;
    cache->forEachDirectChildren(parent, [&](const CFSObject& child) {
        childrenSeen = true;
        if (onlyActual && !child.isActual()) {
            return;
        }
        callback(child);
        // Sync children of the trunk root come and go with shares: only the cloud knows them all.
        if (parent.getType() == CFSObject::TRUNK_ROOT && child.isSync()) {
            listFromCloud = true;
        }
    });
    if (childrenSeen && !listFromCloud) {
        return false;
    }
    impl_->listFromCloud(parent, onlyActual, callback);
    return true;
}

bool CFSObjectSource::Impl::listFromCloud(CFSObject& parent, bool onlyActual, const CFSObject::Callback& callback, bool ownBackup) {
    const auto& cache = svc<db::CFSDAO>();
    const CFSObject::Opt syncRoot = cache->getSyncRoot();
    GenRange<CFSObject> listing = rest::getFiles<CFSObject>(parent, ForEachFilesParams{});
    // Children reach the callback only when the next page is asked for, after their page was
    // written to the cache.
    std::list<CFSObject> accepted;
    auto handOn = [&accepted, &callback] {
        for (const CFSObject& child : accepted) {
            callback(child);
        }
        accepted.clear();
    };
    listing.producer = [page = std::move(listing.producer), &handOn](const GenRange<CFSObject>::Sink& sink) {
        handOn();
        page(sink);
    };

    const auto connection = svc<db::DAOService>()->getConnection();
    std::optional<db::SQLTransaction> transaction;
    bool cloudChildren = false;
    for (const CFSObject& child : listing) {
        cloudChildren = true;
        touchWatchDog("bool qs::CFSObjectSource::forEachDirectChildren(qs::CFSObject &, bool, const qs::CFSObject::Callback &)");
        if (onlyActual && !child.isActual()) {
            continue;
        }
        if (transaction && clock().steadyNow() - transaction->startTime() > listingTransactionAge) {
            transaction.reset();
        }
        if (!transaction) {
            transaction.emplace(*connection);
        }
        if (child.isSync() && child.isFile() && !util::existsRegularFile(child.getLocalPath())) {
            CFSObject queued = child;
            queued.setDownload(true);
            cache->store(queued);
            accepted.push_back(std::move(queued));
        } else if (child.getType() == CFSObject::SYNC_ROOT && syncRoot) {
            CFSObject moved = child;
            moved.setLocalPath(syncRoot->getLocalPath());
            cache->store(moved);
            accepted.push_back(std::move(moved));
        } else if (syncRoot && !syncRoot->getLocalPath().empty() && syncRoot->getLocalPath() == child.getLocalPath()) {
            // The sync folder is walked through its own root, never as a folder of the device.
            continue;
        } else if (ownBackup && child.getState() == CFSObject::COMPLETE) {
            // Cached as this device's own upload leaves it, so the upload decision finds it. The
            // cloud's size is that of the stored (compressed, encrypted) content, never the
            // file's: a file whose modification time is the record's is the one that was sent,
            // and its row gets the file's size, as the upload would have stored it.
            CFSObject own = child;
            own.setState(CFSObject::SUPER_COMPLETE);
            if (own.isFile() && util::existsRegularFile(own.getLocalPath()) &&
                util::lastWriteTime(own.getLocalPath()) == own.getLastModified()) {
                own.setSize(util::fileSize(own.getLocalPath()));
            }
            cache->store(own);
            accepted.push_back(std::move(own));
        } else {
            cache->store(child);
            accepted.push_back(child);
        }
    }
    handOn();
    // Known-empty folders are not listed again until a child is stored below them. Without an
    // id the record stands for no stored object.
    if (!cloudChildren && parent.getId() != 0) {
        parent.setLeaf(true);
        cache->store(parent);
    }
    return cloudChildren;
}

bool CFSObjectSource::forEachAllChildren(CFSObject& root, bool onlyActual, const CFSObject::Callback& callback) {
    std::deque<CFSObject> folders;
    auto visit = [&](CFSObject& folder) {
        return forEachDirectChildren(folder, onlyActual, [&](const CFSObject& child) {
            if (!child.isFile() && (!onlyActual || child.isActual())) {
                folders.push_back(child);
            }
            callback(child);
        });
    };
    bool listed = visit(root);
    while (!folders.empty()) {
        listed = visit(folders.front()) || listed;
        touchWatchDog("bool qs::CFSObjectSource::forEachAllChildren(qs::CFSObject &, bool, const qs::CFSObject::Callback &)");
        folders.pop_front();
    }
    return listed;
}

void CFSObjectSource::rePopulateLocalCacheIfNeedDevice(const CFSObject::Opt& syncRoot) {
    if (!syncRoot) {
        return;
    }
    try {
        std::lock_guard lock(impl_->deviceWalkMutex);
        CFSObject deviceRoot = svc<AccountInfo>()->getDeviceRoot();
        // Listing is what fills the cache; the children themselves are of no further interest.
        forEachAllChildren(deviceRoot, false, [](const CFSObject&) {});
    } catch (const std::exception& e) {
        QS_LOG_ERROR("Local device cache re-population failed: {}", e.what());
    }
}

void CFSObjectSource::readDeviceTreeOnce() {
    std::lock_guard lock(impl_->deviceWalkMutex);
    const auto misc = db::getMiscDAO();
    if (misc->getValue(db::miscKeys::DeviceTreeRead) == true) {
        return;
    }
    QS_LOG_INFO("The local database knows nothing yet of what this device stored in the cloud: reading it before the "
                "backup decides what to send");
    // Every folder is listed from the cloud, whatever the cache holds: a folder found on the way
    // to a job's folder before this walk is cached without its other children.
    uint64_t objects = 0;
    std::deque<CFSObject> folders{svc<AccountInfo>()->getDeviceRoot()};
    while (!folders.empty()) {
        impl_->listFromCloud(
            folders.front(), false,
            [&](const CFSObject& child) {
                ++objects;
                if (!child.isFile()) {
                    folders.push_back(child);
                }
            },
            true);
        touchWatchDog("void qs::CFSObjectSource::readDeviceTreeOnce()");
        folders.pop_front();
    }
    misc->setValue(db::miscKeys::DeviceTreeRead, true);
    QS_LOG_INFO("Read {} objects of this device from the cloud", objects);
}

CFSObject::Opt CFSObjectSource::findInCloud(Path_cref path, const FindObjectParams& params, bool local) {
    const auto admitted = [&](CFSObject::Opt found) -> CFSObject::Opt {
        if (found && ((params.onlyActual == 1 && !found->isActual()) || !kindAdmits(params.kind, *found))) {
            return std::nullopt;
        }
        return found;
    };
    const auto& cache = svc<db::CFSDAO>();
    // What the cache or the metadata give stands when it is an actual object; an archived one is
    // kept only in case the parent's listing has no actual one of the name.
    CFSObject::Opt known;
    if (!params.time) {
        known = admitted(cache->getByTrunkPath(path, params.kind));
    }
    if (!(known && known->isActual()) && !local) {
        // The reply is the chain from the top of the tree down to the object: the object is its
        // last element, and only when the chain reached the whole path.
        const std::list<CFSObject> chain = rest::getFileMetadata(path, params.time);
        if (!chain.empty() && util::pathEquals(chain.back().getTrunkPath(), path)) {
            if (CFSObject::Opt found = admitted(chain.back()); betterMatch(params.kind, found, known)) {
                known = std::move(found);
            }
        }
        if (!known && path == Path("/")) {
            return CFSObject();
        }
    }
    if (known && known->isActual()) {
        return known;
    }

    if (local) {
        const CFSObject& deviceRoot = svc<AccountInfo>()->getDeviceRoot();
        if (util::pathEquals(path, deviceRoot.getTrunkPath())) {
            return deviceRoot;
        }
    }

    CFSObject::Opt result;
    if (!path.has_parent_path()) {
        result = CFSObject();
        result->setTrunkPath("/");
        result->setId(svc<AccountInfo>()->getDevicesNode().getParentId());
    } else {
        // A default record lists as the trunk root.
        CFSObject parent;
        if (path.parent_path() != path.root_path()) {
            const CFSObject::Opt found = findInCloud(path.parent_path(), params, local);
            if (!found) {
                return known;
            }
            parent = *found;
        }
        ForEachFilesParams listingParams;
        if (params.time) {
            listingParams.lastModified = *params.time;
        }
        const Path name = path.filename();
        for (const CFSObject& child : rest::getFiles<CFSObject>(parent, listingParams)) {
            if (!util::pathEquals(child.getTrunkPath().filename(), name) || child.getState() == CFSObject::VERSION ||
                (params.onlyActual != 0 && !child.isActual()) || !kindAdmits(params.kind, child)) {
                continue;
            }
            if (betterMatch(params.kind, child, result)) {
                result = child;
            }
            if (matchRank(params.kind, *result) == bestMatch) {
                break;
            }
        }
    }
    if (betterMatch(params.kind, known, result)) {
        return known;
    }
    if (result && result->getId() != 0 && !params.time) {
        cache->store(*result);
    }
    return result;
}

CFSObject::Opt CFSObjectSource::findAsTheServiceNames(Path_cref path, const FindObjectParams& params) {
    CFSObject::Opt found = findInCloud(path, params, false);
    if ((found && found->isActual()) || path.filename().empty() || !path.has_parent_path() ||
        path.parent_path() == path.root_path()) {
        return found;
    }
    const FindObjectParams folderParams{params.time, 1, DirOnly};
    const CFSObject::Opt folder = findAsTheServiceNames(path.parent_path(), folderParams);
    if (!folder || folder->isFile() || !folder->isActual()) {
        return found;
    }
    // findInCloud read this folder's listing already and took an ASCII name's letter case as the
    // service does; it reads none for a lookup of files only.
    const std::string name = path.filename().string();
    if (params.kind != FileOnly && folder->getTrunkPath() == path.parent_path() &&
        std::all_of(name.begin(), name.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
        return found;
    }
    const std::string key = names::cloudNameKey(name);
    ForEachFilesParams listing;
    listing.include = ForEachFilesParams::ALL_EXCEPT_VERSIONS;
    if (params.time) {
        listing.lastModified = *params.time;
    }
    for (const CFSObject& child : rest::getFiles<CFSObject>(*folder, listing)) {
        if (child.getState() == CFSObject::VERSION || (params.onlyActual != 0 && !child.isActual()) ||
            !kindAdmits(params.kind, child) || names::cloudNameKey(child.getTrunkPath().filename().string()) != key) {
            continue;
        }
        if (betterMatch(params.kind, child, found)) {
            found = child;
        }
    }
    return found;
}

// ---- Creating and changing objects -------------------------------------------------------------

std::function<void(nlohmann::json&)> CFSObjectSource::Impl::mkLogEx(const JobSetPtr& job) {
    if (!job) {
        return {};
    }
    return [job](nlohmann::json& extra) {
        extra["jobId"] = job->jobId().str();
        extra["jobName"] = job->name();
    };
}

void CFSObjectSource::wireFolderCreation(FolderCreation creation) {
    if (!creation.createCloudDir || !creation.createCloudDirFor) {
        throw std::invalid_argument("A cloud folder creation needs both of its functions");
    }
    auto& holder = folderCreationHolder();
    std::lock_guard lock(holder.mutex);
    holder.creation = std::move(creation);
}

bool CFSObjectSource::folderCreationWired() {
    auto& holder = folderCreationHolder();
    std::lock_guard lock(holder.mutex);
    return static_cast<bool>(holder.creation.createCloudDir);
}

CFSObject::Opt CFSObjectSource::createDirectoryAndParents(Path_cref path, bool cloudPath, BackupSet::Ptr& job) {
    bool created = false;
    return impl_->createDirectoryAndParents(path, cloudPath, job, created);
}

CFSObject::Opt CFSObjectSource::createDirectoryAndParents(Path_cref path, bool cloudPath, BackupSet::Ptr& job,
                                                          bool& created) {
    return impl_->createDirectoryAndParents(path, cloudPath, job, created);
}

CFSObjectSource::Impl::CachedFolder CFSObjectSource::Impl::cachedFolder(Path_cref path, bool cloudPath,
                                                                        const BackupSet::Ptr& job) {
    const auto& cache = svc<db::CFSDAO>();
    if (!cloudPath) {
        svc<AccountInfo>()->getDeviceRoot();
    }
    const auto lookUp = [&] {
        return cloudPath ? cache->getByTrunkPath(path, PreferDir) : cache->getByLocalPath(path, PreferDir, false);
    };
    CFSObject::Opt found = lookUp();
    if (!found || !found->isFile()) {
        return {found};
    }
    if (found->isActual()) {
        // A folder now stands where the file was: the file goes first.
        owner.handleDeletedObject(job, *found);
        found = lookUp();
        if (found && found->isFile() && found->isActual()) {
            QS_LOG_EXTRA(logs::WARNING, mkLogEx(job), "Can't create cloud directory {}: a file of that name is there",
                         path);
            return {std::nullopt, true};
        }
        if (!found || !found->isFile()) {
            return {found};
        }
    }
    return {};
}

CFSObject CFSObjectSource::Impl::rootRecord(bool cloudPath) {
    if (!cloudPath) {
        return svc<AccountInfo>()->getDeviceRoot();
    }
    CFSObject root;
    root.setTrunkPath("/");
    root.setId(svc<AccountInfo>()->getDevicesNode().getParentId());
    return root;
}

CFSObject::Opt CFSObjectSource::Impl::createFolder(Path_cref path, bool cloudPath, const BackupSet::Ptr& job,
                                                   const CFSObject& parent) {
    const FolderCreation creation = folderCreation();
    if (!cloudPath) {
        QS_LOG_EXTRA(logs::TRACE, mkLogEx(job), "Need create cloud mirrored directory for {} ...", path);
        return creation.createCloudDir(job, path, parent);
    }
    CFSObject folder;
    folder.setParentId(parent.getId());
    folder.setType(CFSObject::DIR);
    folder.setTrunkPath(path);
    folder.setLastModified(currentTimePoint());
    // The cloud wants a local path; a folder made from a cloud path has none of its own.
    folder.setLocalPath("C:\\");
    folder.setState(parent.isSync() ? CFSObject::SYNC : CFSObject::SUPER_COMPLETE);
    if (!creation.createCloudDirFor(job, folder)) {
        return std::nullopt;
    }
    return folder;
}

CFSObject::Opt CFSObjectSource::Impl::createDirectoryAndParents(Path_cref requested, bool cloudPath,
                                                                BackupSet::Ptr& job, bool& created) {
    Path path = withoutTrailingSeparators(requested);
    const auto cached = cachedFolder(path, cloudPath, job);
    if (cached.blocked) {
        return std::nullopt;
    }
    CFSObject::Opt folder = cached.folder;
    if (!folder) {
        if (path == path.root_path()) {
            if (path.string().size() < 2) {
                return rootRecord(cloudPath);
            }
            if (!path.parent_path().empty()) {
                path = path.parent_path();
            }
        }
        const CFSObject::Opt parent = path.has_parent_path()
                                          ? createDirectoryAndParents(path.parent_path(), cloudPath, job, created)
                                          : CFSObject::Opt(rootRecord(cloudPath));
        if (!parent) {
            return std::nullopt;
        }
        // Below a folder created just now there is nothing to find in the cloud.
        if (!created) {
            const Path cloud = parent->getTrunkPath() / CFSObject::cloudNameOf(path.filename().string());
            const CFSObject::Opt found = owner.findInCloud(cloud, FindObjectParams{}, !batchMode());
            if (found && !found->isFile()) {
                folder = found;
            }
        }
        if (folder) {
            svc<db::CFSDAO>()->store(*folder);
        } else {
            std::lock_guard lock(folderCreationMutex());
            const auto again = cachedFolder(path, cloudPath, job);
            if (again.blocked) {
                return std::nullopt;
            }
            folder = again.folder;
            if (!folder) {
                folder = createFolder(path, cloudPath, job, *parent);
                if (!folder) {
                    return std::nullopt;
                }
                created = true;
            }
        }
    }
    owner.reviveObject(job, *folder);
    return folder;
}

CFSObject CFSObjectSource::createCfsObject(const BackupSet::Ptr& job, Path_cref localPath, const CFSObject& parent,
                                           const std::optional<Path>& cloudName) {
    CFSObject object;
    object.setLocalPath(localPath);
    const Path& local = object.getLocalPath();
    if (!util::existsPath(local)) {
        throw std::runtime_error("File is lost");
    }
    object.setParentId(parent.getId());
    if (util::existsDirectory(local)) {
        object.setType(CFSObject::DIR);
    } else {
        const bool personalKey = job && job->encryptionKeyType() == Personal && !parent.isSync();
        object.setType(personalKey ? CFSObject::ENC_FILE : CFSObject::FILE);
    }
    object.setState(parent.isSync() ? CFSObject::SYNC : CFSObject::SUPER_COMPLETE);
    object.setSize(util::fileSize(local));
    if (parent.getTrunkPath().empty()) {
        throw std::runtime_error("Parent trunk path is empty");
    }
    if (cloudName) {
        std::string name = cloudName->string();
        std::replace(name.begin(), name.end(), '/', '\\');
        if (name.starts_with("\\\\")) {
            name.erase(0, 2);
        }
        object.setTrunkPath(CFSObject::childTrunkPath(parent.getTrunkPath(), name));
    } else {
        object.setTrunkPath(parent.getTrunkPath() / CFSObject::cloudNameOf(local.filename().string()));
    }
    object.setLastModified(util::lastWriteTime(local));
    return object;
}

Path CFSObjectSource::trunkPathForLocalPath(Path_cref localPath, const BackupSet::Ptr& job) {
    const std::string local = localPath.string();
    if (job && job->isSyncJob()) {
        if (const CFSObject::Opt syncRoot = svc<AccountInfo>()->getSyncRoot()) {
            const std::string rootText = syncRoot->getLocalPath().string();
            if (rootText.size() < local.size()) {
                return CFSObject::localChildTrunkPath(syncRoot->getTrunkPath(), Path(local.substr(rootText.size() + 1)));
            }
            return syncRoot->getTrunkPath();
        }
    }
    return CFSObject::localChildTrunkPath(svc<AccountInfo>()->getDeviceRoot().getTrunkPath(), localPath);
}

std::error_code CFSObjectSource::changeObjectState(const BackupSet::Ptr& job, const CFSObject& object,
                                                   CFSObject::State newState) {
    CFSObject copy = object;
    return changeObjectState(job, copy, newState);
}

std::error_code CFSObjectSource::changeObjectState(const BackupSet::Ptr& job, CFSObject& object,
                                                   CFSObject::State newState) {
    const auto logContext = Impl::mkLogEx(job);
    const int32_t oldState = object.getState();
    object.setState(newState);
    try {
        rest::putFileMetadataState(object);
    } catch (const std::exception& e) {
        QS_LOG_EXTRA(logs::ERROR, logContext, "Post File Metadata State for {} failed: {}", object.getLocalPath(),
                     e.what());
        return custom_error_code(e.what(), 1);
    }
    svc<db::CFSDAO>()->store(object);
    if (!job) {
        return {};
    }
    const JobSetPtr jobSet(job);
    const bool purged = newState == CFSObject::LOCAL_DELETED_PURGED;
    const bool gone = purged || newState == CFSObject::LOCAL_DELETED;
    if (isActualState(oldState)) {
        if (gone && object.isFile()) {
            job->growTransferred(object, true);
            if (purged) {
                QS_LOG_EXTRA(logs::INFO, logContext, "File {} deleted in the cloud", object.getLocalPath());
                fileEventSignal(jobSet, object, CFSObject::DeletedPurged, {});
            } else {
                QS_LOG_EXTRA(logs::INFO, logContext, "File {} archived in the cloud", object.getLocalPath());
                fileEventSignal(jobSet, object, CFSObject::Deleted, {});
            }
        } else if (gone) {
            fileFlagSignal(jobSet, object, purged);
        }
    } else if (newState == CFSObject::SUPER_COMPLETE || newState == CFSObject::SYNC) {
        job->growTransferred(object, false);
    } else if (oldState == CFSObject::LOCAL_DELETED && purged) {
        QS_LOG_EXTRA(logs::TRACE, logContext, "Archived file {} is deleted in the cloud", object.getLocalPath());
    } else if (oldState == CFSObject::VERSION && purged) {
        QS_LOG_EXTRA(logs::TRACE, logContext, "Version {} is deleted in the cloud", object.getLocalPath());
    }
    return {};
}

std::error_code CFSObjectSource::reviveObject(const BackupSet::Ptr& job, CFSObject& object) {
    if (object.isActual() || !object.isRecoverable()) {
        return {};
    }
    return changeObjectState(job, object, CFSObject::SUPER_COMPLETE);
}

std::error_code CFSObjectSource::handleDeletedObject(const BackupSet::Ptr& job, CFSObject& object) {
    const int32_t state = object.getState();
    if (state == CFSObject::LOCAL_DELETED || state == CFSObject::LOCAL_DELETED_PURGED ||
        state == CFSObject::VERSION || object.isDownload()) {
        return {};
    }
    const Path& local = object.getLocalPath();
    if (local.empty()) {
        return {};
    }
    namespace fs = boost::filesystem;
    // An unreadable status (no permission) is no proof that the object is gone.
    const fs::file_type type = util::fileStatus(local).type();
    const bool deleted = type == fs::file_not_found || (type == fs::directory_file && object.isFile()) ||
                         (type == fs::regular_file && !object.isFile());
    // A parent that is gone as well (an unmounted drive) says nothing about the object. Asked only
    // of an object that looks gone: a folder's walk over its present children needs no second
    // look at the folder for each of them.
    if (!deleted || !util::existsDirectory(local.parent_path())) {
        return {};
    }
    const bool keepArchive = static_cast<int32_t>(job ? job->archivedMaxAge() : -1) != 0 &&
                             object.getType() != CFSObject::SYNC_SHAREE_ROOT;
    object.setLastChanged(currentTimePoint());
    return changeObjectState(job, object, keepArchive ? CFSObject::LOCAL_DELETED : CFSObject::LOCAL_DELETED_PURGED);
}

void CFSObjectSource::handleDeletedChildren(const BackupSet::Ptr& job, const CFSObject& folder) {
    svc<db::CFSDAO>()->forEachDirectChildren(folder, [&](CFSObject child) {
        if (job) {
            job->checkStopRequested();
        }
        touchWatchDog("void qs::CFSObjectSource::handleDeletedChildren(const BackupSet::Ptr &, const qs::CFSObject &)");
        handleDeletedObject(job, child);
    });
}

void CFSObjectSource::handleChildrenVersionsNumber(const BackupSet::Ptr& job, const CFSObject& folder) {
    if (!job || job->maxVersionsNumber() < 0) {
        return;
    }
    svc<db::CFSDAO>()->forEachVersionsNumber(job->maxVersionsNumber(), folder, [&](const CFSObject& version) {
        if (job->accepts(version.getLocalPath(), version.isFile())) {
            changeObjectState(job, version, CFSObject::LOCAL_DELETED_PURGED);
        }
    });
}

void CFSObjectSource::deleteOverlimitedVersions(const BackupSet::Ptr& job, Path_cref localPath) {
    if (!job || job->maxVersionsNumber() < 0) {
        return;
    }
    const GenRange<CFSObject> versions(svc<db::CFSDAO>()->getOverlimitedVersions(job->maxVersionsNumber(), localPath));
    for (const CFSObject& version : versions) {
        if (job->accepts(version.getLocalPath(), version.isFile())) {
            changeObjectState(job, version, CFSObject::LOCAL_DELETED_PURGED);
        }
    }
}

void CFSObjectSource::moveObject(Path_cref oldLocalPath, Path_cref newLocalPath, const CFSObject& newParent) {
    const auto& cache = svc<db::CFSDAO>();
    const CFSObject::Opt old = cache->getByLocalPath(oldLocalPath, PreferDir, true);
    if (!old) {
        throw std::runtime_error("old object not found");
    }
    CFSObject moved = *old;
    moved.setParentId(newParent.getId());
    moved.setLocalPath(newLocalPath);
    moved.setTrunkPath(newParent.getTrunkPath() / CFSObject::cloudNameOf(newLocalPath.filename().string()));
    const bool renamed = old->getTrunkPath().filename() != moved.getTrunkPath().filename();
    if (oldLocalPath.parent_path() == newLocalPath.parent_path()) {
        rest::putFileMetadataName(moved);
    } else {
        rest::putFileMetadataParent(moved);
        // Moved and renamed in one step: the cloud needs both, or it keeps the old name.
        if (renamed) {
            rest::putFileMetadataName(moved);
        }
    }
    cache->move(*old, moved);
}

CFSObject CFSObjectSource::copyInCloud(Path_cref sourcePath, Path_cref targetPath) {
    const FindObjectParams params{std::nullopt, 0, PreferFile};
    const CFSObject::Opt source = findInCloud(sourcePath, params, false);
    if (!source) {
        throw std::runtime_error("Source object not found");
    }
    if (!source->isFile()) {
        throw std::runtime_error("Cloud to cloud copy is allowed only for files");
    }
    if (const CFSObject::Opt target = findInCloud(targetPath, params, false)) {
        if (!target->isActual()) {
            throw std::runtime_error("Target object is not actual");
        }
        if (target->isFile()) {
            throw std::runtime_error("An object with same name already exists");
        }
        return copyObject(*source, *target);
    }
    const CFSObject::Opt folder = findInCloud(targetPath.parent_path(), params, false);
    if (!folder) {
        throw std::runtime_error("Target object parent not found");
    }
    if (!folder->isActual()) {
        throw std::runtime_error("Target object is not actual");
    }
    if (folder->isFile()) {
        throw std::runtime_error("Parent object is a file");
    }
    return copyObject(*source, *folder, targetPath.filename().string());
}

CFSObject CFSObjectSource::copyObject(const CFSObject& source, const CFSObject& folder,
                                      const std::optional<std::string>& name) {
    rest::CopyInfo info;
    info.objectId = source.getId();
    info.xShareToken = source.getShareToken();
    info.parentId = folder.getId();
    info.parentShareToken = folder.getShareToken();
    info.name = name ? *name : source.getTrunkPath().filename().string();
    info.type = source.getType();
    info.size = source.getSize();
    info.lastModified = source.getLastModified();
    rest::CreateResponse response;
    try {
        response = rest::postFilesCopy(info);
        if (response.storageLimitExceeded) {
            throw std::runtime_error("Overlimit");
        }
    } catch (const std::exception& e) {
        throw std::runtime_error(fmt::format("copy file error {}", e.what()));
    }
    CFSObject copy = source;
    copy.setId(response.id);
    copy.setParentId(folder.getId());
    copy.setShareToken(response.xShareToken);
    copy.setLocalPath(Path());
    // The copy lives in the folder under its new name, not at the source's place.
    if (!folder.getTrunkPath().empty()) {
        copy.setTrunkPath(CFSObject::childTrunkPath(folder.getTrunkPath(), info.name));
    }
    if (response.version) {
        copy.setUploaded(response.version->uploaded);
        copy.setLastChanged(response.version->uploaded);
    }
    return copy;
}

} // namespace qs
