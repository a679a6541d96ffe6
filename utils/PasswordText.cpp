/*
 * Turns a secret into hexadecimal ciphertext and back. Encryption puts the current time before the
 * zero-padded secret; decryption skips that prefix by its length alone, without reading the time,
 * and cuts the rest at the first zero byte. Both directions take their cipher settings from one
 * helper, so they agree on cipher and key.
 */
#include "utils/PasswordText.h"

#include "utils/CryptoAlgorithms.h"
#include "utils/TimeUtil.h"

#include <boost/throw_exception.hpp>

#include <openssl/crypto.h>

#include <algorithm>
#include <stdexcept>

namespace qs::crypto {

namespace {

constexpr size_t paddedSecretSize = 255;

EncProps passwordProps(bool encrypt, const std::string& keyText) {
    const Vstring key = toVstring(keyText);
    return EncProps(encrypt, cipherAES256, key, key);
}

// Wipes a buffer that held a secret in the clear.
void wipe(Vstring& bytes) {
    OPENSSL_cleanse(bytes.data(), bytes.size());
}

} // namespace

std::string encryptPassword(std::string secret, const std::string& keyText) {
    // A 5-byte secret grows to 255; with 20 characters of time, 275 bytes are enciphered, padded
    // to 288.
    if (secret.size() < paddedSecretSize)
        secret.resize(paddedSecretSize, '\0');
    Vstring plain = toVstring(toIsoString(currentTime()) + secret);
    OPENSSL_cleanse(secret.data(), secret.size());
    const Vstring sealed = cryptBuffer(plain, passwordProps(true, keyText));
    wipe(plain);
    return sealed.toHexString();
}

std::string decryptPassword(const std::string& passwordText, const std::string& keyText) {
    static const size_t timeTextSize = toIsoString(currentTime()).size();
    Vstring plain =
        cryptBuffer(Vstring().fromHexString(passwordText), passwordProps(false, keyText));
    if (plain.size() < timeTextSize) {
        wipe(plain);
        BOOST_THROW_EXCEPTION(std::out_of_range("Encrypted password text holds no time prefix"));
    }
    auto begin = plain.begin() + static_cast<ptrdiff_t>(timeTextSize);
    // Without a zero byte, the whole rest is the secret.
    const std::string secret(begin, std::find(begin, plain.end(), VstringValueType{0}));
    wipe(plain);
    return secret;
}

} // namespace qs::crypto
