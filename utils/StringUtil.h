#pragma once
// Small text helpers: yes/no setting words, key=value splitting and trimming, human-readable
// sizes and speeds, the short function name written into every log line, the comparison of
// protocol words without regard to case, and UTF-8 checks with the one-line form of a name that
// messages show.

#include "utils/Types.h"

#include <boost/logic/tribool_fwd.hpp>

#include <string>
#include <string_view>
#include <utility>

namespace qs {

// true for "yes", "true", "on", "enable" (any case) and "1"; false for "no", "false", "off",
// "disable" (any case) and "0"; indeterminate otherwise. The whole text must be the word.
boost::logic::tribool settingAsBool(string_cref text);

// e.g. 1536 -> "1.50kB" (steps of 1024).
std::string humanReadableSize(double bytes);
// Bits per second, e.g. 720 -> "90.0B/s".
std::string humanReadableSpeed(double bitsPerSecond);

namespace util {

// Blank, tab and carriage return are trimmed; a line feed is kept.
// Equal but for the case of ASCII letters, as header names, schemes and other protocol words
// compare; other bytes must match exactly. No locale is consulted (boost::iequals looks one up
// for every call, a cost every HTTP exchange paid several times over).
bool equalsIgnoringAsciiCase(std::string_view a, std::string_view b);

std::string trim(const std::string& text);
void trimInPlace(std::string& text);

// "scheme://host[:port]" of an URL, for messages: the user part, path and query (where keys,
// buckets and credentials go) dropped.
std::string urlAddress(const std::string& url);

// A name or path as a terminal and a script reading lines and tab-separated columns should get
// it: a backslash as \\, tab, line end and carriage return as \t, \n and \r, every other control
// character (C0, DEL and the C1 range U+0080-U+009F) and every byte that is not part of UTF-8 text
// as \xHH per byte (printf '%b' reads these back), and the characters that turn the direction of
// the text around (U+202A-U+202E, U+2066-U+2069) as \u{202e}.
std::string shownText(const std::string& text);
// The same for a log line on a terminal (-v): only what acts on the terminal or turns the line
// around is escaped; backslashes and line ends (a record of several lines) stay as they are.
std::string shownLogText(const std::string& text);

// Splits at the first "=": the key is always trimmed, the value only when asked. Text without
// "=" gives two empty texts.
std::pair<std::string, std::string> parseKeyValue(string_cref text, bool trimValue);

// The short name of a function from the compiler's pretty function text, e.g.
// "int f(int)" -> "f", "auto qs::A::run(bool)::(anonymous class)::operator()() const" ->
// "qs::A::run()::(anon)".
std::string functionNameFromContract(const std::string& text);

// The length (1 to 4) of the well-formed UTF-8 sequence that starts at byte `at`; 0 when none
// starts there: a byte that can't lead one, a sequence cut short or broken by a byte that does
// not continue it, an overlong form, a surrogate or a code point above U+10FFFF.
size_t utf8SequenceAt(std::string_view text, size_t at);
// Every byte of the text belongs to a well-formed UTF-8 sequence. A local name that is not (a
// Latin-1 "caf\xe9", a name cut inside a character) has no cloud name: the service's names are
// UTF-8.
bool isValidUtf8(std::string_view text);

} // namespace util
} // namespace qs
