#pragma once
// "<application>_additional.config" files in the default backup folders: a way for whoever set
// up a backup folder to preset how its job behaves. Such a folder is often writable by other
// people than the one the engine runs as, so a file is read only when that user owns it, and only
// the job-related keys of allowedKeys() are taken from it (as run arguments); folder, proxy,
// upgrade and credential keys never are. Refused files and keys are logged at WARNING.

#include "utils/Types.h"

#include <set>
#include <string>

namespace qs {

class AdditionalConfig {
public:
    // Keys compared without regard to case.
    static const std::set<std::string>& allowedKeys();
    static bool isAllowedKey(const std::string& key);
    // Reads one file; true when it was read (and logged "Loaded additional config: {}").
    // Missing files are silent.
    static bool load(Path_cref file);
    // The file's owner is the user the process runs as.
    static bool ownedByProcessUser(Path_cref file);
};

} // namespace qs
