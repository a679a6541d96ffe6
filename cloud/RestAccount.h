#pragma once
// Account, device, reporting, configuration, sync, sharing and upgrade routes of the cloud REST
// service. Most hand the reply's JSON body back (null for a reply without one, such as a 404) and
// let restCall's exceptions through. The tolerant readers (device actions, latest reports, sync
// events, per share the share walk) never throw for a failed request or a malformed reply: they
// log (all but the latest reports) and return an empty result. Routes that name this computer's
// device record take its id from qs::ClientInfo. No state; any thread.

#include "cloud/RestRecords.h"
#include "utils/UUID.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>
#include <vector>

namespace qs::rest {

// The name of a device action code; "Unknown" for a code outside the table.
std::string actionTypeToString(int type);

nlohmann::json getAccountInformation();
nlohmann::json getAccountSubscriptionLimits();
nlohmann::json getAccountUsage();
nlohmann::json getDevice(CfsId deviceId);
nlohmann::json getDeviceByName(const std::string& name);
nlohmann::json postDevices(const nlohmann::json& device);
// PUT /devices/{record's "deviceId"}; throws when the record has no numeric "deviceId".
nlohmann::json putDevice(const nlohmann::json& device);
nlohmann::json getFilesMetadataDefault();
nlohmann::json getAccountSecurityKeychain();
nlohmann::json getServiceConfiguration();
// Asks for the storage address of a diagnostics archive of this device.
nlohmann::json postDevicesLog();
nlohmann::json postDevicesLogEntries(const nlohmann::json& entries);
// One attempt only; the reply is ignored.
void putDevicesReportingCurrent(const nlohmann::json& activity);
void putDevicesReporting(const UUID& jobId, const nlohmann::json& report);
void putDevicesReportingErrors(const UUID& jobId, const nlohmann::json& report);
// An empty object on any failure.
nlohmann::json getDevicesReportingLatest();
nlohmann::json getBackupConfiguration(CfsId deviceId);
nlohmann::json putBackupConfiguration(CfsId deviceId, const nlohmann::json& config);
nlohmann::json getDeviceConfiguration(CfsId deviceId);
nlohmann::json putDeviceConfiguration(CfsId deviceId, const nlohmann::json& config);
// Null on failure (logged).
nlohmann::json getDeviceActionEvents(CfsId deviceId);
SyncEvent::Opt getDevicesEventsSyncLatest();
// The events after the given one; on failure (logged) those read so far.
SyncEvent::List getDevicesEventsSync(CfsId eventId);
// Calls back per share in order; a share that cannot be read or whose callback throws is logged
// and skipped. A failed request throws.
void forEachSyncShares(const SyncShare::Callback& callback);
// Creates a share link to the objects and returns it; throws std::runtime_error "Unknown location"
// when the service names none.
std::string postLinks(const std::vector<CfsId>& objectIds, const std::string& password);
nlohmann::json getClientUpgrades(const std::string& envTag);

} // namespace qs::rest
