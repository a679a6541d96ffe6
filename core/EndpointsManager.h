#pragma once
// Which deployment of the cloud service the engine talks to, and as which edition of the client.
//
// The current endpoint record is built from the settings once and kept until the settings change
// (core/SettingsDerived.h), so a changed UserName, ServiceBackend, ApiKeyAlias or ServiceBaseUrl
// takes effect at the next call. Any thread may call these functions; they do no I/O and throw
// nothing of their own (errors of the settings service pass through).
//
// User-name routing: the account user name may carry leading segments, each followed by "/",
// that name an environment ("DEV", "QA", "STG") or a backend of the key table, in any case:
// "QA/someone", "Zorvane/someone", "DEV/Zorvane/someone". Later segments override earlier ones.

#include "core/Setting.h"

#include <memory>
#include <string>
#include <string_view>

namespace qs {

struct EndpointsInfo {
    // "LIVE", "DEV", "QA" or "STG" once built; empty in a default-constructed record.
    std::string_view environment;
    // Base URL of the REST API: routes are appended to it (no trailing "/").
    std::string restUrl;
    // Verify the server certificate and host name on TLS connections.
    bool verifyServer = false;
    // Base URL of the service's web site for the environment and the edition (no trailing "/").
    std::string webUrl;
    // API key of the edition: a GUID text of 36 characters.
    std::string apiKey;
    // The account user name without its routing segments.
    std::string userName;
};

// Builds the record for a user name (normally the value of the UserName setting). When the
// ServiceBaseUrl setting has a value, it is the REST and the web base URL whatever the
// environment (a stand-in service, possibly under a path prefix).
EndpointsInfo buildEndpointsInfo(std::string userName);
// The record for the current value of the UserName setting.
EndpointsInfo currentEndpointsInfo();
// The same, shared: what every request reads.
std::shared_ptr<const EndpointsInfo> currentEndpoints();

// The API key of the backend with that name (case ignored); the "Quillstone" key when no backend
// has that name, the empty name included. The keys are settings (ApiKeyQuillstone,
// ApiKeyZorvane, ApiKeyPexmoor, ApiKeyTarnhill) whose defaults are the issued keys.
std::string apiKeyForBackend(const std::string& backendName);

// The EnvTag default for an application name: "{kind}-{name}-{build tag}" where the name is
// lower-cased with every "-core" removed (kind "desktop", else "server") and "-" turned into "_".
std::string defaultEnvTag(const std::string& applicationName);
// The value of EnvTag: the configured text, else its default for the running application.
std::string currentEnvTag();

namespace settings {
extern Setting serviceBackend;           // ServiceBackend: "LIVE", "DEV", "QA" or "STG"
extern Setting apiKeyAlias;              // ApiKeyAlias: backend name that picks the API key
extern Setting serviceBaseUrl;           // ServiceBaseUrl: when set, REST and web base URL
extern Setting sslServerAuthentication;  // SslServerAuthentication: verify the server in "LIVE"
} // namespace settings

} // namespace qs
