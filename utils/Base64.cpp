#include "utils/Base64.h"

#include <boost/archive/iterators/base64_from_binary.hpp>
#include <boost/archive/iterators/binary_from_base64.hpp>
#include <boost/archive/iterators/dataflow_exception.hpp>
#include <boost/archive/iterators/transform_width.hpp>
#include <boost/throw_exception.hpp>

#include <algorithm>
#include <stdexcept>

namespace qs::util {

namespace {

namespace it = boost::archive::iterators;
using Encoder = it::base64_from_binary<it::transform_width<const char*, 6, 8>>;
using Decoder = it::transform_width<it::binary_from_base64<const char*>, 8, 6>;

std::string encode(const char* begin, const char* end) {
    std::string text{Encoder(begin), Encoder(end)};
    const size_t length = static_cast<size_t>(end - begin);
    text.append((3 - length % 3) % 3, '=');
    return text;
}

bool isBase64Char(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
           c == '/' || c == '=';
}

std::string decode(std::string text) {
    // Checked up front so that a stray character is reported as such, whatever the length.
    if (!std::all_of(text.begin(), text.end(), isBase64Char))
        boost::throw_exception(
            it::dataflow_exception(it::dataflow_exception::invalid_base64_character),
            BOOST_CURRENT_LOCATION);
    const size_t dataChars = text.find_last_not_of('=') + 1; // npos + 1 == 0 for all-padding text
    if (dataChars % 4 == 1)
        BOOST_THROW_EXCEPTION(std::invalid_argument("base64 text of " + std::to_string(dataChars) +
                                                    " characters cannot encode whole bytes"));
    // "=" stands for zero bits; only the trailing ones are padding, dropped by the length below.
    std::replace(text.begin(), text.end(), '=', 'A');
    const size_t byteCount = dataChars * 6 / 8;
    // Decoding whole groups of four keeps the iterator from reading past the text.
    text.append((4 - text.size() % 4) % 4, 'A');
    std::string bytes;
    bytes.reserve(text.size() / 4 * 3);
    for (Decoder in(text.data()), end(text.data() + text.size());
         in != end && bytes.size() < byteCount; ++in)
        bytes.push_back(static_cast<char>(*in));
    return bytes;
}

} // namespace

std::string base64Encode(const std::string& bytes) {
    return encode(bytes.data(), bytes.data() + bytes.size());
}

crypto::Vstring base64Encode(const crypto::Vstring& bytes) {
    const auto* begin = reinterpret_cast<const char*>(bytes.data());
    return crypto::toVstring(encode(begin, begin + bytes.size()));
}

std::string base64Decode(const std::string& text) {
    return decode(text);
}

crypto::Vstring base64Decode(const crypto::Vstring& text) {
    return crypto::toVstring(decode(crypto::toString(text)));
}

} // namespace qs::util
