#include "cloud/AccountInfo.h"

#include "core/CFSDAO.h"
#include "core/DAOService.h"
#include "cloud/CFSObjectSource.h"
#include "cloud/ClientInfo.h"
#include "cloud/RestSession.h"
#include "cloud/S3Error.h"
#include "core/SecretMask.h"
#include "core/Setting.h"
#include "core/SettingsManager.h"
#include "core/Signals.h"
#include "core/WatchDog.h"
#include "http/Client.h"
#include "cloud/RestAccount.h"
#include "cloud/RestFiles.h"
#include "cloud/RestLogin.h"
#include "utils/Base64.h"
#include "utils/CryptoAlgorithms.h"
#include "utils/InjectPtr.h"
#include "utils/JsonUtil.h"
#include "utils/StringUtil.h"
#include "utils/TimeUtil.h"
#include "utils/Util.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/filesystem.hpp>
#include <boost/signals2/connection.hpp>
#include <boost/throw_exception.hpp>
#include <nlohmann/json.hpp>
#include <zip.h>

#include <algorithm>
#include <cstdio>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace qs {

namespace {

Setting onlineLog{"OnlineLog", "off", "Continuous log submission"};

constexpr auto configureRetryWait = std::chrono::seconds(600);
constexpr uint64_t unknownSize = AccountUsage::unknownSize;
// The session GUID text at the front of a reentrant token's plaintext.
constexpr size_t sessionTextLength = 36;

crypto::EncProps reentrantTokenCipher(bool encrypt) {
    return crypto::EncProps(encrypt, crypto::cipherAES256, crypto::toVstring(ClientInfo::getUserName()),
                            crypto::toVstring(ClientInfo::getPasswordHash()));
}

} // namespace

class AccountInfo::Impl {
public:
    explicit Impl(AccountInfo& owner);

    // Account and usage.
    void updateHost();
    void updateSubType();
    void updateCurrentUsage();
    void logAccountStats(uint64_t active, uint64_t archived, uint64_t versions, uint64_t trash);
    bool isOverQuota() const;
    void unableToConfigure(const std::string& reason);

    // Special cloud objects.
    void initSpecialObjects();

    // Online log.
    void connectLogCollector();
    void collectLogEntry(const LogEntry& entry);

    AccountInfo* owner;
    nlohmann::json filesMetadata;
    std::recursive_mutex mutex;
    std::string basicPhrase;
    std::atomic<uint64_t> deviceId{0};
    std::atomic<bool> firstRun{true};
    std::atomic<bool> specialObjectsReady{false};
    CFSObject trashRoot;
    CFSObject devicesNode;
    CFSObject deviceRoot;
    std::string deviceName;
    bool consoleMode = false;
    Path fsRoot;
    std::weak_ptr<Path> diagnosticsArchive;
    boost::signals2::scoped_connection logConnection;
    // Shared with the collector's connection, which tracks it: a record published while the
    // service goes away never reaches a queue that is gone.
    std::shared_ptr<boost::asio::io_context> logQueue = std::make_shared<boost::asio::io_context>();
    nlohmann::json logEntries = nlohmann::json::array();
    RetryWait retryWait = [](std::chrono::seconds wait) { std::this_thread::sleep_for(wait); };
};

AccountInfo::Impl::Impl(AccountInfo& owner) : owner(&owner) {
    connectLogCollector();
}

AccountInfo::AccountInfo() : impl_(*this) {}

AccountInfo::~AccountInfo() = default;

// ---- Account, limits and usage ----------------------------------------------------------------

void AccountInfo::Impl::updateHost() {
    QS_LOG_TRACE("Retrieve host state ...");
    const std::string hostName = ClientInfo::getHostName();
    for (int counter = 0;;) {
        try {
            const nlohmann::json reply = rest::getDeviceByName(hostName);
            if (reply.is_object()) {
                const std::string name = reply.value("deviceName", std::string());
                owner->setDeviceName(name);
                jsonEventSignal("deviceFound", nlohmann::json(name));
                deviceId.store(reply.at("deviceId").get<uint64_t>());
                if (const auto root = reply.find("fsRoot"); root != reply.end()) {
                    std::lock_guard lock(mutex);
                    fsRoot = root->get<std::string>();
                }
                try {
                    svc<ClientInfo>()->setAverageUploadSpeed(reply.at("averageUploadSpeed").get<uint64_t>());
                } catch (const std::exception& e) {
                    QS_LOG_TRACE("averageUploadSpeed not found: {}", e.what());
                }
                return;
            }
            owner->setDeviceName(hostName);
            errorEventSignal("deviceFound", hostName, "DEVICE_NOT_FOUND");
            try {
                const nlohmann::json created = rest::postDevices(svc<ClientInfo>()->getDeviceInfo());
                if (created.is_object()) {
                    deviceId.store(created.at("deviceId").get<uint64_t>());
                }
                jsonEventSignal("deviceCreate", nlohmann::json(hostName));
                return;
            } catch (const http::HttpError&) {
                errorEventSignal("deviceCreate", hostName, "DEVICE_NOT_FOUND");
                unableToConfigure("Unable configure device in cloud");
            }
        } catch (const std::exception&) {
            // The first round tries three times before it waits, every later round twice.
            if (counter == 2) {
                unableToConfigure("Unable get device configuration from cloud");
                counter = 0;
            }
        }
        if (++counter == 3) {
            return;
        }
    }
}

void AccountInfo::Impl::updateSubType() {
    if (firstRun) {
        QS_LOG_TRACE("Retrieve account limits ...");
    }
    auto& usage = owner->usage_;
    try {
        const nlohmann::json limits = rest::getAccountSubscriptionLimits();
        if (!limits.is_object()) {
            return;
        }
        // A zero capacity means the service doesn't know it either: keep it unknown.
        if (const auto capacity = limits.at("capacityInBytes").get<uint64_t>(); capacity != 0) {
            usage.capacityInBytes.store(capacity);
        }
        usage.maxFileLength.store(limits.at("maxFileLength").get<uint64_t>());
    } catch (const std::exception& e) {
        QS_LOG_ERROR("Retrieve account limits error: {}", e.what());
    }
}

void AccountInfo::Impl::updateCurrentUsage() {
    auto& usage = owner->usage_;
    if (!consoleMode && usage.capacityInBytes.load() == unknownSize) {
        return;
    }
    if (firstRun) {
        QS_LOG_TRACE("Retrieve account info ...");
    }
    // Taken before the new usage is stored, so that a crossing of the capacity by the usage
    // alone is reported too, in either direction.
    const bool wasOverQuota = isOverQuota();
    try {
        const nlohmann::json reply = rest::getAccountUsage();
        if (!reply.is_object()) {
            return;
        }
        usage.activeSize.store(reply.at("activeSize").get<uint64_t>());
        usage.archivedSize.store(reply.at("archivedSize").get<uint64_t>());
        usage.versionSize.store(reply.at("versionSize").get<uint64_t>());
        usage.trashSize.store(reply.at("trashSize").get<uint64_t>());
        try {
            usage.totalAccountSize.store(reply.at("totalAccountSize").get<uint64_t>());
        } catch (const std::exception&) {
            QS_LOG_TRACE("GET /account/usage : totalAccountSize field not found");
        }
        if (isOverQuota()) {
            updateSubType(); // the plan may have grown
        }
        const bool overQuota = isOverQuota();
        if (!firstRun && wasOverQuota == overQuota) {
            return;
        }
        logAccountStats(usage.activeSize.load(), usage.archivedSize.load(), usage.versionSize.load(),
                        usage.trashSize.load());
        if (overQuota) {
            const std::string message = "Account storage over limit. Uploads blocked";
            errorEventSignal("cloudFreeSpace", message, "ERROR_NO_FREE_SPACE_LEFT");
            QS_LOG_WARNING("{}", message);
        } else if (!firstRun) {
            eventSignal("cloudFreeSpace", "");
        }
    } catch (const std::exception& e) {
        QS_LOG_ERROR("Retrieve account usage error: {}", e.what());
    }
}

void AccountInfo::Impl::logAccountStats(uint64_t active, uint64_t archived, uint64_t versions, uint64_t trash) {
    const auto& usage = owner->usage_;
    const double capacity = static_cast<double>(usage.capacityInBytes.load());
    const double used = static_cast<double>(usage.totalAccountSize.load());
    const auto size = [](auto bytes) { return humanReadableSize(static_cast<double>(bytes)); };
    const std::string maxFile = size(usage.maxFileLength.load());
    const std::string full = size(capacity);
    const std::string usedText = size(used);
    const std::string free = size(std::max(0.0, capacity - used));
    const std::string activeText = size(active);
    const std::string archivedText = size(archived);
    const std::string versionsText = size(versions);
    const std::string trashText = size(trash);
    if (consoleMode) {
        const std::string text =
            fmt::format("Maximum File Size {}\nFull Account Space {}\nUsed Space {}\nFree Space {}\nActive Files {}\n"
                        "Archived Files {}\nVersions {}\nTrash {}\n",
                        maxFile, full, usedText, free, activeText, archivedText, versionsText, trashText);
        std::fputs(text.c_str(), stdout);
        std::fflush(stdout);
        return;
    }
    QS_LOG_INFO("Maximum File Size {}, Full Account Space {}, Used Space {}, Free Space {}, Active Files {}, "
                "Archived Files {}, Versions {}, Trash {}",
                maxFile, full, usedText, free, activeText, archivedText, versionsText, trashText);
}

bool AccountInfo::Impl::isOverQuota() const {
    const uint64_t capacity = owner->usage_.capacityInBytes.load();
    return capacity != unknownSize && owner->usage_.totalAccountSize.load() >= capacity;
}

void AccountInfo::Impl::unableToConfigure(const std::string& reason) {
    const std::string message = fmt::format("Service error. {}. Will try repair in 10 minutes", reason);
    errorEventSignal("appStart", message, "ERROR_CONFIGURATION");
    QS_LOG_FATAL("{}", message);
    retryWait(configureRetryWait);
}

void AccountInfo::refresh(bool force) {
    if (force || impl_->firstRun || impl_->isOverQuota()) {
        if (impl_->deviceId.load() == 0) {
            impl_->updateHost();
        }
        if (usage_.capacityInBytes.load() == unknownSize) {
            impl_->updateSubType();
        }
        impl_->updateCurrentUsage();
    }
    impl_->firstRun = false;
}

void AccountInfo::updateHostIfNeeded() {
    if (impl_->deviceId.load() == 0) {
        impl_->updateHost();
    }
}

AccountUsage& AccountInfo::usage() {
    return usage_;
}

uint64_t AccountInfo::getMaxFileLength() const {
    return usage_.maxFileLength.load();
}

uint64_t AccountInfo::getFreeSpace() const {
    const uint64_t capacity = usage_.capacityInBytes.load();
    const uint64_t used = usage_.totalAccountSize.load();
    return used < capacity ? capacity - used : 0;
}

void AccountInfo::markRefreshDue() {
    impl_->firstRun = true;
}

void AccountInfo::markStorageFull() {
    // One below "unknown", so that the account counts as over quota and the periodic refresh
    // polls until the service says otherwise.
    uint64_t unknown = unknownSize;
    usage_.capacityInBytes.compare_exchange_strong(unknown, unknownSize - 1);
    const uint64_t capacity = usage_.capacityInBytes.load();
    uint64_t used = usage_.totalAccountSize.load();
    while (used < capacity && !usage_.totalAccountSize.compare_exchange_weak(used, capacity)) {
    }
}

namespace {

// The state database belongs to the logged-in account on this device.
[[maybe_unused]] const bool databaseOwnerInstalled = [] {
    db::setDatabaseOwnerSource([] {
        return db::DatabaseOwner{ClientInfo::getUserName(), ClientInfo::getApiKey(), svc<AccountInfo>()->getDeviceId()};
    });
    return true;
}();

} // namespace

uint64_t AccountInfo::getDeviceId() const {
    return impl_->deviceId.load();
}

void AccountInfo::setDeviceId(uint64_t id) {
    impl_->deviceId.store(id);
}

std::string AccountInfo::getDeviceName() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->deviceName;
}

void AccountInfo::setDeviceName(std::string name) {
    std::lock_guard lock(impl_->mutex);
    impl_->deviceName = std::move(name);
}

const Path& AccountInfo::getFsRoot() {
    std::lock_guard lock(impl_->mutex);
    if (impl_->fsRoot.empty()) {
        impl_->fsRoot = "/";
    }
    return impl_->fsRoot;
}

std::list<std::string> AccountInfo::listCompressionExts() {
    std::lock_guard lock(impl_->mutex);
    auto& metadata = impl_->filesMetadata;
    if (metadata.empty()) {
        QS_LOG_TRACE("Retrieve compression list ...");
        nlohmann::json fetched = rest::getFilesMetadataDefault();
        QS_LOG_INFO("Compressible file types: {}", jsonDump(fetched["compressionExtensions"]));
        metadata = std::move(fetched);
    }
    return metadata["compressionExtensions"].get<std::list<std::string>>();
}

std::string AccountInfo::getBasicPhrase() {
    std::lock_guard lock(impl_->mutex);
    if (impl_->basicPhrase.empty()) {
        QS_LOG_TRACE("Retrieve basic phrase ...");
        try {
            const auto phrase = rest::getAccountSecurityKeychain().at("defaultKey").get<std::string>();
            impl_->basicPhrase = phrase.substr(0, phrase.find('|'));
        } catch (const std::exception& e) {
            QS_LOG_FATAL("Unable retrieve basic phrase: {}", e.what());
        }
    }
    return impl_->basicPhrase;
}

std::string AccountInfo::makeUserPhrase(const std::string& key) {
    std::string once;
    for (const char byte : key) {
        once += std::to_string(static_cast<int>(static_cast<signed char>(byte)));
    }
    return once + once;
}

std::string AccountInfo::makeReentrantToken() {
    const std::string plaintext = rest::getSession(false).str() + getBasicPhrase();
    const auto ciphertext = crypto::cryptBuffer(crypto::toVstring(plaintext), reentrantTokenCipher(true));
    return util::base64Encode(crypto::toString(ciphertext));
}

void AccountInfo::acceptReentrantToken(const std::string& token) {
    std::string ciphertext;
    try {
        ciphertext = util::base64Decode(token);
    } catch (const std::exception&) {
        throw std::runtime_error("Reentrant token is not Base64 text");
    }
    std::string plaintext;
    try {
        plaintext = crypto::toString(crypto::cryptBuffer(crypto::toVstring(ciphertext), reentrantTokenCipher(false)));
    } catch (const std::exception&) {
        throw std::runtime_error("Reentrant token can't be deciphered with this account's key");
    }
    if (plaintext.size() < sessionTextLength) {
        throw std::runtime_error("Reentrant token is too short");
    }
    rest::setSession(UUID(plaintext.substr(0, sessionTextLength)));
    std::lock_guard lock(impl_->mutex);
    impl_->basicPhrase = plaintext.substr(sessionTextLength);
}

void AccountInfo::applyServiceFeatures() {
    const nlohmann::json config = rest::getServiceConfiguration();
    if (!config.is_object() || !config.contains("features")) {
        return;
    }
    const auto offered = [&config](const char* feature) {
        try {
            return config.at("features").at(feature).get<bool>();
        } catch (const std::exception&) {
            return false;
        }
    };
    const auto& settings = svc<SettingsManager>();
    if (!offered("sync")) {
        settings->setRunArg("SyncStop", "1");
    }
    if (!offered("link")) {
        settings->setRunArg("SharedLinksSupport", "0");
    }
}

int AccountInfo::printAccountStats() {
    impl_->consoleMode = true;
    try {
        impl_->updateSubType();
        impl_->updateCurrentUsage();
        return 0;
    } catch (const std::exception&) {
        return 1;
    }
}

void AccountInfo::setRetryWait(RetryWait wait) {
    impl_->retryWait = std::move(wait);
}

// ---- Device record ----------------------------------------------------------------------------

void AccountInfo::populateDeviceInfo() {
    // The next trigger sends the record again: a failure here is only reported.
    try {
        rest::putDevice(svc<ClientInfo>()->getDeviceInfo());
    } catch (const std::exception& error) {
        QS_LOG_ERROR("Put device information failed: {}", error.what());
    } catch (...) {
        QS_LOG_ERROR("Put device information failed: {}", "unknown error");
    }
}

// ---- Special cloud objects --------------------------------------------------------------------

namespace {

// The object from the cache, else from the cloud with its uncached parents fetched (and stored)
// first, so that its paths can be computed from theirs. Nothing when the chain breaks.
CFSObject::Opt loadObjectById(CFSObjectSource& source, CfsId id, const XShareToken& shareToken,
                              const CFSObject& parentHint) {
    if (parentHint.getId() == id) {
        return parentHint;
    }
    const auto& cache = svc<db::CFSDAO>();
    if (CFSObject::Opt cached = cache->getCFSDataByObjID(id)) {
        return cached;
    }
    CFSObject::Opt object = rest::getFileMetadata(id, shareToken, parentHint);
    if (!object) {
        return std::nullopt;
    }
    if (object->getType() != CFSObject::TRUNK_ROOT) {
        const CFSObject::Opt parent = loadObjectById(source, object->getParentId(), object->getShareToken(), parentHint);
        if (!parent) {
            return std::nullopt;
        }
        const std::string name = object->getTrunkPath().filename().string();
        object->setTrunkPath(CFSObject::childTrunkPath(parent->getTrunkPath(), name));
        object->setLocalPath(parent->childLocalPath(name));
    }
    cache->store(*object);
    return object;
}

} // namespace

void AccountInfo::Impl::initSpecialObjects() {
    if (specialObjectsReady) {
        return;
    }
    std::lock_guard lock(mutex);
    if (specialObjectsReady) {
        return;
    }
    const auto& source = svc<CFSObjectSource>();
    const auto& cache = svc<db::CFSDAO>();
    for (;;) {
        try {
            svc<WatchDog>()->touch("void qs::AccountInfo::Impl::initSpecialObjects()");
            CFSObject trunkRoot;
            source->forEachDirectChildren(trunkRoot, true, [&](const CFSObject& child) {
                switch (child.getType()) {
                case CFSObject::SYNC_ROOT:
                    if (!cache->getSyncRoot()) {
                        cache->store(child);
                    }
                    break;
                case CFSObject::TRASH_ROOT:
                    trashRoot = child;
                    break;
                case CFSObject::SCHED_ROOT:
                    devicesNode = child;
                    break;
                default:
                    break;
                }
            });
            if (devicesNode.getTrunkPath().empty()) {
                throw std::runtime_error("Devices node object not found in cloud filesystem");
            }
            // Loading the cloud root stores it in the cache, where the walks look for it.
            if (!loadObjectById(*source, devicesNode.getParentId(), {}, CFSObject())) {
                throw std::runtime_error("Cloud root object not found in cloud filesystem");
            }
            break;
        } catch (const std::exception& e) {
            unableToConfigure(e.what());
        }
    }
    specialObjectsReady = true;
}

const CFSObject& AccountInfo::getDeviceRoot() {
    Impl& impl = *impl_;
    if (impl.deviceRoot.getId() != 0) {
        return impl.deviceRoot;
    }
    impl.initSpecialObjects();
    std::lock_guard lock(impl.mutex);
    if (impl.deviceRoot.getId() != 0) {
        return impl.deviceRoot;
    }
    const auto& cache = svc<db::CFSDAO>();
    for (;;) {
        try {
            svc<WatchDog>()->touch("const qs::CFSObject &qs::AccountInfo::getDeviceRoot()");
            const auto deviceId = static_cast<CfsId>(getDeviceId());
            // The cache also holds the folders of the account's other computers once the devices
            // node was walked: only this device's own folder counts.
            const CFSObject::Opt cached = cache->getFirstByObjType(CFSObject::HOST);
            if (cached && cached->getId() == deviceId) {
                impl.deviceRoot = *cached;
                break;
            }
            CFSObject::Opt loaded = loadObjectById(*svc<CFSObjectSource>(), deviceId, {}, impl.devicesNode);
            if (!loaded) {
                throw std::runtime_error("Device node object not found in cloud filesystem");
            }
            if (loaded->getLocalPath().empty()) {
                loaded->setLocalPath(getFsRoot());
                cache->store(*loaded);
            }
            impl.deviceRoot = *loaded;
            break;
        } catch (const std::exception& e) {
            impl.unableToConfigure(e.what());
        }
    }
    return impl.deviceRoot;
}

const CFSObject& AccountInfo::getDevicesNode() {
    impl_->initSpecialObjects();
    return impl_->devicesNode;
}

CFSObject::Opt AccountInfo::getSyncRoot() {
    const auto& cache = svc<db::CFSDAO>();
    if (CFSObject::Opt syncRoot = cache->getSyncRoot()) {
        return syncRoot;
    }
    impl_->initSpecialObjects();
    return cache->getSyncRoot();
}

// ---- Diagnostics archive and online log -------------------------------------------------------

namespace {

namespace fs = boost::filesystem;

// A free name for a file in TmpDir: four groups of four random hexadecimal digits, ".ucache".
Path uniqueTmpName(const Path& folder) {
    Path name = folder / fs::unique_path("%%%%-%%%%-%%%%-%%%%");
    name.replace_extension("ucache");
    return name;
}

struct ZipDiscard {
    void operator()(zip_t* archive) const { zip_discard(archive); }
};

// An entry name not yet in the archive: libzip refuses a second entry of one name, so a later
// file of a name already taken (log files of one name in different sub-folders) gets a counter.
std::string freeEntryName(zip_t* archive, const Path& file) {
    std::string name = file.filename().string();
    for (int n = 2; zip_name_locate(archive, name.c_str(), 0) >= 0; ++n) {
        name = fmt::format("{} ({}){}", file.stem().string(), n, file.extension().string());
    }
    return name;
}

// Adds the bytes as one entry, compressed at the best level; the archive file is created by its
// first entry and rewritten by every later one.
void addToZip(const Path& archivePath, const Path& file, const std::string& bytes) {
    int error = 0;
    std::unique_ptr<zip_t, ZipDiscard> archive(zip_open(archivePath.string().c_str(), ZIP_CREATE, &error));
    if (!archive) {
        throw std::runtime_error("zip error");
    }
    zip_source_t* source = zip_source_buffer(archive.get(), bytes.data(), bytes.size(), 0);
    if (source == nullptr) {
        throw std::runtime_error("zip error");
    }
    const std::string name = freeEntryName(archive.get(), file);
    const zip_int64_t index = zip_file_add(archive.get(), name.c_str(), source, ZIP_FL_ENC_UTF_8);
    if (index < 0) {
        zip_source_free(source);
        throw std::runtime_error("zip error");
    }
    if (zip_set_file_compression(archive.get(), static_cast<zip_uint64_t>(index), ZIP_CM_DEFLATE, 9) != 0 ||
        zip_close(archive.get()) != 0) {
        throw std::runtime_error("zip error");
    }
    archive.release(); // closed
}

// A log file is still being written while it is packed: pack a copy taken at one moment, or
// the file itself when no copy can be made.
void addFileToArchive(const Path& archivePath, const Path& file) {
    try {
        if (!util::existsRegularFile(file)) {
            throw std::runtime_error("File not found");
        }
        const Path copy = uniqueTmpName(archivePath.parent_path());
        struct RemoveCopy {
            const Path& path;
            ~RemoveCopy() { util::removeFile(path); }
        } removeCopy{copy};
        boost::system::error_code error;
        fs::copy_file(file, copy, fs::copy_options::overwrite_existing, error);
        const Path& source = error ? file : copy;
        const auto bytes = util::fileToString(source);
        if (!bytes) {
            throw std::runtime_error(fmt::format("Can't read {}", source));
        }
        addToZip(archivePath, file, *bytes);
    } catch (const std::exception& e) {
        QS_LOG_INFO("Add file {} to log archive failed: {}", file, e.what());
    }
}

// A ZIP without entries: only its end-of-central-directory record.
void writeEmptyZip(const Path& archivePath) {
    std::string record("PK\x05\x06", 4);
    record.append(18, '\0');
    if (!util::stringTofile(record, archivePath)) {
        throw std::runtime_error(fmt::format("Can't write the log archive {}", archivePath));
    }
}

void uploadFileToUrl(const std::string& path, const std::string& url, const std::string& contentType) {
    const http::reply response = http::Client::putFile(path, url, contentType, {});
    // An interim status that reaches here as the reply stored nothing either.
    if (response.status < 200 || response.status >= 300) {
        BOOST_THROW_EXCEPTION(amazons3client::S3Error(response, "S3 presigned URL upload"));
    }
}

} // namespace

void AccountInfo::Impl::connectLogCollector() {
    if (!onlineLog.toBoolCached()) {
        logConnection.disconnect();
        return;
    }
    if (logConnection.connected()) {
        return;
    }
    logs::LogSignal::slot_type slot([this](const LogEntry& entry) { collectLogEntry(entry); });
    logConnection = logs::logSignal.connect(slot.track_foreign(logQueue), boost::signals2::at_back);
}

// Runs on whichever thread logs: it only builds the entry and queues it, and never lets an
// exception reach the log statement.
void AccountInfo::Impl::collectLogEntry(const LogEntry& entry) {
    if (entry.level < logs::FATAL) {
        return; // network-log records
    }
    try {
        nlohmann::json extra = {{"fileName", entry.file != nullptr ? entry.file : ""},
                                {"line", entry.line},
                                {"functionName", util::functionNameFromContract(entry.function != nullptr ? entry.function : "")}};
        if (entry.extra) {
            entry.extra(extra);
        }
        nlohmann::json item = {{"timeStamp", toIsoString(currentTime())},
                               {"level", static_cast<uint32_t>(entry.level)},
                               {"message", entry.message},
                               {"extra", std::move(extra)}};
        boost::asio::post(*logQueue, [this, item = std::move(item)]() mutable { logEntries.push_back(std::move(item)); });
    } catch (...) {
    }
}

std::shared_ptr<Path> AccountInfo::prepareDiagnostics() {
    std::lock_guard lock(impl_->mutex);
    if (auto held = impl_->diagnosticsArchive.lock()) {
        return held;
    }
    const auto& settings = svc<SettingsManager>();
    std::shared_ptr<Path> archive(new Path(uniqueTmpName(settings->getTmpDir(true))), [](Path* path) {
        util::removeFile(*path);
        delete path;
    });
    impl_->diagnosticsArchive = archive;

    const Path logDir = settings->getLogDir(false);
    if (settings->getBool("RichUI", false)) {
        for (fs::recursive_directory_iterator it(logDir), end; it != end; ++it) {
            addFileToArchive(*archive, it->path());
        }
    } else {
        const std::string applicationName = settings->getApplicationName();
        for (fs::directory_iterator it(logDir), end; it != end; ++it) {
            if (fs::is_regular_file(it->status()) &&
                it->path().filename().string().find(applicationName) != std::string::npos) {
                addFileToArchive(*archive, it->path());
            }
        }
    }
    // An archive without entries still uploads, so the service sees that there was nothing.
    if (!util::existsRegularFile(*archive)) {
        writeEmptyZip(*archive);
    }
    return archive;
}

void AccountInfo::submitLogs() {
    // Transport errors may quote the storage address, whose query is a signature.
    const auto describe = [](const std::exception& e) { return logs::maskSecrets(e.what()); };
    try {
        const nlohmann::json reply = rest::postDevicesLog();
        if (!reply.is_object() || !reply.contains("zipUrl")) {
            QS_LOG_WARNING("Log files archive submit URL is empty");
            return;
        }
        const std::shared_ptr<Path> archive = prepareDiagnostics();
        QS_LOG_INFO("Uploading log files ...");
        const std::string url = reply.at("zipUrl").get<std::string>();
        for (int attempts = 3; attempts > 0; --attempts) {
            try {
                uploadFileToUrl(archive->string(), url, "application/zip");
                QS_LOG_INFO("Log files uploaded");
                break;
            } catch (const std::exception& e) {
                if (attempts == 1) {
                    QS_LOG_ERROR("Uploading log files failed due {}", describe(e));
                } else {
                    QS_LOG_ERROR("Uploading log files failed due {}. Timed try S3 connect up to {}sec", describe(e), 600);
                    http::Client::testConnection(url);
                    QS_LOG_TRACE("S3 connected");
                }
            }
        }
    } catch (const std::exception& e) {
        QS_LOG_ERROR("Uploading log files failed due {}", describe(e));
    }
}

void AccountInfo::submitLogEntiries() {
    try {
        if (impl_->logConnection.connected() && impl_->deviceId.load() != 0) {
            auto& entries = impl_->logEntries;
            entries = nlohmann::json::array();
            impl_->logQueue->restart();
            impl_->logQueue->poll();
            if (!entries.empty()) {
                try {
                    rest::postDevicesLogEntries(entries);
                } catch (const std::exception&) {
                    QS_LOG_TRACE("Submit log entries failed");
                }
            }
            entries = nlohmann::json::array();
        }
        impl_->connectLogCollector();
    } catch (const std::exception& e) {
        QS_LOG_TRACE("Submit log entries failed: {}", e.what());
    }
}

http::BreakExecution emitFileEvent(const boost::intrusive_ptr<JobSet>& job, const CFSObject& object,
                                   const std::string& operation, int level, const SourceLocation& location) {
    const Path& localPath = object.getLocalPath();
    const Path& trunkPath = object.getTrunkPath();
    std::string text;
    if (localPath.empty()) {
        text = fmt::format("{} {}", operation, trunkPath);
    } else if (trunkPath.empty()) {
        text = fmt::format("{} {}", operation, localPath);
    } else {
        text = fmt::format("{} {} <-> {}", operation, localPath, trunkPath);
    }
    const auto logLevel = static_cast<logs::LogLevel>(level);
    logs::emitLog(logLevel, text, location);
    jobErrorSignal(job, object, operation, logLevel);
    return http::BreakExecution(text, "", logLevel == logs::INFO);
}

} // namespace qs
