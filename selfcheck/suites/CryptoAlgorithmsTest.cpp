// A whole buffer enciphered with a key and IV derived from a password and a salt deciphers back
// to the same bytes, for both cipher names the engine uses.
#include "utils/CryptoAlgorithms.h"
#include "utils/Vstring.h"

#include <boost/test/unit_test.hpp>
#include <openssl/crypto.h>

#include <string>

namespace {

void cipherRoundTrip(const std::string& cipherName) {
    using namespace qs::crypto;
    OPENSSL_init_crypto(8, nullptr);
    const Vstring password = toVstring("580719264830571962048375");
    const Vstring salt = toVstring("90316257");
    const Vstring plainBytes = toVstring("Hello World What the deuce");
    const EncProps encProps(true, cipherName, password, salt);
    const Vstring encBytes = cryptBuffer(plainBytes, encProps);
    BOOST_CHECK(plainBytes != encBytes);
    const EncProps decProps(false, cipherName, password, salt);
    const Vstring decodedBytes = cryptBuffer(encBytes, decProps);
    BOOST_CHECK(decodedBytes == plainBytes);
}

} // namespace

BOOST_AUTO_TEST_CASE(AES_String) {
    cipherRoundTrip("AES256");
}

BOOST_AUTO_TEST_CASE(DES_String) {
    cipherRoundTrip("DES-EDE3");
}
