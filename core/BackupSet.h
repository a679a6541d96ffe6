#pragma once
// A backup job as the cloud object services use it: which rules decide what it keeps in the
// cloud (archived copies, number of versions, which paths it covers), whether it is the sync
// folder's job, how its content is enciphered, and its transferred-bytes counters.
//
// Implemented by the job subsystem; held as BackupSet::Ptr (see JobSet.h for the counting).
// Calls may come from any thread.

#include "core/CFSObject.h"
#include "core/JobSet.h"
#include "utils/Types.h"

#include <boost/intrusive_ptr.hpp>

#include <cstdint>

namespace qs {

class BackupSet : public JobSet {
public:
    using Ptr = boost::intrusive_ptr<BackupSet>;

    // Which key enciphers the job's content.
    enum KeyType : int { serviceKey = 0, personalKey = 1, noKey = 2 };

    // The job that keeps the sync folder in step.
    virtual bool isSyncJob() const = 0;
    // The job's include and exclude rules accept the path.
    virtual bool fileSatisfiesRule(Path_cref path, bool isFile) const = 0;
    // Adds the object's size to the transferred counters, or takes it away.
    virtual void growTransferred(const CFSObject& object, bool subtract) = 0;

    // Rule values; -1 when the job has no such rule.
    // Days an archived copy is kept; 0: the cloud keeps no archived copies.
    virtual int64_t archivedMaxAge() const = 0;
    // Versions kept per file.
    virtual int64_t maxVersionsNumber() const = 0;

    virtual KeyType keyType() const = 0;
};

} // namespace qs
