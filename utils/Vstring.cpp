/*
 * Converts byte strings to hexadecimal text and back, high four bits first, and copies bytes
 * between Vstring and std::string.
 */
#include "utils/Vstring.h"

namespace qs::crypto {

namespace {

constexpr char hexDigits[] = "0123456789abcdef";

int hexValue(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    // A character that is no hex digit counts as 0 instead of failing, so "g1" reads as 0x01.
    return 0;
}

} // namespace

std::string Vstring::toHexString() const {
    std::string hex;
    hex.reserve(size() * 2);
    for (VstringValueType byte : *this) {
        hex += hexDigits[byte >> 4];
        hex += hexDigits[byte & 0x0F];
    }
    return hex;
}

Vstring& Vstring::fromHexString(const std::string& hex) {
    // Runs before the length check, so an odd-length text cannot leave old bytes behind.
    clear();
    if (hex.size() % 2 != 0)
        return *this;
    reserve(hex.size() / 2);
    // The even length keeps i + 1 in range; "a7" gives 10 << 4 | 7, which is 0xa7.
    for (size_t i = 0; i < hex.size(); i += 2)
        push_back(static_cast<VstringValueType>(hexValue(hex[i]) << 4 | hexValue(hex[i + 1])));
    return *this;
}

Vstring toVstring(const std::string& text) {
    return Vstring(text.begin(), text.end());
}

std::string toString(const Vstring& bytes) {
    return std::string(bytes.begin(), bytes.end());
}

} // namespace qs::crypto
