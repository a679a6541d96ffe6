#pragma once
// Base64 of RFC 4648 (standard alphabet, "=" padding, no line breaks), as the service exchanges it
// in request signatures, proxy credentials, wrapped keys and link tokens.
//
// Decoding drops the padding and nothing else: a value that really ends in zero bytes keeps them.
// Text without padding decodes like padded text. Any character outside the alphabet and "=" (line
// breaks and spaces included) throws boost::archive::iterators::dataflow_exception; text that
// cannot be base64 at all (one lone character after the last full group) throws
// std::invalid_argument. Pure functions, safe on any thread.

#include "utils/Vstring.h"

#include <string>

namespace qs::util {

std::string base64Encode(const std::string& bytes);
crypto::Vstring base64Encode(const crypto::Vstring& bytes);

std::string base64Decode(const std::string& text);
crypto::Vstring base64Decode(const crypto::Vstring& text);

} // namespace qs::util
