#pragma once
// Writes secrets of the local server (the session GUID, the TLS key) to files that only the
// owner may read or write. The text goes to a new file created owner-only next to the target and
// then replaces it, so no reader ever sees a partial file or a moment of wider permissions.
// Missing parent folders are created. Returns false on any failure; never throws.
//
// With a reader group (a group name), the file is 0640 and belongs to that group, so its members
// may read it too; a group that does not exist, or that the process can't give the file to, fails
// the write.

#include "utils/Types.h"

#include <string>

namespace qs::http {

bool writeOwnerOnlyFile(Path_cref file, const std::string& text, const std::string& readerGroup = {});

// Lets the members of readerGroup reach a file in folder: folder and each folder above it up to
// and including top (folder must lie inside top) get that group and 0750; the files in them keep
// their own modes. Only folders of this process's user are changed. False on any failure.
bool openFoldersToGroup(Path_cref folder, Path_cref top, const std::string& readerGroup);

// The folders above `top` (as the system resolves it; top itself left out) that keep the members
// of readerGroup from passing through to it, each with the mode it would need: "/opt/q (mode 0700)
// would need mode 0701". Nothing is changed. Empty when every one of them lets the group pass.
std::string foldersKeepingGroupOut(Path_cref top, const std::string& readerGroup);

} // namespace qs::http
