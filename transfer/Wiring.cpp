/*
 * Hands the cloud object source its two folder-creation callbacks, each of which makes a fresh
 * uploader for the job and runs one synchronous call on it.
 */
#include "transfer/Wiring.h"

#include "cloud/CFSObjectSource.h"
#include "cloud/Wiring.h"
#include "transfer/Uploader.h"

#include <mutex>

namespace qs {

void wireTransferLayer() {
    wireCloudLayer();
    // The once flag keeps repeated or concurrent calls from installing the callbacks twice.
    static std::once_flag wired;
    std::call_once(wired, [] {
        FolderCreation creation;
        creation.createCloudDir = [](const BackupSet::Ptr& job, Path_cref localPath, const CFSObject& parent) {
            return Uploader::create(job)->createCloudDir(localPath, parent);
        };
        creation.createCloudDirFor = [](const BackupSet::Ptr& job, CFSObject& folder) {
            return Uploader::create(job)->createCloudDirFor(folder);
        };
        CFSObjectSource::wireFolderCreation(std::move(creation));
    });
}

} // namespace qs
