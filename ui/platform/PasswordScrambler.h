#pragma once
// PasswordScrambler turns a short secret (the remembered account password, the proxy password)
// into a printable, versioned and checksummed text with a 64-bit key, and back. It is not
// encryption: anyone holding the program and the key gets the secret back. It keeps the secret
// out of plain sight in the settings store and detects a wrong key or a damaged text.
//
// Byte form: version byte 3, a flags byte (1 compressed, 2 CRC-16 present, 4 SHA-1 present), then
// the chained body: one random byte, the integrity data (big-endian CRC-16 or the SHA-1 digest of
// the stored payload), the payload (the plain bytes or their qCompress form at level 9). Chaining
// XORs every body byte with key byte (i mod 8) and the previous chained byte. The text form is
// standard Base64 of the byte form.
//
// Failures never throw: the result is empty and lastError() tells why. A fresh object is made for
// every operation; it is not shared between threads.

#include <QByteArray>
#include <QString>

#include <array>
#include <cstdint>
#include <optional>

namespace qs::ui {

class PasswordScrambler {
public:
    enum class Compression { Automatic = 0, Always = 1, Never = 2 };
    enum class Protection { None = 0, Checksum = 1, Hash = 2 };
    enum Error { NoError = 0, NoKey = 1, UnknownVersion = 2, IntegrityFailed = 3 };

    PasswordScrambler();
    explicit PasswordScrambler(std::uint64_t key);

    void setKey(std::uint64_t key);
    void setCompressionMode(Compression mode) { compression_ = mode; }
    void setProtectionMode(Protection mode) { protection_ = mode; }

    QByteArray scramble(const QByteArray& plain);
    QString scrambleText(const QString& plain);
    QByteArray unscramble(const QByteArray& scrambled);
    QString unscrambleText(const QString& scrambled);

    int lastError() const { return lastError_; }

private:
    std::uint64_t key_ = 0;
    std::optional<std::array<std::uint8_t, 8>> keyBytes_;
    Compression compression_ = Compression::Automatic;
    Protection protection_ = Protection::Checksum;
    int lastError_ = NoError;
};

} // namespace qs::ui
