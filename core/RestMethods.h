#pragma once
// How a cloud object's stored content is enciphered (CryptoMethod) and cut into tokens
// (TokenMethod). The names are wire vocabulary: they travel in request bodies and replies and
// are stored by name in the resume records of multipart uploads, so they never change.

#include "utils/Types.h"

#include <cstdint>
#include <string>

namespace qs::rest {

enum CryptoMethod : int32_t {
    CryptoUnknown = 0,
    CryptoNone = 1,
    CryptoUserBin3DESKey = 2,
    CryptoUserBinKey = 3,
    CryptoQSV3DESKey = 4,
    CryptoQuillBinKey = 5,
};

enum TokenMethod : int32_t {
    TokenNone = 0,
    TokenUnknown = 1,
    TokenX500KCompressed = 2,
    TokenX500K = 3,
    TokenNoneCompressed = 4,
};

// The method's name; a value outside the enumeration throws qs::AssertError.
string_cref cryptoMethodToString(CryptoMethod method);
string_cref tokenMethodToString(TokenMethod method);
// Exact, case-sensitive; throws std::runtime_error "Unknown CryptoMethod" / "Unknown TokenMethod".
CryptoMethod stringToCryptoMethod(std::string name);
TokenMethod stringToTokenMethod(std::string name);

} // namespace qs::rest
