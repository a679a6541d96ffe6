#include "utils/PathRegex.h"

#include "utils/Wildmatch.h"

#include <boost/locale/conversion.hpp>
#include <boost/locale/generator.hpp>

#include <algorithm>
#include <locale>
#include <string_view>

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

void lowerAsciiInPlace(std::string& text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; });
}

bool isAscii(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// The form in which patterns and paths are compared, written over out (whose memory is reused).
// ASCII text folds to the same letters without the Unicode rules, which cost a locale (made once,
// in milliseconds) and a conversion per path.
void normaliseInto(std::string_view text, std::string& out) {
    if (isAscii(text)) {
        out.assign(text);
        lowerAsciiInPlace(out);
    } else {
        try {
            out = boost::locale::to_lower(text.data(), text.data() + text.size(), caseFoldingLocale());
        } catch (const std::exception&) {
            // Text that is not valid UTF-8 still gets the ASCII letters folded.
            out.assign(text);
            lowerAsciiInPlace(out);
        }
    }
    std::replace(out.begin(), out.end(), '\\', '/');
}

std::string normalised(std::string_view text) {
    std::string out;
    normaliseInto(text, out);
    return out;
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

bool PathRegex::match(std::string_view path) const {
    if (patterns_.empty()) {
        return false;
    }
    // Asked for every entry of every scan: the folded text reuses one buffer per thread.
    thread_local std::string text;
    normaliseInto(path, text);
    return std::any_of(patterns_.begin(), patterns_.end(),
                       [&](const std::string& pattern) { return wildmatch(pattern.c_str(), text.c_str()) == 1; });
}

} // namespace qs
