#pragma once
// The byte string of the crypto layer: digests, keys, initialisation vectors and cipher texts all
// travel as a Vstring. A plain vector of unsigned bytes (value semantics, compared by content,
// may hold zero bytes) with a lower-case hexadecimal text form.

#include <cstdint>
#include <string>
#include <vector>

namespace qs::crypto {

using VstringValueType = uint8_t;

class Vstring : public std::vector<VstringValueType> {
public:
    using std::vector<VstringValueType>::vector;

    // Two lower-case hexadecimal digits per byte; empty for the empty string.
    std::string toHexString() const;
    // Replaces the contents with the bytes the text spells, two digits (either case) a byte.
    // A text of odd length leaves the string empty. Only text of toHexString's form is meant
    // to come here: other characters give unspecified bytes.
    Vstring& fromHexString(const std::string& hex);
};

// Byte-for-byte conversions; neither stops at a zero byte.
Vstring toVstring(const std::string& text);
std::string toString(const Vstring& bytes);

} // namespace qs::crypto
