#pragma once
// Error texts as a person reads them: what happened, without where in a library it arose.

#include <string>

namespace qs::util {

// A system error's text ends with its category and code and where in the networking library it
// arose ("read_until: End of file [asio.misc:2 at /usr/include/boost/...]", or "[system:111]"
// alone): the reason shown to a person keeps what happened and drops the library's category and
// source position (the log keeps them whole).
std::string withoutSourcePosition(const std::string& text);

} // namespace qs::util
