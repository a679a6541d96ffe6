#pragma once
// The reversible text form in which the engine passes and keeps a secret such as the account
// password: lower-case hexadecimal of the AES-256-CBC encryption, under a key text, of the
// enciphering time ("%Y-%m-%dT%H:%M:%SZ", UTC) followed by the secret padded with zero bytes to
// 255 bytes. A secret of up to 255 bytes gives 576 characters. Callers key it with md5Hex of the
// secret and pass the pair on as "<password text>|<key text>".
//
// The text is stored in configuration files and sent by other programs, so its form is fixed.
// Secrets never appear in an error text. Pure functions (plus the clock), safe on any thread.

#include <string>

namespace qs::crypto {

// Fails only where the cipher fails.
std::string encryptPassword(std::string secret, const std::string& keyText);

// The secret, up to its first zero byte. A wrong key text or a text that encryptPassword did not
// make fails with the cipher's "final failed" in nearly every case (a padding that happens to
// pass gives meaningless text); a deciphered text too short to hold the time throws
// std::out_of_range.
std::string decryptPassword(const std::string& passwordText, const std::string& keyText);

} // namespace qs::crypto
