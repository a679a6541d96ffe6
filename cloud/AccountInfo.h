#pragma once
// The engine's view of the account in the cloud: which device record belongs to this computer
// (id, name, file-system root), the subscription's limits and the current storage usage, the
// file types the service compresses, the account's basic phrase and its special cloud objects
// (trunk root, trash root, devices node, sync root and this computer's own folder). It also sends
// the device record, and owns the diagnostics archive (qs::DiagnosticsArchive) and the online log
// (qs::OnlineLogCollector).
//
// A service reached through qs::svc<qs::AccountInfo>(), created on first use. The usage counters
// are atomics readable from any thread. refresh and its steps run on one thread at a time (the
// main loop, or the command line); the lazily filled fields are guarded by one recursive mutex.
// The special-object lookups and the device registration retry without end: while the cloud
// can't be configured they report it and sleep ten minutes on the calling thread.

#include "core/CFSObject.h"
#include "utils/PImpl.h"
#include "utils/Types.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <string>

namespace qs {

// Sizes in bytes; unknownSize where the service hasn't told yet.
struct AccountUsage {
    static constexpr uint64_t unknownSize = ~uint64_t{0};

    std::atomic<uint64_t> capacityInBytes{unknownSize};
    std::atomic<uint64_t> maxFileLength{unknownSize};
    std::atomic<uint64_t> totalAccountSize{0};
    std::atomic<uint64_t> activeSize{0};
    std::atomic<uint64_t> archivedSize{0};
    std::atomic<uint64_t> versionSize{0};
    std::atomic<uint64_t> trashSize{0};
};

class AccountInfo {
public:
    AccountInfo();
    virtual ~AccountInfo();
    AccountInfo(const AccountInfo&) = delete;
    AccountInfo& operator=(const AccountInfo&) = delete;

    // Device, limits and usage. Unforced, it does nothing while the account is within its limits.
    void refresh(bool force);
    // Looks the device up (or registers it) while its id is still unknown.
    void updateHostIfNeeded();

    AccountUsage& usage();
    uint64_t getMaxFileLength() const;
    // 0 once the used space reaches the capacity.
    uint64_t getFreeSpace() const;
    // After the service refused an upload for lack of space: the account counts as full until
    // the next usage or limits reply says otherwise.
    void markStorageFull();
    // The next refresh reads the limits and usage from the service again (no request now).
    void markRefreshDue();

    // 0 while unknown.
    uint64_t getDeviceId() const;
    void setDeviceId(uint64_t id);
    std::string getDeviceName() const;
    void setDeviceName(std::string name);
    // The device's file-system root as the cloud record states it; "/" when it states none.
    const Path& getFsRoot();

    // The file extensions the service compresses; fetched once per process. Request errors reach
    // the caller.
    std::list<std::string> listCompressionExts();
    // Whether the extension (without dot) is in that list, byte for byte; fetches it as the list
    // does.
    bool isCompressionExt(const std::string& ext);
    // Empty when the key chain can't be read (logged); the next call asks again.
    std::string getBasicPhrase();
    // The key text of the user-key crypto methods: the key's bytes as signed decimal numbers,
    // written twice. Empty for an empty key.
    static std::string makeUserPhrase(const std::string& key);
    // The session and the basic phrase, enciphered with a key derived from the account's user
    // name and password hash, as Base64 text, for a later cloud-link run of the engine. May log
    // in first. Never log the token: it stands for the session.
    std::string makeReentrantToken();
    // Takes over the session and basic phrase of such a token. Throws std::runtime_error when
    // it is no Base64 text, can't be deciphered with this account's key, or is too short;
    // nothing changes then.
    void acceptReentrantToken(const std::string& token);
    // Switches off, for this run, the features the service configuration doesn't offer.
    // Request errors reach the caller.
    void applyServiceFeatures();
    // The account statistics on standard output (cli df). Throws when the limits or the usage
    // can't be read (the request's error, or an answer that is no JSON object).
    void printAccountStats();


    // Builds the device record and sends it with PUT /devices/{id}. Never throws.
    void populateDeviceInfo();

    // This computer's folder below the devices node; found once.
    const CFSObject& getDeviceRoot();
    // The parent of the device folders.
    const CFSObject& getDevicesNode();
    CFSObject::Opt getSyncRoot();

    // The ZIP of the engine's log files (in TmpDir), removed when the last holder lets it go
    // (qs::DiagnosticsArchive::prepare).
    std::shared_ptr<Path> prepareDiagnostics();
    // Uploads the diagnostics archive to the address the service hands out. Never throws.
    void submitLogs();
    // Sends the log records collected for the online log (OnlineLog on) once the device id is
    // known (qs::OnlineLogCollector::submit). Main thread only; never throws.
    void submitLogEntiries();

    class Impl;

private:
    PImpl<Impl> impl_;
    AccountUsage usage_;
};

} // namespace qs
