#pragma once
// File-system helpers used by every subsystem that reads, writes, moves or removes files.
// Paths pass through toLongPath first; most helpers turn failures into a neutral result instead
// of throwing. Status, size and last-write-time queries can be answered from short-lived caches
// (off while the lifetime is 0) because backup scans ask for the same files again and again.
// Every helper may be called from any thread. Cache locks are taken size cache first, then status
// cache; no other lock of this file is taken while one is held.

#include "utils/Types.h"

#include <boost/filesystem/file_status.hpp>
#include <boost/filesystem/operations.hpp>
#include <boost/system/error_code.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace qs::util {

// Lifetime in seconds of cached file metadata; 0 (the start value) turns the caches off.
void setMetadataCacheLifetime(int seconds);
int metadataCacheLifetime();

// The path as the operating system wants it: on Windows drive paths get the "\\?\" prefix and
// backslashes; elsewhere the text is used as it is.
Path toLongPath(const std::string& utf8);

// Never throws: a failure gives type status_error with unknown permissions.
boost::filesystem::file_status fileStatus(Path_cref path);
bool existsRegularFile(Path_cref path);
bool existsDirectory(Path_cref path);
bool existsPath(Path_cref path);
// 0 when the path is not an existing regular file or its size cannot be read.
uint64_t fileSize(Path_cref path);
// The last write time on the server clock; the moment 0 when it cannot be read.
TimePoint lastWriteTime(Path_cref path);
// Which file a look found and when its content or attributes last changed (the inode change
// time, in nanoseconds, which any write, truncation, rename or attribute change moves forward):
// equal stamps of one path say it is the same file, untouched in between. Zero when not read.
struct FileStamp {
    uint64_t device = 0;
    uint64_t inode = 0;
    int64_t changed = 0;
    bool known() const { return inode != 0; }
    bool operator==(const FileStamp&) const = default;
};
// What fileStatus, fileSize and lastWriteTime give, read with one look at the file (a folder
// walk asks all three for every file), with the file's stamp. Never throws.
struct FileFacts {
    boost::filesystem::file_status status;
    uint64_t size = 0;
    TimePoint lastWrite{};
    FileStamp stamp;
};
FileFacts fileFacts(Path_cref path);
// A folder held open while its entries are looked at: each look is one system call on the name,
// without walking the folder's path again (on a deep tree most of a look's cost). Where the
// folder cannot be opened, or while the file caches are on, the looks go by the whole path. The
// entries looked at are those of the folder at the time it was opened. Threads: one at a time.
class FolderLook {
public:
    explicit FolderLook(Path_cref folder);
    ~FolderLook();
    FolderLook(const FolderLook&) = delete;
    FolderLook& operator=(const FolderLook&) = delete;

    // fileFacts of the entry; a path that is not directly in the folder is looked at by its
    // whole path.
    FileFacts facts(Path_cref entry) const;

private:
    Path path_;
    int folder_ = -1;
};
// The names of a folder's entries ("." and ".." left out) in the order the system lists them,
// appended to names: one string per name, nothing else made per entry. opened is false when the
// folder could not be opened (error says why); error set on an opened folder means the listing
// stopped early, after the names read before it.
struct FolderListing {
    bool opened = false;
    boost::system::error_code error;
};
FolderListing listFolderNames(Path_cref folder, std::vector<std::string>& names);
bool setLastWriteTime(Path_cref path, TimePoint time);

// Makes the path an existing directory, removing a file that stands in the way. Swallows every
// failure.
void prepareDir(Path_cref path);
bool createDirectory(Path_cref path, boost::system::error_code& error);
bool createDirectories(Path_cref path);
void setPermissions(Path_cref path, boost::filesystem::perms permissions);

// Removes one file or one empty directory; true when something was removed. Never throws.
bool removeFile(Path_cref path);
// Removes a tree; returns the count of entries the first attempt removed. When something is
// left (read-only folders, for example), the tree is made writable and removed again.
uint64_t removeAll(Path_cref path);
// Renames, replacing an existing target. Across volumes the content is copied beside the target
// and renamed into place before the source is removed, so the old target stays until the new
// content is safely there. Errors of the fallback throw boost::filesystem::filesystem_error.
void moveFile(Path_cref from, Path_cref to);

// Canonical absolute path; throws boost::filesystem::filesystem_error when it does not exist.
Path absolutePath(Path_cref path);
// boost::filesystem::weakly_canonical of an absolute path: its longest existing part canonical,
// the rest appended as written (normalised when it holds "." or ".."); the error set and nothing
// else when a part cannot be looked at. Asks the system once per missing level instead of once
// per component.
Path weaklyCanonical(Path_cref absolute, boost::system::error_code& error);
// Each component in the letter case that the system shows for it.
Path displayCasePath(Path_cref path);
// All counts 0 on failure.
boost::filesystem::space_info freeSpace(Path_cref path);
// An empty directory or a file of size 0; true also when the check fails.
bool isEmptyPath(Path_cref path);
// Whether a file named "_test_write_permission" can be created in the directory.
bool hasWritePermission(Path_cref directory);
// Empty text when the variable is not set.
std::string getEnv(const std::string& name);

// Replaces the file's content with the text. The text goes to a temporary file beside the target
// that is renamed into place, so a crash never leaves a half-written file. Writers of the same
// path within the process are serialised. The file is the engine's own: only its owner may read
// or write it (an existing file keeps its owner bits, never group or other bits). False on failure
// (the old content then stays).
bool stringTofile(const std::string& text, Path_cref path);
// Writes all the bytes to the descriptor, again after an interrupted call: 0, or the errno of the
// write that failed (ENOSPC for one that took nothing).
int writeAll(int fd, const char* data, size_t size);
std::optional<std::string> fileToString(Path_cref path);

// path equals parent or lies below it; letters compared without regard to case.
bool hasParentOrEquals(Path_cref path, Path_cref parent);
bool pathEquals(Path_cref a, Path_cref b);

std::string fileTypeName(const boost::filesystem::file_status& status);

} // namespace qs::util
