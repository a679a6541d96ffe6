#pragma once
// A tree of files whose names are odd on one system or another, for the tests that take names
// through the cloud and back (header only).

#include <map>
#include <string>

namespace qs::test {

// Relative path to content: a leading dot, dots at the end, every character Windows refuses, a
// backslash beside the name it would be cut to, a name that reads like a drive beside the drive's
// spelling, names that literally hold the cloud's spellings
// ("(dot)", "(colon)", "(left_parenthesis)"), a dotted folder and Unicode.
inline std::map<std::string, std::string> oddNameTree() {
    return {{".hidden", "hidden"},
            {"...three-dots", "dots"},
            {"odd/quote\"x.txt", "quote"},
            {"odd/a:b*c?d<e>f|g^h", "refused characters"},
            {"odd/back\\slash.txt", "backslash"},
            {"odd/slash.txt", "plain slash"},
            {"odd/C:", "a colon, no drive"},
            {"odd/C-drive", "a drive's spelling"},
            {"odd/trailing.", "trailing dot"},
            {"odd/a.b.", "two dots"},
            {"odd/.x", "dot x"},
            {"odd/(dot)x", "literal spelling"},
            {"odd/lit(colon)(left_parenthesis)", "spellings"},
            {"odd/.dir./inside.txt", "in a dotted folder"},
            {"odd/Дом ü€.txt", "unicode"}};
}

} // namespace qs::test
