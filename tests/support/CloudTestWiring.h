#pragma once
// The wiring of the cloud layer's test program: the layer's own (wireCloudLayer), and in place of
// the uploaders the engine creates cloud folders with (transfer/Wiring.h, a layer this program
// does not link) a double that posts the folder's record straight to the service and, for a job,
// caches the new folder. Refusals give no folder and log nothing: what the engine logs about a
// refused folder is the uploader's, tested with it. Header only: the shared support library links
// no cloud layer.

#include "cloud/CFSObjectSource.h"
#include "cloud/RestFiles.h"
#include "cloud/Wiring.h"
#include "core/CFSDAO.h"
#include "utils/InjectPtr.h"

namespace qs::test {

inline bool postFolderDouble(const BackupSet::Ptr& job, CFSObject& folder, const XShareToken& parentToken) {
    try {
        rest::CreateInfo info(folder);
        info.parentShareToken = parentToken;
        const rest::CreateResponse response = rest::postFile(info);
        if (response.storageLimitExceeded || response.id == 0) {
            return false;
        }
        folder.setId(response.id);
        folder.setShareToken(response.xShareToken);
        if (response.version) {
            folder.setUploaded(response.version->uploaded);
            folder.setLastChanged(response.version->uploaded);
        }
        if (job) {
            svc<db::CFSDAO>()->store(folder);
        }
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

inline void wireCloudTestLayer() {
    wireCloudLayer();
    FolderCreation creation;
    creation.createCloudDir = [](const BackupSet::Ptr& job, Path_cref localPath,
                                 const CFSObject& parent) -> CFSObject::Opt {
        try {
            CFSObject folder = svc<CFSObjectSource>()->createCfsObject(job, localPath, parent);
            if (postFolderDouble(job, folder, parent.getShareToken())) {
                return folder;
            }
        } catch (const std::exception&) {
        }
        return std::nullopt;
    };
    creation.createCloudDirFor = [](const BackupSet::Ptr& job, CFSObject& folder) {
        return postFolderDouble(job, folder, {});
    };
    CFSObjectSource::wireFolderCreation(std::move(creation));
}

} // namespace qs::test
