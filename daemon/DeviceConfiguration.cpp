#include "daemon/DeviceConfiguration.h"

#include "cloud/AccountInfo.h"
#include "utils/InjectPtr.h"
#include "core/Setting.h"
#include "daemon/DeviceSetImpl.h"
#include "utils/TimeUtil.h"
#include "utils/AssertError.h"
#include "utils/InjectPtr.h"
#include "utils/LogEntry.h"

#include <boost/assert.hpp>

namespace qs {

Setting SyncDefaultJobEnabled("SyncDefaultJobEnabled", "yes", "Enable default Sync job when creation");

namespace {

constexpr const char* deviceRuleSets = "drss";

bool deviceFlagIsTrue(const nlohmann::json& document, const char* key) {
    const auto it = document.find(key);
    return it != document.end() && it->is_boolean() && it->get<bool>();
}

std::string ruleSetId(const nlohmann::json& ruleSet) {
    const auto it = ruleSet.is_object() ? ruleSet.find("id") : ruleSet.end();
    return ruleSet.is_object() && it != ruleSet.end() && it->is_string() ? it->get<std::string>() : std::string();
}

} // namespace

DeviceConfiguration::DeviceConfiguration(const nlohmann::json& deviceConfig) {
    if (deviceConfig.is_object()) {
        loadJsonConfiguration(deviceConfig);
    } else {
        loadDefaultConfiguration();
        takeSnapshot();
    }
}

DeviceConfiguration::Ptr DeviceConfiguration::create(const nlohmann::json& deviceConfig) {
    return Ptr(new DeviceConfiguration(deviceConfig));
}

void DeviceConfiguration::loadJsonConfiguration(const nlohmann::json& deviceConfig) {
    BOOST_ASSERT(deviceConfig.is_object());
    nlohmann::json document = deviceConfig;
    Entries built = readJobs(document, deviceRuleSets, "Device", [this](nlohmann::json& element, Job*& raw) {
        auto job = std::make_unique<DeviceSetImpl>(this, element);
        raw = job.get();
        return job;
    });
    std::lock_guard lock(mutex());
    replaceAll(std::move(document), std::move(built));
    for (const Entry& entry : entries()) {
        entry.job->isStartNeeded();
    }
    takeSnapshot();
}

void DeviceConfiguration::loadDefaultConfiguration() {
    nlohmann::json document = {{deviceRuleSets, nlohmann::json::array()},
                               {"generation", 0},
                               {"nativeImplementation", true},
                               {"defaultImplementation", true},
                               {"strHostName", svc<AccountInfo>()->getDeviceName()},
                               {"gHostID", UUID(svc<AccountInfo>()->getDeviceId()).str()}};
    std::lock_guard lock(mutex());
    replaceAll(std::move(document), {});
}

bool DeviceConfiguration::isConfigChanged() const {
    std::lock_guard lock(mutex());
    if (deviceFlagIsTrue(document(), "defaultImplementation")) {
        return true;
    }
    const nlohmann::json empty = nlohmann::json::array();
    const nlohmann::json& now = document().contains(deviceRuleSets) ? document()[deviceRuleSets] : empty;
    const nlohmann::json& agreed = snapshot().contains(deviceRuleSets) ? snapshot()[deviceRuleSets] : empty;
    if (now.size() != agreed.size()) {
        return true;
    }
    for (const Entry& entry : entries()) {
        if (entry.job->isSyncJob()) {
            continue;
        }
        const std::string id = entry.job->jobId().str();
        for (const nlohmann::json& ruleSet : agreed) {
            if (ruleSetId(ruleSet) == id) {
                if (entry.job->compareJson(ruleSet) == 0) {
                    return true;
                }
                break;
            }
        }
    }
    return false;
}

bool DeviceConfiguration::mergeConfiguration(const Ptr& other) {
    bool changed = false;
    std::scoped_lock lock(mutex(), other->mutex());
    const std::vector<DeviceSet::Ptr> theirs = other->jobs();
    const auto findTheirs = [&theirs](const UUID& id) -> DeviceSet::Ptr {
        for (const DeviceSet::Ptr& job : theirs) {
            if (job->jobId() == id) {
                return job;
            }
        }
        return nullptr;
    };
    for (auto it = entries().begin(); it != entries().end();) {
        Job* job = it->job;
        if (job->isSyncJob()) {
            ++it;
            continue;
        }
        const DeviceSet::Ptr match = findTheirs(job->jobId());
        if (!match) {
            QS_LOG_INFO("Removed restore job {}", job->name());
            job->detach();
            it = removeJob(it);
            changed = true;
            continue;
        }
        const nlohmann::json matchJson = match->json();
        switch (job->compareJson(matchJson)) {
        case 0: {
            nlohmann::json element = matchJson;
            auto replacement = std::make_unique<DeviceSetImpl>(this, element);
            job->detach();
            Job* fresh = replaceJob(it, std::move(replacement), std::move(element));
            fresh->isStartNeeded();
            QS_LOG_INFO("Updated restore job {}", fresh->name());
            changed = true;
            break;
        }
        case 1: {
            const std::string oldName = job->name();
            job->setName(match->name());
            QS_LOG_INFO("Updated restore job name {} -> {}", oldName, match->name());
            changed = true;
            break;
        }
        default: break;
        }
        ++it;
    }
    for (const DeviceSet::Ptr& candidate : theirs) {
        const UUID id = candidate->jobId();
        const bool known = std::any_of(entries().begin(), entries().end(),
                                       [&id](const Entry& entry) { return entry.job->jobId() == id; });
        if (known) {
            continue;
        }
        nlohmann::json element = candidate->json();
        auto job = std::make_unique<DeviceSetImpl>(this, element);
        Job* added = appendJob(deviceRuleSets, std::move(job), std::move(element));
        added->isStartNeeded();
        QS_LOG_INFO("Added restore job {}", added->name());
        changed = true;
    }
    nlohmann::json& mine = document();
    mine["generation"] = other->document().value("generation", nlohmann::json(0));
    const bool wasDefault = deviceFlagIsTrue(mine, "defaultImplementation");
    mine.erase("defaultImplementation");
    if (wasDefault) {
        takeSnapshot();
    }
    return changed;
}

DeviceSet::Ptr DeviceConfiguration::appendRuleSet(nlohmann::json ruleSet) {
    std::lock_guard lock(mutex());
    auto job = std::make_unique<DeviceSetImpl>(this, ruleSet);
    Job* added = appendJob(deviceRuleSets, std::move(job), std::move(ruleSet));
    added->isStartNeeded();
    return DeviceSet::Ptr(added);
}

DeviceSet::Ptr DeviceConfiguration::addRestoreJob(string_cref name, string_cref targetPath, string_cref path) {
    std::lock_guard lock(mutex());
    for (const Entry& entry : entries()) {
        if (entry.job->name() == name) {
            throw std::runtime_error("Device with same name already exist");
        }
    }
    // A one-time job that is due from now on: it runs once, at the next turn of the main loop.
    return appendRuleSet({{"drs", nlohmann::json::array({{{"verb", 1}, {"predicate", 5}, {"path", path}}})},
                          {"enabled", true},
                          {"iDirection", 2},
                          {"overwriteDirective", 1},
                          {"id", generateUuid().str()},
                          {"name", name},
                          {"schedule", ScheduleOnce},
                          {"dtStart", toIsoString(std::chrono::system_clock::to_time_t(currentTimePoint()))},
                          {"strTargetPath", targetPath}});
}

DeviceSet::Ptr DeviceConfiguration::addSyncJob(string_cref name, string_cref path, string_cref targetPath) {
    return appendRuleSet({{"drs", nlohmann::json::array({{{"verb", 1}, {"predicate", 5}, {"path", path}}})},
                          {"schedule", 0},
                          {"enabled", true},
                          {"iDirection", 4},
                          {"overwriteDirective", 1},
                          {"id", generateUuid().str()},
                          {"name", name},
                          {"strTargetPath", targetPath}});
}

bool DeviceConfiguration::deleteRestoreJob(string_cref id) {
    std::lock_guard lock(mutex());
    for (auto it = entries().begin(); it != entries().end(); ++it) {
        if (it->job->jobId().str() == id) {
            it->job->detach();
            removeJob(it);
            return true;
        }
    }
    return false;
}

void DeviceConfiguration::updateHostInfo() {
    const std::string name = svc<AccountInfo>()->getDeviceName();
    const std::string guid = UUID(svc<AccountInfo>()->getDeviceId()).str();
    std::lock_guard lock(mutex());
    document()["strHostName"] = name;
    document()["gHostID"] = guid;
}

DeviceSet::Ptr DeviceConfiguration::findSyncJob() const {
    std::lock_guard lock(mutex());
    for (const Entry& entry : entries()) {
        if (entry.job->isSyncJob()) {
            return DeviceSet::Ptr(entry.job);
        }
    }
    return nullptr;
}

nlohmann::json DeviceConfiguration::toSubmitJson() const {
    std::lock_guard lock(mutex());
    nlohmann::json copy = document();
    copy.erase("defaultImplementation");
    return copy;
}

} // namespace qs
