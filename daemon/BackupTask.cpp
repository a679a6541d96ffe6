#include "daemon/BackupTask.h"

namespace qs {

void BackupTask::start(const BackupSet::Ptr&) {}

int BackupTask::liveCount() {
    return 0;
}

} // namespace qs
