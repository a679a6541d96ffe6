#pragma once
// The extra fields that every log line of one file's transfer carries, the same for an upload
// (transfer/UploadContext.h) and a download (transfer/Downloader.h): "jobId" and "jobName" of the
// job when there is one, "localPath" and "cloudPath" of the object when there is one. Fields
// that are not known are left out, not written empty.

#include "core/CFSObject.h"

#include <nlohmann/json_fwd.hpp>

namespace qs {

class JobSet;

// Adds the fields to extra; job may be null and object empty. Any thread, as long as the caller
// keeps job and object from changing meanwhile.
void fillTransferLogContext(nlohmann::json& extra, const JobSet* job, const CFSObject::Opt& object);

} // namespace qs
