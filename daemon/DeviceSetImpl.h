#pragma once
// A device job: one rule set of the device configuration, a restore job or the device's sync job
// ("iDirection" 4). Restore rules carry service-side paths, sync rules local paths.

#include "core/DeviceSet.h"
#include "daemon/JobSetImpl.h"

namespace qs {

class Setting;
extern Setting StandardPathsDownloads;

class DeviceSetImpl : public JobSetImpl<DeviceSetImpl>, public DeviceSet {
public:
    // Throws when the rule set cannot be a job. A point-in-time rule without a readable "cutoff"
    // text is logged and erased from the job's rule array.
    DeviceSetImpl(JobConfiguration* configuration, nlohmann::json& job);

    std::string jobType() const override;
    bool isSyncJob() const override { return syncDirection_; }

    const Path& targetPath() const override { return targetPath_; }
    int32_t overwriteDirective() const override;
    bool hasVerb5Rule() const override { return verb5_; }
    std::optional<TimePoint> cutoff() const override { return cutoff_; }
    bool isPaused() const override;

private:
    bool syncDirection_ = false;
    int32_t overwriteDirective_ = 0;
    Path targetPath_;
    bool verb5_ = false;
    std::optional<TimePoint> cutoff_;
};

} // namespace qs
