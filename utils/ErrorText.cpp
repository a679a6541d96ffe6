/*
 * Deletes each bracketed category and code, together with the space before it, from a text.
 */
#include "utils/ErrorText.h"

#include <regex>

namespace qs::util {

std::string withoutSourcePosition(const std::string& text) {
    static const std::regex position(R"( \[[A-Za-z0-9_.]+:-?[0-9]+( at [^\]]*)?\])");
    return std::regex_replace(text, position, "");
}

} // namespace qs::util
