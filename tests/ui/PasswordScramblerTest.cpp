// The scrambled form of stored secrets: its byte layout (checked against texts made by an
// independent encoder), round trips in every mode, and each error code.
#include "ui/platform/PasswordScrambler.h"

#include <QtTest>

using qs::ui::PasswordScrambler;

namespace {

// The fixed texts below were made with this key; with another one they no longer decode.
constexpr std::uint64_t kKey = 0x0123456789abcdefULL;

} // namespace

// Failure and an empty secret both come back as an empty result, so the tests check lastError()
// along with the bytes. Most readers are fresh objects, which keeps an error from an earlier call
// out of the check.
class PasswordScramblerTest : public QObject {
    Q_OBJECT
private slots:
    void readsTextsOfTheKnownLayout_data() {
        QTest::addColumn<QString>("scrambled");
        QTest::addColumn<QByteArray>("plain");
        // Random byte 0x5a, big-endian X.25 CRC, plain payload (flags 2).
        QTest::newRow("checksum") << QStringLiteral("AwN8Rq5wHrFKFt9=") << QByteArray("secret");
        // Random byte 0x11, qCompress container (4-byte big-endian length, zlib level 9), flags 3.
        QTest::newRow("compressed") << QStringLiteral("AwP+uyWsy45lHCmXSN2k4cIytEsp") << QByteArray(200, 'A');
    }
    // Sets no modes on the reader: whether the payload is compressed has to come from the flags
    // byte of the text itself.
    void readsTextsOfTheKnownLayout() {
        QFETCH(QString, scrambled);
        QFETCH(QByteArray, plain);
        PasswordScrambler scrambler(kKey);
        QCOMPARE(scrambler.unscrambleText(scrambled).toUtf8(), plain);
        QCOMPARE(scrambler.lastError(), int(PasswordScrambler::NoError));
    }

    // The first two numbers are cast to the enums: compression 0 is automatic, 1 always, 2 never;
    // protection 0 is none, 1 checksum, 2 hash. The expected flags add up from 1 for compressed, 2
    // for checksum and 4 for hash, so a long text with automatic compression and a checksum gives
    // 1 + 2 = 3.
    void roundTripsInEveryMode_data() {
        QTest::addColumn<int>("compression");
        QTest::addColumn<int>("protection");
        QTest::addColumn<QString>("plain");
        QTest::addColumn<int>("flags");
        // The umlauts and the euro sign take several bytes in UTF-8, so a mix-up of characters and
        // bytes would show: 10 characters, 14 bytes.
        const QString shortText = QStringLiteral("pässwörd €");
        const QString longText = QStringLiteral("abc").repeated(100);
        QTest::newRow("short, automatic: stays plain") << 0 << 1 << shortText << 2;
        QTest::newRow("long, automatic: compressed") << 0 << 1 << longText << 3;
        QTest::newRow("always compressed") << 1 << 1 << shortText << 3;
        QTest::newRow("never compressed") << 2 << 1 << longText << 2;
        QTest::newRow("hash") << 0 << 2 << shortText << 4;
        QTest::newRow("no integrity data") << 2 << 0 << shortText << 0;
        QTest::newRow("empty") << 0 << 1 << QString() << 2;
    }
    void roundTripsInEveryMode() {
        QFETCH(int, compression);
        QFETCH(int, protection);
        QFETCH(QString, plain);
        QFETCH(int, flags);
        PasswordScrambler scrambler(kKey);
        scrambler.setCompressionMode(static_cast<PasswordScrambler::Compression>(compression));
        scrambler.setProtectionMode(static_cast<PasswordScrambler::Protection>(protection));
        const QByteArray bytes = scrambler.scramble(plain.toUtf8());
        // Byte 0 is the format version and byte 1 the flags. Both are readable without the key,
        // and stored texts depend on their places.
        QCOMPARE(bytes.at(0), char(3));
        QCOMPARE(int(bytes.at(1)), flags);
        // Reads with a new object that knows only the key, so modes left in the writer can't help.
        QCOMPARE(QString::fromUtf8(PasswordScrambler(kKey).unscramble(bytes)), plain);

        const QString text = scrambler.scrambleText(plain);
        PasswordScrambler reader(kKey);
        QCOMPARE(reader.unscrambleText(text), plain);
        QCOMPARE(reader.lastError(), int(PasswordScrambler::NoError));
    }

    void scramblingTwiceGivesDifferentTexts() {
        // The random first byte changes every chained byte after it; 8 tries make an equal pair
        // (a chance of 1 in 256 each) practically impossible.
        PasswordScrambler scrambler(kKey);
        const QString first = scrambler.scrambleText(QStringLiteral("secret"));
        bool differs = false;
        // Stops at the first text that differs, but the body still decodes that text before the
        // loop ends.
        for (int i = 0; i < 8 && !differs; ++i) {
            const QString again = PasswordScrambler(kKey).scrambleText(QStringLiteral("secret"));
            differs = again != first;
            QCOMPARE(PasswordScrambler(kKey).unscrambleText(again), QStringLiteral("secret"));
        }
        QVERIFY(differs);
    }

    void reportsEachError() {
        const QByteArray good = PasswordScrambler(kKey).scramble("secret");

        // The version byte is still right here, so a wrong key can only be noticed through the
        // checksum.
        PasswordScrambler otherKey(0xfedcba9876543210ULL);
        QVERIFY(otherKey.unscramble(good).isEmpty());
        QCOMPARE(otherKey.lastError(), int(PasswordScrambler::IntegrityFailed));

        QByteArray wrongVersion = good;
        // Changes the version alone; key and checksum stay good, so the error must come from the
        // version check.
        wrongVersion[0] = 2;
        PasswordScrambler reader(kKey);
        // Has to stand before the call that logs. The test also fails if the expected warning does
        // not appear.
        QTest::ignoreMessage(QtWarningMsg, "Invalid version or not a cyphertext.");
        QVERIFY(reader.unscramble(wrongVersion).isEmpty());
        QCOMPARE(reader.lastError(), int(PasswordScrambler::UnknownVersion));
        // Too short to be anything: empty, and the last error stays what it was.
        QVERIFY(reader.unscramble(QByteArray("\x03\x02", 2)).isEmpty());
        QCOMPARE(reader.lastError(), int(PasswordScrambler::UnknownVersion));
        QVERIFY(reader.unscramble(QByteArray("\x03", 1)).isEmpty());
        QCOMPARE(reader.lastError(), int(PasswordScrambler::UnknownVersion));

        // Checksum flag but no room for the checksum.
        PasswordScrambler shortBody(kKey);
        // The explicit length keeps the zero bytes, where a plain literal would end at the first
        // one. After version, flags and the random byte, one byte is left for a checksum of two.
        QVERIFY(shortBody.unscramble(QByteArray("\x03\x02\x00\x00", 4)).isEmpty());
        QCOMPARE(shortBody.lastError(), int(PasswordScrambler::IntegrityFailed));

        PasswordScrambler keyless;
        QTest::ignoreMessage(QtWarningMsg, "No key set.");
        QVERIFY(keyless.scramble("secret").isEmpty());
        QCOMPARE(keyless.lastError(), int(PasswordScrambler::NoKey));
        // A second object, so that NoKey must come from unscramble() and is not left over from
        // scramble() above.
        PasswordScrambler keyless2;
        QTest::ignoreMessage(QtWarningMsg, "No key set.");
        QVERIFY(keyless2.unscramble(good).isEmpty());
        QCOMPARE(keyless2.lastError(), int(PasswordScrambler::NoKey));
        // A key given later works.
        keyless2.setKey(kKey);
        QCOMPARE(keyless2.unscramble(good), QByteArray("secret"));
    }

    void everyDamagedByteIsDetected() {
        // The chain carries a flipped bit into the next byte too; the checksum or hash sees it.
        for (const auto protection : {PasswordScrambler::Protection::Checksum, PasswordScrambler::Protection::Hash}) {
            PasswordScrambler scrambler(kKey);
            scrambler.setProtectionMode(protection);
            const QByteArray good = scrambler.scramble("a longer secret of some length");
            // Starts after version and flags, since a changed version is a different error,
            // UnknownVersion.
            for (int i = 2; i < good.size(); ++i) {
                QByteArray damaged = good;
                // XOR with a single bit changes the byte whatever its value, so no round of the
                // loop tests undamaged data.
                damaged[i] = static_cast<char>(damaged[i] ^ 0x10);
                PasswordScrambler reader(kKey);
                QVERIFY2(reader.unscramble(damaged).isEmpty(), qPrintable(QStringLiteral("byte %1").arg(i)));
                QCOMPARE(reader.lastError(), int(PasswordScrambler::IntegrityFailed));
            }
        }
    }
};

QTEST_GUILESS_MAIN(PasswordScramblerTest)
#include "PasswordScramblerTest.moc"
