#pragma once
// Who may read what the engine writes. The engine's own files (configuration, state database,
// logs, session, caches, markers) are for its user alone: keepOwnFilesPrivate() sets the process
// file-creation mask to 077 at start, so every file and folder the engine creates is 0600 / 0700
// whatever the caller's mask was. Files the engine brings back for the user (restores, the sync
// folder, downloads) follow the user's own mask instead, the one the process was started with:
// they are created with restoredFileMode() / restoredFolderMode(), 0666 / 0777 less that mask.
//
// Engines this one starts (the supervisor's child, a service) are started with the user's mask
// (daemon/SpawnProcess.h), so that they record and restore with the mask of the one who started
// the first.
//
// Threads: keepOwnFilesPrivate() once at start, before other threads create files; the rest may be
// called from any thread. Nothing here throws.

#include "utils/Types.h"

#include <cstdint>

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
