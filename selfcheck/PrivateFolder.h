#pragma once
// The one folder level that only the current user may enter: made with mode 0700, or, when a
// folder already stands there, accepted only when it belongs to the current user and nobody else
// may write into it (its mode is then narrowed to 0700). A link standing there is never followed.

#include "utils/Types.h"

namespace qs::selfcheck {

// False when the folder could not be made or what stands there may not be used.
bool makePrivateFolder(Path_cref folder);

} // namespace qs::selfcheck
