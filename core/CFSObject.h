#pragma once
// One object of the cloud file system as the engine knows it everywhere: a folder, a file, a
// version or an archived copy, the special roots of the account and the device's own folders.
// A plain value type (copies are deep). It also fixes the numeric type, state and file-event
// codes with their names, and the two rules that map local names to cloud names and back.
//
// Paths: the trunk path is the object's "/"-separated path in the cloud name space; the local
// path is the file-system path it mirrors. Windows-style local paths use "\"; local paths that
// start with "/" are this system's own and keep "/" (the database binds paths by the same rule).

#include "utils/Types.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>

namespace qs {

using CfsId = int64_t;
using CfsSize = uint64_t;
using XShareToken = std::string;

namespace utf8 {
// A name whose last bytes are an unfinished multi-byte sequence.
class not_enough_room : public std::runtime_error {
public:
    not_enough_room() : std::runtime_error("Not enough space") {}
};
} // namespace utf8

class CFSObject {
public:
    using Opt = std::optional<CFSObject>;
    using Callback = std::function<void(const CFSObject&)>;

    enum Type : int32_t {
        TRUNK_ROOT = 0,
        DIR = 100,
        SYNC_ROOT = 125,
        SYNC_SHARER_ROOT = 126,
        SYNC_SHAREE_ROOT = 127,
        FILE = 200,
        ENC_FILE = 300,
        TRASH_ROOT = 400,
        SCHED_ROOT = 700,
        HOST = 800,
    };

    enum State : int32_t {
        INCOMPLETE = 0,
        COMPLETE = 100,
        SUPER_COMPLETE = 110,
        SYNC = 125,
        LOCAL_DELETED = 175,
        VERSION = 300,
        TRASH = 700,
        DEL_TRASH = 800,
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

    // Progress phase names of the job activity reports.
    static constexpr const char* phaseScan = "Scan";
    static constexpr const char* phaseUploading = "Uploading";
    static constexpr const char* phasePreparationPass1 = "PreparationPass1";
    static constexpr const char* phasePreparationPass2 = "PreparationPass2";
    static constexpr const char* phasePostProcessing = "PostProcessing";
    static constexpr const char* phaseDownloading = "Downloading";
    static constexpr const char* phasePrepareDownload = "PrepareDownload";

    const Path& getTrunkPath() const { return trunkPath_; }
    // Every "\" becomes "/"; a last component that is a bare drive ("C:") gets a "/" appended.
    // A path that needs neither costs one assignment (no allocation when this object's path
    // already held a text as long).
    void setTrunkPath(Path_cref path);
    void setTrunkPath(Path&& path);
    const Path& getLocalPath() const { return localPath_; }
    // A bare drive ("C:") gets "\" appended; a path not starting with "/" gets "\" separators.
    // A path that needs neither costs one assignment, as with setTrunkPath.
    void setLocalPath(Path_cref path);
    void setLocalPath(Path&& path);

    CfsId getId() const { return id_; }
    void setId(CfsId id) { id_ = id; }
    CfsId getParentId() const { return parentId_; }
    void setParentId(CfsId id) { parentId_ = id; }
    int32_t getType() const { return type_; }
    void setType(int32_t type) { type_ = type; }
    int32_t getState() const { return state_; }
    void setState(int32_t state) { state_ = state; }
    TimePoint getUploaded() const { return uploaded_; }
    void setUploaded(TimePoint time) { uploaded_ = time; }
    TimePoint getLastModified() const { return lastModified_; }
    void setLastModified(TimePoint time) { lastModified_ = time; }
    TimePoint getLastChanged() const { return lastChanged_; }
    void setLastChanged(TimePoint time) { lastChanged_ = time; }
    CfsSize getSize() const { return size_; }
    void setSize(CfsSize size) { size_ = size; }
    XShareToken getShareToken() const { return xShareToken_; }
    void setShareToken(XShareToken token) { xShareToken_ = std::move(token); }
    bool isShareOwner() const { return shareOwner_; }
    void setShareOwner(bool owner) { shareOwner_ = owner; }
    bool isUpload() const { return upload_; }
    void setUpload(bool upload) { upload_ = upload; }
    bool isDownload() const { return download_; }
    void setDownload(bool download) { download_ = download; }
    void setLeaf(bool leaf) { leaf_ = leaf; }

    // FILE and ENC_FILE.
    bool isFile() const { return type_ >= FILE && type_ < TRASH_ROOT; }
    // Known to have no children: the leaf flag, or a file.
    bool isLeaf() const { return leaf_ || isFile(); }
    // COMPLETE, SUPER_COMPLETE or SYNC.
    bool isActual() const { return state_ == COMPLETE || state_ == SUPER_COMPLETE || state_ == SYNC; }
    bool isSync() const { return state_ == SYNC; }
    // Archived or trashed content that was committed: neither INCOMPLETE (never committed, so
    // there is nothing to bring back) nor DEL_TRASH or LOCAL_DELETED_PURGED.
    bool isRecoverable() const { return state_ != INCOMPLETE && state_ < DEL_TRASH; }

    // "DIR(100)"; an unknown code gives the bare number.
    static std::string typeToString(int code);
    // As typeToString; LOCAL_DELETED and LOCAL_DELETED_PURGED say what happened in the cloud.
    static std::string stateToString(int code);
    // The event's name; "unknown" for any code outside the table.
    static const char* eventToString(Event event);

    // The separator of a local path's own style: "/" for a path that starts with "/", else "\".
    static char localPathSeparator(const std::string& localPath);

    // The trunk path of a child of the parent, from the child's local name (or a relative local
    // path, drive letters included, UTF-8): invalid UTF-8 bytes become "(#N)", drive components
    // "C-drive", dots that start or end a component "(dot)", and characters the cloud refuses
    // "(colon)", "(asterisk)"... Throws utf8::not_enough_room when the name ends inside a
    // multi-byte sequence.
    static Path childTrunkPath(Path_cref parentTrunkPath, const std::string& name);
    // The local path of a child listed from the cloud, from its cloud name (localNameOf): empty
    // when this object has no local path; below a device's local root a "C-drive" child is the
    // drive "C:" itself.
    Path childLocalPath(const std::string& cloudName) const;

    // The cloud name of one local name, as uploads create it: childTrunkPath's spelling, after a
    // backslash (a character of a name on this system) became "(backslash)", a colon "(colon)"
    // (a name is never a drive: "C:" is "C(colon)") and every "(" that would read as a spelling
    // "(left_parenthesis)". So no two local names spell alike unless broken UTF-8 makes them so,
    // and localNameOf gives each back.
    static std::string cloudNameOf(const std::string& localName);
    // The trunk path of a local path relative to the parent, spelt one component at a time with
    // cloudNameOf.
    static Path localChildTrunkPath(Path_cref parentTrunkPath, Path_cref relativeLocalPath);
    // The local name of a cloud name: every spelling turned back into its character. A result
    // that is no plain name, or does not spell back to the cloud name (a name another client
    // wrote), leaves the cloud name as it is.
    static std::string localNameOf(const std::string& cloudName);

private:
    Path trunkPath_;
    Path localPath_;
    CfsId id_ = 0;
    CfsId parentId_ = 0;
    int32_t type_ = TRUNK_ROOT;
    int32_t state_ = INCOMPLETE;
    TimePoint uploaded_{};
    TimePoint lastModified_{};
    TimePoint lastChanged_{};
    CfsSize size_ = 0;
    bool leaf_ = false;
    bool upload_ = false;
    bool download_ = false;
    XShareToken xShareToken_;
    bool shareOwner_ = false;
};

} // namespace qs
