#pragma once
// The service through which the engine reads and changes the cloud object tree, keeping the
// local cache (CFSDATA) in step with the cloud. So far it answers the questions asked before a
// local file is uploaded or restored:
// - must a file or folder be left out altogether (shouldIgnoreFile)?
// - does a file differ from what the cloud already has (shouldUploadFile)?
// - is an identical file already stored (findDuplicate)?
// - which local name does a restored copy take when the original name is taken (version names)?
//
// A service reached through qs::svc<qs::CFSObjectSource>(): a thin polymorphic shell over a
// private Impl, which holds no state of its own; process-wide state (the name filter, the
// settings below) is built once on first use. Every operation may run on any thread.
// shouldIgnoreFile never throws for a name; the others throw what the cache or file system
// helpers throw.

#include "core/CFSObject.h"
#include "utils/PImpl.h"

#include <boost/filesystem/file_status.hpp>
#include <boost/filesystem/path.hpp>

#include <cstdint>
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

class CFSObjectSource {
public:
    CFSObjectSource();
    virtual ~CFSObjectSource();
    CFSObjectSource(const CFSObjectSource&) = delete;
    CFSObjectSource& operator=(const CFSObjectSource&) = delete;

    // Success, or why the path must be left out: its last component matches the name filter
    // ("Temp", "Temporary Internet Files" and the VetoFiles patterns), holds a control
    // character, is not UTF-8 (only with AllowInvalidUtf8Names off), or the status is neither a
    // regular file nor a directory (nor an error or not-found status, which are the caller's).
    // The filter is built from VetoFiles on first use; a later change counts from the next start.
    static std::error_code shouldIgnoreFile(const boost::filesystem::path& path,
                                            const boost::filesystem::file_status& status);

    // True when the local file must be uploaded: the cache has no actual file there, or its
    // size or modification time differ. With RevertLastModifyTime on, a file of the same size is
    // taken as unchanged and gets the cached modification time back.
    bool shouldUploadFile(Path_cref localPath);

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
    PImpl<Impl> impl_;
};

// Settings of the upload decision and the file filter.
extern Setting vetoFilesSetting;
extern Setting allowInvalidUtf8NamesSetting;
extern Setting logObjectDifferentiationSetting;
extern Setting revertLastModifyTimeSetting;
extern Setting quickSearchDuplicatesSetting;

} // namespace qs

template <>
struct std::is_error_code_enum<qs::IgnoreFile> : std::true_type {};
