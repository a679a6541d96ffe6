#pragma once
// The two checks every walker makes before a name from the cloud or from a listing becomes part of
// a local path: is it one plain name, and does the path it makes stay inside the folder the walk
// writes to. Restore, sync, folder downloads and folder uploads all ask here, so that the rules
// cannot drift apart between them.
//
// Both are pure functions of their arguments and the file system as it is; any thread. Neither
// throws for a name or a path.

#include "utils/Types.h"

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace qs::names {

// One component of a local path: not empty, not "." or "..", no "/" and no NUL. A backslash is
// an ordinary character of a name here.
bool isPlainName(const std::string& name);
// A name as the service lists it, before it is read as a local name: a plain name without a
// backslash (uploads spell a backslash of a local name; a raw one is another system's separator).
bool isPlainCloudName(const std::string& name);

enum class FolderItself { Refused, Accepted };

// True when path lies inside folder once both are resolved (a link or ".." that leads out of the
// folder leads out); the folder itself counts as inside only when accepted. Fails closed: an
// empty folder (no root known) or an empty path is never inside.
bool isInsideFolder(Path_cref folder, Path_cref path, FolderItself itself = FolderItself::Refused);
// True when path, as written, lies inside folder: no ".." on the way, no link looked at. Only for
// a caller that then reaches the path from the folder's descriptor one name at a time, refusing
// links, so that what the text says is what gets opened.
bool isLexicallyInside(Path_cref folder, Path_cref path, FolderItself itself = FolderItself::Refused);

// The name as the cloud tells names apart: case folded and in one Unicode normal form (NFC). Two
// local names with the same key but other bytes are a look-alike pair: the local file system holds
// both, the cloud only one of them.
std::string cloudNameKey(const std::string& name);

// The look-alikes among a folder's names: each name that is not the first of its key (in byte
// order) mapped to that first name. Names without a look-alike are not in it.
std::map<std::string, std::string> lookAlikesIn(const std::vector<std::string>& names);

// The positions (ascending) of the names whose key another of the names shares: a name with a key
// of its own is no look-alike of anything, whichever of the others a walk takes. A walk lists
// once and looks closer only at these.
std::vector<size_t> namesSharingAKey(const std::vector<std::string>& names);

// The same rule for one path below top, for a walker that meets single paths (a change the file
// system reports) instead of whole folders: the first component from top down that is a
// look-alike of an earlier name beside it, with that earlier name's path. Lists each folder on
// the way; nullopt when there is none, or when path is not below top.
struct LookAlike {
    Path path;
    Path kept;
};
std::optional<LookAlike> lookAlikeBelow(Path_cref top, Path_cref path);

} // namespace qs::names
