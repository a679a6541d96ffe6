// Labels: crypto
#include "utils/LzmaFilter.h"

#include "tests/support/FilterSupport.h"
#include "tests/support/TestData.h"
#include "tests/support/TestSupport.h"

#include <boost/test/data/test_case.hpp>
#include <boost/test/unit_test.hpp>

#include <ostream>

namespace bdata = boost::unit_test::data;
using qs::iostreams::lzma_compressor;
using qs::iostreams::lzma_decompressor;
using qs::iostreams::lzma_error;
using qs::iostreams::lzma_params;
using qs::test::pumpFile;
using qs::test::readFile;
using qs::test::runCommand;
using qs::test::shellQuote;
using qs::test::TempDir;
using qs::test::writeFile;

namespace {

constexpr std::streamsize kBuffer = 16384;

std::string compressible(std::size_t size) {
    std::string text;
    for (int line = 0; text.size() < size; ++line)
        text += "2024-01-01 12:00:00 | INFO    | log line number " + std::to_string(line) + "\r\n";
    text.resize(size);
    return text;
}

int run(const std::string& command) {
    int exitCode = -1;
    runCommand(command, &exitCode);
    return exitCode;
}

// Bytes 1 to 4 of a .lzma header: the dictionary size, little-endian.
uint32_t lzmaDictionarySize(const std::string& data) {
    uint32_t size = 0;
    for (int i = 4; i >= 1; --i)
        size = (size << 8) | static_cast<uint8_t>(data.at(i));
    return size;
}

} // namespace

BOOST_AUTO_TEST_SUITE(LzmaFilterTest)

// Every size through both containers and both chain directions, compressing on one kind of
// chain and decompressing on the other.
BOOST_DATA_TEST_CASE(roundTripsThroughEitherChain,
                     bdata::make({0, 1, 9216, 300000}) * bdata::make({false, true}) *
                         bdata::make({false, true}),
                     size, xz, compressOnInputChain) {
    TempDir dir;
    const auto original = dir / "orig", packed = dir / "lzma", extracted = dir / "extracted";
    const std::string content = qs::test::randomBytes(size / 2, static_cast<unsigned>(size)) +
                                compressible(size - size / 2);
    writeFile(original, content);

    pumpFile(lzma_compressor(lzma_params(3, xz), kBuffer), original, packed, compressOnInputChain);
    pumpFile(lzma_decompressor(kBuffer), packed, extracted, !compressOnInputChain);

    BOOST_TEST(readFile(extracted) == content);
    const std::string header = readFile(packed);
    BOOST_TEST(header.rfind("\xFD"
                            "7zXZ",
                            0) == (xz ? 0u : std::string::npos));
}

BOOST_AUTO_TEST_CASE(compressedFilesAreReadByTheXzTool) {
    TempDir dir;
    const auto original = dir / "orig", lzmaFile = dir / "a.lzma", xzFile = dir / "a.xz";
    const std::string content = compressible(200000) + qs::test::randomBytes(50000);
    writeFile(original, content);

    pumpFile(lzma_compressor(lzma_params(3, false), kBuffer), original, lzmaFile, true);
    pumpFile(lzma_compressor(lzma_params(6, true), kBuffer), original, xzFile, false);

    int exitCode = -1;
    BOOST_TEST(runCommand("xz --format=lzma -dc " + shellQuote(lzmaFile), &exitCode) == content);
    BOOST_TEST(exitCode == 0);
    BOOST_TEST(runCommand("xz -dc " + shellQuote(xzFile), &exitCode) == content);
    BOOST_TEST(exitCode == 0);
    // Rotated logs rely on the CRC32 integrity check.
    const std::string listing = runCommand("xz --robot --list " + shellQuote(xzFile));
    BOOST_TEST(listing.find("\tCRC32\t") != std::string::npos, listing);
    BOOST_TEST(run("xz --format=xz -t " + shellQuote(lzmaFile) + " 2>/dev/null") != 0);
}

// The legacy container takes its LZMA options from the preset: the dictionary size in the header
// shows which preset was used (level 0: 256 KiB, 3: 4 MiB, 9: 64 MiB).
BOOST_DATA_TEST_CASE(legacyContainerFollowsThePreset,
                     bdata::make({0u, 3u, 9u}) ^ bdata::make({1u << 18, 1u << 22, 1u << 26}), level,
                     dictionary) {
    TempDir dir;
    writeFile(dir / "orig", compressible(1000));
    pumpFile(lzma_compressor(lzma_params(level, false), kBuffer), dir / "orig", dir / "lzma", true);
    const std::string packed = readFile(dir / "lzma");
    BOOST_REQUIRE(packed.size() > 13);
    BOOST_TEST(static_cast<uint8_t>(packed[0]) == 0x5D); // lc=3, lp=0, pb=2
    BOOST_TEST(lzmaDictionarySize(packed) == dictionary);
}

// Files made by the xz tool, in both containers and with every integrity check of .xz.
BOOST_DATA_TEST_CASE(decompressorReadsXzToolOutput,
                     bdata::make({std::string("--format=lzma -3"), std::string("--format=xz -0"),
                                  std::string("--format=xz --check=crc64"),
                                  std::string("--format=xz --check=sha256 -9"),
                                  std::string("--format=xz --check=none")}),
                     options) {
    TempDir dir;
    const auto original = dir / "orig", packed = dir / "packed", extracted = dir / "extracted";
    const std::string content = qs::test::randomBytes(9216) + compressible(70000);
    writeFile(original, content);
    BOOST_REQUIRE(
        run("xz -zc " + options + " " + shellQuote(original) + " > " + shellQuote(packed)) == 0);

    pumpFile(lzma_decompressor(kBuffer), packed, extracted, false);
    BOOST_TEST(readFile(extracted) == content);
    pumpFile(lzma_decompressor(kBuffer), packed, extracted, true);
    BOOST_TEST(readFile(extracted) == content);
}

// Damaged input must fail loudly on either chain, never yield short or wrong content quietly.
// (.lzma carries no checksum: the flip chosen here is one the range decoder notices.)
BOOST_DATA_TEST_CASE(damagedInputFails,
                     bdata::make({std::string("truncated"), std::string("flipped"),
                                  std::string("foreign"), std::string("empty")}) *
                         bdata::make({false, true}) * bdata::make({false, true}),
                     damage, xz, inputChain) {
    TempDir dir;
    const auto original = dir / "orig", packed = dir / "packed", extracted = dir / "extracted";
    writeFile(original, qs::test::randomBytes(40000, 7));
    pumpFile(lzma_compressor(lzma_params(3, xz), kBuffer), original, packed, true);
    std::string data = readFile(packed);
    if (damage == "truncated")
        data.resize(data.size() / 2);
    else if (damage == "flipped")
        data[data.size() / 2] = static_cast<char>(data[data.size() / 2] ^ 0x01);
    else if (damage == "foreign")
        data = "this is plain text, not compressed data at all";
    else
        data.clear();
    writeFile(packed, data);

    BOOST_CHECK_THROW(pumpFile(lzma_decompressor(kBuffer), packed, extracted, inputChain),
                      lzma_error);
}

// Bytes after the end of the one stream are refused alike on both chains, wherever the stream
// ends relative to the buffers: `split` is the size of every buffer on the way (the filter's own,
// the chain's and the copy's), chosen so that the stream ends inside a buffer, exactly at its end,
// or one byte into the next.
BOOST_DATA_TEST_CASE(bytesAfterTheStreamAreRefusedOnEitherChain,
                     bdata::make({0, 1, 31, 32, 33, 5000}) * bdata::make({-1, 0, 1, -2000}) *
                         bdata::make({false, true}),
                     trailing, splitFromEnd, inputChain) {
    TempDir dir;
    const auto original = dir / "orig", packed = dir / "packed", extracted = dir / "extracted";
    const std::string content = compressible(60000) + qs::test::randomBytes(3000, 11);
    writeFile(original, content);
    pumpFile(lzma_compressor(lzma_params(3, true), kBuffer), original, packed, true);
    const std::string stream = readFile(packed);
    writeFile(packed, stream + std::string(static_cast<size_t>(trailing), '\x5A'));
    // -2000: a buffer far smaller than the stream, which ends somewhere inside one.
    const std::streamsize split = splitFromEnd == -2000
                                      ? 997
                                      : static_cast<std::streamsize>(stream.size()) + splitFromEnd;

    const auto pump = [&] {
        pumpFile(lzma_decompressor(split), packed, extracted, inputChain, split, split);
    };
    if (trailing == 0) {
        pump();
        BOOST_TEST((readFile(extracted) == content));
        return;
    }
    try {
        pump();
        BOOST_ERROR("trailing bytes were accepted");
    } catch (const lzma_error& e) {
        BOOST_TEST(std::string(e.what()).find("data follows the end of the stream") != std::string::npos,
                   e.what());
    } catch (const std::exception& e) {
        BOOST_ERROR("not an lzma_error: " << e.what());
    }
}

// A legacy header that asks for a 1 GiB dictionary: the decoder must refuse it rather than
// allocate that much.
BOOST_AUTO_TEST_CASE(decoderMemoryIsLimited) {
    TempDir dir;
    const auto original = dir / "orig", packed = dir / "packed", extracted = dir / "extracted";
    writeFile(original, compressible(5000));
    pumpFile(lzma_compressor(lzma_params(1, false), kBuffer), original, packed, true);
    std::string data = readFile(packed);
    data.replace(1, 4, std::string("\x00\x00\x00\x40", 4));
    writeFile(packed, data);

    try {
        pumpFile(lzma_decompressor(kBuffer), packed, extracted, true);
        BOOST_ERROR("a 1 GiB dictionary was accepted");
    } catch (const lzma_error& e) {
        BOOST_TEST(std::string(e.what()).find("memory limit") != std::string::npos, e.what());
    }
}

BOOST_AUTO_TEST_CASE(presetOutsideZeroToNineIsRefused) {
    BOOST_CHECK_THROW(lzma_compressor(lzma_params(10, true)), lzma_error);
    BOOST_CHECK_THROW(lzma_compressor(lzma_params(42, false)), lzma_error);
}

// A chain that is closed and reopened starts a new stream with the same filter object.
BOOST_AUTO_TEST_CASE(filterServesAnotherStreamAfterClose) {
    TempDir dir;
    writeFile(dir / "a", "first content");
    writeFile(dir / "b", compressible(30000));
    lzma_compressor compressor(lzma_params(3, false), kBuffer);
    lzma_decompressor decompressor(kBuffer);
    for (const char* name : {"a", "b", "a"}) {
        pumpFile(compressor, dir / name, dir / "packed", false);
        pumpFile(decompressor, dir / "packed", dir / "out", true);
        BOOST_TEST(readFile(dir / "out") == readFile(dir / name));
    }
}

BOOST_AUTO_TEST_SUITE_END()
