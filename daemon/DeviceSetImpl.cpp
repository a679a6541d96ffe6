/*
 * Turns one rule set into a job: the constructor reads the JSON once into fields, and the
 * accessors answer from those. Only the paused state is asked of the restore service on each call.
 */
#include "daemon/DeviceSetImpl.h"

#include "core/Setting.h"
#include "daemon/RestoreService.h"
#include "utils/LogEntry.h"
#include "utils/TimeUtil.h"

namespace qs {

Setting StandardPathsDownloads("StandardPathsDownloads", "", "Default Download path");

namespace {

constexpr int syncDirection = 4;

bool isSyncDirection(const nlohmann::json& job) {
    const auto it = job.find("iDirection");
    // A missing or non-integer direction counts as 2, a restore job.
    const int direction = it != job.end() && it->is_number_integer() ? it->get<int>() : 2;
    return direction == syncDirection;
}

} // namespace

DeviceSetImpl::DeviceSetImpl(JobConfiguration* configuration, nlohmann::json& job)
    : JobSetImpl<DeviceSetImpl>(configuration, job, isSyncDirection(job)), syncDirection_(isSyncDirection(job)) {
    std::string target = job.at("strTargetPath").get<std::string>();
    const std::string downloads = StandardPathsDownloads.value();
    // Only the first occurrence is replaced: with the setting at /data/dl, "$Downloads/Photos"
    // becomes "/data/dl/Photos". An empty setting leaves the text as it is.
    if (const size_t at = target.find("$Downloads"); !downloads.empty() && at != std::string::npos) {
        target.replace(at, std::string("$Downloads").size(), downloads);
    }
    targetPath_ = target;
    overwriteDirective_ = job.at("overwriteDirective").get<int32_t>();
    nlohmann::json& rules = job.at("drs");
    for (auto rule = rules.begin(); rule != rules.end();) {
        const int verb = rule->at("verb").get<int>();
        const int predicate = rule->at("predicate").get<int>();
        if (verb == 5) {
            verb5_ = true;
        }
        if (predicate == 2 || predicate == 3) {
            try {
                // With several point-in-time rules the last readable cutoff wins. A missing
                // "cutoff" throws too and is handled like an unreadable one.
                cutoff_ = std::chrono::system_clock::from_time_t(fromIsoString(rule->at("cutoff").get<std::string>()));
            } catch (const std::exception& e) {
                QS_LOG_TRACE(
                    "Device rule error. Unable to parse point-in-time cutoff with predicate {}: {}. Removing dead rule",
                    predicate, e.what());
                // erase returns the rule after the removed one, so the loop continues without
                // advancing; a further step would skip that rule.
                rule = rules.erase(rule);
                continue;
            }
        }
        ++rule;
    }
}

std::string DeviceSetImpl::jobType() const {
    return isSyncJob() ? "syncRestore" : "restore";
}

int32_t DeviceSetImpl::overwriteDirective() const {
    if (isSyncJob()) {
        return 1;
    }
    // One rule with verb 5 outweighs the stored directive: a restore job stored with 1 reports 3,
    // while a sync job reports 1 whatever its rules say.
    return verb5_ ? 3 : overwriteDirective_;
}

bool DeviceSetImpl::isPaused() const {
    return svc<RestoreService>()->isPaused();
}

} // namespace qs
