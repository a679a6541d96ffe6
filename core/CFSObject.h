#pragma once
// One cloud object as the engine knows it. This header so far holds the state and event codes
// that the process-wide signals carry; the record itself grows with the object model.

#include <cstdint>

namespace qs {

class CFSObject {
public:
    enum Type : int32_t { DIR = 100, FILE = 200 };

    enum State : int32_t {
        COMPLETE = 100,
        LOCAL_DELETED = 175,
        VERSION = 300,
        LOCAL_DELETED_PURGED = 850,
    };

    // File events published on qs::fileEventSignal.
    enum Event : int32_t {
        Ignored = 0,
        UploadQueue = 1,
        Uploading = 2,
        Uploaded = 3,
        UploadingError = 4,
        DownloadQueue = 5,
        Downloading = 6,
        Downloaded = 7,
        DownloadingError = 8,
        Deleted = 9,
        DeletedPurged = 10,
        UploadPreparation = 11,
        DownloadPreparation = 12,
    };
};

} // namespace qs
