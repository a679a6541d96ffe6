/*
 * Answers for the logged-in account and this device: usage figures, the device's id, name and
 * local root, and the cloud folders with a special role. Those folders are looked up on first
 * demand and then kept in Impl. initSpecialObjects lists the cloud root's children and keeps the
 * devices node; getDeviceRoot needs that node first, because it resolves the device's own folder
 * below it. loadObjectById climbs from an object to its parents, asking the cache before the
 * cloud, and stores what it fetched. Impl's mutex guards the filling of these objects, while the
 * device id and usage figures are loaded without it.
 */
#include "core/AccountInfo.h"

#include "core/CFSDAO.h"
#include "core/CFSObjectSource.h"
#include "core/ClientInfo.h"
#include "core/Setting.h"
#include "core/WatchDog.h"
#include "http/RestAccount.h"
#include "http/RestFiles.h"
#include "utils/InjectPtr.h"

#include <boost/asio/io_context.hpp>
#include <boost/signals2/connection.hpp>
#include <nlohmann/json.hpp>

#include <mutex>
#include <stdexcept>

namespace qs {

namespace {

Setting onlineLog{"OnlineLog", "off", "Continuous log submission"};

[[noreturn]] void notBuiltYet(const char* what) {
    throw std::logic_error(std::string(what) + " is not available in this build");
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

    AccountInfo* owner;
    nlohmann::json filesMetadata;
    // Recursive because getDeviceRoot holds it while it calls getFsRoot, which locks it again on
    // the same thread.
    std::recursive_mutex mutex;
    std::string basicPhrase;
    // 0 until the device is known; updateHostIfNeeded acts only on that value.
    std::atomic<uint64_t> deviceId{0};
    bool firstRun = true;
    // Set after trashRoot and devicesNode are filled, so a thread that reads true may use both
    // without the mutex.
    std::atomic<bool> specialObjectsReady{false};
    CFSObject trashRoot;
    CFSObject devicesNode;
    // An id of 0 means not looked up yet.
    CFSObject deviceRoot;
    std::string deviceName;
    bool consoleMode = false;
    Path fsRoot;
    std::weak_ptr<Path> diagnosticsArchive;
    boost::signals2::scoped_connection logConnection;
    boost::asio::io_context logQueue;
    nlohmann::json logEntries = nlohmann::json::array();
};

AccountInfo::Impl::Impl(AccountInfo& owner) : owner(&owner) {
    connectLogCollector();
}

AccountInfo::AccountInfo() : impl_(*this) {}

AccountInfo::~AccountInfo() = default;

// ---- Account, limits and usage ----------------------------------------------------------------

void AccountInfo::Impl::updateHost() {
    notBuiltYet("updateHost");
}

void AccountInfo::Impl::updateSubType() {
    notBuiltYet("updateSubType");
}

void AccountInfo::Impl::updateCurrentUsage() {
    notBuiltYet("updateCurrentUsage");
}

void AccountInfo::Impl::logAccountStats(uint64_t, uint64_t, uint64_t, uint64_t) {
    notBuiltYet("logAccountStats");
}

// An unknown capacity never counts as exceeded, and reaching the limit exactly does: with a
// capacity of 100, a total of 99 gives false and 100 gives true.
bool AccountInfo::Impl::isOverQuota() const {
    const uint64_t capacity = owner->usage_.capacityInBytes.load();
    return capacity != AccountUsage::unknownSize && owner->usage_.totalAccountSize.load() >= capacity;
}

void AccountInfo::Impl::unableToConfigure(const std::string&) {
    notBuiltYet("unableToConfigure");
}

void AccountInfo::refresh(bool) {
    notBuiltYet("refresh");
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

// The values are unsigned, so they are compared before subtracting: with a capacity of 100 and 130
// used the result is 0, where a bare subtraction would wrap to a huge number.
uint64_t AccountInfo::getFreeSpace() const {
    const uint64_t capacity = usage_.capacityInBytes.load();
    const uint64_t used = usage_.totalAccountSize.load();
    return used < capacity ? capacity - used : 0;
}

void AccountInfo::markStorageFull() {
    notBuiltYet("markStorageFull");
}

uint64_t AccountInfo::getDeviceId() const {
    return impl_->deviceId.load();
}

void AccountInfo::setDeviceId(uint64_t id) {
    impl_->deviceId.store(id);
}

// Returns a copy made under the lock, since setDeviceName may replace the string at any time.
std::string AccountInfo::getDeviceName() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->deviceName;
}

void AccountInfo::setDeviceName(std::string name) {
    std::lock_guard lock(impl_->mutex);
    impl_->deviceName = std::move(name);
}

// The root is filled in by the first call and not changed afterwards, so the returned reference
// stays valid once the lock is released.
const Path& AccountInfo::getFsRoot() {
    std::lock_guard lock(impl_->mutex);
    if (impl_->fsRoot.empty()) {
        impl_->fsRoot = "/";
    }
    return impl_->fsRoot;
}

std::list<std::string> AccountInfo::listCompressionExts() {
    notBuiltYet("listCompressionExts");
}

std::string AccountInfo::getBasicPhrase() {
    notBuiltYet("getBasicPhrase");
}

std::string AccountInfo::makeUserPhrase(const std::string&) {
    notBuiltYet("makeUserPhrase");
}

std::string AccountInfo::makeReentrantToken() {
    notBuiltYet("makeReentrantToken");
}

void AccountInfo::acceptReentrantToken(const std::string&) {
    notBuiltYet("acceptReentrantToken");
}

void AccountInfo::applyServiceFeatures() {
    notBuiltYet("applyServiceFeatures");
}

int AccountInfo::printAccountStats() {
    notBuiltYet("printAccountStats");
}

// ---- Device record ----------------------------------------------------------------------------

void AccountInfo::populateDeviceInfo() {
    // The next trigger sends the record again: a failure here is only reported.
    try {
        rest::putDevice(svc<ClientInfo>()->getDeviceInfo());
    } catch (const std::exception& error) {
        QS_LOG_ERROR("Put device information failed: {}", error.what());
    } catch (...) {
        // Takes what does not derive from std::exception, so that such a failure is only reported
        // too.
        QS_LOG_ERROR("Put device information failed: {}", "unknown error");
    }
}

// ---- Special cloud objects --------------------------------------------------------------------

namespace {

// The object from the cache, else from the cloud with its uncached parents fetched (and stored)
// first, so that its paths can be computed from theirs. Nothing when the chain breaks.
CFSObject::Opt loadObjectById(CFSObjectSource& source, CfsId id, const XShareToken& shareToken,
                              const CFSObject& parentHint) {
    // The climb ends here without a look-up once it reaches the hint; getDeviceRoot passes the
    // devices node for that.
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
    // The trunk root is its own parent, so climbing on from it would recurse without end.
    if (object->getType() != CFSObject::TRUNK_ROOT) {
        const CFSObject::Opt parent = loadObjectById(source, object->getParentId(), object->getShareToken(), parentHint);
        if (!parent) {
            return std::nullopt;
        }
        // Only the last part of the fetched path is used, \"pc1\" for one ending in \"/pc1\"; the
        // rest comes from the parent. The full path must be set before the store, which throws on
        // a non-empty cloud path that does not begin with \"/\".
        const std::string name = object->getTrunkPath().filename().string();
        object->setTrunkPath(CFSObject::childTrunkPath(parent->getTrunkPath(), name));
        object->setLocalPath(parent->childLocalPath(name));
    }
    // Reached only after the parent was resolved, so a chain that breaks higher up leaves none of
    // its fetched objects in the cache.
    cache->store(*object);
    return object;
}

} // namespace

void AccountInfo::Impl::initSpecialObjects() {
    if (specialObjectsReady) {
        return;
    }
    std::lock_guard lock(mutex);
    // Another thread may have finished the work while this one waited for the mutex.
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
                    // A row already in the cache is left alone, as store would write the listed
                    // values over it, its local path included.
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
            // Still empty when the listing held no SCHED_ROOT. A missing trash root is no error;
            // trashRoot then just stays as it was.
            if (devicesNode.getTrunkPath().empty()) {
                throw std::runtime_error("Devices node object not found in cloud filesystem");
            }
            // Loading the cloud root stores it in the cache, where the walks look for it.
            if (!loadObjectById(*source.operator->(), devicesNode.getParentId(), {}, CFSObject())) {
                throw std::runtime_error("Cloud root object not found in cloud filesystem");
            }
            break;
        } catch (const std::exception& e) {
            unableToConfigure(e.what());
        }
    }
    // Must come last: the unlocked check at the top lets other threads go straight to the objects
    // filled above.
    specialObjectsReady = true;
}

const CFSObject& AccountInfo::getDeviceRoot() {
    Impl& impl = *impl_;
    if (impl.deviceRoot.getId() != 0) {
        return impl.deviceRoot;
    }
    // Called before the mutex is taken here; it fills devicesNode, the parent hint for the load
    // below.
    impl.initSpecialObjects();
    std::lock_guard lock(impl.mutex);
    // Checked again because another thread may have filled it in the meantime.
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
            // The query yields just one HOST row, the one uploaded last. If this device is 7 and
            // that row is 9, the row is passed over and loadObjectById looks for 7 by id, still in
            // the cache first.
            if (cached && cached->getId() == deviceId) {
                impl.deviceRoot = *cached;
                break;
            }
            CFSObject::Opt loaded = loadObjectById(*svc<CFSObjectSource>().operator->(), deviceId, {}, impl.devicesNode);
            if (!loaded) {
                throw std::runtime_error("Device node object not found in cloud filesystem");
            }
            // Without a local path from its parent, the device folder stands for the local file
            // system's root. A freshly fetched row was stored before this path was set, hence the
            // second store.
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

// Needs no lock after the call: once the special objects are ready, nothing writes devicesNode
// again.
const CFSObject& AccountInfo::getDevicesNode() {
    impl_->initSpecialObjects();
    return impl_->devicesNode;
}

CFSObject::Opt AccountInfo::getSyncRoot() {
    const auto& cache = svc<db::CFSDAO>();
    if (CFSObject::Opt syncRoot = cache->getSyncRoot()) {
        return syncRoot;
    }
    // Stores the sync root if the listing has one, so the cache is asked again. The result is
    // still empty if there was none, or if the special objects were loaded earlier and this call
    // did nothing.
    impl_->initSpecialObjects();
    return cache->getSyncRoot();
}

// ---- Diagnostics archive and online log -------------------------------------------------------

void AccountInfo::Impl::connectLogCollector() {}

std::shared_ptr<Path> AccountInfo::prepareDiagnostics() {
    notBuiltYet("prepareDiagnostics");
}

void AccountInfo::submitLogs() {
    notBuiltYet("submitLogs");
}

void AccountInfo::submitLogEntiries() {
    notBuiltYet("submitLogEntiries");
}

http::BreakExecution emitFileEvent(const boost::intrusive_ptr<JobSet>&, const CFSObject&, const std::string&, int,
                                   const SourceLocation&) {
    notBuiltYet("emitFileEvent");
}

} // namespace qs
