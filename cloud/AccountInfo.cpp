/*
 * Tracks the cloud account for the engine: it looks up or registers this computer's device record,
 * reads limits and usage into shared atomic counters, and finds the account's special folders.
 * refresh runs its steps in the order device, limits, usage, because the usage is judged against
 * the capacity. The basic phrase, the compression list and the special folders are fetched on
 * first use under one recursive mutex and then kept. Device and folder lookups report failures
 * through unableToConfigure, which waits before the caller's loop tries again, or throws in batch
 * mode.
 */
#include "cloud/AccountInfo.h"

#include "cloud/CFSObjectSource.h"
#include "cloud/ClientInfo.h"
#include "cloud/DiagnosticsArchive.h"
#include "cloud/OnlineLogCollector.h"
#include "cloud/RestAccount.h"
#include "cloud/RestFiles.h"
#include "cloud/RestLogin.h"
#include "cloud/RestSession.h"
#include "core/CFSDAO.h"
#include "core/DAOService.h"
#include "core/SettingsManager.h"
#include "core/Signals.h"
#include "core/WatchDog.h"
#include "http/HttpError.h"
#include "utils/Base64.h"
#include "utils/Clock.h"
#include "utils/CryptoAlgorithms.h"
#include "utils/InjectPtr.h"
#include "utils/JsonUtil.h"
#include "utils/StringUtil.h"
#include "utils/TimeUtil.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <optional>
#include <cstdio>
#include <mutex>
#include <stdexcept>

namespace qs {

namespace {

// Must agree with the "10 minutes" that unableToConfigure writes into its message.
constexpr auto configureRetryWait = std::chrono::seconds(600);
constexpr uint64_t unknownSize = AccountUsage::unknownSize;
// The session GUID text at the front of a reentrant token's plaintext.
constexpr size_t sessionTextLength = 36;

// Both directions derive the key from the same user name and password hash, so a token opens only
// where both equal those it was made with.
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
    // The list of listCompressionExts; under mutex.
    const std::list<std::string>& compressionExtensions();

    AccountInfo* owner;
    nlohmann::json filesMetadata;
    // Its "compressionExtensions" as a list, once that converted; every compressed file asks.
    std::optional<std::list<std::string>> compressionExts;
    // Recursive because getDeviceRoot calls getFsRoot, which locks again, while it holds the
    // mutex.
    std::recursive_mutex mutex;
    std::string basicPhrase;
    // 0 means unknown and is what makes refresh and updateHostIfNeeded look the device up.
    std::atomic<uint64_t> deviceId{0};
    // refresh runs on the main loop and on the command line's thread; markRefreshDue on any.
    std::atomic<bool> firstRun{true};
    // Set (under mutex) once the objects below are assigned for good: the lock-free fast paths
    // read them only after seeing the flag, which orders the read after the assignment.
    std::atomic<bool> specialObjectsReady{false};
    std::atomic<bool> deviceRootReady{false};
    CFSObject trashRoot;
    CFSObject devicesNode;
    CFSObject deviceRoot;
    std::string deviceName;
    // Set by printAccountStats and not reset: limits and usage errors are then rethrown after
    // logging, and the statistics go to standard output instead of the log.
    bool consoleMode = false;
    Path fsRoot;
    DiagnosticsArchive diagnostics;
    OnlineLogCollector onlineLog;
};

// The owner's usage_ is declared after impl_ and so is constructed later: this constructor may
// keep the owner's address but must not touch the counters.
AccountInfo::Impl::Impl(AccountInfo& owner) : owner(&owner) {}

AccountInfo::AccountInfo() : impl_(*this) {}

AccountInfo::~AccountInfo() = default;

// ---- Account, limits and usage ----------------------------------------------------------------

void AccountInfo::Impl::updateHost() {
    // Leaves by one of three ways: the device was found, it was registered, or the third pass
    // ended without either and without an exception reaching the outer handler. In the last case
    // the id stays 0, so a later updateHostIfNeeded starts over.
    QS_LOG_TRACE("Retrieve host state ...");
    const std::string hostName = ClientInfo::getHostName();
    for (int counter = 0;;) {
        try {
            const nlohmann::json reply = rest::getDeviceByName(hostName);
            // An answer that is no object means the cloud has no device of this host name; the
            // code below the block then registers one.
            if (reply.is_object()) {
                const std::string name = reply.value("deviceName", std::string());
                owner->setDeviceName(name);
                jsonEventSignal("deviceFound", nlohmann::json(name));
                deviceId.store(reply.at("deviceId").get<uint64_t>());
                if (const auto root = reply.find("fsRoot"); root != reply.end()) {
                    std::lock_guard lock(mutex);
                    fsRoot = root->get<std::string>();
                }
                // The speed is optional and has its own handler: without it a missing field would
                // count as a failed lookup and repeat the whole request.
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
                // In batch mode this throws into the outer handler, which counts it as one more
                // failed try; only a throw from the outer handler itself leaves the method.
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
        // The console mode's exception is thrown inside the try on purpose: the handler below logs
        // it and passes it on, as it does for a failed request.
        if (!limits.is_object()) {
            if (consoleMode) {
                throw std::runtime_error("The account's limits can't be read: the answer is no JSON object");
            }
            return;
        }
        // A zero capacity means the service doesn't know it either: keep it unknown.
        if (const auto capacity = limits.at("capacityInBytes").get<uint64_t>(); capacity != 0) {
            usage.capacityInBytes.store(capacity);
        }
        // The capacity is already stored at this point, so a reply without this field still
        // updates the capacity.
        usage.maxFileLength.store(limits.at("maxFileLength").get<uint64_t>());
    } catch (const std::exception& e) {
        QS_LOG_ERROR("Retrieve account limits error: {}", e.what());
        if (consoleMode) {
            throw;
        }
    }
}

void AccountInfo::Impl::updateCurrentUsage() {
    auto& usage = owner->usage_;
    // Without a capacity the usage can't be judged, so no request is made. The console prints the
    // figures regardless and goes on.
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
            if (consoleMode) {
                throw std::runtime_error("The account's usage can't be read: the answer is no JSON object");
            }
            return;
        }
        // These four fields are required: the first one missing ends the reading in the handler
        // below, and the counters stored before it keep their new values.
        usage.activeSize.store(reply.at("activeSize").get<uint64_t>());
        usage.archivedSize.store(reply.at("archivedSize").get<uint64_t>());
        usage.versionSize.store(reply.at("versionSize").get<uint64_t>());
        usage.trashSize.store(reply.at("trashSize").get<uint64_t>());
        try {
            // Optional: when the field is missing the previous total stays, and the quota is
            // judged by that.
            usage.totalAccountSize.store(reply.at("totalAccountSize").get<uint64_t>());
        } catch (const std::exception&) {
            QS_LOG_TRACE("GET /account/usage : totalAccountSize field not found");
        }
        // Reading the limits again before the verdict avoids a false alarm. With a stored capacity
        // of 100 and a total of 120 the account looks full; if the limits now say 200, the check
        // below finds it within its quota.
        if (isOverQuota()) {
            updateSubType(); // the plan may have grown
        }
        const bool overQuota = isOverQuota();
        // After the first run only a change of the verdict is worth a report; otherwise each poll
        // of a full account would repeat the same warning.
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
        if (consoleMode) {
            throw;
        }
    }
}

void AccountInfo::Impl::logAccountStats(uint64_t active, uint64_t archived, uint64_t versions, uint64_t trash) {
    const auto& usage = owner->usage_;
    // Calculated as floating point so that an overdrawn account gives a negative difference, which
    // is cut to 0 below: capacity 100 and used 120 give -20 and print as 0. Unsigned numbers would
    // wrap to a huge free space.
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

// Reaching the capacity exactly already counts as over. An unknown capacity never does, so uploads
// aren't reported as blocked before the limits were read.
bool AccountInfo::Impl::isOverQuota() const {
    const uint64_t capacity = owner->usage_.capacityInBytes.load();
    return capacity != unknownSize && owner->usage_.totalAccountSize.load() >= capacity;
}

// Returns only after the wait, on the calling thread, and the callers' loops rely on that pause
// between their tries. In batch mode it doesn't return but throws, which ends those loops.
void AccountInfo::Impl::unableToConfigure(const std::string& reason) {
    const std::string message = fmt::format("Service error. {}. Will try repair in 10 minutes", reason);
    errorEventSignal("appStart", message, "ERROR_CONFIGURATION");
    QS_LOG_FATAL("{}", message);
    if (svc<SettingsManager>()->getBool(SettingsManager::kBatchMode, false)) {
        // A command can't wait ten minutes for a repair: it reports the fault and ends.
        throw std::runtime_error(fmt::format("Service error. {}", reason));
    }
    clock().sleepFor(configureRetryWait);
}

// The limits are asked for here only while the capacity is unknown; for a full account
// updateCurrentUsage reads them itself. An exception from a step leaves firstRun set, so the next
// call runs the steps again even when not forced.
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

// Until the limits were read this is the largest 64-bit number, so a comparison with a file's size
// finds no file too long.
uint64_t AccountInfo::getMaxFileLength() const {
    return usage_.maxFileLength.load();
}

uint64_t AccountInfo::getFreeSpace() const {
    const uint64_t capacity = usage_.capacityInBytes.load();
    const uint64_t used = usage_.totalAccountSize.load();
    // The comparison guards the unsigned subtraction against wrapping. While the capacity is
    // unknown the result is close to the largest 64-bit number, which leaves room for any upload.
    return used < capacity ? capacity - used : 0;
}

void AccountInfo::markRefreshDue() {
    // The flag doubles as "first run": the next refresh also logs the statistics, even when the
    // quota verdict hasn't changed.
    impl_->firstRun = true;
}

void AccountInfo::markStorageFull() {
    // One below "unknown", so that the account counts as over quota and the periodic refresh
    // polls until the service says otherwise.
    uint64_t unknown = unknownSize;
    // Replaces the capacity only if it is still unknown; a known one stays as the service gave it.
    usage_.capacityInBytes.compare_exchange_strong(unknown, unknownSize - 1);
    const uint64_t capacity = usage_.capacityInBytes.load();
    uint64_t used = usage_.totalAccountSize.load();
    // Raises the total to the capacity and never lowers it: with capacity 100, a total of 97
    // becomes 100 and 105 stays. A failed exchange reloads used, so a value stored meanwhile by
    // another thread is compared afresh.
    while (used < capacity && !usage_.totalAccountSize.compare_exchange_weak(used, capacity)) {
    }
}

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
    // The default is filled in on demand, so a root that updateHost reads from the device record
    // later still replaces it.
    if (impl_->fsRoot.empty()) {
        impl_->fsRoot = "/";
    }
    return impl_->fsRoot;
}

const std::list<std::string>& AccountInfo::Impl::compressionExtensions() {
    if (compressionExts) {
        return *compressionExts;
    }
    if (filesMetadata.empty()) {
        QS_LOG_TRACE("Retrieve compression list ...");
        // Kept in a local until the member was accessed: an answer that is an array or a plain
        // value throws at the access, filesMetadata stays empty and the next call asks the service
        // again.
        nlohmann::json fetched = rest::getFilesMetadataDefault();
        QS_LOG_INFO("Compressible file types: {}", jsonDump(fetched["compressionExtensions"]));
        filesMetadata = std::move(fetched);
    }
    // A member that is no list of texts throws here, at this and every later call.
    compressionExts = filesMetadata["compressionExtensions"].get<std::list<std::string>>();
    return *compressionExts;
}

std::list<std::string> AccountInfo::listCompressionExts() {
    std::lock_guard lock(impl_->mutex);
    return impl_->compressionExtensions();
}

bool AccountInfo::isCompressionExt(const std::string& ext) {
    std::lock_guard lock(impl_->mutex);
    // Searches the kept list by reference under the lock, which saves the copy that
    // listCompressionExts makes.
    const auto& listed = impl_->compressionExtensions();
    return std::find(listed.begin(), listed.end(), ext) != listed.end();
}

std::string AccountInfo::getBasicPhrase() {
    std::lock_guard lock(impl_->mutex);
    if (impl_->basicPhrase.empty()) {
        QS_LOG_TRACE("Retrieve basic phrase ...");
        try {
            const auto phrase = rest::getAccountSecurityKeychain().at("defaultKey").get<std::string>();
            // Keeps the text before the first '|': "abc|xy" gives "abc". Without a '|' find
            // returns npos and the whole text is taken.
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
        // The cast makes the result the same whether the platform's char is signed or not: the
        // bytes 0x41 0xff give "65" and "-1", so the phrase is "65-165-1". Any change here changes
        // the resulting key text.
        once += std::to_string(static_cast<int>(static_cast<signed char>(byte)));
    }
    return once + once;
}

std::string AccountInfo::makeReentrantToken() {
    // The session text must come first, as acceptReentrantToken cuts the plaintext at a fixed
    // length. If the phrase can't be read, the token carries the session alone.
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
    // Exactly 36 characters pass and give an empty phrase, which getBasicPhrase then fetches
    // itself. All checks come before setSession, so a rejected token leaves the running session as
    // it was.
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
    // A feature that is missing or no boolean counts as not offered. That differs from a
    // configuration without any "features", which returned above and switches nothing off.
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

void AccountInfo::printAccountStats() {
    // Must be set before the readings: it lets them throw, lets the usage be read without a known
    // capacity and sends the result to standard output.
    impl_->consoleMode = true;
    // The statistics are printed by the first reading of the usage.
    impl_->firstRun = true;
    impl_->updateSubType();
    impl_->updateCurrentUsage();
    impl_->firstRun = false;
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
    // The hint ends the climb without a cache lookup or a request: for a device folder directly
    // below the devices node, only the folder itself is fetched.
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
    // The trunk root has no parent, so the recursion ends here at the latest. On the way back each
    // parent is stored before its child.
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
    // Checked again under the lock, since another thread may have finished the work while this one
    // waited for it.
    if (specialObjectsReady) {
        return;
    }
    const auto& source = svc<CFSObjectSource>();
    const auto& cache = svc<db::CFSDAO>();
    for (;;) {
        try {
            svc<WatchDog>()->touch("void qs::AccountInfo::Impl::initSpecialObjects()");
            CFSObject trunkRoot;
            // A default record lists as the trunk root, whose direct children include the special
            // folders.
            source->forEachDirectChildren(trunkRoot, true, [&](const CFSObject& child) {
                switch (child.getType()) {
                case CFSObject::SYNC_ROOT:
                    // A sync root already in the cache is left alone, together with the local path
                    // it has there.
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
            // Only the devices node is indispensable; a listing without a trash root or sync root
            // is accepted.
            if (devicesNode.getTrunkPath().empty()) {
                throw std::runtime_error("Devices node object not found in cloud filesystem");
            }
            // Loading the cloud root stores it in the cache, where the walks look for it.
            if (!loadObjectById(*source, devicesNode.getParentId(), {}, CFSObject())) {
                throw std::runtime_error("Cloud root object not found in cloud filesystem");
            }
            break;
        } catch (const std::exception& e) {
            // Normally returns after the wait and the loop lists again. In batch mode the
            // exception leaves the method with the ready flag unset, so a later call starts from
            // the beginning.
            unableToConfigure(e.what());
        }
    }
    specialObjectsReady = true;
}

const CFSObject& AccountInfo::getDeviceRoot() {
    Impl& impl = *impl_;
    if (impl.deviceRootReady) {
        return impl.deviceRoot;
    }
    // Has to come first, because the devices node it finds serves below as the parent hint. The
    // device id is not looked up here: updateHost or setDeviceId must have supplied it.
    impl.initSpecialObjects();
    std::lock_guard lock(impl.mutex);
    if (impl.deviceRootReady) {
        return impl.deviceRoot;
    }
    const auto& cache = svc<db::CFSDAO>();
    for (;;) {
        try {
            svc<WatchDog>()->touch("const qs::CFSObject &qs::AccountInfo::getDeviceRoot()");
            // Read anew in each try, so an id set during the wait is used by the next one.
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
            // A record without a local path gets the device's file-system root and is stored
            // again, so that lookups in the cache see the path too.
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
    // Set only after deviceRoot has its final value, as the check at the top reads the object
    // without the lock.
    impl.deviceRootReady = true;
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
    // Listing the trunk root stores a sync root in the cache, hence the second read. The result is
    // still empty when the listing had none.
    impl_->initSpecialObjects();
    return cache->getSyncRoot();
}

// ---- Diagnostics archive and online log -------------------------------------------------------

std::shared_ptr<Path> AccountInfo::prepareDiagnostics() {
    return impl_->diagnostics.prepare();
}

void AccountInfo::submitLogs() {
    impl_->diagnostics.submit();
}

void AccountInfo::submitLogEntiries() {
    impl_->onlineLog.submit(impl_->deviceId.load());
}

} // namespace qs
