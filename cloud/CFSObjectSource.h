#pragma once
// The service through which the engine reads and changes the cloud object tree, keeping the
// local cache (CFSDATA) in step with the cloud:
// - walks: the children of a folder (from the cache when it knows them, else listed from the
//   cloud and written to the cache), a whole subtree breadth-first, the lookup of one object by
//   cloud path, and the refill of the device's cache at start-up;
// - changes: the cloud folders of a local folder, the record of a file about to be uploaded, a
//   job's local-to-cloud path mapping, archive / delete / revive with their file events, a job's
//   rules for vanished files and surplus versions, moves and renames, copies inside the cloud;
// - the questions asked before a local file is uploaded or restored: must it be left out
//   (shouldIgnoreFile), does it differ from the cloud (shouldUploadFile), is an identical file
//   already stored (findDuplicate), which name does a restored copy take (version names).
//
// A service reached through qs::svc<qs::CFSObjectSource>(): a thin polymorphic shell over a
// private Impl, which holds no state of its own; process-wide state (the name filter, the folder
// creation lock and seam) is built once on first use. Every operation may run on any thread;
// callbacks run on the caller's thread, those of a cloud listing under the database lock (the
// listing's cache transaction stays open while a page is handed on). REST and cache exceptions
// reach the caller unless an operation says otherwise; shouldIgnoreFile never throws for a name.

#include "core/BackupSet.h"
#include "core/CFSDAO.h"
#include "core/CFSObject.h"
#include "utils/PImpl.h"
#include "utils/Util.h"

#include <boost/filesystem/file_status.hpp>
#include <boost/filesystem/path.hpp>

#include <cstdint>
#include <ctime>
#include <functional>
#include <optional>
#include <string>
#include <system_error>

namespace qs {

class Setting;

// The reasons why shouldIgnoreFile leaves a path out (codes of ignoreFileCategory()).
enum class IgnoreFile : int {
    automatic = 1,
    controlSymbols = 2,
    invalidUtf8 = 3,
    osSpecialPath = 4,
    specialFileType = 5,
};

// The category named "ignore_file"; it lives as long as the process.
const std::error_category& ignoreFileCategory();
std::error_code make_error_code(IgnoreFile reason);

// Options of findInCloud.
struct FindObjectParams {
    // Look the object up as of this moment; then the cache is neither read nor written.
    std::optional<time_t> time;
    // 1: only objects in an actual state count.
    int onlyActual = 0;
    ObjectKind kind = PreferDir;
};

// How folders are created in the cloud: through uploaders, which this layer can't reach. The
// transfer layer's wiring installs them (transfer/Wiring.h); there is no other production path,
// and until a program wires it, creating a folder throws std::logic_error
// (CFSObjectSource::kFolderCreationUnwired). Tests of this layer install a double.
// Neither function throws: a folder that could not be created gives an empty result / false
// (the failure is logged).
struct FolderCreation {
    // The cloud folder of a local directory below the parent.
    std::function<CFSObject::Opt(const BackupSet::Ptr& job, Path_cref localPath, const CFSObject& parent)> createCloudDir;
    // The folder the prepared record describes (trunk path, local path and parent id set); fills
    // in what the cloud answers.
    std::function<bool(const BackupSet::Ptr& job, CFSObject& folder)> createCloudDirFor;
};

class CFSObjectSource {
public:
    CFSObjectSource();
    virtual ~CFSObjectSource();
    CFSObjectSource(const CFSObjectSource&) = delete;
    CFSObjectSource& operator=(const CFSObjectSource&) = delete;

    // ---- Walks ----

    // Calls back with the children of the parent: the cached ones when the cache knows any, else
    // (and for the trunk root when a cached child is in state SYNC, in addition) those listed
    // from the cloud, each stored in the cache before it is handed on. A parent the cloud lists
    // empty is stored as a leaf; leaves (unless in state SYNC) are not walked at all. True when
    // the cloud was asked.
    bool forEachDirectChildren(CFSObject& parent, bool onlyActual, const CFSObject::Callback& callback);
    // Every object below the root, breadth-first over folders; the root itself is not passed on.
    // True when any folder was listed from the cloud.
    bool forEachAllChildren(CFSObject& root, bool onlyActual, const CFSObject::Callback& callback);
    // With a sync root given: lists every folder below the device root that the cache does not
    // know yet, filling the cache. Failures are logged, never thrown.
    void rePopulateLocalCacheIfNeedDevice(const CFSObject::Opt& syncRoot);
    // Once per state database: lists every folder of the device's tree from the cloud into the
    // cache, so that the upload decision of a rebuilt (cleared, damaged or lost) database compares
    // with what the cloud holds instead of sending every file again. Later calls return at once;
    // a concurrent call waits for the walk under way. Throws what a listing throws (the walk is
    // then tried again at the next call).
    void readDeviceTreeOnce();
    // The object at the cloud path: the cache, the cloud's metadata (command-line lookups only,
    // local false), then the parent's listing. Of several objects of the name, one of the kind
    // asked for wins over one of the other kind, and then an actual one over an archived one: a
    // lookup that will create or write finds the actual object, never an archived one beside it.
    // So what the cache or the metadata give stands only when it is an actual object; otherwise
    // the listing is asked as well. What the listing gives is stored unless a time is given.
    CFSObject::Opt findInCloud(Path_cref path, const FindObjectParams& params, bool local);
    // The object the service takes the cloud path for: names compared as the service compares
    // them (names::cloudNameKey: letter case and Unicode form), the folders on the way included,
    // so that "/Café/ÉTÉ.txt" finds "/CAFÉ/été.txt". The spelling given is asked first
    // (findInCloud); when that finds no actual object the parent's listing is read, once per
    // lookup (a walk of many entries lists each folder once instead: FolderUpload).
    CFSObject::Opt findAsTheServiceNames(Path_cref path, const FindObjectParams& params);

    // ---- Creating and changing objects ----

    // The cloud folder of a local path (cloudPath false) or of a cloud path, created with its
    // missing parents; created is set when any folder had to be created. Empty when a folder
    // could not be created or a parent not found, or when an actual file stands at the path.
    CFSObject::Opt createDirectoryAndParents(Path_cref path, bool cloudPath, BackupSet::Ptr& job);
    CFSObject::Opt createDirectoryAndParents(Path_cref path, bool cloudPath, BackupSet::Ptr& job, bool& created);
    // The record (not stored) of a local file or folder about to be created below the parent.
    // Throws std::runtime_error "File is lost" when nothing is there, "Parent trunk path is
    // empty" for a parent without a cloud path.
    CFSObject createCfsObject(const BackupSet::Ptr& job, Path_cref localPath, const CFSObject& parent,
                              const std::optional<Path>& cloudName = std::nullopt);
    // The cloud path under which the job keeps the local path.
    Path trunkPathForLocalPath(Path_cref localPath, const BackupSet::Ptr& job);

    // Sets the state in the cloud, then in the cache, and publishes what happened (file events,
    // folder flags, the job's counters). A failure in the cloud is logged and returned (value 1,
    // the failure's text); the cache is then left alone, the record keeps the new state. The job
    // may be empty. The const form works on a copy.
    std::error_code changeObjectState(const BackupSet::Ptr& job, CFSObject& object, CFSObject::State newState);
    std::error_code changeObjectState(const BackupSet::Ptr& job, const CFSObject& object, CFSObject::State newState);
    // An archived object becomes SUPER_COMPLETE again.
    std::error_code reviveObject(const BackupSet::Ptr& job, CFSObject& object);
    // When the object's local file or folder is gone (or of the other kind now), archives it, or
    // deletes it when the job keeps no archived copies.
    std::error_code handleDeletedObject(const BackupSet::Ptr& job, CFSObject& object);
    // handleDeletedObject for every cached child of the folder; the cloud is not asked. The job's
    // stop request (qs::thread_interrupted) ends the walk.
    void handleDeletedChildren(const BackupSet::Ptr& job, const CFSObject& folder);
    // Deletes the cached versions of the folder's files beyond the job's maxVersionsNumber.
    void handleChildrenVersionsNumber(const BackupSet::Ptr& job, const CFSObject& folder);
    // The same for the versions of one file.
    void deleteOverlimitedVersions(const BackupSet::Ptr& job, Path_cref localPath);
    // After a local move or rename: renames or moves the cached object in the cloud and the
    // cache. Throws std::runtime_error "old object not found".
    void moveObject(Path_cref oldLocalPath, Path_cref newLocalPath, const CFSObject& newParent);
    // Copies a cloud file to a cloud path (a folder, or a new name in an existing folder).
    // Throws std::runtime_error naming what is missing or in the way.
    CFSObject copyInCloud(Path_cref sourcePath, Path_cref targetPath);
    // Copies the object into the folder; the result (not stored) has the new id. Throws
    // std::runtime_error "copy file error {}".
    CFSObject copyObject(const CFSObject& source, const CFSObject& folder,
                         const std::optional<std::string>& name = std::nullopt);

    // Installs the folder creation (both functions); throws std::invalid_argument when one is
    // missing. Once at start, before the first folder is created; a later call replaces it.
    static void wireFolderCreation(FolderCreation creation);
    static bool folderCreationWired();
    // What creating a folder throws (std::logic_error) in a program that wired no folder creation.
    static constexpr const char* kFolderCreationUnwired =
        "Cloud folders can't be created: no folder creation is wired (the program must call "
        "wireTransferLayer() at start)";

    // ---- Upload decision, file filter and version names ----

    // Success, or why the path must be left out: its last component matches the name filter
    // ("Temp", "Temporary Internet Files" and the VetoFiles patterns), holds a control
    // character, is not well-formed UTF-8 (no cloud name can be made of it), or the status is
    // neither a regular file nor a directory (nor an error or not-found status, which are the
    // caller's).
    // The filter is built from VetoFiles on first use; a later change counts from the next start.
    static std::error_code shouldIgnoreFile(const boost::filesystem::path& path,
                                            const boost::filesystem::file_status& status);

    // True when the local file must be uploaded: the cache has no actual file there, or its
    // size or modification time differ. With RevertLastModifyTime on, a file of the same size is
    // taken as unchanged and gets the cached modification time back.
    bool shouldUploadFile(Path_cref localPath);
    // The same, judged on facts of the file already read (a folder walk's).
    bool shouldUploadFile(Path_cref localPath, const util::FileFacts& facts);

    // With QuickSearchDuplicates on, a stored file that is very likely the record's content
    // (same name, parent folder name and modification time; same size or an old upload).
    CFSObject::Opt findDuplicate(const CFSObject& object);

    // The record's local path when nothing exists there, else the first free version name.
    static Path createLocalVersionFileName(const CFSObject& object);
    // The last existing name of the sequence path, path(1), path(2)... (file names); the path
    // itself when no numbered name exists.
    static Path lastLocalVersionFileName(Path_cref localPath);
    // "name(n).ext" for a file ("x(n).tar.gz" keeps ".tar" with its extension), "name(n)" for a
    // folder.
    static Path versionFileName(uint64_t number, bool isFile, Path_cref localPath);

    class Impl;

private:
    bool shouldUploadFile(Path_cref localPath, const util::FileFacts& facts,
                          const std::optional<db::CFSDAO::CachedFile>& cached);

    PImpl<Impl> impl_;
};

// Settings of the upload decision and the file filter.
extern Setting vetoFilesSetting;
extern Setting logObjectDifferentiationSetting;
extern Setting revertLastModifyTimeSetting;
extern Setting quickSearchDuplicatesSetting;

} // namespace qs

template <>
struct std::is_error_code_enum<qs::IgnoreFile> : std::true_type {};
