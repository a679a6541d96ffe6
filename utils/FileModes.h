#pragma once
// Who may read what the engine writes. The engine's own files (configuration, state database,
// logs, session, caches, markers) are for its user alone: keepOwnFilesPrivate() sets the process
// file-creation mask to 077 at start, so every file and folder the engine creates is 0600 / 0700
// whatever the caller's mask was. Files the engine brings back for the user (restores, the sync
// folder, downloads) follow the user's own mask instead, the one the process was started with:
// they are created with restoredFileMode() / restoredFolderMode(), 0666 / 0777 less that mask.
//
// Engines this one starts (the supervisor's child, a service) are started with the user's mask
// (core/ProcessLauncher.h), so that they record and restore with the mask of the one who started
// the first.
//
// Threads: keepOwnFilesPrivate() once at start, before other threads create files; the rest may be
// called from any thread. Nothing here throws.

#include "utils/Types.h"

#include <cstdint>
#include <string>

namespace qs::util {

// Records the user's mask (the inherited one) and makes the process mask 077.
void keepOwnFilesPrivate();

// The user's mask: the one keepOwnFilesPrivate() recorded, or the process mask when it never ran.
uint32_t userUmask();
uint32_t restoredFileMode();
uint32_t restoredFolderMode();

// Creates the folder and its missing parents for the user: each folder made here gets
// restoredFolderMode(); folders that exist stay as they are. False when the folder is not there
// afterwards.
bool createUserDirectories(Path_cref folder);

// Removes group and other bits from an existing file or folder of the engine (a file an earlier
// version wrote wider, or one made by hand). A missing file is no failure; returns false only when
// the bits could not be changed.
bool narrowToOwner(Path_cref path);

} // namespace qs::util

namespace qs::util {

// The name of the user with this id, or the id as text when the system knows no name for it.
std::string userNameOf(uint32_t uid);

// Why another local user could change what lies at path (a folder or a file): it belongs to a user
// other than this process's user or root, or group or others may write it. Empty when only this
// user (or root) can change it; also empty for a path that does not exist. Symbolic links are not
// followed: a link is judged as itself. With stickyPasses, a sticky folder of root (/tmp) passes:
// for a folder above the one that matters, where others may add names but not move ours.
std::string foreignWriterReason(Path_cref path, bool stickyPasses = false);

// The same question for a folder that must stay this user's, as the system resolves it (a link is
// judged by where it leads), and every folder above it up to the root; a sticky folder of root
// passes above the folder itself. A missing folder gives its error text.
std::string folderChainReason(Path_cref folder);

// The same question for a file to be run or read as configuration and every folder above it up to
// the root, as sshd's StrictModes asks it: empty when each of them belongs to this user or root and
// no other user can write it (a sticky folder of root such as /tmp passes above the file's own
// folder: no one else can move what is ours in it). A link passes when the folders that hold it
// pass and the file it leads to passes the same question. A missing file gives its error text.
std::string unsafePathReason(Path_cref file);

// Why a symbolic link on the way to `folder` (the path as given, walked one name at a time from
// the root, each link read and followed as the system would) may have been put there by another
// user: the link belongs to a user other than this process's user or root, or it stands in a
// folder that another user owns or can write, a sticky one such as /tmp included. Names the link
// and its owner; empty when there is no such link. The walk ends at the first name that is missing.
std::string foreignLinkReason(Path_cref folder);

// Refuses (std::runtime_error naming the folder, and the folder at fault with its owner) a folder
// that another user (not root) owns or that others can write, one reached through a link another
// user could have placed (foreignLinkReason), or one below such a folder: the
// folders above it are judged from the nearest one that exists (a sticky folder of root such as
// /tmp passes there). Narrows an own folder that others may read to keepBits (0700 for the
// engine's folders, 0750 when a group must reach a file inside). A missing folder is judged by
// the folders above it.
// Returns the mark of the folder it accepted (zero when the folder is missing).
struct OwnFolderMark {
    uint64_t device = 0;
    uint64_t inode = 0;
};
OwnFolderMark requireOwnFolder(Path_cref folder, uint32_t keepBits = 0700);

// For a caller that asks about the same folder again and again (the temporary folder, for every
// file): true when the folder requireOwnFolder accepted with this mark is still there (not removed
// or put in another's place), still belongs to this user or root and gives others no write and no
// more than keepBits. The folders above are not looked at again: once accepted, only this user or
// root can change them. False means "ask requireOwnFolder", never "refused".
bool stillOwnFolder(Path_cref folder, const OwnFolderMark& mark, uint32_t keepBits = 0700);

} // namespace qs::util
