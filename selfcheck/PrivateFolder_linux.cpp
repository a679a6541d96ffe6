/*
 * Makes the scratch folder with mkdtemp, which writes the chosen name over the X's in the local
 * pattern string.
 */
#include "selfcheck/PrivateFolder.h"

#include <cstdlib>
#include <string>

namespace qs::selfcheck {

std::optional<Path> makeScratchFolder(Path_cref base, const std::string& stem) {
    std::string pattern = (base / (stem + "_XXXXXX")).string();
    if (::mkdtemp(pattern.data()) == nullptr) {
        return std::nullopt;
    }
    return Path(pattern);
}

} // namespace qs::selfcheck
