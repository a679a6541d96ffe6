#include "utils/Wildmatch.h"

#include <cstring>
#include <string_view>

namespace qs {
namespace {

using Byte = unsigned char;

// The outcomes of one matching step. The two aborts cut the search short: once the text is used
// up no other split of it can match, and once a single star meets a "/" only an enclosing double
// star can still help. Without them many-star patterns against long texts take exponential time.
enum class Outcome { NoMatch, Match, AbortAll, AbortToDoubleStar };

// Classes are tested on ASCII only, never through the C library, so that the global locale
// cannot change what a pattern means.
bool isUpper(Byte c) { return c >= 'A' && c <= 'Z'; }
bool isLower(Byte c) { return c >= 'a' && c <= 'z'; }
bool isDigit(Byte c) { return c >= '0' && c <= '9'; }
bool isAlpha(Byte c) { return isUpper(c) || isLower(c); }
bool isAlnum(Byte c) { return isAlpha(c) || isDigit(c); }
bool isGraph(Byte c) { return c > ' ' && c < 0x7f; }

// known turns false when the name is no class at all.
bool inClass(std::string_view name, Byte c, bool& known) {
    known = true;
    if (name == "alnum") return isAlnum(c);
    if (name == "alpha") return isAlpha(c);
    if (name == "blank") return c == ' ' || c == '\t';
    if (name == "cntrl") return c < ' ' || c == 0x7f;
    if (name == "digit") return isDigit(c);
    if (name == "graph") return isGraph(c);
    if (name == "lower") return isLower(c);
    if (name == "print") return isGraph(c) || c == ' ';
    if (name == "punct") return isGraph(c) && !isAlnum(c);
    if (name == "space") return c == ' ' || (c >= '\t' && c <= '\r');
    if (name == "upper") return isUpper(c);
    if (name == "xdigit") return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    known = false;
    return false;
}

// Matches one text byte against the set that starts at p ("["). On return p points at the
// set's closing "]".
Outcome matchSet(const Byte*& p, Byte t) {
    Byte c = *++p;
    bool negated = false;
    if (c == '!' || c == '^') {
        negated = true;
        c = *++p;
    }
    // The member before the current character; 0 after a range or a class, so that a "-" that
    // follows them is literal.
    Byte previous = 0;
    bool matched = false;
    // do-while: the first character always belongs to the set, even a "]".
    do {
        if (c == '\0') {
            return Outcome::AbortAll;
        }
        if (c == '\\') {
            c = *++p;
            if (c == '\0') {
                return Outcome::AbortAll;
            }
            matched = matched || t == c;
        } else if (c == '-' && previous != 0 && p[1] != '\0' && p[1] != ']') {
            c = *++p;
            if (c == '\\') {
                c = *++p;
                if (c == '\0') {
                    return Outcome::AbortAll;
                }
            }
            matched = matched || (t >= previous && t <= c);
            c = 0;
        } else if (c == '[' && p[1] == ':') {
            const Byte* name = p + 2;
            const Byte* end = name;
            while (*end != '\0' && *end != ']') {
                ++end;
            }
            if (*end == '\0') {
                return Outcome::AbortAll;
            }
            if (end == name || end[-1] != ':') {
                // No ":]" before the next "]": the "[" is an ordinary member.
                matched = matched || t == '[';
            } else {
                bool known = false;
                std::string_view className(reinterpret_cast<const char*>(name), static_cast<size_t>(end - 1 - name));
                matched = inClass(className, t, known) || matched;
                if (!known) {
                    return Outcome::AbortAll;
                }
                p = end;
                c = 0;
            }
        } else {
            matched = matched || t == c;
        }
        previous = c;
        c = *++p;
    } while (c != ']');
    return (matched == negated || t == '/') ? Outcome::NoMatch : Outcome::Match;
}

Outcome matchFrom(const Byte* p, const Byte* text) {
    for (; *p != '\0'; ++p, ++text) {
        const Byte t = *text;
        if (t == '\0' && *p != '*') {
            return Outcome::AbortAll;
        }
        switch (*p) {
        case '\\':
            ++p;
            // A trailing escape: its "character" is the terminating NUL, which no text byte equals.
            if (*p == '\0' || t != *p) {
                return Outcome::NoMatch;
            }
            break;
        case '?':
            if (t == '/') {
                return Outcome::NoMatch;
            }
            break;
        case '*': {
            const bool doubleStar = p[1] == '*';
            while (p[1] == '*') {
                ++p;
            }
            ++p;
            if (*p == '\0') {
                const bool crossesElement = std::strchr(reinterpret_cast<const char*>(text), '/') != nullptr;
                return (doubleStar || !crossesElement) ? Outcome::Match : Outcome::NoMatch;
            }
            for (Byte c = t; c != '\0'; c = *++text) {
                const Outcome rest = matchFrom(p, text);
                if (rest != Outcome::NoMatch) {
                    if (!doubleStar || rest != Outcome::AbortToDoubleStar) {
                        return rest;
                    }
                } else if (!doubleStar && c == '/') {
                    return Outcome::AbortToDoubleStar;
                }
            }
            return Outcome::AbortAll;
        }
        case '[': {
            const Outcome set = matchSet(p, t);
            if (set != Outcome::Match) {
                return set;
            }
            break;
        }
        default:
            if (t != *p) {
                return Outcome::NoMatch;
            }
            break;
        }
    }
    return (*text == '\0' || *text == '/') ? Outcome::Match : Outcome::NoMatch;
}

} // namespace

int wildmatch(const char* pattern, const char* text) {
    const Outcome outcome = matchFrom(reinterpret_cast<const Byte*>(pattern), reinterpret_cast<const Byte*>(text));
    return outcome == Outcome::Match ? 1 : 0;
}

} // namespace qs
