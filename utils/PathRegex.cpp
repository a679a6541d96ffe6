#include "utils/PathRegex.h"

#include "utils/Wildmatch.h"

#include <boost/algorithm/string/replace.hpp>
#include <boost/locale/conversion.hpp>
#include <boost/locale/generator.hpp>

#include <algorithm>
#include <locale>

namespace qs {
namespace {

// The process's global locale when it carries Boost.Locale's case rules (a program may install
// one); otherwise a UTF-8 locale made once, so that folding never throws std::bad_cast.
const std::locale& caseFoldingLocale() {
    static const std::locale fallback = boost::locale::generator()("en_US.UTF-8");
    thread_local std::locale global;
    global = std::locale();
    if (std::has_facet<boost::locale::converter<char>>(global)) {
        return global;
    }
    return fallback;
}

std::string toLowerAscii(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; });
    return text;
}

bool isAscii(const std::string& text) {
    return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// The form in which patterns and paths are compared. ASCII text folds to the same letters without
// the Unicode rules, which cost a locale (made once, in milliseconds) and a conversion per path.
std::string normalised(const std::string& text) {
    std::string lower;
    if (isAscii(text)) {
        lower = toLowerAscii(text);
        std::replace(lower.begin(), lower.end(), '\\', '/');
        return lower;
    }
    try {
        lower = boost::locale::to_lower(text, caseFoldingLocale());
    } catch (const std::exception&) {
        // Text that is not valid UTF-8 still gets the ASCII letters folded.
        lower = toLowerAscii(text);
    }
    boost::algorithm::replace_all(lower, "\\", "/");
    return lower;
}

} // namespace

PathRegex::PathRegex(const std::vector<std::string>& patterns) {
    patterns_.reserve(patterns.size());
    for (const std::string& pattern : patterns) {
        patterns_.push_back(normalised(pattern));
    }
}

void PathRegex::addPath(Path_cref path) {
    std::string pattern = normalised(path.string());
    if (!pattern.empty() && pattern.back() == '/') {
        pattern += "**";
    }
    patterns_.push_back(std::move(pattern));
}

bool PathRegex::match(const std::string& path) const {
    if (patterns_.empty()) {
        return false;
    }
    const std::string text = normalised(path);
    return std::any_of(patterns_.begin(), patterns_.end(),
                       [&](const std::string& pattern) { return wildmatch(pattern.c_str(), text.c_str()) == 1; });
}

} // namespace qs
