#pragma once
// The identity of this client installation: who the account is (user name, password hash,
// personal key, API key, all derived from the settings), what the device is called, which client
// version it reports, which local folders are proposed as default backup folders, where the
// "disabled" marker lives, and how the engine logs the account out. It also keeps three small
// pieces of runtime state: the default backup folder list, the highest measured upload speed and
// the local IP address.
//
// A service reached through qs::svc<qs::ClientInfo>(). The static getters may be called from any
// thread; the account's values (user name, API key, REST URL, password hash, personal key) are
// derived once and again only after the settings changed (core/SettingsDerived.h), the others
// read the settings at every call. They throw only what the settings service throws
// (getPersonalKey also a failed decryption).

#include "utils/PImpl.h"
#include "utils/PlatformUtil.h"
#include "utils/Types.h"

#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace qs {

class SettingsManager;

// One proposed default backup folder.
struct BackupDir {
    Path path;
    // UTF-8 name of the job proposed for it.
    std::string name;
    bool enabled = false;

    bool operator==(const BackupDir& other) const = default;
};

// In insertion order; a list once built is shared read-only.
using BackupDirs = std::vector<BackupDir>;

class ClientInfo {
public:
    // The compiled-in core version.
    static constexpr const char* coreVersion = platform::coreVersion;
    static constexpr int hostType = 1000;

    ClientInfo();
    virtual ~ClientInfo();
    ClientInfo(const ClientInfo&) = delete;
    ClientInfo& operator=(const ClientInfo&) = delete;

    // The account name: the value of UserName without its leading "/"-separated routing segments
    // (environment or backend names); empty before log-in.
    static std::string getUserName();
    // The edition's API key as the endpoint table chooses it for the current user name, unless
    // one was set.
    static std::string getApiKey();
    static void setApiKey(std::string key);
    // The base URL of the cloud REST API for the current user name; routes are appended to it.
    static std::string getRestUrl();
    // The key of request signing: the MD5 of Password as the decimal numbers of its bytes, or,
    // without a password, HashedPassword unchanged.
    static std::string getPasswordHash();
    // The user's own content key: Password when set, else HashedPersonalKey decrypted with
    // HashedPassword, else empty.
    static std::string getPersonalKey();
    // ForceHostname when set, else the system's host name (cut at the first "." when it is 16
    // characters or longer), else "Archive".
    static std::string getHostName();
    // "{uiVersion} ({core})" when uiVersion is set, else versionFinal when set, else the core
    // version.
    static std::string getVersion();

    int getHostType() const { return hostType; }

    // The default backup folder list, rebuilt when due (no list yet, or DefaultJobDirsParent is
    // set); never null.
    std::shared_ptr<const BackupDirs> getBackupDirs();
    // Whether a rebuild would change the list; the cached list stays as it is.
    bool checkBackupDirsChanged();
    // Drops the cached backup folder list.
    void reset();

    uint64_t getAverageUploadSpeed() const;
    void setAverageUploadSpeed(uint64_t speed);

    // The local IPv4 address this client uses towards the service: the local end of a TCP
    // connection to the REST host (on the base URL's port, 443 when it names none), tried for at
    // most the probe time limit; without one, the address the host name resolves to
    // (hostAddressText). Always asks anew and keeps the answer for getMAC. Throws only when the
    // host name can't be resolved.
    std::string getIP();
    // The MAC text ("xx:xx:xx:xx:xx:xx") of the interface that carries the local address (the
    // last such interface); "00:00:00:00:00:00" when none does. Calls getIP first while no
    // address is known.
    std::string getMAC();
    // The device record the service keeps for this computer (sent with POST and PUT /devices):
    // operating-system facts and the "deviceinfo" hook's pairs, identity, addresses, versions,
    // the default backup folders with their disk space and every setting's value (credentials
    // masked). Errors of its sources reach the caller, except a failing executable digest.
    nlohmann::json getDeviceInfo();

    // How long getIP waits for the connection to the service (resolving included); 5 s unless
    // changed.
    static void setAddressProbeTimeLimit(std::chrono::milliseconds limit);
    // The fall-back choice among the host name's addresses, in resolver order: the first IPv4
    // address other than 127.0.0.1; when there is none, the last address if it is an IPv6 one,
    // else empty.
    static std::string hostAddressText(const std::vector<std::string>& addresses);

    // Marks the process as shutting down, clears the local database, removes the stored
    // credentials from the settings and saves them, forgets the session and logs "Logged out".
    // The caller ends the process afterwards. Calling it twice repeats every step harmlessly.
    void logout();

    class Impl;

private:
    PImpl<Impl> impl_;
};

using SettingValueCallback = std::function<void(const std::string& key, const std::string& value)>;

// Calls back with the run-argument folders and identity keys (UserName, CreateHashedPassword,
// AppRoot, TmpDir, VarDir, LogDir, ConfigDir, in this order; never Password, HashedPassword or
// HashedPersonalKey), then with every registered setting in the registry's order (keys compared
// ignoring case) and its current value. Values are passed unmasked: a sink that shows them
// elsewhere masks them itself.
void forEachSettingValue(const SettingsManager& settings, const SettingValueCallback& callback);

// The client version with the third part of the core version added when it has one.
std::string clientVersionString();

} // namespace qs
