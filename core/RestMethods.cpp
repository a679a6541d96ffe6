/*
 * Converts crypto and token methods to their names and back through two arrays in which a name's
 * index is the enumeration's numeric value; one pair of templates does the lookup for both.
 */
#include "core/RestMethods.h"

#include "utils/AssertError.h"

#include <fmt/format.h>

#include <array>
#include <stdexcept>

namespace qs::rest {
namespace {

// The order must follow the enumeration's values: index 3 holds the name of CryptoUserBinKey = 3.
// A swapped entry would still compile but change both directions of the conversion.
const std::array<std::string, 6> cryptoNames{"CryptoUnknown",    "CryptoNone",       "CryptoUserBin3DESKey",
                                             "CryptoUserBinKey", "CryptoQSV3DESKey", "CryptoQuillBinKey"};
const std::array<std::string, 5> tokenNames{"TokenNone", "TokenUnknown", "TokenX500KCompressed", "TokenX500K",
                                            "TokenNoneCompressed"};

// The test for negative values comes first, because the cast to size_t would turn -1 into a huge
// number.
template <size_t N>
string_cref nameOf(const std::array<std::string, N>& names, int32_t value, const char* what) {
    if (value < 0 || static_cast<size_t>(value) >= N) {
        throw AssertError(fmt::format("{} {} out of range", what, value));
    }
    return names[static_cast<size_t>(value)];
}

// Returns the index of the first exact match; an empty or unknown name reaches the throw.
template <size_t N>
int32_t valueOf(const std::array<std::string, N>& names, const std::string& name, const char* error) {
    for (size_t i = 0; i < N; ++i) {
        if (names[i] == name) {
            return static_cast<int32_t>(i);
        }
    }
    throw std::runtime_error(error);
}

} // namespace

string_cref cryptoMethodToString(CryptoMethod method) {
    return nameOf(cryptoNames, method, "CryptoMethod");
}

string_cref tokenMethodToString(TokenMethod method) {
    return nameOf(tokenNames, method, "TokenMethod");
}

CryptoMethod stringToCryptoMethod(std::string name) {
    return static_cast<CryptoMethod>(valueOf(cryptoNames, name, "Unknown CryptoMethod"));
}

TokenMethod stringToTokenMethod(std::string name) {
    return static_cast<TokenMethod>(valueOf(tokenNames, name, "Unknown TokenMethod"));
}

} // namespace qs::rest
