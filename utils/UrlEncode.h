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
// Percent-escapes become the byte they name and "+" a blank; nullopt when an escape is malformed
// or cut short.
std::optional<std::string> urlDecode(string_cref text);

} // namespace qs
