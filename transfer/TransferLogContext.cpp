/*
 * Flattens a job and a cloud object into JSON fields, each independently of the other.
 */
#include "transfer/TransferLogContext.h"

#include "core/JobSet.h"

#include <nlohmann/json.hpp>

namespace qs {

void fillTransferLogContext(nlohmann::json& extra, const JobSet* job, const CFSObject::Opt& object) {
    if (job) {
        // Indexing by key replaces an earlier value and turns a null extra into an object; an
        // array or string throws.
        extra["jobId"] = job->jobId().str();
        extra["jobName"] = job->name();
    }
    if (object) {
        extra["localPath"] = object->getLocalPath().string();
        extra["cloudPath"] = object->getTrunkPath().string();
    }
}

} // namespace qs
