#include "core/AccountInfo.h"

#include "core/ClientInfo.h"
#include "core/Setting.h"
#include "http/RestAccount.h"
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
    std::recursive_mutex mutex;
    std::string basicPhrase;
    std::atomic<uint64_t> deviceId{0};
    bool firstRun = true;
    std::atomic<bool> specialObjectsReady{false};
    CFSObject trashRoot;
    CFSObject devicesNode;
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
        QS_LOG_ERROR("Put device information failed: {}", "unknown error");
    }
}

// ---- Special cloud objects --------------------------------------------------------------------

void AccountInfo::Impl::initSpecialObjects() {
    notBuiltYet("initSpecialObjects");
}

const CFSObject& AccountInfo::getDeviceRoot() {
    notBuiltYet("getDeviceRoot");
}

const CFSObject& AccountInfo::getDevicesNode() {
    notBuiltYet("getDevicesNode");
}

CFSObject::Opt AccountInfo::getSyncRoot() {
    notBuiltYet("getSyncRoot");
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
