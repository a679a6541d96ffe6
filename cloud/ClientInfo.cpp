/*
 * Gathers what identifies this client to the service (credentials, REST address, host name,
 * version, network addresses, backup folders) and puts most of it into one JSON device record.
 * Values come from the settings, the current endpoints, the account and the platform layer, and
 * getDeviceInfo calls most of the other getters to assemble them. Each ClientInfo keeps its folder
 * list, upload speed and last found IP address, while the API key override and the probe limit are
 * shared by the whole process. getMAC depends on the address that getIP stored and calls getIP
 * itself when there is none. logout raises the exit flag first and then removes the stored
 * credentials from which the getters derive theirs.
 */
#include "cloud/ClientInfo.h"

#include "cloud/AccountInfo.h"
#include "core/DAOService.h"
#include "core/EndpointsManager.h"
#include "core/ExitInProgress.h"
#include "core/Log.h"
#include "core/Platform.h"
#include "cloud/RestSession.h"
#include "core/SecretMask.h"
#include "core/SettingsDerived.h"
#include "core/Setting.h"
#include "core/SettingsManager.h"
#include "http/HttpMessage.h"
#include "utils/HashInterface.h"
#include "utils/PasswordText.h"
#include "utils/PlatformUtil.h"
#include "utils/StringUtil.h"
#include "utils/UUID.h"
#include "utils/Util.h"

#include <boost/algorithm/string/split.hpp>
#include <nlohmann/json.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/host_name.hpp>
#include <boost/filesystem/directory.hpp>
#include <boost/filesystem/operations.hpp>

#include <algorithm>
#include <atomic>
#include <future>
#include <optional>
#include <mutex>
#include <set>
#include <thread>
#include <utility>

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
// Names belong to the entries of DefaultJobDirs by position; a folder beyond the end of this list
// is named after its own last path component.
Setting defaultJobNames{"DefaultJobNames", "", "Names of default jobs", Setting::Separator{";"}};
// Computed once, at registration, as the setting's description promises.
Setting defaultDir{"DefaultDir", defaultDirDefault(),
                   "Default directory for directory chooser and default job when other is not set"};
Setting versionFinal{"versionFinal", "", "Package version for autoupgrade and NAS package descriptor"};
Setting uiVersion{"uiVersion", "", "UI version"};

std::string setting(const char* key) {
    return svc<SettingsManager>()->get(key);
}

// Guards apiKeyOverride, which getApiKey may read on one thread while setApiKey replaces it on
// another.
std::mutex apiKeyOverrideMutex;
// Empty means no override, and the key of the current endpoints applies.
std::string apiKeyOverride;

// Takes the listed folders first and the sub-directories of the parent second. The first entry of
// a path wins, so a folder found in both places keeps the name given to it in the settings.
std::shared_ptr<const BackupDirs> buildBackupDirs() {
    auto dirs = std::make_shared<BackupDirs>();
    const bool enabled = defaultJobDirsEnabled.toBoolCached();
    const auto has = [&](const Path& path) {
        return std::any_of(dirs->begin(), dirs->end(), [&](const BackupDir& d) { return d.path == path; });
    };

    const auto names = defaultJobNames.toList();
    // Runs in step with the folder list. With folders a;b;c and names X;Y, a becomes X, b becomes
    // Y, and c finds the names used up and is called c.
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
    // A parent that can't be opened sets error and the loop body never runs; an error while
    // advancing ends the loop. Either way the folders collected so far are still returned.
    for (boost::filesystem::directory_iterator it(Path(parent), error), end; !error && it != end; it.increment(error)) {
        const Path path = it->path();
        // Kept apart from error: an entry whose status can't be read is skipped, whereas writing
        // into error would end the whole loop.
        boost::system::error_code statusError;
        if (!boost::filesystem::is_directory(path, statusError) || has(path)) {
            continue;
        }
        const std::string leaf = path.filename().string();
        // The ignored names are compared with the bare folder name, exactly and with letter case,
        // not with the full path.
        if (leaf.starts_with(".") || std::find(ignored.begin(), ignored.end(), leaf) != ignored.end()) {
            continue;
        }
        dirs->push_back({path, leaf, enabled});
    }
    return dirs;
}

// In milliseconds. Atomic because the limit may be set while another thread is starting a probe.
std::atomic<int64_t> addressProbeLimitMs{5000};

// Host and port of the probe towards the service: the base URL's host, and its port when it names
// one (test and private deployments), else 443.
std::pair<std::string, std::string> probeTarget(const std::string& url) {
    http::request parsed;
    parsed.url = url;
    http::parseUrl(parsed);
    std::string authority = url.substr(url.find("://") + 3);
    // Without a slash find gives npos, and erase would throw for it; limited to the size, it
    // erases nothing.
    authority.erase(std::min(authority.find('/'), authority.size()));
    // User information may hold a colon of its own, as in user:word@host, which would otherwise
    // pass for a port.
    authority.erase(0, authority.find('@') == std::string::npos ? 0 : authority.find('@') + 1);
    const bool portGiven = authority.find(':') != std::string::npos;
    return {parsed.host, portGiven ? parsed.port : std::string("443")};
}

// The local address of a connection to host:port; empty when none is made within the limit. The
// resolver and a connect to an unreachable host can block far longer than the limit, so they run
// on a thread of their own that is left to finish in the background. A host given as an address
// needs no resolver: its connect is waited for on the calling thread, within the limit.
std::string localAddressTowards(const std::string& host, const std::string& port, std::chrono::milliseconds limit) {
    {
        namespace ip = boost::asio::ip;
        boost::system::error_code error;
        const ip::address address = ip::make_address(host, error);
        // An IPv6 literal is not handled here and goes on to the resolver thread below, which asks
        // for IPv4 only.
        if (!error && address.is_v4()) {
            try {
                boost::asio::io_context io;
                ip::tcp::socket socket(io);
                // Stays empty until the handler has run, which tells a connect that is still
                // pending from one that succeeded with a zero error code.
                std::optional<boost::system::error_code> connected;
                socket.async_connect(ip::tcp::endpoint(address, static_cast<unsigned short>(std::stoi(port))),
                                     [&connected](const boost::system::error_code& result) { connected = result; });
                // Returns as soon as the handler has run, or at the limit. After a timeout nothing
                // runs io again, so the handler with its reference to connected is not called
                // later.
                io.run_for(limit);
                if (!connected || *connected) {
                    return {};
                }
                // The system chose this local address by its route to the host, so on a machine
                // with several interfaces it is the one really used towards the service.
                return socket.local_endpoint().address().to_string();
            } catch (const std::exception&) {
                // Also reached when the port text is not a number, since std::stoi throws then.
                return {};
            }
        }
    }
    // Shared by both sides because either may finish first: after a timeout the caller is gone
    // while the thread still has to set its answer. Host and port are copied into the thread for
    // the same reason.
    auto answer = std::make_shared<std::promise<std::string>>();
    auto result = answer->get_future();
    std::thread([host, port, answer]() {
        namespace ip = boost::asio::ip;
        try {
            boost::asio::io_context io;
            ip::tcp::resolver resolver(io);
            const auto endpoints = resolver.resolve(ip::tcp::v4(), host, port);
            std::string text;
            if (!endpoints.empty()) {
                ip::tcp::socket socket(io);
                // Only the first resolved address is tried; a failed connect throws and so ends as
                // an empty answer.
                socket.connect(*endpoints.begin());
                text = socket.local_endpoint().address().to_string();
            }
            answer->set_value(text);
        } catch (...) {
            // An exception that left the thread function would terminate the process, so each
            // failure is turned into an empty text.
            answer->set_value({});
        }
    }).detach();
    // The late answer is dropped: the thread still sets it, but nobody reads the shared state any
    // more.
    if (result.wait_for(limit) != std::future_status::ready) {
        return {};
    }
    return result.get();
}

// A URL that can't be parsed counts like a failed probe: the result is empty and getIP goes on to
// the host name lookup.
std::string addressTowardsService() {
    try {
        const auto [host, port] = probeTarget(ClientInfo::getRestUrl());
        return localAddressTowards(host, port, std::chrono::milliseconds(addressProbeLimitMs.load()));
    } catch (const std::exception&) {
        return {};
    }
}

// Resolves the machine's own name. The resolver may give IPv6 and loopback addresses too, and
// hostAddressText makes the choice among them in the order they arrive.
std::string addressOfHostName() {
    namespace ip = boost::asio::ip;
    boost::asio::io_context io;
    ip::tcp::resolver resolver(io);
    std::vector<std::string> addresses;
    for (const auto& entry : resolver.resolve(ip::host_name(), "")) {
        addresses.push_back(entry.endpoint().address().to_string());
    }
    return ClientInfo::hostAddressText(addresses);
}

// Stands for "no hardware address" throughout: forEachNetInterface puts it in, macAddresses
// filters it out again, and getMAC returns it when no interface matches.
constexpr const char* noHardwareAddress = "00:00:00:00:00:00";

// Every network interface, loopback and interfaces that are down included; an interface without
// a hardware address reports the all-zero MAC text.
template <typename Callable>
void forEachNetInterface(Callable&& callable) {
    for (auto& item : platform::getNetworkInterfaces()) {
        if (item.hardwareAddress.empty()) {
            item.hardwareAddress = noHardwareAddress;
        }
        callable(std::as_const(item));
    }
}

// The device record's facts: a pair with an empty value never replaces what is there.
void setFact(nlohmann::json& record, std::string key, std::string value) {
    if (!value.empty()) {
        record[key] = std::move(value);
    }
}

nlohmann::json macAddresses() {
    // The set drops an address shared by several interfaces and sorts the rest, so the list does
    // not depend on the order in which the interfaces are reported.
    std::set<std::string> macs;
    forEachNetInterface([&macs](const platform::NetworkInterface& item) {
        if (item.hardwareAddress != noHardwareAddress) {
            macs.insert(item.hardwareAddress);
        }
    });
    return nlohmann::json(macs);
}

// The service records each backup folder with the space of its volume; 0 and 0 when the folder
// can't be queried.
void addBackupDirs(nlohmann::json& record, const BackupDirs& dirs) {
    for (const auto& dir : dirs) {
        const std::string path = dir.path.string();
        // Keyed by name, so of two folders with the same name the later path stays here, while
        // defaultBackups below lists both.
        record["shares"][dir.name] = path;
        const auto space = util::freeSpace(dir.path);
        record["defaultBackups"].push_back(
            {{"name", dir.name}, {"path", path}, {"capacity", space.capacity}, {"available", space.available}});
    }
}

} // namespace

// The folder list is never changed once built, only replaced as a whole. A pointer handed out
// earlier therefore keeps its list unchanged after a rebuild or a reset. dirsMutex guards the
// pointer, ipMutex guards ipAddress.
class ClientInfo::Impl {
public:
    std::mutex dirsMutex;
    std::shared_ptr<const BackupDirs> backupDirs;
    // 0 means that no speed has been set; the device record then leaves the value out.
    std::atomic<uint64_t> averageUploadSpeed{0};
    std::mutex ipMutex;
    // The last answer of getIP, empty before the first call.
    std::string ipAddress;

    std::shared_ptr<const BackupDirs> cached() {
        std::lock_guard lock(dirsMutex);
        return backupDirs;
    }
    // A freshly built list when one is due, else null.
    std::shared_ptr<const BackupDirs> rebuildIfDue() {
        // With a parent directory set, its sub-directories can change on disk at any moment, so
        // the list is built anew each time. Otherwise the cached one stands until reset. Must not
        // be called with dirsMutex held: cached() locks it, and the mutex is not recursive.
        if (cached() && defaultJobDirsParent.value().empty()) {
            return nullptr;
        }
        return buildBackupDirs();
    }
};

ClientInfo::ClientInfo() = default;
ClientInfo::~ClientInfo() = default;

std::string ClientInfo::getUserName() {
    return currentEndpoints()->userName;
}

std::string ClientInfo::getApiKey() {
    {
        // The inner block releases the lock before the endpoints are asked.
        std::lock_guard lock(apiKeyOverrideMutex);
        if (!apiKeyOverride.empty()) {
            return apiKeyOverride;
        }
    }
    return currentEndpoints()->apiKey;
}

void ClientInfo::setApiKey(std::string key) {
    std::lock_guard lock(apiKeyOverrideMutex);
    // An empty key removes the override.
    apiKeyOverride = std::move(key);
}

std::string ClientInfo::getRestUrl() {
    return currentEndpoints()->restUrl;
}

std::string ClientInfo::getPasswordHash() {
    // Every signed request needs it.
    static const SettingsDerived<std::string> hash([] {
        const std::string password = setting(SettingsManager::kPassword);
        // A plain password wins over the stored hash, which is used as it stands. When both are
        // empty the result is empty too.
        return password.empty() ? setting(SettingsManager::kHashedPassword) : crypto::md5Hex(password);
    });
    return *hash.get();
}

std::string ClientInfo::getPersonalKey() {
    // Every enciphered file of a personal-key account needs it.
    static const SettingsDerived<std::string> key([]() -> std::string {
        // The password itself serves as the personal key when it is present; the stored form is
        // only the fallback.
        const std::string password = setting(SettingsManager::kPassword);
        if (!password.empty()) {
            return password;
        }
        const std::string hashedKey = setting(SettingsManager::kHashedPersonalKey);
        if (hashedKey.empty()) {
            return {};
        }
        // Despite its name the stored personal key is no digest: it is deciphered with the stored
        // password hash, so the two settings must belong together.
        return crypto::decryptPassword(hashedKey, setting(SettingsManager::kHashedPassword));
    });
    return *key.get();
}

std::string ClientInfo::getHostName() {
    const std::string forced = forceHostname.value();
    // A forced name is returned as given, without the shortening applied further down.
    if (!forced.empty()) {
        return forced;
    }
    const std::optional<std::string> systemName = platform::getHostName();
    if (!systemName) {
        return "Archive";
    }
    const std::string& name = *systemName;
    // The system's DNS host name fits a buffer of 16 characters; a longer one is shortened to its
    // first label, as the device list has always shown it.
    if (name.size() < 16) {
        return name;
    }
    // backup-server-01.lan has 20 characters and becomes backup-server-01, while nas.lan is short
    // enough to stay whole. A long name without a dot also stays whole, because substr then gets
    // npos as its length.
    return name.substr(0, name.find('.'));
}

std::string ClientInfo::getVersion() {
    const std::string ui = uiVersion.value();
    if (!ui.empty()) {
        // clientVersionString recognises this form by its closing bracket, so the two must change
        // together.
        return fmt::format("{} ({})", ui, coreVersion);
    }
    const std::string final = versionFinal.value();
    return final.empty() ? std::string(coreVersion) : final;
}

// Adds the third component of coreVersion to the version text. With coreVersion 4.2.17 and
// versionFinal 5.0 the result is 5.0.17.
std::string clientVersionString() {
    const std::string version = ClientInfo::getVersion();
    std::vector<std::string> parts;
    boost::algorithm::split(parts, std::string(ClientInfo::coreVersion), [](char c) { return c == '.'; },
                            boost::algorithm::token_compress_on);
    // A core version of one or two components has nothing to add.
    if (parts.size() <= 2) {
        return version;
    }
    // The bracketed form gets the component inside the bracket: the last character is cut off and
    // put back behind it.
    if (version.ends_with(")")) {
        return fmt::format("{}.{})", version.substr(0, version.size() - 1), parts[2]);
    }
    return fmt::format("{}.{}", version, parts[2]);
}

std::shared_ptr<const BackupDirs> ClientInfo::getBackupDirs() {
    // The list is built before the lock is taken, so a slow directory walk does not hold up other
    // readers.
    if (auto fresh = impl_->rebuildIfDue()) {
        std::lock_guard lock(impl_->dirsMutex);
        // An equal list is thrown away, so callers keep getting the same object as long as nothing
        // changed.
        if (!impl_->backupDirs || *impl_->backupDirs != *fresh) {
            impl_->backupDirs = std::move(fresh);
        }
    }
    return impl_->cached();
}

// Compares without storing, so it goes on answering true until getBackupDirs takes over the new
// list. Without a cached list the answer is true as well.
bool ClientInfo::checkBackupDirsChanged() {
    const auto fresh = impl_->rebuildIfDue();
    if (!fresh) {
        return false;
    }
    const auto cached = impl_->cached();
    return !cached || *cached != *fresh;
}

// Without a parent directory this is what makes changed folder settings count, since the cached
// list is otherwise kept.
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

void ClientInfo::setAddressProbeTimeLimit(std::chrono::milliseconds limit) {
    // Counts from the next probe; one under way keeps the limit it started with.
    addressProbeLimitMs = limit.count();
}

std::string ClientInfo::hostAddressText(const std::vector<std::string>& addresses) {
    std::string text;
    for (const auto& address : addresses) {
        text = address;
        if (address.find(':') != std::string::npos) {
            continue;
        }
        if (address.find("127.0.0.1") != std::string::npos) {
            text.clear();
            continue;
        }
        break;
    }
    return text;
}

std::string ClientInfo::getIP() {
    std::string address = addressTowardsService();
    if (address.empty() || address == "0.0.0.0") {
        address = addressOfHostName();
    }
    // Locked only for the store, because finding the address can take as long as the probe limit.
    std::lock_guard lock(impl_->ipMutex);
    impl_->ipAddress = address;
    return address;
}

std::string ClientInfo::getMAC() {
    std::string address;
    {
        // The lock must end before getIP is called below, which takes the same mutex.
        std::lock_guard lock(impl_->ipMutex);
        address = impl_->ipAddress;
    }
    // A remembered address spares a new probe, so the result belongs to the interface in use at
    // the last getIP.
    if (address.empty()) {
        address = getIP();
    }
    std::string mac = noHardwareAddress;
    forEachNetInterface([&](const platform::NetworkInterface& item) {
        // Addresses are compared as text. The walk does not stop at a match, so the last matching
        // interface decides.
        if (!item.address.empty() && item.address == address) {
            mac = item.hardwareAddress;
        }
    });
    return mac;
}

nlohmann::json ClientInfo::getDeviceInfo() {
    nlohmann::json record;
    // The platform's facts go in first; an assignment below replaces a fact of the same key.
    platform::fillDeviceInfo([&record](std::string key, std::string value) { setFact(record, std::move(key), std::move(value)); });

    const auto& account = svc<AccountInfo>();
    const auto& settings = svc<SettingsManager>();
    const uint64_t deviceId = account->getDeviceId();
    // Both keys carry the same device id, once in UUID form and once as a number.
    record["deviceGuid"] = UUID(deviceId).str();
    record["deviceId"] = deviceId;
    record["productId"] = getApiKey();
    record["productName"] = settings->getApplicationName();
    record["deviceType"] = std::to_string(hostType);
    record["fsRoot"] = account->getFsRoot().string();
    std::string deviceName = account->getDeviceName();
    // A device without a name is listed under its MAC address.
    record["deviceName"] = deviceName.empty() ? getMAC() : std::move(deviceName);
    record["ipAddress"] = getIP();
    // The key is left out when no interface has a hardware address.
    if (auto macs = macAddresses(); !macs.empty()) {
        record["macAddresses"] = std::move(macs);
    }
    record["version"] = getVersion();
    record["coreVersion"] = coreVersion;
    record["buildTag"] = platform::getBuildInfo().buildTag;
    record["environmentTag"] = currentEnvTag();
    try {
        record["buildSha1"] = platform::getExecutableHash();
    } catch (...) {
        // Only the digest is lost; the rest of the record is still worth sending.
    }
    // A speed of 3000000000 exceeds the signed range and is sent as -1294967296, which has the
    // same 32 bits.
    if (const uint64_t speed = getAverageUploadSpeed(); speed != 0) {
        // The service reads a signed 32-bit number: the low 32 bits, as the record always carried.
        record["averageUploadSpeed"] = static_cast<int32_t>(static_cast<uint32_t>(speed));
    }
    // The application counts as enabled as long as the marker file does not exist.
    record["clientApplicationEnabled"] = !util::existsPath(platform::disabledMarkerPath(*settings));
    addBackupDirs(record, *getBackupDirs());

    auto& values = record["settings"];
    values = nlohmann::json::object();
    // The walk hands over values as they are stored, so they are masked here before they enter the
    // record. Another user of the walk has to do its own masking.
    forEachSettingValue(*settings, [&values](const std::string& key, const std::string& value) {
        values[key] = logs::maskSettingValue(key, value);
    });
    return record;
}

void ClientInfo::logout() {
    platform::exitInProgress = true;
    svc<db::DAOService>()->logout();
    const auto& settings = svc<SettingsManager>();
    // All four go together: getPasswordHash and getPersonalKey fall back on the stored hashes when
    // the password is missing, so a leftover would still yield credentials.
    for (const char* key : {SettingsManager::kUserName, SettingsManager::kPassword, SettingsManager::kHashedPassword,
                            SettingsManager::kHashedPersonalKey}) {
        settings->remove(key);
    }
    settings->save(true);
    rest::setSession(UUID());
    QS_LOG_INFO("Logged out");
}

// Passes a fixed group of manager keys first and then every registered Setting. A key present in
// both groups would reach the callback twice, with the registered value last.
void forEachSettingValue(const SettingsManager& settings, const SettingValueCallback& callback) {
    for (const char* key : {SettingsManager::kUserName, SettingsManager::kCreateHashedPassword, SettingsManager::kAppRoot,
                            SettingsManager::kTmpDir, SettingsManager::kVarDir, SettingsManager::kLogDir,
                            SettingsManager::kConfigDir}) {
        callback(key, settings.get(key));
    }
    for (const Setting* setting : settingsRegistry()) {
        callback(setting->key(), setting->value());
    }
}

} // namespace qs
