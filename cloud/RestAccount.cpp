/*
 * Turns calls into REST requests by building a path, sending it through getJson, postJson, putJson
 * or restCall, and handing back the JSON body or records parsed from it. Routes for this computer
 * take the device id from the AccountInfo service at the moment of the call, so that service must
 * be reachable and know its id by then. Errors pass to the caller except in the readers that catch
 * them and return an empty result. Creating a device and creating a share link need more than the
 * body, so they build a RestRequest and work with the whole reply.
 */
#include "cloud/RestAccount.h"

#include "cloud/AccountInfo.h"
#include "cloud/ClientInfo.h"
#include "core/Log.h"
#include "cloud/RestCall.h"
#include "utils/InjectPtr.h"
#include "utils/UrlEncode.h"

#include <stdexcept>

namespace qs::rest {

namespace {

// This computer's device record as the service knows it.
std::string currentDevice() { return std::to_string(svc<AccountInfo>()->getDeviceId()); }

// The prefix has to end with its own slash, since nothing is put between the two: "/devices/" and
// 42 give "/devices/42".
std::string withId(const char* prefix, CfsId id) { return prefix + std::to_string(id); }

} // namespace

std::string actionTypeToString(int type) {
    switch (type) {
    case 0: return "StopBackup";
    case 1: return "StartBackup";
    case 10: return "BreakClientCache";
    case 11: return "BreakClientDatabase";
    case 20: return "BackupConfigModified";
    case 50: return "DeviceRemoved";
    case 60: return "StopSync";
    case 70: return "StartSync";
    case 80: return "DeviceConfigModified";
    case 100: return "RestartClient";
    case 500: return "EnableNetlog";
    case 1000: return "SubmitLog";
    case 1100: return "Invoke";
    default: return "Unknown";
    }
}

nlohmann::json getAccountInformation() { return getJson("/account/information"); }
nlohmann::json getAccountSubscriptionLimits() { return getJson("/account/subscription/limits"); }
nlohmann::json getAccountUsage() { return getJson("/account/usage"); }
nlohmann::json getDevice(CfsId deviceId) { return getJson(withId("/devices/", deviceId)); }
// The name is free text, so it is encoded to stay one path segment; a space or a slash in it would
// otherwise change the route.
nlohmann::json getDeviceByName(const std::string& name) { return getJson("/devices/" + urlEncode(name)); }
nlohmann::json postDevices(const nlohmann::json& device) {
    RestRequest request = RestRequest().method("POST").path("/devices").body(device);
    // A device whose creation lost its answer is found by its name (the caller created it because
    // none of that name was there), not created a second time.
    if (const auto name = device.find("deviceName"); name != device.end() && name->is_string()) {
        // The lambda owns a copy of the name, so it doesn't depend on the caller's JSON record. It
        // returns true with the reply filled in when the device exists, false when it doesn't, and
        // throws when neither can be told.
        request.createdLookup([name = name->get<std::string>()](RestReply& reply) {
            try {
                RestReply found = restCall(RestRequest().path("/devices/" + urlEncode(name)));
                // The name must match exactly, including case; a record found under this path with
                // another name doesn't count as the created device.
                if (found.status != 200 || !found.body.is_object() || found.body.value("deviceName", std::string()) != name) {
                    return false;
                }
                // The lookup answers 200, but the reply stands in for that of the POST, so it gets
                // the status of a creation.
                found.status = 201;
                reply = std::move(found);
                return true;
            } catch (const std::exception& e) {
                // A failed lookup must not look like "not found", because that answer would allow
                // a second creation.
                throw std::runtime_error(fmt::format("Can't tell whether the device was created: {}", e.what()));
            }
        });
    }
    return std::move(restCall(request).body);
}

nlohmann::json putDevice(const nlohmann::json& device) {
    // Read before anything is sent, so a record without a usable id throws here and no request
    // goes out.
    const auto id = device.at("deviceId").get<uint64_t>();
    return putJson("/devices/" + std::to_string(id), device);
}

nlohmann::json getFilesMetadataDefault() { return getJson("/files/metadata/default"); }
nlohmann::json getAccountSecurityKeychain() { return getJson("/account/security/keychain"); }
nlohmann::json getServiceConfiguration() { return getJson("/service/configuration"); }
nlohmann::json postDevicesLog() { return postJson("/devices/log/" + currentDevice(), ""); }
nlohmann::json postDevicesLogEntries(const nlohmann::json& entries) {
    return postJson("/devices/logentries/" + currentDevice(), entries);
}

void putDevicesReportingCurrent(const nlohmann::json& activity) {
    // A stale activity report is worth nothing: never wait for retries.
    restCall(RestRequest().method("PUT").path("/devices/reporting/current/" + currentDevice()).body(activity).attempts(1));
}

void putDevicesReporting(const UUID& jobId, const nlohmann::json& report) {
    putJson("/devices/reporting/" + currentDevice() + "/" + jobId.str(), report);
}

void putDevicesReportingErrors(const UUID& jobId, const nlohmann::json& report) {
    putJson("/devices/reporting/errors/" + currentDevice() + "/" + jobId.str(), report);
}

nlohmann::json getDevicesReportingLatest() {
    try {
        // The device id is fetched inside the try as well, so a failure there also ends in the
        // empty object.
        return getJson("/devices/reporting/" + currentDevice() + "?filter=latest");
    } catch (...) {
        return nlohmann::json::object();
    }
}

nlohmann::json getBackupConfiguration(CfsId deviceId) {
    return getJson(withId("/devices/backupconfiguration/", deviceId));
}

nlohmann::json putBackupConfiguration(CfsId deviceId, const nlohmann::json& config) {
    return putJson(withId("/devices/backupconfiguration/", deviceId), config);
}

nlohmann::json getDeviceConfiguration(CfsId deviceId) {
    return getJson(withId("/devices/deviceconfiguration/", deviceId));
}

nlohmann::json putDeviceConfiguration(CfsId deviceId, const nlohmann::json& config) {
    return putJson(withId("/devices/deviceconfiguration/", deviceId), config);
}

nlohmann::json getDeviceActionEvents(CfsId deviceId) {
    try {
        return getJson(withId("/devices/events/actions/", deviceId));
    } catch (const std::exception& e) {
        QS_LOG_ERROR("Get actions for device failed: {}", e.what());
        return nullptr;
    }
}

SyncEvent::Opt getDevicesEventsSyncLatest() {
    try {
        const auto body = getJson("/devices/events/sync/latest");
        // Another kind of body, such as null, gives an empty result without a log line.
        if (body.is_object()) {
            return parseSyncEvent(body);
        }
    } catch (const std::exception& e) {
        QS_LOG_ERROR("Get DevicesEventsSyncLatest failed: {}", e.what());
    }
    return std::nullopt;
}

SyncEvent::List getDevicesEventsSync(CfsId eventId) {
    // Declared outside the try so that events parsed before a failure survive: if the second of
    // three can't be parsed, the list holds only the first.
    SyncEvent::List events;
    try {
        const auto body = getJson(withId("/devices/events/sync/latest/", eventId));
        if (body.is_structured()) {
            for (const auto& doc : body) {
                events.push_back(parseSyncEvent(doc));
            }
        }
    } catch (const std::exception& e) {
        QS_LOG_ERROR("Get DevicesEventsSync failed: {}", e.what());
    }
    return events;
}

void forEachSyncShares(const SyncShare::Callback& callback) {
    // Outside any try, so a failed request reaches the caller, while the try inside the loop
    // confines a bad share to its own turn.
    const auto body = getJson("/shares");
    if (!body.is_array()) {
        return;
    }
    for (const auto& doc : body) {
        try {
            // The callback gets the raw record too, for fields the parsed share doesn't carry.
            callback(parseSyncShare(doc), doc);
        } catch (const std::exception& e) {
            QS_LOG_ERROR("Sync share info is corrupted: {}", e.what());
        }
    }
}

std::string postLinks(const std::vector<CfsId>& objectIds, const std::string& password) {
    nlohmann::json body = {{"objectIds", objectIds}, {"passwordProtected", !password.empty()}};
    // The password field is left out altogether when there is none; passwordProtected is then
    // false.
    if (!password.empty()) {
        body["password"] = password;
    }
    const auto reply = restCall(RestRequest().method("POST").path("/links").body(std::move(body)));
    // The link comes from the reply's Location header, not its body; when there are several, the
    // first is taken.
    const auto locations = reply.headerValues("Location");
    if (!locations.is_array() || locations.empty()) {
        throw std::runtime_error("Unknown location");
    }
    return locations.front().get<std::string>();
}

nlohmann::json getClientUpgrades(const std::string& envTag) {
    // The key is asked for at each call, so it follows a change of user. envTag enters the path
    // unencoded and must already be valid there.
    return restCall(RestRequest().path("/client/upgrades/" + ClientInfo::getApiKey() + "/" + envTag)).body;
}

} // namespace qs::rest
