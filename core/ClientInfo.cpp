/*
 * Supplies the account, host, version and address details of this client, keeps the list of
 * default backup directories and carries out the logout. The account getters read the current
 * endpoint entry or the settings at each call; the API key alone can be overridden, for the whole
 * process. The directory list is handed out as a shared read-only snapshot: getBackupDirs stores a
 * rebuild that differs, while checkBackupDirsChanged merely compares it. Logout clears the
 * database first and the stored credentials after it.
 */
#include "core/ClientInfo.h"

#include "core/DAOService.h"
#include "core/EndpointsManager.h"
#include "core/ExitInProgress.h"
#include "core/Log.h"
#include "core/RestSession.h"
#include "core/Setting.h"
#include "core/SettingsManager.h"
#include "utils/HashInterface.h"
#include "utils/PasswordText.h"
#include "utils/StringUtil.h"
#include "utils/Util.h"

#include <boost/algorithm/string/split.hpp>
#include <nlohmann/json.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/host_name.hpp>
#include <boost/filesystem/directory.hpp>
#include <boost/filesystem/operations.hpp>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <mutex>

namespace qs {

namespace {

std::string defaultDirDefault() {
    const std::string profile = util::getEnv("USERPROFILE");
    return profile.empty() ? std::string("c:\\") : profile;
}

Setting forceHostname{"ForceHostname", "", "Force to set host name (device name)"};
Setting defaultJobDirsEnabled{"DefaultJobDirsEnabled", "no", "Enable all default backup jobs when creation"};
Setting defaultJobDirsParent{"DefaultJobDirsParent", "",
                             "All sub-directories of this directory will be taken as default job directories. Relative to FsRoot"};
Setting defaultJobIgnoredDirs{"DefaultJobIgnoredDirs", "", "List of ignored dirs in the DefaultJobDirsParent",
                              Setting::Separator{";"}};
Setting defaultJobDirs{"DefaultJobDirs", "", "List of default job directories. Relative to FsRoot", Setting::Separator{";"}};
Setting defaultJobNames{"DefaultJobNames", "", "Names of default jobs", Setting::Separator{";"}};
// Computed once, at registration, as the setting's description promises.
Setting defaultDir{"DefaultDir", defaultDirDefault(),
                   "Default directory for directory chooser and default job when other is not set"};
Setting versionFinal{"versionFinal", "", "Package version for autoupgrade and NAS package descriptor"};
Setting uiVersion{"uiVersion", "", "UI version"};

std::string setting(const char* key) {
    return svc<SettingsManager>()->get(key);
}

// Guards the override, which lives outside Impl because it is used without a ClientInfo object. An
// empty string means no override, so setting an empty key brings back the endpoint's own.
std::mutex apiKeyOverrideMutex;
std::string apiKeyOverride;

std::shared_ptr<const BackupDirs> buildBackupDirs() {
    auto dirs = std::make_shared<BackupDirs>();
    const bool enabled = defaultJobDirsEnabled.toBoolCached();
    const auto has = [&](const Path& path) {
        return std::any_of(dirs->begin(), dirs->end(), [&](const BackupDir& d) { return d.path == path; });
    };

    // Names pair with folders by position, and a folder beyond the last name takes its own:
    // "/data/docs;/data/pics" with the one name "Work" gives "Work" and "pics".
    const auto names = defaultJobNames.toList();
    auto name = names.begin();
    for (const auto& item : defaultJobDirs.toList()) {
        const Path path(util::trim(item));
        if (!has(path)) {
            dirs->push_back({path, name != names.end() ? *name : path.filename().string(), enabled});
        }
        // A folder listed twice still uses up its name, so later names stay with their folders.
        if (name != names.end()) {
            ++name;
        }
    }

    const std::string parent = defaultJobDirsParent.value();
    if (parent.empty()) {
        return dirs;
    }
    const auto ignored = defaultJobIgnoredDirs.toList();
    boost::system::error_code error;
    // With the error code overloads a missing or unreadable parent ends the loop instead of
    // throwing, and an error midway keeps the folders found so far.
    for (boost::filesystem::directory_iterator it(Path(parent), error), end; !error && it != end; it.increment(error)) {
        const Path path = it->path();
        boost::system::error_code statusError;
        // The separate error code keeps one unreadable entry from ending the whole scan; it just
        // does not count as a directory.
        if (!boost::filesystem::is_directory(path, statusError) || has(path)) {
            continue;
        }
        const std::string leaf = path.filename().string();
        // These exclusions apply to scanned folders only; a folder named in DefaultJobDirs stays
        // in the list even if its name is ignored here.
        if (leaf.starts_with(".") || std::find(ignored.begin(), ignored.end(), leaf) != ignored.end()) {
            continue;
        }
        dirs->push_back({path, leaf, enabled});
    }
    return dirs;
}

// Host and port of an "http://" or "https://" base URL.
std::pair<std::string, std::string> hostAndPort(const std::string& url) {
    const auto scheme = url.find("://");
    if (scheme == std::string::npos) {
        throw std::runtime_error("Bad URL: " + url);
    }
    // An https URL with the authority "host" gives "host" and "443"; the authority "host:8080"
    // gives "host" and "8080" under either scheme.
    const bool tls = url.compare(0, scheme, "https") == 0;
    std::string authority = url.substr(scheme + 3);
    authority = authority.substr(0, authority.find('/'));
    const auto colon = authority.rfind(':');
    if (authority.empty()) {
        throw std::runtime_error("Bad URL: " + url);
    }
    if (colon == std::string::npos) {
        return {authority, tls ? "443" : "80"};
    }
    return {authority.substr(0, colon), authority.substr(colon + 1)};
}

std::string addressTowardsService() {
    namespace ip = boost::asio::ip;
    boost::asio::io_context io;
    const auto [host, port] = hostAndPort(ClientInfo::getRestUrl());
    ip::tcp::resolver resolver(io);
    const auto endpoints = resolver.resolve(ip::tcp::v4(), host, port);
    if (endpoints.empty()) {
        return {};
    }
    ip::tcp::socket socket(io);
    // Connecting makes the system choose the interface that leads to the service, and the socket's
    // local end then holds its address. Only the first IPv4 endpoint is tried, and a failure
    // throws to getIP.
    socket.connect(*endpoints.begin());
    return socket.local_endpoint().address().to_string();
}

std::string addressOfHostName() {
    namespace ip = boost::asio::ip;
    boost::asio::io_context io;
    ip::tcp::resolver resolver(io);
    std::string text;
    for (const auto& entry : resolver.resolve(ip::host_name(), "")) {
        const auto address = entry.endpoint().address();
        // An IPv6 address is held only as a fallback while the search goes on; the loopback
        // address clears the text, and the first other IPv4 address ends the loop.
        text = address.to_string();
        if (address.is_v6()) {
            continue;
        }
        if (text.find("127.0.0.1") != std::string::npos) {
            text.clear();
            continue;
        }
        break;
    }
    return text;
}

} // namespace

class ClientInfo::Impl {
public:
    // Guards the pointer only, as the list behind it is const and gets replaced as a whole. The
    // mutex is not recursive, so neither cached nor rebuildIfDue may be called with it held.
    std::mutex dirsMutex;
    std::shared_ptr<const BackupDirs> backupDirs;
    std::atomic<uint64_t> averageUploadSpeed{0};
    std::mutex ipMutex;
    std::string ipAddress;

    std::shared_ptr<const BackupDirs> cached() {
        std::lock_guard lock(dirsMutex);
        return backupDirs;
    }
    // A freshly built list when one is due, else null.
    std::shared_ptr<const BackupDirs> rebuildIfDue() {
        // Without a parent directory the list depends on settings alone and is kept until reset,
        // even if those settings change. With one, subfolders may come and go, so the disk is
        // scanned at every call.
        if (cached() && defaultJobDirsParent.value().empty()) {
            return nullptr;
        }
        return buildBackupDirs();
    }
};

ClientInfo::ClientInfo() = default;
ClientInfo::~ClientInfo() = default;

std::string ClientInfo::getUserName() {
    return currentEndpointsInfo().userName;
}

std::string ClientInfo::getApiKey() {
    {
        std::lock_guard lock(apiKeyOverrideMutex);
        if (!apiKeyOverride.empty()) {
            return apiKeyOverride;
        }
    }
    return currentEndpointsInfo().apiKey;
}

void ClientInfo::setApiKey(std::string key) {
    std::lock_guard lock(apiKeyOverrideMutex);
    apiKeyOverride = std::move(key);
}

std::string ClientInfo::getRestUrl() {
    return currentEndpointsInfo().restUrl;
}

std::string ClientInfo::getPasswordHash() {
    const std::string password = setting(SettingsManager::kPassword);
    if (password.empty()) {
        return setting(SettingsManager::kHashedPassword);
    }
    return crypto::md5Hex(password);
}

std::string ClientInfo::getPersonalKey() {
    const std::string password = setting(SettingsManager::kPassword);
    if (!password.empty()) {
        return password;
    }
    const std::string hashedKey = setting(SettingsManager::kHashedPersonalKey);
    if (hashedKey.empty()) {
        return {};
    }
    // The plain password is empty at this point, so the stored hash is the same value
    // getPasswordHash would return.
    return crypto::decryptPassword(hashedKey, setting(SettingsManager::kHashedPassword));
}

std::string ClientInfo::getHostName() {
    const std::string forced = forceHostname.value();
    if (!forced.empty()) {
        return forced;
    }
    char buffer[1024] = {};
    // gethostname may leave a cut-off name unterminated; the zeroed buffer and the byte held back
    // make sure it ends.
    if (::gethostname(buffer, sizeof(buffer) - 1) != 0) {
        return "Archive";
    }
    const std::string name(buffer);
    // The system's DNS host name fits a buffer of 16 characters; a longer one is shortened to its
    // first label, as the device list has always shown it.
    if (name.size() < 16) {
        return name;
    }
    // "backup-server.home.lan" has 22 characters and becomes "backup-server", while "nas.home.lan"
    // with 12 is returned whole. A long name without a dot stays as it is, since find then gives
    // npos.
    return name.substr(0, name.find('.'));
}

std::string ClientInfo::getVersion() {
    const std::string ui = uiVersion.value();
    if (!ui.empty()) {
        return fmt::format("{} ({})", ui, coreVersion);
    }
    const std::string final = versionFinal.value();
    return final.empty() ? std::string(coreVersion) : final;
}

std::shared_ptr<const BackupDirs> ClientInfo::getBackupDirs() {
    if (auto fresh = impl_->rebuildIfDue()) {
        std::lock_guard lock(impl_->dirsMutex);
        // An equal rebuild is dropped, so callers keep getting the same list object while nothing
        // changed. The lock ends with this block, before cached takes it again.
        if (!impl_->backupDirs || *impl_->backupDirs != *fresh) {
            impl_->backupDirs = std::move(fresh);
        }
    }
    return impl_->cached();
}

bool ClientInfo::checkBackupDirsChanged() {
    const auto fresh = impl_->rebuildIfDue();
    if (!fresh) {
        return false;
    }
    const auto cached = impl_->cached();
    // Nothing is stored here, so a lasting difference is reported again until getBackupDirs takes
    // the new list. A list not yet built counts as changed.
    return !cached || *cached != *fresh;
}

// Lists already handed out stay valid, as their holders share ownership; the next getBackupDirs
// builds anew.
void ClientInfo::reset() {
    std::lock_guard lock(impl_->dirsMutex);
    impl_->backupDirs.reset();
}

uint64_t ClientInfo::getAverageUploadSpeed() const {
    return impl_->averageUploadSpeed.load();
}

void ClientInfo::setAverageUploadSpeed(uint64_t speed) {
    impl_->averageUploadSpeed.store(speed);
}

std::string ClientInfo::getIP() {
    std::string address;
    // A failure here, such as no network or a bad REST URL, only leads to the host name lookup; an
    // error in that lookup does reach the caller.
    try {
        address = addressTowardsService();
    } catch (const std::exception&) {
    }
    if (address.empty() || address == "0.0.0.0") {
        address = addressOfHostName();
    }
    std::lock_guard lock(impl_->ipMutex);
    impl_->ipAddress = address;
    return address;
}

std::string ClientInfo::getMAC() {
    throw std::logic_error("getMAC is not available in this build");
}

nlohmann::json ClientInfo::getDeviceInfo() {
    throw std::logic_error("getDeviceInfo is not available in this build");
}

void ClientInfo::logout() {
    // Set first: with this flag on, DAOService reopens its database in memory, so the next step
    // does not create a new file for the user.
    platform::exitInProgress = true;
    // Must run before the settings are removed, since reopening the database throws for an empty
    // user name.
    svc<db::DAOService>()->logout();
    const auto& settings = svc<SettingsManager>();
    for (const char* key : {SettingsManager::kUserName, SettingsManager::kPassword, SettingsManager::kHashedPassword,
                            SettingsManager::kHashedPersonalKey}) {
        settings->remove(key);
    }
    settings->save(true);
    rest::setSession(UUID());
    QS_LOG_INFO("Logged out");
}

} // namespace qs
