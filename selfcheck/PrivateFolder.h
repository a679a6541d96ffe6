#pragma once
// A run's scratch folder: a new folder "<stem>_XXXXXX" ("UT_XXXXXX" for the self-check run) made by
// mkdtemp in a base folder, mode 0700. A fixed name in a shared temporary folder could be another user's folder (made first,
// or a link): mkdtemp makes a folder no one else created, so the run never empties or removes
// anything it did not make.

#include "utils/Types.h"

#include <optional>
#include <string>

namespace qs::selfcheck {

// The new folder; nothing when the base folder takes none.
std::optional<Path> makeScratchFolder(Path_cref base, const std::string& stem = "UT");

} // namespace qs::selfcheck
