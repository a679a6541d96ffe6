// Labels: crypto
#include "utils/CryptoFilter.h"

#include "utils/HashInterface.h"

#include "tests/support/FilterSupport.h"
#include "tests/support/OpensslTool.h"
#include "tests/support/TestData.h"
#include "tests/support/TestSupport.h"

#include <boost/exception/get_error_info.hpp>
#include <boost/test/data/test_case.hpp>
#include <boost/test/unit_test.hpp>

#include <optional>

namespace bdata = boost::unit_test::data;
using qs::crypto::cryptBuffer;
using qs::crypto::CryptoFilter;
using qs::crypto::EncProps;
using qs::crypto::toString;
using qs::crypto::toVstring;
using qs::crypto::Vstring;
using qs::test::LimitedSink;
using qs::test::pumpFile;
using qs::test::randomBytes;
using qs::test::readFile;
using qs::test::runCommand;
using qs::test::shellQuote;
using qs::test::TempDir;
using qs::test::writeFile;

namespace {

constexpr size_t T = 512000;

const Vstring contentKey = toVstring("5");

EncProps props(const std::string& cipher, bool encrypt) {
    return EncProps(encrypt, cipher, contentKey, contentKey);
}

// The stored token format built from whole-buffer runs: every token of T plaintext bytes is a run
// of its own from the same key and IV.
std::string expectedStream(const std::string& plain, const std::string& cipher, size_t token) {
    const EncProps enc = props(cipher, true);
    if (plain.empty())
        return {};
    if (token == 0)
        return toString(cryptBuffer(toVstring(plain), enc));
    std::string stream;
    for (size_t at = 0; at < plain.size(); at += token)
        stream += toString(cryptBuffer(toVstring(plain.substr(at, token)), enc));
    return stream;
}

struct Failure {
    std::string what;
    std::string nested; // empty when none
    std::optional<bool> encrypting;
};

// What a failing chain threw: its text, the nested cause's text and the direction tag.
template <typename Call>
Failure failureOf(Call call) {
    try {
        call();
    } catch (const std::ios_base::failure& e) {
        Failure failure{e.what(), {}, {}};
        if (const bool* encrypting = boost::get_error_info<qs::crypto::is_encryption>(e))
            failure.encrypting = *encrypting;
        if (const auto* nested = boost::get_error_info<qs::crypto::nested_exception_ptr>(e)) {
            try {
                boost::rethrow_exception(*nested);
            } catch (const std::exception& cause) {
                failure.nested = cause.what();
            }
        }
        return failure;
    }
    BOOST_ERROR("no failure");
    return {};
}

struct EndedSource {
    typedef char char_type;
    typedef boost::iostreams::source_tag category;
    std::streamsize read(char*, std::streamsize) { return -1; }
};

} // namespace

BOOST_AUTO_TEST_SUITE(CryptoFilterTest)

// Sizes around token and block boundaries, both ciphers, with and without tokens. Each plaintext
// is enciphered on one kind of chain and deciphered on the other, both ways round.
BOOST_DATA_TEST_CASE(roundTripsAroundBoundaries,
                     bdata::make({std::string("AES256"), std::string("DES-EDE3")}) *
                         bdata::make({size_t{0}, T}) *
                         bdata::make({size_t{0}, size_t{1}, size_t{2}, T - 18, T - 16, T - 2, T - 1,
                                      T, T + 1, T + 2, T + 16, T + 18, 2 * T - 2, 2 * T, 2 * T + 2,
                                      3 * T + 5}),
                     cipher, token, size) {
    TempDir dir;
    const std::string plain = randomBytes(size, static_cast<unsigned>(size + token));
    writeFile(dir / "plain", plain);
    const std::string expected = expectedStream(plain, cipher, token);
    const CryptoFilter enc(props(cipher, true), token), dec(props(cipher, false), token);

    for (const bool encipherOnInputChain : {true, false}) {
        pumpFile(enc, dir / "plain", dir / "sealed", encipherOnInputChain);
        const std::string sealed = readFile(dir / "sealed");
        BOOST_TEST(sealed.size() == expected.size(), "input chain: " << encipherOnInputChain);
        BOOST_TEST((sealed == expected), "input chain: " << encipherOnInputChain);

        pumpFile(dec, dir / "sealed", dir / "opened", !encipherOnInputChain);
        BOOST_TEST((readFile(dir / "opened") == plain), "input chain: " << !encipherOnInputChain);
    }
}

// The token stream against the openssl tool run on each T-byte piece of the file in turn.
BOOST_DATA_TEST_CASE(tokenStreamAgreesWithOpensslEnc,
                     bdata::make({std::string("AES256"), std::string("DES-EDE3")}) *
                         bdata::make({size_t{0}, T}),
                     cipher, token) {
    TempDir dir;
    writeFile(dir / "plain", randomBytes(2 * T + 1234, 8));
    const EncProps enc = props(cipher, true);
    const std::string options = qs::test::opensslEncOptions(enc);
    const std::string pieces =
        token == 0 ? "cp plain piece.0" : "split -b " + std::to_string(token) + " -d plain piece.";
    int exitCode = -1;
    runCommand("cd " + shellQuote(dir.path()) + " && " + pieces +
                   " && for f in piece.*; do openssl enc -e " + options +
                   " -in $f || exit 1; done > tool.sealed",
               &exitCode);
    BOOST_REQUIRE_EQUAL(exitCode, 0);

    pumpFile(CryptoFilter(enc, token), dir / "plain", dir / "sealed", true);
    BOOST_TEST((readFile(dir / "sealed") == readFile(dir / "tool.sealed")));
}

// Chains pushed with buffers far smaller than a token, even smaller than a block, still give the
// same bytes.
BOOST_DATA_TEST_CASE(smallChainBuffersGiveTheSameStream, bdata::make({1, 5, 17, 4096}), buffer) {
    TempDir dir;
    const std::string plain = randomBytes(2 * T + 3, 4);
    writeFile(dir / "plain", plain);
    const std::string expected = expectedStream(plain, "AES256", T);
    for (const bool inputChain : {true, false}) {
        pumpFile(CryptoFilter(props("AES256", true), T), dir / "plain", dir / "sealed", inputChain,
                 buffer, 1000);
        BOOST_TEST((readFile(dir / "sealed") == expected));
        pumpFile(CryptoFilter(props("AES256", false), T), dir / "sealed", dir / "opened",
                 !inputChain, buffer, 1000);
        BOOST_TEST((readFile(dir / "opened") == plain));
    }
}

// Damage to the end of a token (where the padding lies), a cut stream and a wrong key fail with
// "final failed" on either chain. CBC carries no integrity check of its own, so a flip inside a
// token yields wrong plaintext; that is caught by the content digest the download compares,
// which the last row shows.
BOOST_DATA_TEST_CASE(damagedStreamsFail,
                     bdata::make({std::string("last byte"), std::string("end of first token"),
                                  std::string("padding of first token"), std::string("cut short"),
                                  std::string("wrong key"), std::string("inside a token")}) *
                         bdata::make({true, false}),
                     damage, inputChain) {
    TempDir dir;
    const std::string plain = randomBytes(T + 5000, 6);
    std::string sealed = expectedStream(plain, "AES256", T);
    EncProps opener = props("AES256", false);
    if (damage == "last byte")
        sealed.back() ^= 0x01;
    else if (damage == "end of first token")
        sealed[T + 15] ^= 0x40;
    else if (damage == "padding of first token")
        sealed[T - 1] ^= 0x02; // the last byte of the block before, XORed into the padding
    else if (damage == "cut short")
        sealed.resize(sealed.size() - 1);
    else if (damage == "wrong key")
        opener = EncProps(false, "AES256", toVstring("6"), toVstring("6"));
    else
        sealed[1000] ^= 0x01;
    writeFile(dir / "sealed", sealed);

    if (damage == "inside a token") {
        pumpFile(CryptoFilter(opener, T), dir / "sealed", dir / "opened", inputChain);
        BOOST_TEST((qs::crypto::HashInterface::hashFile("MD5", dir / "opened", 0, 0) !=
                    qs::crypto::HashInterface::hash("MD5", toVstring(plain))));
        return;
    }
    const Failure failure = failureOf(
        [&] { pumpFile(CryptoFilter(opener, T), dir / "sealed", dir / "opened", inputChain); });
    // On an output chain the last token is finished when the chain closes.
    const bool lastToken = damage == "last byte" || damage == "cut short";
    const std::string expected =
        inputChain ? "read error" : (lastToken ? "close error" : "write error");
    BOOST_TEST(failure.what.rfind(expected, 0) == 0u, failure.what);
    BOOST_TEST(failure.nested == "final failed");
    BOOST_REQUIRE(failure.encrypting);
    BOOST_TEST(*failure.encrypting == false);
}

// A sink that stops taking bytes ends the stream with "write error" / "stream closed"; the filter
// then takes nothing and reads as ended until it is closed, which resets it for a new stream.
BOOST_AUTO_TEST_CASE(refusingSinkEndsTheStream) {
    for (const bool encrypt : {true, false}) {
        const std::string input =
            encrypt ? randomBytes(1000, 2) : expectedStream(randomBytes(1000, 2), "AES256", 0);
        CryptoFilter filter(props("AES256", encrypt), 0);
        std::string taken;
        LimitedSink sink{&taken, 100};
        const Failure failure = failureOf(
            [&] { filter.write(sink, input.data(), static_cast<std::streamsize>(input.size())); });
        BOOST_TEST(failure.what.rfind("write error", 0) == 0u, failure.what);
        BOOST_TEST(failure.nested == "stream closed");
        BOOST_REQUIRE(failure.encrypting);
        BOOST_TEST(*failure.encrypting == encrypt);

        BOOST_TEST(filter.write(sink, input.data(), 10) == 0);
        EndedSource source;
        char buffer[64];
        BOOST_TEST(filter.read(source, buffer, sizeof buffer) == -1);

        filter.close(sink, std::ios_base::out);
        std::string all;
        LimitedSink open{&all, SIZE_MAX};
        BOOST_TEST(filter.write(open, input.data(), static_cast<std::streamsize>(input.size())) ==
                   static_cast<std::streamsize>(input.size()));
        filter.close(open, std::ios_base::out);
        const EncProps reverse = props("AES256", !encrypt);
        BOOST_TEST((toString(cryptBuffer(toVstring(all), reverse)) == input));
    }
}

// A copy never inherits stream state: chains copy the filter they are given, possibly mid-way.
BOOST_AUTO_TEST_CASE(copyStartsAFreshStream) {
    const std::string plain = randomBytes(50000, 12);
    CryptoFilter original(props("DES-EDE3", true), T);
    std::string scratch;
    LimitedSink sink{&scratch, SIZE_MAX};
    original.write(sink, plain.data(), 777);

    CryptoFilter copy(original);
    std::string sealed;
    LimitedSink target{&sealed, SIZE_MAX};
    copy.write(target, plain.data(), static_cast<std::streamsize>(plain.size()));
    copy.close(target, std::ios_base::out);
    BOOST_TEST((sealed == expectedStream(plain, "DES-EDE3", T)));
    BOOST_TEST(copy.optimal_buffer_size() == static_cast<std::streamsize>(T));
}

BOOST_AUTO_TEST_CASE(bufferSizesAndTokenChecks) {
    BOOST_TEST(CryptoFilter(props("AES256", true), T).optimal_buffer_size() == 512000);
    BOOST_TEST(CryptoFilter(props("AES256", false), T).optimal_buffer_size() == 512016);
    BOOST_TEST(CryptoFilter(props("DES-EDE3", false), T).optimal_buffer_size() == 512008);
    BOOST_TEST(CryptoFilter(props("AES256", false), 0).optimal_buffer_size() == 512000);
    // Tokens that are not whole blocks could not be cut apart again when deciphering.
    BOOST_CHECK_THROW(CryptoFilter(props("AES256", true), 1000), std::invalid_argument);
    BOOST_CHECK_NO_THROW(CryptoFilter(props("DES-EDE3", true), 1000));
}

BOOST_AUTO_TEST_SUITE_END()
