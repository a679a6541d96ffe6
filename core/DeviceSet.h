#pragma once
// A device job: one rule set of the device configuration, a restore job or the device's sync job.
// Implemented by the job subsystem; held as DeviceSet::Ptr (see JobSet.h for the counting).

#include "core/JobSet.h"

#include <boost/intrusive_ptr.hpp>

#include <cstdint>
#include <optional>

namespace qs {

class DeviceSet : public virtual JobSet {
public:
    using Ptr = boost::intrusive_ptr<DeviceSet>;

    // The local folder the job restores into.
    virtual const Path& targetPath() const = 0;
    // How existing local files are treated: 1 for the sync job, 3 for a job with a verb-5 rule,
    // else the document's value.
    virtual int32_t overwriteDirective() const = 0;
    virtual bool hasVerb5Rule() const = 0;
    // The point in time of a point-in-time restore.
    virtual std::optional<TimePoint> cutoff() const = 0;
    // The restore service holds its tasks.
    virtual bool isPaused() const = 0;
};

} // namespace qs
