/*
 * Scrambles a secret under a 64-bit key and restores it. Scrambling optionally compresses,
 * computes the integrity data over the result, puts a random byte in front and chains it all;
 * unscrambling undoes these steps in reverse. The compression and protection modes steer
 * scrambling only, as the way back follows the stored flags byte. A key must be set before either
 * direction, and the text methods wrap the byte methods in Base64.
 */
#include "ui/platform/PasswordScrambler.h"

#include <QCryptographicHash>
#include <QRandomGenerator>
#include <QtEndian>
#include <QtGlobal>

namespace qs::ui {

namespace {

constexpr char kVersion = 3;
// These bits are stored in each scrambled text, so changing a value would make existing texts be
// misread.
constexpr char kFlagCompressed = 1;
constexpr char kFlagChecksum = 2;
constexpr char kFlagHash = 4;
constexpr int kChecksumSize = 2;
constexpr int kHashSize = 20;

quint16 checksumOf(const QByteArray& data) {
    // ISO 3309 CRC-16, as stored texts from every earlier version of the program carry it.
    return qChecksum(data.constData(), static_cast<uint>(data.size()));
}

QByteArray sha1Of(const QByteArray& data) {
    return QCryptographicHash::hash(data, QCryptographicHash::Sha1);
}

} // namespace

PasswordScrambler::PasswordScrambler() = default;

PasswordScrambler::PasswordScrambler(std::uint64_t key) {
    setKey(key);
}

void PasswordScrambler::setKey(std::uint64_t key) {
    // Zero counts as a key too: whether one was set is told by the optional, not by the value.
    key_ = key;
    std::array<std::uint8_t, 8> bytes{};
    for (int i = 0; i < 8; ++i) {
        // Lowest byte first, whatever the machine's byte order: key 0x0102030405060708 gives 08,
        // 07, up to 01.
        bytes[i] = static_cast<std::uint8_t>(key >> (8 * i));
    }
    keyBytes_ = bytes;
}

QByteArray PasswordScrambler::scramble(const QByteArray& plain) {
    if (!keyBytes_) {
        qWarning("No key set.");
        lastError_ = NoKey;
        return {};
    }
    char flags = 0;
    QByteArray payload = plain;
    if (compression_ == Compression::Always) {
        payload = qCompress(plain, 9);
        flags |= kFlagCompressed;
    } else if (compression_ == Compression::Automatic) {
        const QByteArray compressed = qCompress(plain, 9);
        // qCompress adds a length header and zlib framing, so a short secret usually grows and
        // stays plain.
        if (compressed.size() < plain.size()) {
            payload = compressed;
            flags |= kFlagCompressed;
        }
    }
    QByteArray integrity;
    if (protection_ == Protection::Checksum) {
        flags |= kFlagChecksum;
        integrity.resize(kChecksumSize);
        qToBigEndian(checksumOf(payload), integrity.data());
    } else if (protection_ == Protection::Hash) {
        flags |= kFlagHash;
        integrity = sha1Of(payload);
    }

    // The random first byte makes two scrambles of one secret differ everywhere after the chain.
    QByteArray body;
    body.reserve(1 + integrity.size() + payload.size());
    body.append(static_cast<char>(QRandomGenerator::global()->bounded(256)));
    body.append(integrity);
    body.append(payload);
    char previous = 0;
    for (int i = 0; i < body.size(); ++i) {
        // With key bytes 08 07 (hex), a random byte 10 becomes 10^08^00 = 18, and a following 41
        // becomes 41^07^18 = 5E.
        body[i] = static_cast<char>(body[i] ^ (*keyBytes_)[i % 8] ^ previous);
        previous = body[i];
    }

    // With the default modes "abc" stays uncompressed and gives 2 + 1 + 2 + 3 = 8 bytes, which is
    // 12 characters of Base64.
    QByteArray result;
    result.reserve(2 + body.size());
    result.append(kVersion);
    result.append(flags);
    result.append(body);
    lastError_ = NoError;
    return result;
}

QString PasswordScrambler::scrambleText(const QString& plain) {
    const QByteArray scrambled = scramble(plain.toUtf8());
    // A successful scramble holds at least version, flags and random byte, so empty can only mean
    // failure.
    if (scrambled.isEmpty()) {
        return {};
    }
    return QString::fromLatin1(scrambled.toBase64());
}

QByteArray PasswordScrambler::unscramble(const QByteArray& scrambled) {
    if (!keyBytes_) {
        qWarning("No key set.");
        lastError_ = NoKey;
        return {};
    }
    if (scrambled.size() < 3) {
        return {};
    }
    if (scrambled.at(0) != kVersion) {
        lastError_ = UnknownVersion;
        qWarning("Invalid version or not a cyphertext.");
        return {};
    }
    const char flags = scrambled.at(1);
    QByteArray body = scrambled.mid(2);
    char previous = 0;
    for (int i = 0; i < body.size(); ++i) {
        // The chained value is saved before it is overwritten, because the next byte was XORed
        // with it and not with the plain one: 5E^07^18 gives 41 again.
        const char chained = body[i];
        body[i] = static_cast<char>(chained ^ (*keyBytes_)[i % 8] ^ previous);
        previous = chained;
    }
    // The random byte goes only after the whole chain is undone, since the byte behind it depends
    // on it.
    body.remove(0, 1);

    if (flags & kFlagChecksum) {
        if (body.size() < kChecksumSize) {
            lastError_ = IntegrityFailed;
            return {};
        }
        const quint16 stored = qFromBigEndian<quint16>(body.constData());
        body.remove(0, kChecksumSize);
        if (stored != checksumOf(body)) {
            lastError_ = IntegrityFailed;
            return {};
        }
    } else if (flags & kFlagHash) {
        if (body.size() < kHashSize) {
            lastError_ = IntegrityFailed;
            return {};
        }
        const QByteArray stored = body.left(kHashSize);
        body.remove(0, kHashSize);
        if (stored != sha1Of(body)) {
            lastError_ = IntegrityFailed;
            return {};
        }
    }
    if (flags & kFlagCompressed) {
        // The packed form is kept because qUncompress returns empty both for damaged data and for
        // an empty secret; the length header at its front tells them apart.
        const QByteArray packed = body;
        body = qUncompress(packed);
        // Without integrity data a damaged payload shows only here.
        if (body.isEmpty() && packed.size() > 4 && qFromBigEndian<quint32>(packed.constData()) != 0) {
            lastError_ = IntegrityFailed;
            return {};
        }
    }
    lastError_ = NoError;
    return body;
}

QString PasswordScrambler::unscrambleText(const QString& scrambled) {
    return QString::fromUtf8(unscramble(QByteArray::fromBase64(scrambled.toLatin1())));
}

} // namespace qs::ui
