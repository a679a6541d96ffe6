#include "utils/UrlEncode.h"

#include <cctype>
#include <locale>
#include <sstream>
#include <string_view>

namespace qs {

namespace {

// An escape's two characters are read the way formatted stream input reads a hexadecimal number:
// leading blanks are skipped and reading stops at the first character that is no hexadecimal
// digit, so "%4g" is byte 4 and "% 1" byte 1. The service checks request signatures against the
// path decoded this way. Nothing when no digit can be read.
std::optional<char> readEscape(std::string_view two) {
    std::istringstream in{std::string(two)};
    in.imbue(std::locale::classic());
    unsigned int value = 0;
    if (!(in >> std::hex >> value)) {
        return std::nullopt;
    }
    return static_cast<char>(value & 0xFFu);
}

} // namespace

std::string urlEncodeChar(char c) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x80 && std::isalnum(byte)) {
        return std::string(1, c);
    }
    static constexpr char digits[] = "0123456789ABCDEF";
    return {'%', digits[byte >> 4], digits[byte & 0x0F]};
}

std::string urlEncode(string_cref text) {
    std::string out;
    out.reserve(text.size() * 3);
    for (char c : text) {
        out += urlEncodeChar(c);
    }
    return out;
}

std::optional<std::string> urlDecode(string_cref text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '+') {
            out += ' ';
        } else if (c != '%') {
            out += c;
        } else {
            if (text.size() - i < 3) {
                return std::nullopt;
            }
            const std::optional<char> byte = readEscape(std::string_view(text).substr(i + 1, 2));
            if (!byte) {
                return std::nullopt;
            }
            out += *byte;
            i += 2; // both characters belong to the escape, whatever was read of them
        }
    }
    return out;
}

} // namespace qs
