#pragma once
// Options that make the openssl command-line tool use a cipher set-up's raw key and IV, so that
// tests can check the engine's ciphers against it.

#include "utils/CryptoAlgorithms.h"

#include <string>

namespace qs::test {

// For "openssl enc -e|-d <options>": "AES256" is aes-256-cbc, "DES-EDE3" ECB triple DES (no IV).
inline std::string opensslEncOptions(const crypto::EncProps& props) {
    if (props.cipherName == "AES256")
        return "-aes-256-cbc -K " + props.key.toHexString() + " -iv " + props.iv.toHexString();
    return "-des-ede3 -K " + props.key.toHexString();
}

} // namespace qs::test
