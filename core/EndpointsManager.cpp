/*
 * Works out which service hosts, API key and user name the client uses, from the settings and from
 * the segments in front of the account name. Two fixed tables supply the answers, one mapping
 * backend names to key settings and the other environments to URLs; in both the first row is the
 * fallback. buildEndpointsInfo combines them into a record, which currentEndpoints shares between
 * callers. The key alias defaults to a piece of the environment tag, so the tag's layout affects
 * the choice of key.
 */
#include "core/EndpointsManager.h"

#include "core/SettingsDerived.h"
#include "core/SettingsManager.h"
#include "utils/LogEntry.h"

#include <boost/algorithm/string/case_conv.hpp>
#include <boost/algorithm/string/predicate.hpp>
#include <boost/algorithm/string/erase.hpp>
#include <boost/algorithm/string/replace.hpp>
#include <boost/algorithm/string/split.hpp>

#include <array>
#include <atomic>
#include <string>
#include <utility>
#include <vector>

namespace qs {

namespace {

constexpr const char* kDefaultBackend = "Quillstone";
constexpr const char* kZorvane = "Zorvane";

#if defined(__aarch64__)
constexpr const char* kBuildTag = "linux-aarch64";
#else
constexpr const char* kBuildTag = "linux-x86_64";
#endif

// Takes the second "-" piece of the environment tag as the backend name.
// "desktop-zorvane-linux-x86_64" splits into "desktop", "zorvane", "linux" and "x86_64", which
// gives "zorvane"; apiKeyForBackend ignores case, so that finds the Zorvane row. A tag without "-"
// yields one piece and falls back to the default backend.
const std::string apiKeyAliasDefault() {
    std::vector<std::string> pieces;
    boost::split(pieces, currentEnvTag(), [](char c) { return c == '-'; });
    return pieces.size() >= 2 ? pieces[1] : std::string(kDefaultBackend);
}

} // namespace

namespace settings {

Setting serviceBackend{"ServiceBackend", "LIVE", "Select default service backend. For testing only",
                       Setting::Allowed{{"LIVE", "DEV", "QA", "STG"}}};
Setting apiKeyAlias{"ApiKeyAlias", Setting::Default::Function(apiKeyAliasDefault), "Alias for Api key"};
Setting serviceBaseUrl{"ServiceBaseUrl", "",
                       "Base URL (scheme, host, port and optional path) of the REST service and web site, "
                       "used in place of the backend's hosts. For testing only"};
Setting sslServerAuthentication{"SslServerAuthentication", "yes", "Authorize server by rfc2818 before request"};

// The keys identify the edition of the client to the service; they are settings so that a
// deployment can rotate one without a new build.
Setting apiKeyQuillstone{"ApiKeyQuillstone", "7C0E5A19-B3D6-4E82-A1F7-0D9C3B6E2A48", "Api key of the Quillstone backend"};
Setting apiKeyZorvane{"ApiKeyZorvane", "9E4B1C70-D2A8-4F36-B5E1-6A3D0C8F7B29", "Api key of the Zorvane backend"};
Setting apiKeyPexmoor{"ApiKeyPexmoor", "2B8F6E03-A9C1-4D59-8E2B-F4A06D1C9E37", "Api key of the Pexmoor backend"};
Setting apiKeyTarnhill{"ApiKeyTarnhill", "5D1A9C84-E6F3-4B07-9C3E-8B2F5A0D6C13", "Api key of the Tarnhill backend"};

} // namespace settings

namespace {

// Points at the setting instead of holding its text, so a lookup reads the key's value at that
// moment.
struct BackendRow {
    const char* name;
    const Setting* key;
};

// Read-only after static initialisation; the first row is the fallback.
const std::array<BackendRow, 4> apiKeyTable{{
    {kDefaultBackend, &settings::apiKeyQuillstone},
    {kZorvane, &settings::apiKeyZorvane},
    {"Pexmoor", &settings::apiKeyPexmoor},
    {"Tarnhill", &settings::apiKeyTarnhill},
}};

struct Hosts {
    const char* environment;
    const char* restUrl;
    const char* zorvaneWebUrl;
    const char* webUrl;
};

const std::array<Hosts, 4> hostTable{{
    {"LIVE", "https://api.quillstone.example", "https://zorvane.quillstone.example", "https://www.quillstone.example"},
    {"QA", "https://api.qa.quillstone.example", "https://zorvane.qa.quillstone.example", "https://www.qa.quillstone.example"},
    {"DEV", "https://api.dev.quillstone.example", "https://zorvane.dev.quillstone.example",
     "https://www.dev.quillstone.example"},
    {"STG", "https://api.stg.quillstone.example", "https://zorvane.stg.quillstone.example",
     "https://www.stg.quillstone.example"},
}};

// The environment a text names ("QA", "DEV", "STG", case ignored), or null.
const char* testEnvironment(const std::string& text) {
    // LIVE is not in the list: null stands for it, and buildEndpointsInfo then keeps the first
    // host row. The result points at a literal, so it outlives the text passed in.
    for (const char* name : {"QA", "DEV", "STG"}) {
        if (boost::iequals(text, name)) {
            return name;
        }
    }
    return nullptr;
}

std::atomic<bool> endpointLogged{false};

} // namespace

std::string apiKeyForBackend(const std::string& backendName) {
    for (const auto& row : apiKeyTable) {
        if (boost::iequals(backendName, row.name)) {
            return row.key->value();
        }
    }
    return apiKeyTable.front().key->value();
}

std::string defaultEnvTag(const std::string& applicationName) {
    // Every request's User-Agent carries the tag: the last name's tag is kept per thread.
    thread_local std::pair<std::string, std::string> last;
    // The emptiness check matters on a thread's first call: an empty application name would
    // otherwise equal the initial empty key and return an empty tag.
    if (!last.second.empty() && last.first == applicationName) {
        return last.second;
    }
    std::string name = boost::to_lower_copy(applicationName);
    // Must look before "-core" is erased. With the x86_64 build tag, "Zorvane-Core" becomes
    // "desktop-zorvane-linux-x86_64". Turning the remaining "-" into "_" keeps the name a single
    // piece for apiKeyAliasDefault.
    const bool desktop = name.find("-core") != std::string::npos;
    boost::erase_all(name, "-core");
    boost::replace_all(name, "-", "_");
    last = {applicationName, std::string(desktop ? "desktop" : "server") + "-" + name + "-" + kBuildTag};
    return last.second;
}

std::string currentEnvTag() {
    // EnvTag belongs to the auto-upgrader; a program built without it still has the same default.
    if (const Setting* envTag = findSettingExact("EnvTag")) {
        return envTag->value();
    }
    const auto& manager = svc<SettingsManager>();
    std::string configured = manager->get("EnvTag");
    return configured.empty() ? defaultEnvTag(manager->getApplicationName()) : configured;
}

EndpointsInfo buildEndpointsInfo(std::string userName) {
    EndpointsInfo info;
    const char* environment = testEnvironment(settings::serviceBackend.value());
    info.apiKey = apiKeyForBackend(settings::apiKeyAlias.value());

    if (!userName.empty()) {
        std::vector<std::string> segments;
        boost::split(segments, userName, [](char c) { return c == '/'; });
        // apiKeyForBackend answers an unknown name with this key, so a segment counts as a backend
        // when its key differs from it.
        const std::string defaultKey = apiKeyForBackend({});
        // The last segment is the user name and is not tested as a route, so a plain "QA" stays a
        // user name. "DEV/Zorvane/someone" sets the environment to DEV, then the key to Zorvane's,
        // and leaves "someone".
        for (size_t i = 0; i + 1 < segments.size(); ++i) {
            if (const char* named = testEnvironment(segments[i])) {
                environment = named;
            } else if (std::string key = apiKeyForBackend(segments[i]); !boost::iequals(key, defaultKey)) {
                info.apiKey = std::move(key);
            }
        }
        info.userName = segments.back();
    }

    const Hosts* hosts = &hostTable.front();
    for (const auto& row : hostTable) {
        if (environment && std::string_view(row.environment) == environment) {
            hosts = &row;
        }
    }
    info.environment = hosts->environment;
    info.verifyServer = hosts == &hostTable.front() && settings::sslServerAuthentication.toBoolCached();
    info.restUrl = hosts->restUrl;
    // Decided by the final key, so the Zorvane site is chosen whether the alias or a user-name
    // segment selected that key.
    info.webUrl = info.apiKey == apiKeyForBackend(kZorvane) ? hosts->zorvaneWebUrl : hosts->webUrl;

    // The local demo and the tests reach a stand-in service under a path of its own.
    if (std::string base = settings::serviceBaseUrl.value(); !base.empty()) {
        while (base.ends_with('/')) {
            base.pop_back();
        }
        info.restUrl = base;
        info.webUrl = base;
    }

    // The user name is tested first: a call without one must not use up the single log entry of
    // the process.
    if (!userName.empty() && !endpointLogged.exchange(true)) {
        QS_LOG_TRACE("REST service endpoint: {}", info.restUrl);
    }
    return info;
}

std::shared_ptr<const EndpointsInfo> currentEndpoints() {
    static const SettingsDerived<EndpointsInfo> endpoints(
        [] { return buildEndpointsInfo(svc<SettingsManager>()->get(SettingsManager::kUserName)); });
    return endpoints.get();
}

EndpointsInfo currentEndpointsInfo() {
    return *currentEndpoints();
}

} // namespace qs
