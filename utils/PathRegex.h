#pragma once
// A case-insensitive set of glob patterns (see wildmatch) over paths written with "/", asked
// whether a path matches any of them. Backup include/exclude rules and the ignored-file filter
// build one from their rules. Case is folded with Boost.Locale's Unicode lower-case mapping of
// the process's global locale (a UTF-8 locale is used when the global one has no Boost.Locale
// facets), so "Ф" and "ф" are the same as "A" and "a"; every "\" counts as "/".
//
// Immutable after construction: match may be called from several threads at once. Nothing here
// throws on odd input; a malformed pattern matches nothing.

#include "utils/Types.h"

#include <concepts>
#include <ranges>
#include <string>
#include <string_view>
#include <vector>

namespace qs {

class PathRegex {
public:
    // Each pattern is lower-cased and its "\" turned into "/".
    explicit PathRegex(const std::vector<std::string>& patterns);

    // One pattern per path, in the given order, from its UTF-8 text, lower-cased with "\" turned
    // into "/". A path that ends with a separator gets "**", so a folder given as "C:\data\"
    // covers its whole tree.
    template <std::ranges::input_range Paths>
        requires std::same_as<std::ranges::range_value_t<Paths>, Path>
    explicit PathRegex(const Paths& paths) {
        for (const Path& path : paths) {
            addPath(path);
        }
    }

    // True as soon as one pattern matches the lower-cased path text (UTF-8, "\" read as "/");
    // always false without patterns.
    bool match(std::string_view path) const;

    const std::vector<std::string>& patterns() const { return patterns_; }

private:
    void addPath(Path_cref path);

    std::vector<std::string> patterns_;
};

} // namespace qs
