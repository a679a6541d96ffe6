#pragma once
// What the file helpers do differently per operating system. Each system has one source file
// with these functions (Util_linux.cpp here).

#include "utils/Types.h"
#include "utils/Util.h"

#include <boost/filesystem/file_status.hpp>
#include <boost/system/error_code.hpp>

#include <optional>
#include <string>

namespace qs::util::platform {

Path longPathFromUtf8(const std::string& utf8);
// Lets a system report special names (a bare \\server on Windows) as directories. adjustsStatus
// says whether this one does: where it doesn't, a folder walk's looks skip making the long path.
constexpr bool adjustsStatus = false;
boost::filesystem::file_status adjustStatus(Path_cref longPath, boost::filesystem::file_status status);
// The facts of fileFacts in one system call, links followed; the time on the file system's clock.
// The status is status_error when the call fails for another reason than a missing entry.
struct RawFacts {
    boost::filesystem::file_status status;
    uint64_t size = 0;
    time_t lastWrite = 0;
    FileStamp stamp;
};
RawFacts readFacts(Path_cref longPath);
// listFolderNames of the folder's long path.
FolderListing listNames(Path_cref longPath, std::vector<std::string>& names);
// A folder opened for readFactsAt; -1 when it cannot be opened. closeFolder takes what it gave.
int openFolder(Path_cref longPath);
void closeFolder(int folder);
// readFacts of the entry of that name in the open folder, without walking the folder's path.
RawFacts readFactsAt(int folder, const char* name);
// Removes a file, a symbolic link or an empty folder; false when nothing was removed (missing
// or not removable). Never throws.
bool removeEntry(Path_cref longPath);
// Second attempt at removing a tree that remove_all left behind; never throws.
void forceRemoveTree(Path_cref longPath);
// A fresh name in the same folder, for content that is renamed into place.
Path temporarySibling(Path_cref target);
// Writes the text to an owner-only temporary sibling, flushes it to disk and renames it over the
// target, keeping only the owner bits of the file it replaces.
bool replaceFileContent(Path_cref target, const std::string& text);
Path absolutePath(Path_cref longPath, Path_cref given);
// The canonical form of an existing path (symbolic links, "." and ".." resolved by the system) in
// one look-up rather than one per component. Nothing, with no error, when the path or a folder on
// its way does not exist; nothing with the error set on any other failure, or with
// operation_not_supported when the system cannot give it this way (the caller resolves by parts).
std::optional<Path> canonicalExisting(Path_cref longPath, boost::system::error_code& error);
Path displayCasePath(Path_cref path);

} // namespace qs::util::platform
