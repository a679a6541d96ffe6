/*
 * Defines setting objects with their keys, defaults and descriptions; two defaults are computed by
 * functions that query the settings service.
 */
#include "core/SharedSettings.h"

#include "core/SettingsManager.h"

namespace qs::settings {

namespace {

// The comparison is case-sensitive, so "PlinthArchive" would give "304".
const std::string campaignIdDefault() {
    return svc<SettingsManager>()->getApplicationName() == "plinthArchive" ? "252" : "304";
}

// Must not run before fillRunArgs, since get throws until then; any nonempty UserID gives "Yes".
const std::string cloudReadOnlyDefault() {
    return svc<SettingsManager>()->get("UserID").empty() ? "No" : "Yes";
}

} // namespace

Setting campaignId{"CampaignId", Setting::Default::Function(campaignIdDefault), "New account campaign Id"};
Setting monitorConfigChanges{"MonitorConfigChanges", "no", "Monitor changes in config file and reload if needed",
                             Setting::Allowed{{"no", "yes", "GenericWatcher"}}};
Setting auth{"Auth", "PASSWORD", "Authentication channel", Setting::Allowed{{"PASSWORD", "HMAC", "Ezu"}}};
Setting cloudReadOnly{"CloudReadOnly", Setting::Default::Function(cloudReadOnlyDefault), "Read-only account mode"};

} // namespace qs::settings
