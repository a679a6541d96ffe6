#pragma once
// Writes secrets of the local server (the session GUID, the TLS key) to files that only the
// owner may read or write. The text goes to a new file created owner-only next to the target and
// then replaces it, so no reader ever sees a partial file or a moment of wider permissions.
// Missing parent folders are created. Returns false on any failure; never throws.

#include "utils/Types.h"

#include <string>

namespace qs::http {

bool writeOwnerOnlyFile(Path_cref file, const std::string& text);

} // namespace qs::http
