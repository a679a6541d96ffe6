/*
 * Reads setting words and key=value text, and renders sizes, speeds, function signatures,
 * addresses and names as the short text that messages and log lines show. The UTF-8 check and the
 * escaping share one decoder, utf8SequenceAt: its length moves their loops forward, and 0 marks a
 * byte that belongs to no sequence. No function keeps state between calls, so a result depends on
 * the arguments and, for setting words, on the global locale.
 */
#include "utils/StringUtil.h"

#include <boost/algorithm/string/predicate.hpp>
#include <boost/algorithm/string/replace.hpp>
#include <boost/logic/tribool.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <locale>

namespace qs {

boost::logic::tribool settingAsBool(string_cref text) {
    const std::locale locale;
    for (const char* word : {"yes", "true", "on", "enable"}) {
        if (boost::algorithm::iequals(text, word, locale)) {
            return true;
        }
    }
    if (text == "1") {
        return true;
    }
    for (const char* word : {"no", "false", "off", "disable"}) {
        if (boost::algorithm::iequals(text, word, locale)) {
            return false;
        }
    }
    if (text == "0") {
        return false;
    }
    // Empty text and a word with a blank around it, such as "yes ", end up here too, so a caller
    // can tell an unreadable setting from an explicit no.
    return boost::logic::indeterminate;
}

std::string humanReadableSize(double bytes) {
    static const char* const units[] = {"B", "kB", "MB", "GB", "TB", "PB", "EB", "ZB", "YB"};
    double v = bytes;
    size_t i = 0;
    // The bound of 8 is the index of the last unit, so larger values stay in YB. fabs lets
    // negative amounts scale as well: -2048 becomes -2 and prints as "-2.00kB".
    while (std::fabs(v) >= 1024 && i < 8) {
        v /= 1024;
        ++i;
    }
    if (i == 0 || std::fabs(v) >= 100) {
        return fmt::format("{:.0f}{}", v, units[i]);
    }
    if (v >= 10) {
        return fmt::format("{:.1f}{}", v, units[i]);
    }
    return fmt::format("{:.2f}{}", v, units[i]);
}

std::string humanReadableSpeed(double bitsPerSecond) {
    static const char* const units[] = {"b/s", "B/s", "kB/s", "MB/s", "GB/s"};
    double v = bitsPerSecond;
    size_t u = 0;
    // Exactly 8 bits per second still prints as "8b/s". Above that bits become bytes first: 16384
    // gives 2048, then 2, printed as "2.00kB/s".
    if (v > 8) {
        v /= 8;
        u = 1;
        while (v >= 1024 && u < 4) {
            v /= 1024;
            ++u;
        }
    }
    if (u > 0 && v < 100) {
        return v >= 10 ? fmt::format("{:.1f}{}", v, units[u]) : fmt::format("{:.2f}{}", v, units[u]);
    }
    return fmt::format("{:.0f}{}", v, units[u]);
}

namespace util {

namespace {
constexpr const char* blanks = " \t\r";
}

bool equalsIgnoringAsciiCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) {
        return false;
    }
    const auto lower = [](unsigned char c) { return c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c; };
    for (size_t i = 0; i < a.size(); ++i) {
        if (lower(static_cast<unsigned char>(a[i])) != lower(static_cast<unsigned char>(b[i]))) {
            return false;
        }
    }
    return true;
}

std::string trim(const std::string& text) {
    const auto first = text.find_first_not_of(blanks);
    // Blank or empty text has no first position, and substr would throw on npos. Past this check
    // the search for the last one must succeed too.
    if (first == std::string::npos) {
        return {};
    }
    const auto last = text.find_last_not_of(blanks);
    return text.substr(first, last - first + 1);
}

void trimInPlace(std::string& text) {
    text = trim(text);
}

std::pair<std::string, std::string> parseKeyValue(string_cref text, bool trimValue) {
    // Only the first "=" splits, so "a=b=c" has the value "b=c". The text "=" gives the same empty
    // pair as text without any.
    const auto eq = text.find('=');
    if (eq == std::string::npos) {
        return {};
    }
    std::string value = text.substr(eq + 1);
    if (trimValue) {
        trimInPlace(value);
    }
    return {trim(text.substr(0, eq)), value};
}

std::string functionNameFromContract(const std::string& contract) {
    std::string text = contract;
    // The markers are rewritten before the scan because their blanks and brackets would be taken
    // for a return type or a parameter list.
    boost::algorithm::replace_all(text, "(anonymous struct)", "{anon}");
    boost::algorithm::replace_all(text, "(anonymous class)", "{anon}");
    boost::algorithm::replace_all(text, "(anonymous namespace)", "{anon_ns}");
    boost::algorithm::replace_all(text, "{anonymous}", "{anon_ns}");
    boost::algorithm::replace_all(text, "<unnamed struct>", "{anon}");
    boost::algorithm::replace_all(text, "<unnamed class>", "{anon}");

    // Scan right to left, skipping parameter lists, template arguments and bracketed notes, and
    // stop at the blank before the return type. R holds the kept characters in reverse order.
    std::string r;
    int parens = 0;
    int angles = 0;
    int brackets = 0;
    bool closedParams = false;
    const auto reversedEquals = [&r](std::string_view word) {
        return r.size() == word.size() && std::equal(word.rbegin(), word.rend(), r.begin());
    };
    // For "void A<int>::f(int)" the scan skips "(int)", keeps f and the colons, skips "<int>",
    // keeps A and stops at the blank, which gives "A::f".
    for (size_t pos = text.size(); pos-- > 0;) {
        const char c = text[pos];
        if (c == ']' && !closedParams && (brackets > 0 || angles == 0)) {
            ++brackets;
        } else if (c == '[' && !closedParams && brackets > 0) {
            --brackets;
        } else if (c == ')' && !closedParams && angles == 0 && brackets == 0) {
            ++parens;
        } else if (c == '(' && !closedParams && angles == 0 && brackets == 0) {
            --parens;
            if (parens == 0) {
                // From here to the next colon, brackets count as part of the name, which keeps the
                // first pair of "operator()()".
                closedParams = true;
                // With r still empty this is the function's own parameter list, which is dropped.
                // Otherwise it belongs to an enclosing function and an empty pair stays, pushed in
                // reverse: "run(bool)::{anon}" becomes "run()::{anon}".
                if (!r.empty()) {
                    r += ")(";
                }
            }
        } else if (c == '>' && !closedParams && parens == 0 && (brackets == 0 || angles > 0) && !r.empty()) {
            ++angles;
        } else if (c == '<' && !closedParams && parens == 0 && angles > 0) {
            --angles;
        } else if (parens == 0 && angles == 0 && brackets == 0 && c == ' ') {
            if (r.empty()) {
                continue;
            }
            // A trailing qualifier was collected as if it were the name, so it is discarded and
            // collecting starts again.
            if (reversedEquals("const") || reversedEquals("mutable")) {
                r.clear();
                continue;
            }
            if (pos + 1 < text.size() && text[pos + 1] == '[') {
                continue;
            }
            break;
        } else if (parens > 0 || angles > 0 || brackets > 0) {
            continue;
        } else {
            r += c;
            // The scope to the left may have its own parameters or template arguments, so skipping
            // is allowed again.
            if (c == ':') {
                closedParams = false;
            }
        }
    }
    if (r.empty()) {
        return text;
    }
    std::reverse(r.begin(), r.end());
    boost::algorithm::replace_all(r, "<lambda()>", "(anon)");
    boost::algorithm::replace_all(r, "{anon}::operator()", "(anon)");
    return r;
}

std::string urlAddress(const std::string& url) {
    const size_t scheme = url.find("://");
    const size_t hostStart = scheme == std::string::npos ? 0 : scheme + 3;
    const size_t hostEnd = url.find_first_of("/?#", hostStart);
    std::string host = url.substr(hostStart, hostEnd == std::string::npos ? std::string::npos : hostEnd - hostStart);
    if (const size_t at = host.rfind('@'); at != std::string::npos) {
        host.erase(0, at + 1);
    }
    return url.substr(0, hostStart) + host;
}

namespace {

bool isContinuationByte(unsigned char byte) {
    return (byte & 0xC0) == 0x80;
}

} // namespace

// Needs at < text.size(), since the lead byte is read unchecked. That byte alone sets the length,
// which the bytes after it must then bear out.
size_t utf8SequenceAt(std::string_view text, size_t at) {
    const auto lead = static_cast<unsigned char>(text[at]);
    if (lead < 0x80) {
        return 1;
    }
    // C0 and C1 only ever lead overlong forms; F5-FF lead nothing.
    const size_t length = lead >= 0xC2 && lead <= 0xDF ? 2 : lead >= 0xE0 && lead <= 0xEF ? 3 : lead >= 0xF0 && lead <= 0xF4 ? 4 : 0;
    if (length == 0 || at + length > text.size()) {
        return 0;
    }
    for (size_t i = 1; i < length; ++i) {
        if (!isContinuationByte(static_cast<unsigned char>(text[at + i]))) {
            return 0;
        }
    }
    // The second byte bounds what the lead may stand for: no overlong three- or four-byte form,
    // no surrogate, nothing above U+10FFFF.
    const auto second = static_cast<unsigned char>(text[at + 1]);
    // ED A0 80, for example, would decode to U+D800, a surrogate, and F4 90 80 80 to U+110000.
    if ((lead == 0xE0 && second < 0xA0) || (lead == 0xED && second > 0x9F) || (lead == 0xF0 && second < 0x90) ||
        (lead == 0xF4 && second > 0x8F)) {
        return 0;
    }
    return length;
}

bool isValidUtf8(std::string_view text) {
    for (size_t at = 0; at < text.size();) {
        const size_t length = utf8SequenceAt(text, at);
        if (length == 0) {
            return false;
        }
        at += length;
    }
    return true;
}

namespace {

// The order of the branches matters: the log case comes before the general ones for backslash and
// line feed, and broken bytes are handled before the multi-byte tests, which may then rely on a
// whole sequence. U+202E arrives as E2 80 AE and is put together from 4, 6 and 6 bits: 0x2000 | 0
// | 0x2e.
std::string escaped(const std::string& text, bool forLog) {
    std::string shown;
    shown.reserve(text.size());
    for (size_t i = 0; i < text.size();) {
        const auto c = static_cast<unsigned char>(text[i]);
        const size_t length = utf8SequenceAt(text, i);
        const auto next = static_cast<unsigned char>(length >= 2 ? text[i + 1] : 0);
        const auto third = static_cast<unsigned char>(length == 3 ? text[i + 2] : 0);
        if (forLog && (c == '\\' || c == '\n')) {
            shown += static_cast<char>(c);
        } else if (c == '\\') {
            shown += "\\\\";
        } else if (c == '\t') {
            shown += "\\t";
        } else if (c == '\n') {
            shown += "\\n";
        } else if (c == '\r') {
            shown += "\\r";
        } else if (length == 0 || c < 0x20 || c == 0x7f) {
            shown += fmt::format("\\x{:02x}", c);
            // The length may be 0 here and adding it would loop forever, so exactly one byte is
            // passed over.
            ++i;
            continue;
        } else if (c == 0xc2 && next <= 0x9f) {
            // U+0080-U+009F: terminals act on some of them (U+009B opens a control sequence).
            shown += fmt::format("\\x{:02x}\\x{:02x}", c, next);
        } else if (c == 0xe2 && ((next == 0x80 && third >= 0xaa && third <= 0xae) ||
                                 (next == 0x81 && third >= 0xa6 && third <= 0xa9))) {
            // The bidirectional embeddings, overrides and isolates: they reorder what follows them.
            shown += fmt::format("\\u{{{:x}}}", ((c & 0x0fU) << 12U) | ((next & 0x3fU) << 6U) | (third & 0x3fU));
        } else {
            shown.append(text, i, length);
        }
        i += length;
    }
    return shown;
}

} // namespace

std::string shownText(const std::string& text) { return escaped(text, false); }

std::string shownLogText(const std::string& text) { return escaped(text, true); }

} // namespace util
} // namespace qs
