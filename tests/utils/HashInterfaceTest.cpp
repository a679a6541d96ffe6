// Labels: crypto
#include "utils/HashInterface.h"

#include "utils/AssertError.h"
#include "utils/ErrorInfo.h"

#include "tests/support/TestClock.h"
#include "tests/support/TestData.h"
#include "tests/support/TestSupport.h"

#include <boost/system/system_error.hpp>
#include <boost/test/data/test_case.hpp>
#include <boost/test/unit_test.hpp>

#include <chrono>
#include <sstream>
#include <thread>
#include <vector>

namespace bdata = boost::unit_test::data;
using qs::crypto::HashInterface;
using qs::crypto::toString;
using qs::crypto::toVstring;
using qs::crypto::Vstring;
using qs::test::randomBytes;
using qs::test::runCommand;
using qs::test::shellQuote;
using qs::test::TempDir;
using qs::test::writeFile;

namespace {

// The first word of a tool's output line: the hex digest of md5sum, sha1sum, sha256sum and of
// "openssl dgst -r".
std::string firstWord(const std::string& output) {
    // If the output has no separator, find_first_of returns npos and substr yields the whole text.
    return output.substr(0, output.find_first_of(" \t\n"));
}

// Feeds the output of a shell command to the tool's standard input and returns the digest it
// prints. The status of a pipeline is by default that of its last command, so the check covers the
// tool; a failure on the left side shows up as a differing digest.
std::string toolDigest(const std::string& tool, const std::string& shellInput) {
    int exitCode = -1;
    const std::string out = runCommand(shellInput + " | " + tool, &exitCode);
    BOOST_REQUIRE_EQUAL(exitCode, 0);
    return firstWord(out);
}

// Hex lets a key with zero bytes be passed on a command line, where an argument ends at the first
// zero.
std::string hexOf(const std::string& bytes) {
    return toVstring(bytes).toHexString();
}

// Ties a digest name as HashInterface takes it to the command that computes the same digest, with
// the digest's length in bytes.
struct DigestTool {
    std::string name;
    std::string tool;
    size_t length;
};

// Each digest is listed in upper and lower case, because both spellings must be accepted.
const DigestTool digestTools[] = {
    {"MD5", "md5sum", 16},   {"md5", "md5sum", 16},       {"SHA1", "sha1sum", 20},
    {"sha1", "sha1sum", 20}, {"SHA256", "sha256sum", 32}, {"sha256", "sha256sum", 32},
};

// Boost.Test prints the sample of a failing data-driven case, which needs this operator.
std::ostream& operator<<(std::ostream& out, const DigestTool& tool) {
    return out << tool.name;
}

// Named byte strings for data-driven cases, so that a failure prints the name, not the bytes.
struct Sample {
    std::string name;
    std::string bytes;
};

std::ostream& operator<<(std::ostream& out, const Sample& sample) {
    return out << sample.name;
}


} // namespace

BOOST_AUTO_TEST_SUITE(HashInterfaceTest)

BOOST_AUTO_TEST_CASE(hexTextForms) {
    Vstring bytes;
    // Both cases of hex digit are read, but lower case is written.
    BOOST_TEST(bytes.fromHexString("0A0b").toHexString() == "0a0b");
    BOOST_TEST((bytes == Vstring{0x0A, 0x0B}));
    // The object still holds the two bytes parsed above, so an empty result shows that refused
    // text does not leave old content behind.
    BOOST_TEST(bytes.fromHexString("abc").empty()); // odd length
    BOOST_TEST(bytes.fromHexString("").empty());
    BOOST_TEST((bytes.fromHexString("00fFa5") == Vstring{0x00, 0xFF, 0xA5}));
    BOOST_TEST(Vstring{}.toHexString() == "");

    Vstring all;
    // The counter is an int because a uint8_t would wrap from 255 to 0 and the loop would never
    // end.
    for (int i = 0; i < 256; ++i)
        all.push_back(static_cast<uint8_t>(i));
    const std::string hex = all.toHexString();
    BOOST_TEST(hex.size() == 512u);
    BOOST_TEST(hex.find_first_not_of("0123456789abcdef") == std::string::npos);
    BOOST_TEST((Vstring().fromHexString(hex) == all));

    // The explicit length keeps the zero bytes; without it the string would stop after "a".
    const std::string withZeros("a\0b\0", 4);
    BOOST_TEST(toVstring(withZeros).size() == 4u);
    BOOST_TEST(toString(toVstring(withZeros)) == withZeros);
}

// Digests of real files against the coreutils tools: whole files, files through the object fed in
// pieces, and byte ranges.
BOOST_DATA_TEST_CASE(digestsAgreeWithCoreutils, bdata::make(digestTools), tool) {
    TempDir dir;
    const auto file = dir / "data.bin";
    const std::string content = randomBytes(1300000, 3); // crosses two 512000-byte blocks
    writeFile(file, content);

    const std::string expected = toolDigest(tool.tool, "cat " + shellQuote(file));
    // Offset 0 and size 0 together mean the whole file.
    const Vstring whole = HashInterface::hashFile(tool.name, file, 0, 0);
    BOOST_TEST(whole.size() == tool.length);
    BOOST_TEST(whole.toHexString() == expected);
    BOOST_TEST(HashInterface::hash(tool.name, toVstring(content)).toHexString() == expected);

    HashInterface object(tool.name);
    BOOST_TEST(object.blockSize() == 64);
    // 1300000 bytes make 16 pieces of 77777 and a last one of 55568, which std::min cuts to fit.
    // As 77777 is not a multiple of the 64-byte block, a partly filled block has to be carried
    // from one update to the next.
    for (size_t at = 0; at < content.size(); at += 77777)
        object.update(content.data() + at, std::min<size_t>(77777, content.size() - at));
    // An empty update must leave the digest as it is.
    object.update(Vstring{});
    BOOST_TEST(object.digest().toHexString() == expected);

    // The offset counts from zero, and a size of 0 means up to the end of the file.
    struct Range {
        uintmax_t offset, size;
    };
    // The second range starts one byte before the 512000 boundary and ends one byte past 1024000,
    // so it touches three blocks. The last one is the file's final byte alone.
    for (const Range range : {Range{1, 10}, Range{511999, 512002}, Range{700000, 0}, Range{0, 1},
                              Range{0, 1300000}, Range{1299999, 1}}) {
        // tail counts bytes from 1, so offset 0 becomes "+1". For size 0 the head command is left
        // out, since "head -c 0" would print nothing.
        const std::string rangeTool = toolDigest(
            tool.tool, "tail -c +" + std::to_string(range.offset + 1) + " " + shellQuote(file) +
                           (range.size ? " | head -c " + std::to_string(range.size) : ""));
        BOOST_TEST(
            HashInterface::hashFile(tool.name, file, range.offset, range.size).toHexString() ==
                rangeTool,
            "offset " << range.offset << " size " << range.size);
    }
}

BOOST_AUTO_TEST_CASE(emptyInputAndFinalisation) {
    TempDir dir;
    writeFile(dir / "empty", "");
    // The well-known MD5 digest of empty input.
    const std::string emptyMd5 = "d41d8cd98f00b204e9800998ecf8427e";
    BOOST_TEST(HashInterface::hashFile("MD5", dir / "empty", 0, 0).toHexString() == emptyMd5);
    BOOST_TEST(HashInterface::hash("SHA1", Vstring{}).size() == 20u);
    BOOST_TEST((HashInterface::hash("SHA1", Vstring{}) == HashInterface::hash("sha1", Vstring{})));

    HashInterface object("MD5");
    // The first call to digest finalises the object; later calls must return the same bytes.
    const Vstring first = object.digest();
    BOOST_TEST(first.toHexString() == emptyMd5);
    BOOST_TEST((object.digest() == first));
    try {
        object.update(toVstring("late"));
        // BOOST_ERROR records the failure and goes on, so the checks after the handler still run.
        BOOST_ERROR("update after digest was accepted");
    } catch (const qs::AssertError& e) {
        BOOST_TEST(std::string(e.what()) == "Digest finalized");
    }
    // The refused update must not have disturbed the finished digest.
    BOOST_TEST((object.digest() == first));
}

// hashFile over an open stream: offset 0 starts where the stream stands (standard input is hashed
// this way), the stream stays open, and a size past the end is an error, not a short digest.
BOOST_AUTO_TEST_CASE(openStreams) {
    TempDir dir;
    const auto file = dir / "data.bin";
    const std::string content = randomBytes(600000, 5);
    writeFile(file, content);

    FILE* stream = std::fopen(file.string().c_str(), "rb");
    BOOST_REQUIRE(stream);
    // Moves the stream to byte 1000, so hashing with offset 0 must match the content from there
    // on, not the whole file.
    std::fseek(stream, 1000, SEEK_SET);
    BOOST_TEST((HashInterface::hashFile("sha256", stream, 0, 0) ==
                HashInterface::hash("sha256", toVstring(content.substr(1000)))));
    // The previous call has read to the end of the stream. A nonzero offset is therefore counted
    // from the start of the file, not from the current position.
    BOOST_TEST((HashInterface::hashFile("sha256", stream, 5, 0) ==
                HashInterface::hash("sha256", toVstring(content.substr(5)))));
    // Only 1000 bytes follow offset 599000 in a file of 600000, so a size of 1001 is one too many.
    BOOST_CHECK_THROW(HashInterface::hashFile("sha256", stream, 599000, 1001), std::runtime_error);
    std::fclose(stream);

    try {
        // The cast selects the overload that takes an open stream.
        HashInterface::hashFile("sha1", static_cast<FILE*>(nullptr), 0, 0);
        BOOST_ERROR("a null stream was accepted");
    } catch (const qs::AssertError& e) {
        BOOST_TEST(std::string(e.what()) == "File descriptor is NULL");
    }
}

BOOST_AUTO_TEST_CASE(missingFileNamesThePath) {
    TempDir dir;
    const auto missing = dir / "no such file";
    try {
        HashInterface::hashFile("md5", missing, 0, 0);
        BOOST_ERROR("a missing file was hashed");
    } catch (const boost::system::system_error& e) {
        BOOST_TEST(e.code().value() == ENOENT);
        BOOST_TEST(std::string(e.what()).find("fopen error") != std::string::npos);
        // get_error_info returns null when the exception carries no such value, hence the check
        // before the pointer is used.
        const qs::Path* path = boost::get_error_info<qs::path_info>(e);
        BOOST_REQUIRE(path);
        BOOST_TEST(*path == missing);
    }
}

BOOST_AUTO_TEST_CASE(unknownDigestFailsAfterRetries) {
    // Unknown names are retried with a pause in between; the pauses take no time here.
    qs::test::InstantPauses clock;
    std::vector<std::chrono::nanoseconds> pauses;
    // The callback records each pause by reference, so the vector must outlive the lookups below.
    clock.onPause([&](std::chrono::nanoseconds pause) { pauses.push_back(pause); });
    try {
        HashInterface::hash("no-such-digest", toVstring("x"));
        BOOST_ERROR("an unknown digest was accepted");
    } catch (const std::runtime_error& e) {
        BOOST_TEST(std::string(e.what()) == "Unknown message digest no-such-digest");
    }
    // Six lookups with a pause of a second before each of the last five.
    BOOST_TEST((pauses == std::vector<std::chrono::nanoseconds>(5, std::chrono::seconds(1))));
    // The lookups from here on may pause as well and would add to the same vector, so the exact
    // count has to be compared before them.
    BOOST_CHECK_THROW(HashInterface("no-such-digest"), std::runtime_error);
    BOOST_CHECK_THROW(HashInterface::hmac("no-such-digest", {}, {}), std::runtime_error);
}

// Three messages, four keys and two digests combine to 24 runs of the case below.
const Sample hmacMessages[] = {
    {"rfc2202", "what do ya want for nothing?"}, {"empty", ""}, {"random", randomBytes(1000, 9)}};
// Empty, short, binary with zero bytes, and longer than the 64-byte block (hashed first).
const Sample hmacKeys[] = {{"Jefe", "Jefe"},
                           {"empty", ""},
                           {"zeros", std::string("k\0e\0y", 5)},
                           {"long", randomBytes(131, 11)}};

// HMAC against "openssl dgst -mac HMAC", with the message first and the key second.
BOOST_DATA_TEST_CASE(hmacAgreesWithOpenssl,
                     bdata::make(hmacMessages) * bdata::make(hmacKeys) *
                         bdata::make({std::string("sha1"), std::string("SHA256")}),
                     message, key, digest) {
    TempDir dir;
    const auto file = dir / "message";
    writeFile(file, message.bytes);
    // The tool takes no empty hex key; an empty text key is the same key.
    const std::string keyOption =
        key.bytes.empty() ? "-hmac ''" : "-mac HMAC -macopt hexkey:" + hexOf(key.bytes);
    // The -r form prints the digest first on the line, which is what firstWord relies on.
    const std::string expected =
        toolDigest("openssl dgst -" + digest + " " + keyOption + " -r", "cat " + shellQuote(file));
    const Vstring mac = HashInterface::hmac(digest, toVstring(message.bytes), toVstring(key.bytes));
    BOOST_TEST(mac.toHexString() == expected);
    // Swapping key and message must give another code, which would expose mixed-up arguments. The
    // pair of two empty strings is left out because swapping it changes nothing.
    if (message.bytes != key.bytes)
        BOOST_TEST(HashInterface::hmac(digest, toVstring(key.bytes), toVstring(message.bytes))
                       .toHexString() != expected);
}

BOOST_AUTO_TEST_CASE(hmacKnownAnswer) {
    // RFC 2202, test case 2.
    BOOST_TEST(
        HashInterface::hmac("sha1", toVstring("what do ya want for nothing?"), toVstring("Jefe"))
            .toHexString() == "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79");
}

// The decimal form, checked against md5sum's hex digest converted byte by byte.
const Sample md5Texts[] = {{"abc", "abc"},
                           {"password", "password"},
                           {"utf8 with zero", std::string("p\xC3\xA4ss w\0rd", 11)},
                           {"random", randomBytes(300, 13)}};

// Builds the expected text from the tool's hex digest: each pair of digits is one byte, written in
// decimal without padding or separator. So 90 gives "144" and 01 gives just "1".
BOOST_DATA_TEST_CASE(md5HexIsDecimalBytes, bdata::make(md5Texts), sample) {
    const std::string& text = sample.bytes;
    TempDir dir;
    writeFile(dir / "text", text);
    const std::string hex = toolDigest("md5sum", "cat " + shellQuote(dir / "text"));
    std::string expected;
    for (size_t i = 0; i < hex.size(); i += 2)
        expected += std::to_string(std::stoi(hex.substr(i, 2), nullptr, 16));

    const std::string decimal = qs::crypto::md5Hex(text);
    BOOST_TEST(decimal == expected);
    // Sixteen bytes of one to three decimal digits each give between 16 and 48 characters.
    BOOST_TEST(decimal.size() >= 16u);
    BOOST_TEST(decimal.size() <= 48u);
    BOOST_TEST(decimal.find_first_not_of("0123456789") == std::string::npos);
}

BOOST_AUTO_TEST_CASE(md5HexFixedValues) {
    // Empty text gives an empty result, not the decimal form of the digest of empty input.
    BOOST_TEST(qs::crypto::md5Hex("") == "");
    // md5("abc") = 90 01 50 98 3c d2 4f b0 d6 96 3f 7d 28 e1 7f 72
    BOOST_TEST(qs::crypto::md5Hex("abc") == "14418015260210791762141506312540225127114");
}

// Eight threads each compute 200 digests through the static call and 200 through an object of
// their own, 3200 in all. They share only the constant input and the expected value, so a wrong
// digest would point to state shared inside the digest code.
BOOST_AUTO_TEST_CASE(staticDigestsRunOnManyThreads) {
    const Vstring data = toVstring(randomBytes(10000, 17));
    const Vstring expected = HashInterface::hash("SHA256", data);
    // The threads only count mismatches and the check is made after joining, because Boost.Test's
    // assertions are not thread-safe.
    std::atomic<int> mismatches{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 200; ++i) {
                if (HashInterface::hash("SHA256", data) != expected)
                    ++mismatches;
                HashInterface object("sha256");
                object.update(data);
                if (object.digest() != expected)
                    ++mismatches;
            }
        });
    // The threads hold references to this function's locals, so they must all end before it
    // returns.
    for (auto& thread : threads)
        thread.join();
    BOOST_TEST(mismatches.load() == 0);
}

BOOST_AUTO_TEST_SUITE_END()
