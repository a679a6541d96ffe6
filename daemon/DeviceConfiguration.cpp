/*
 * Edits the JSON document behind the device's jobs and the job objects made from it. New jobs are
 * written as rule sets and pass through appendRuleSet to the base class; "iDirection" in the rule
 * set (4 for sync, 2 for restore) decides the kind of DeviceSetImpl. A default document carries
 * "defaultImplementation" until its first merge, and that marker is kept out of the submitted
 * copy. Methods that touch the document here take the configuration's mutex.
 */
#include "daemon/DeviceConfiguration.h"

#include "cloud/AccountInfo.h"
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
constexpr JobKind deviceKind{deviceRuleSets, "Device", "restore", "id"};

} // namespace

DeviceConfiguration::DeviceConfiguration(const nlohmann::json& deviceConfig)
    : EnumerableJobConfiguration(deviceKind, &jobOf<DeviceSetImpl>) {
    // Run from this body because a virtual call reaches this class's loadDefaultConfiguration only
    // once the base constructor has finished.
    start(deviceConfig);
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

bool DeviceConfiguration::mergeConfiguration(const Ptr& other) {
    // Both mutexes are taken in one step, so two merges in opposite directions can't deadlock.
    std::scoped_lock lock(mutex(), other->mutex());
    const bool changed = mergeJobs(other->jobs());
    nlohmann::json& mine = document();
    // A copy without "generation" sets it to 0; otherwise the copy's value replaces the current
    // one, even a higher one.
    mine["generation"] = other->document().value("generation", nlohmann::json(0));
    // Read before the erase below, which would lose the answer. Only the first merge into a
    // default document takes the snapshot here.
    const bool wasDefault = flagIsTrue(mine, "defaultImplementation");
    mine.erase("defaultImplementation");
    if (wasDefault) {
        takeSnapshot();
    }
    return changed;
}

DeviceSet::Ptr DeviceConfiguration::appendRuleSet(nlohmann::json ruleSet) {
    std::lock_guard lock(mutex());
    return DeviceSet::Ptr(addRuleSet(deviceRuleSets, std::move(ruleSet)));
}

DeviceSet::Ptr DeviceConfiguration::addRestoreJob(string_cref name, string_cref targetPath, string_cref path) {
    // Held from the name check to the append, so that two callers can't both add the same name.
    // appendRuleSet locks again on this thread, so the mutex must be recursive.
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

// Unlike addRestoreJob, this checks neither the name nor whether a sync job exists already.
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
    // The id is compared as text, so it must be spelled exactly as str() writes it.
    return removeFirstJob([&id](const Job& job) { return job.jobId().str() == id; });
}

void DeviceConfiguration::updateHostInfo() {
    // Both values are read before locking, so the account service is not called with the mutex
    // held.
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
    // Null means no sync job; with several, the first in entry order is returned.
    return nullptr;
}

nlohmann::json DeviceConfiguration::toSubmitJson() const {
    std::lock_guard lock(mutex());
    // The marker is erased from a copy, so the document itself still counts as default until a
    // merge.
    nlohmann::json copy = document();
    copy.erase("defaultImplementation");
    return copy;
}

} // namespace qs
