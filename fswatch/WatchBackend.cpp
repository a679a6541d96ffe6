/*
 * Normalises folder text so that paths can be compared by whole folder names.
 */
#include "fswatch/WatchBackend.h"

#include "fswatch/EntryFacts.h"

namespace efsw {

std::string withTrailingSlash(std::string directory) {
    while (directory.size() > 1 && directory.back() == '/') {
        directory.pop_back();
    }
    if (directory.empty() || directory.back() != '/') {
        directory.push_back('/');
    }
    return directory;
}

bool linkInScope(const std::string& watchRoot, const std::string& target) {
    const std::string root = canonicalPath(watchRoot);
    if (root.empty() || target.empty()) {
        return false;
    }
    // The slashes keep /data/ab from counting as inside /data/a; the root itself counts as inside.
    return withTrailingSlash(target).starts_with(withTrailingSlash(root));
}

} // namespace efsw
