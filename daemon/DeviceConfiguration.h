#pragma once
// The device configuration: the document in which the service keeps this device's restore jobs
// and its sync job, one DeviceSet per rule set of "drss". Owned by the restore service and shared
// with the sync service; a copy fetched from the service is loaded into a second configuration
// and merged into the current one.
//
// Errors: loading a document that is no object throws qs::AssertError; a document without an
// unsigned "generation", or with a rule set that cannot be a job, throws std::runtime_error naming
// the rule set and the reason, and leaves the configuration as it was.
//
// Threads: every operation holds the configuration's mutex (see JobConfiguration).

#include "core/DeviceSet.h"
#include "daemon/JobConfiguration.h"

#include <boost/intrusive_ptr.hpp>
#include <nlohmann/json.hpp>

#include <string>

namespace qs {

class Setting;
// SyncDefaultJobEnabled: listed with the other settings; nothing here depends on it.
extern Setting SyncDefaultJobEnabled;

class DeviceConfiguration : public EnumerableJobConfiguration<DeviceSet::Ptr> {
public:
    using Ptr = boost::intrusive_ptr<DeviceConfiguration>;

    // An object is loaded; anything else gives the default document.
    explicit DeviceConfiguration(const nlohmann::json& deviceConfig);
    static Ptr create(const nlohmann::json& deviceConfig) { return Ptr(new DeviceConfiguration(deviceConfig)); }

    // Reads the device name and id of the account service.
    void loadDefaultConfiguration() override;
    // Folds a copy fetched from the service into this one by job id; the sync job stays. True
    // when restore jobs were added, replaced, renamed or removed.
    bool mergeConfiguration(const Ptr& other);
    // A restore job of the cloud path into the target folder, run once as soon as possible.
    // Throws std::runtime_error "Device with same name already exist" when the name is taken.
    DeviceSet::Ptr addRestoreJob(string_cref name, string_cref targetPath, string_cref path);
    DeviceSet::Ptr addSyncJob(string_cref name, string_cref path, string_cref targetPath);
    // Removes the first job with that id; false when there is none.
    bool deleteRestoreJob(string_cref id);
    void updateHostInfo();
    DeviceSet::Ptr findSyncJob() const;
    // The body of the PUT.
    nlohmann::json toSubmitJson() const;

private:
    DeviceSet::Ptr appendRuleSet(nlohmann::json ruleSet);
};

} // namespace qs
