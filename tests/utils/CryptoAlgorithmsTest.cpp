// Labels: crypto
#include "utils/CryptoAlgorithms.h"

#include "utils/AssertError.h"

#include "tests/support/OpensslTool.h"
#include "tests/support/TestData.h"
#include "tests/support/TestSupport.h"

#include <boost/exception/diagnostic_information.hpp>
#include <boost/exception/get_error_info.hpp>
#include <boost/test/data/test_case.hpp>
#include <boost/test/unit_test.hpp>

#include <openssl/evp.h>

#include <atomic>
#include <thread>

namespace bdata = boost::unit_test::data;
using qs::crypto::cryptBuffer;
using qs::crypto::Cryptor;
using qs::crypto::EncProps;
using qs::crypto::KeptEncProps;
using qs::crypto::PasswordDeriveBytes;
using qs::crypto::toString;
using qs::crypto::toVstring;
using qs::crypto::Vstring;
using qs::test::opensslEncOptions;
using qs::test::randomBytes;
using qs::test::readFile;
using qs::test::runCommand;
using qs::test::shellQuote;
using qs::test::TempDir;
using qs::test::writeFile;

namespace {

// SHA1 straight from OpenSSL, so that the reference derivation below shares no code with the
// engine's digest layer.
Vstring sha1(const Vstring& data) {
    Vstring out(EVP_MAX_MD_SIZE);
    unsigned int length = 0;
    BOOST_REQUIRE(EVP_Digest(data.data(), data.size(), out.data(), &length, EVP_sha1(), nullptr));
    out.resize(length);
    return out;
}

Vstring concat(const Vstring& a, const Vstring& b) {
    Vstring out = a;
    out.insert(out.end(), b.begin(), b.end());
    return out;
}

Vstring slice(const Vstring& v, size_t from, size_t to) {
    return Vstring(v.begin() + static_cast<ptrdiff_t>(from),
                   v.begin() + static_cast<ptrdiff_t>(to));
}

// The stored-key derivation written out by hand: base = SHA1 applied 99 times to password ‖ salt,
// b0 = SHA1(base), bk = SHA1(decimal k ‖ base).
struct ReferenceKeys {
    Vstring key, iv;
};

ReferenceKeys referenceKeys(const std::string& cipher, const Vstring& password,
                            const Vstring& salt) {
    Vstring base = concat(password, salt);
    for (int i = 0; i < 99; ++i)
        base = sha1(base);
    auto block = [&](int k) {
        return k == 0 ? sha1(base) : sha1(concat(toVstring(std::to_string(k)), base));
    };
    const Vstring b0 = block(0), b1 = block(1), b2 = block(2);
    if (cipher == "AES256")
        return {concat(b0, slice(b1, 0, 12)), concat(slice(b0, 8, 16), slice(b2, 0, 8))};
    return {concat(b0, slice(b1, 0, 4)), {}};
}

struct Secret {
    std::string name;
    std::string password, salt;
};

std::ostream& operator<<(std::ostream& out, const Secret& secret) {
    return out << secret.name;
}

const Secret secrets[] = {
    {"digit", "7", "7"},
    {"distinct", "correct horse battery staple", "pepper and salt"},
    {"empty salt", "password", ""},
    {"binary", std::string("\0\x01\xFFkey", 6), randomBytes(40, 21)},
};

const std::string ciphers[] = {"AES256", "DES-EDE3"};

} // namespace

BOOST_AUTO_TEST_SUITE(CryptoAlgorithmsTest)

BOOST_DATA_TEST_CASE(keyDerivationMatchesReference, bdata::make(secrets) * bdata::make(ciphers),
                     secret, cipher) {
    const Vstring password = toVstring(secret.password), salt = toVstring(secret.salt);
    const EncProps props(true, cipher, password, salt);
    const ReferenceKeys expected = referenceKeys(cipher, password, salt);
    BOOST_TEST(props.key.toHexString() == expected.key.toHexString());
    BOOST_TEST(props.iv.toHexString() == expected.iv.toHexString());
    BOOST_TEST(props.key.size() == (cipher == "AES256" ? 32u : 24u));
    BOOST_TEST(props.iv.size() == (cipher == "AES256" ? 16u : 0u));
    BOOST_TEST(props.blockSize() == (cipher == "AES256" ? 16 : 8));

    // Built again, for the other direction: the same key and IV.
    const EncProps again(false, cipher, password, salt);
    BOOST_TEST((again.key == props.key));
    BOOST_TEST((again.iv == props.iv));
}

// The first 20 key bytes are PBKDF1 with SHA-1 and 100 iterations; OpenSSL's EVP_BytesToKey
// computes exactly that for its first block when given an 8-byte salt.
BOOST_AUTO_TEST_CASE(firstBlockIsPbkdf1) {
    const Vstring password = toVstring("pa55word"), salt = toVstring("8bytesal");
    unsigned char key[EVP_MAX_KEY_LENGTH], iv[EVP_MAX_IV_LENGTH];
    BOOST_REQUIRE(EVP_BytesToKey(EVP_aes_128_ecb(), EVP_sha1(), salt.data(), password.data(),
                                 static_cast<int>(password.size()), 100, key, iv) == 16);
    PasswordDeriveBytes derive(password, salt);
    const Vstring first = derive.GetBytes(16);
    BOOST_TEST(first.toHexString() == Vstring(key, key + 16).toHexString());
}

// A request that starts inside a block takes its first bytes from the saved output of block 0;
// where that would read past the saved bytes, or more than 16 of them, it is refused.
BOOST_AUTO_TEST_CASE(derivationOutsideTheSetUpPatternIsRefused) {
    struct Requests {
        size_t first, second;
    };
    for (const Requests r : {Requests{8, 4}, Requests{2, 18}}) {
        PasswordDeriveBytes derive(toVstring("p"), toVstring("s"));
        BOOST_TEST(derive.GetBytes(r.first).size() == r.first);
        BOOST_CHECK_THROW(derive.GetBytes(r.second), std::runtime_error);
    }
    PasswordDeriveBytes fresh(toVstring("p"), toVstring("s"));
    BOOST_TEST(fresh.GetBytes(0).empty());
    BOOST_TEST(fresh.GetBytes(20).size() == 20u);
    BOOST_TEST(fresh.GetBytes(7).size() == 7u);
}

BOOST_AUTO_TEST_CASE(unknownCipherIsNamed) {
    try {
        EncProps props(true, "NO-SUCH-CIPHER", toVstring("p"), toVstring("s"));
        BOOST_ERROR("an unknown cipher was accepted");
    } catch (const std::runtime_error& e) {
        BOOST_TEST(std::string(e.what()) == "Unknown cypher name NO-SUCH-CIPHER");
    }
}

// cryptBuffer against "openssl enc" with the derived key and IV, both directions, on real files.
BOOST_DATA_TEST_CASE(cryptBufferAgreesWithOpensslEnc,
                     bdata::make(ciphers) * bdata::make({0, 1, 7, 8, 15, 16, 17, 26, 1000, 100003}),
                     cipher, size) {
    TempDir dir;
    const EncProps enc(true, cipher, toVstring("content key"), toVstring("content key"));
    const EncProps dec(false, cipher, toVstring("content key"), toVstring("content key"));
    const std::string plain = randomBytes(static_cast<size_t>(size), static_cast<unsigned>(size));
    writeFile(dir / "plain", plain);

    const Vstring ours = cryptBuffer(toVstring(plain), enc);
    const size_t block = cipher == "AES256" ? 16 : 8;
    BOOST_TEST(ours.size() == block * (plain.size() / block + 1));

    int exitCode = -1;
    runCommand("openssl enc -e " + opensslEncOptions(enc) + " -in " + shellQuote(dir / "plain") +
                   " -out " + shellQuote(dir / "tool.enc"),
               &exitCode);
    BOOST_REQUIRE_EQUAL(exitCode, 0);
    BOOST_TEST(ours.toHexString() == toVstring(readFile(dir / "tool.enc")).toHexString());

    // And the tool reads what we wrote, and we read what it wrote.
    writeFile(dir / "ours.enc", toString(ours));
    const std::string back = runCommand("openssl enc -d " + opensslEncOptions(enc) + " -in " +
                                            shellQuote(dir / "ours.enc"),
                                        &exitCode);
    BOOST_TEST(exitCode == 0);
    BOOST_TEST(back == plain);
    BOOST_TEST(toString(cryptBuffer(toVstring(readFile(dir / "tool.enc")), dec)) == plain);
}

// A wrong key or damaged data must fail in the final step, never give plaintext quietly, and the
// error must not carry the password.
BOOST_DATA_TEST_CASE(wrongKeyOrDamageFailsInFinal, bdata::make(ciphers), cipher) {
    const std::string password = "s3cret-password";
    const EncProps enc(true, cipher, toVstring(password), toVstring(password));
    const Vstring sealed = cryptBuffer(toVstring("a text of some forty bytes, give or take"), enc);

    Vstring damaged = sealed;
    damaged.back() ^= 0x5A;
    const EncProps wrong(false, cipher, toVstring("another-password"),
                         toVstring("another-password"));
    const EncProps right(false, cipher, toVstring(password), toVstring(password));
    for (const auto& [input, props] :
         {std::pair{sealed, &wrong}, std::pair{damaged, &right}, std::pair{Vstring{}, &right}}) {
        try {
            cryptBuffer(input, *props);
            BOOST_ERROR("deciphering succeeded");
        } catch (const std::runtime_error& e) {
            BOOST_TEST(std::string(e.what()) == "final failed");
            const std::string* openssl = boost::get_error_info<qs::crypto::crypto>(e);
            BOOST_REQUIRE(openssl);
            BOOST_TEST(!openssl->empty());
            const std::string report = boost::diagnostic_information(e);
            BOOST_TEST(report.find(password) == std::string::npos);
            BOOST_TEST(report.find(props->key.toHexString()) == std::string::npos);
        }
    }
}

BOOST_AUTO_TEST_CASE(cryptorStates) {
    const EncProps props(true, "AES256", toVstring("k"), toVstring("k"));
    Cryptor cryptor(props);
    BOOST_TEST(cryptor.initialised());
    Vstring out(64);

    auto expectAssert = [&](auto call, const std::string& text) {
        try {
            call();
            BOOST_ERROR("no assertion: " << text);
        } catch (const qs::AssertError& e) {
            BOOST_TEST(std::string(e.what()) == text);
            BOOST_TEST(boost::get_error_info<qs::crypto::crypto>(e) != nullptr);
        }
        BOOST_TEST(cryptor.finished());
    };
    expectAssert([&] { cryptor.final(out.data()); }, "Finalizing not updated context");

    // An empty run still gives one block of padding: the tool's encryption of nothing.
    cryptor.resetContext();
    BOOST_TEST(cryptor.update(out.data(), nullptr, 0) == 0);
    BOOST_TEST(cryptor.final(out.data()) == 16);
    BOOST_TEST(cryptor.finished());
    BOOST_TEST(Vstring(out.begin(), out.begin() + 16).toHexString() ==
               cryptBuffer({}, props).toHexString());
    expectAssert([&] { cryptor.update(out.data(), out.data(), 1); }, "Using cleaned up context");

    // Restarting gives the same key and IV each time: token after token starts identically.
    const Vstring plain = toVstring("0123456789abcdefXYZ");
    Vstring first(64), second(64);
    for (Vstring* target : {&first, &second}) {
        cryptor.resetContext();
        int n = cryptor.update(target->data(), plain.data(), static_cast<int>(plain.size()));
        n += cryptor.final(target->data() + n);
        target->resize(static_cast<size_t>(n));
    }
    BOOST_TEST((first == second));
    BOOST_TEST((first == cryptBuffer(plain, props)));
}

BOOST_AUTO_TEST_CASE(setUpsAndRunsOnManyThreads) {
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 16; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 100; ++i) {
                const std::string& cipher = ciphers[(t + i) % 2];
                const Vstring secret = toVstring("key " + std::to_string(i));
                const Vstring plain =
                    toVstring(randomBytes(26, static_cast<unsigned>(t * 1000 + i)));
                const Vstring sealed = cryptBuffer(plain, EncProps(true, cipher, secret, secret));
                if (sealed.size() != 32 || sealed == plain ||
                    cryptBuffer(sealed, EncProps(false, cipher, secret, secret)) != plain)
                    ++failures;
            }
        });
    for (auto& thread : threads)
        thread.join();
    BOOST_TEST(failures.load() == 0);
}

// The kept set-up is the one a fresh derivation gives, for each call in turn: a change of any
// argument (another account's phrases, the other direction or cipher) is derived again, and a
// return to earlier arguments too.
BOOST_AUTO_TEST_CASE(keptSetUpFollowsItsArguments) {
    struct Call {
        bool encrypt;
        const char* cipher;
        const char* password;
        const char* salt;
    };
    const Call calls[] = {{true, "AES256", "phrase of ada", "phrase of ada"},
                          {true, "AES256", "phrase of ada", "phrase of ada"},
                          {true, "AES256", "phrase of bob", "phrase of bob"},
                          {true, "AES256", "user phrase", "phrase of bob"},
                          {false, "AES256", "user phrase", "phrase of bob"},
                          {false, "DES-EDE3", "user phrase", "phrase of bob"},
                          {true, "AES256", "phrase of ada", "phrase of ada"}};
    KeptEncProps kept;
    for (const Call& call : calls) {
        const EncProps got = kept.get(call.encrypt, call.cipher, call.password, call.salt);
        const EncProps fresh(call.encrypt, call.cipher, toVstring(call.password), toVstring(call.salt));
        BOOST_TEST(got.encrypt == fresh.encrypt);
        BOOST_TEST(got.cipherName == fresh.cipherName);
        BOOST_TEST((got.key == fresh.key), call.password);
        BOOST_TEST((got.iv == fresh.iv), call.password);
    }
}

BOOST_AUTO_TEST_SUITE_END()
