// Labels: crypto
#include "utils/Clock.h"
#include "utils/PasswordText.h"

#include "utils/CryptoAlgorithms.h"
#include "utils/HashInterface.h"
#include "utils/TimeUtil.h"

#include "tests/support/TestData.h"

#include <boost/test/data/test_case.hpp>
#include <boost/test/unit_test.hpp>

namespace bdata = boost::unit_test::data;
using qs::crypto::cryptBuffer;
using qs::crypto::decryptPassword;
using qs::crypto::EncProps;
using qs::crypto::encryptPassword;
using qs::crypto::md5Hex;
using qs::crypto::toString;
using qs::crypto::toVstring;
using qs::crypto::Vstring;

namespace {

// Printable secrets without zero bytes, of the given length.
std::string secretOf(size_t length) {
    std::string secret = qs::test::randomBytes(length, static_cast<unsigned>(length));
    for (auto& c : secret)
        c = static_cast<char>('!' + static_cast<unsigned char>(c) % 94);
    return secret;
}

// Restores the engine clock's test shift.
struct ClockShift {
    explicit ClockShift(int seconds) : old(qs::clock().fakeShift()) { qs::clock().setFakeShift(seconds); }
    ~ClockShift() { qs::clock().setFakeShift(old); }
    int old;
};

} // namespace

BOOST_AUTO_TEST_SUITE(PasswordTextTest)

// The round trip through the "{}|{}" pair that the command line prints and the local login
// splits at the first "|".
BOOST_DATA_TEST_CASE(pairRoundTrips, bdata::make({0, 1, 20, 254, 255, 256, 1000}), length) {
    const std::string secret = secretOf(static_cast<size_t>(length));
    const std::string keyText = md5Hex(secret);
    const std::string pair = encryptPassword(secret, keyText) + "|" + keyText;

    const size_t bar = pair.find('|');
    const std::string text = pair.substr(0, bar);
    BOOST_TEST(decryptPassword(text, pair.substr(bar + 1)) == secret);

    // 20 time bytes plus the secret padded to 255, enciphered in whole 16-byte blocks.
    const size_t plainSize = 20 + std::max<size_t>(secret.size(), 255);
    BOOST_TEST(text.size() == 2 * 16 * (plainSize / 16 + 1));
    if (secret.size() <= 255)
        BOOST_TEST(text.size() == 576u);
    BOOST_TEST(text.find_first_not_of("0123456789abcdef") == std::string::npos);
}

// The text is exactly time ‖ secret ‖ zero padding under AES256 keyed with the key text, so other
// programs that make or read it agree with us.
BOOST_AUTO_TEST_CASE(layoutOfTheEncipheredText) {
    const ClockShift shift(0);
    const std::string keyText = "keytext";
    const time_t before = qs::currentTime();
    const std::string text = encryptPassword("hunter2", keyText);
    const time_t after = qs::currentTime();

    const Vstring key = toVstring(keyText);
    const std::string plain =
        toString(cryptBuffer(Vstring().fromHexString(text), EncProps(false, "AES256", key, key)));
    BOOST_REQUIRE_EQUAL(plain.size(), 275u);
    const std::string stamp = plain.substr(0, 20);
    BOOST_TEST((stamp == qs::toIsoString(before) || stamp == qs::toIsoString(after)), stamp);
    BOOST_TEST(plain.substr(20, 7) == "hunter2");
    BOOST_TEST(plain.substr(27) == std::string(248, '\0'));
}

BOOST_AUTO_TEST_CASE(secretsCutAtZeroAndTimesDiffer) {
    BOOST_TEST(decryptPassword(encryptPassword(std::string("ab\0cd", 5), "k"), "k") == "ab");

    // Enciphered at different times, the same secret gives different texts.
    std::string first;
    {
        const ClockShift shift(-3600);
        first = encryptPassword("same", "k");
    }
    const std::string second = encryptPassword("same", "k");
    BOOST_TEST(first != second);
    BOOST_TEST(decryptPassword(first, "k") == decryptPassword(second, "k"));
}

// A wrong key text or a text encryptPassword did not make fails; it never yields the secret.
BOOST_AUTO_TEST_CASE(wrongKeyOrForeignTextFails) {
    const std::string secret = "correct horse battery staple";
    const std::string text = encryptPassword(secret, md5Hex(secret));
    // A wrong key fails on the padding in nearly every case; a text made now changes with the
    // clock, so the check uses one made at a fixed time, whose padding fails for certain.
    const Vstring rightKey = toVstring(md5Hex(secret));
    std::string plain = "2020-01-01T00:00:00Z" + secret;
    plain.resize(275, '\0');
    const std::string fixed = cryptBuffer(toVstring(plain), EncProps(true, "AES256", rightKey, rightKey)).toHexString();
    BOOST_TEST(decryptPassword(fixed, md5Hex(secret)) == secret);
    BOOST_CHECK_THROW(decryptPassword(fixed, md5Hex("something else")), std::runtime_error);
    for (const std::string& foreign : {std::string(), std::string("abc"), text.substr(0, 64),
                                       std::string(576, 'z'), text.substr(0, 575)})
        BOOST_CHECK_THROW(decryptPassword(foreign, md5Hex(secret)), std::exception);

    // Enciphered under the right key but shorter than the time prefix.
    const Vstring key = toVstring("k");
    const std::string tiny =
        cryptBuffer(toVstring("short"), EncProps(true, "AES256", key, key)).toHexString();
    BOOST_CHECK_THROW(decryptPassword(tiny, "k"), std::out_of_range);
}

BOOST_AUTO_TEST_SUITE_END()
