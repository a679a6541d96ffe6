#pragma once
// Percent-encoding of URL parts: the encoder of query values and path segments the engine builds,
// and the decoder that gives the text a request path stands for (what the service signs).
// Pure functions, safe from any thread.

#include "utils/Types.h"

#include <optional>
#include <string>

namespace qs {

// An ASCII letter or digit as itself; any other byte as "%" and two upper-case hexadecimal digits.
std::string urlEncodeChar(char c);
std::string urlEncode(string_cref text);
// Percent-escapes become the byte they name and "+" a blank. The two characters after a "%" are
// read as a hexadecimal number the way formatted stream input reads one (leading blanks skipped,
// reading stops at the first character that is no hexadecimal digit; the low byte counts), and
// both always belong to the escape. nullopt when fewer than two characters follow a "%" or no
// digit can be read from them.
std::optional<std::string> urlDecode(string_cref text);

} // namespace qs
