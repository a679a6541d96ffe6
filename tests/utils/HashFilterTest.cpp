// Labels: crypto
#include "utils/HashFilter.h"

#include "utils/CryptoFilter.h"
#include "utils/LzmaFilter.h"

#include "tests/support/FilterSupport.h"
#include "tests/support/TestData.h"
#include "tests/support/TestSupport.h"

#include <boost/core/ref.hpp>
#include <boost/iostreams/copy.hpp>
#include <boost/iostreams/device/file.hpp>
#include <boost/iostreams/filtering_stream.hpp>
#include <boost/test/data/test_case.hpp>
#include <boost/test/unit_test.hpp>

namespace bdata = boost::unit_test::data;
namespace io = boost::iostreams;
using qs::crypto::EncProps;
using qs::crypto::HashFilter;
using qs::crypto::HashInterface;
using qs::crypto::toVstring;
using qs::crypto::Vstring;
using qs::test::LimitedSink;
using qs::test::randomBytes;
using qs::test::readFile;
using qs::test::runCommand;
using qs::test::shellQuote;
using qs::test::TempDir;
using qs::test::writeFile;

// Runs bytes through HashFilter inside Boost.Iostreams chains and compares its digest with an
// independent one, from sha1sum or from HashInterface. The filters are pushed by reference, so the
// digest can be read from the test's own object once the chain is gone. The cases go from a single
// filter on a read or write chain, through a sink that takes only part of the data, to complete
// chains with compression and encryption.
BOOST_AUTO_TEST_SUITE(HashFilterTest)

// The digest of a file passed through the filter on either kind of chain equals sha1sum's, and
// the bytes pass unchanged.
BOOST_DATA_TEST_CASE(digestsWhatPasses,
                     bdata::make({0, 1, 31999, 32000, 700001}) * bdata::make({true, false}), size,
                     inputChain) {
    TempDir dir;
    const std::string content = randomBytes(static_cast<size_t>(size), 14);
    writeFile(dir / "in", content);
    HashFilter filter("sha1");
    // The sizes 31999 and 32000 lie just below and exactly at this value, and 700001 bytes would
    // fill 21 such buffers and part of another.
    BOOST_TEST(filter.optimal_buffer_size() == 32000);

    if (inputChain) {
        io::filtering_istream in;
        // A chain stores a copy of what is pushed. Without boost::ref the copy would do the
        // hashing and the local filter's digest would cover no data.
        in.push(boost::ref(filter));
        in.push(io::file_source((dir / "in").string(), std::ios::binary));
        io::copy(in, io::file_sink((dir / "out").string(), std::ios::binary), 16384);
    } else {
        io::filtering_ostream out;
        out.push(boost::ref(filter));
        out.push(io::file_sink((dir / "out").string(), std::ios::binary));
        io::copy(io::file_source((dir / "in").string(), std::ios::binary), out, 16384);
    }

    // Both chains are local to the branches above, so by now they are destroyed and the output
    // file is complete.
    BOOST_TEST((readFile(dir / "out") == content));
    // A SHA-1 digest has 20 bytes, so the tool's line begins with 40 hex digits.
    const std::string tool = runCommand("sha1sum " + shellQuote(dir / "in")).substr(0, 40);
    BOOST_TEST(filter.digest().toHexString() == tool);
}

// On the write side only the bytes the sink accepted count.
BOOST_AUTO_TEST_CASE(writeSideDigestsAcceptedBytesOnly) {
    const std::string content = randomBytes(1000, 15);
    std::string taken;
    LimitedSink sink{&taken, 300};
    HashFilter filter("MD5");
    // The sink takes 300 of the 1000 bytes and then none of the remaining 700. A caller offers
    // refused bytes again, so hashing them at the first attempt would count them twice.
    BOOST_TEST(filter.write(sink, content.data(), 1000) == 300);
    BOOST_TEST(filter.write(sink, content.data() + 300, 700) == 0);
    BOOST_TEST((filter.digest() == HashInterface::hash("MD5", toVstring(content.substr(0, 300)))));
}

// The upload and download chains end to end, with no enciphered or compressed byte on disk:
// plain -> lzma -> cipher on a read chain, cipher -> lzma -> plain on a write chain, with a digest
// at every stage. Each stage's digest must agree across the two chains.
BOOST_AUTO_TEST_CASE(digestsAtEveryStageOfTheTransferChains) {
    TempDir dir;
    const auto testFile = dir / "plain", processed = dir / "processed";
    // Random bytes hardly compress, so the cipher stage also receives more than two full lots of
    // 512000 bytes (1024000).
    writeFile(testFile, randomBytes(1054720, 16));
    const Vstring origCrc = HashInterface::hashFile("sha1", testFile, 0, 0);
    // Both property objects must carry the same cipher and the same two strings; only the
    // direction flag differs.
    const EncProps enc(true, "AES256", toVstring("3"), toVstring("3"));
    const EncProps dec(false, "AES256", toVstring("3"), toVstring("3"));
    constexpr size_t token = 512000;

    // The six filters are declared outside the inner block because their digests are read after
    // the chains have been destroyed.
    HashFilter hashInEncrypted("sha1"), hashInCompressed("sha1"), hashIn("sha1");
    HashFilter hashOutEncrypted("sha1"), hashOutCompressed("sha1"), hashOut("sha1");
    {
        io::filtering_istream read;
        // Data on a read chain flows from the last element pushed to the first, and on a write
        // chain from the first to the last. That is why both chains are pushed in the same order,
        // from the enciphered end to the plain end.
        read.push(boost::ref(hashInEncrypted));
        read.push(qs::crypto::CryptoFilter(enc, token));
        read.push(boost::ref(hashInCompressed));
        read.push(qs::iostreams::lzma_compressor(qs::iostreams::lzma_params(3, false), 16384));
        read.push(boost::ref(hashIn));
        read.push(io::file_source(testFile.string(), std::ios::binary));
        // By default a standard stream only records a failure in its state bits. With this mask a
        // failing stage raises an exception instead of passing for the end of the data.
        read.exceptions(std::ios::badbit | std::ios::failbit);

        io::filtering_ostream write;
        write.push(boost::ref(hashOutEncrypted));
        write.push(qs::crypto::CryptoFilter(dec, token));
        write.push(boost::ref(hashOutCompressed));
        write.push(qs::iostreams::lzma_decompressor(16384));
        write.push(boost::ref(hashOut));
        write.push(io::file_sink(processed.string(), std::ios::binary));
        write.exceptions(std::ios::badbit | std::ios::failbit);

        io::copy(read, write, 16384);
    }

    BOOST_TEST(hashInCompressed.digest().toHexString() == hashOutCompressed.digest().toHexString());
    BOOST_TEST(hashInEncrypted.digest().toHexString() == hashOutEncrypted.digest().toHexString());
    BOOST_TEST(origCrc.toHexString() == hashIn.digest().toHexString());
    BOOST_TEST(origCrc.toHexString() == hashOut.digest().toHexString());
    // Hashing the written file again also covers the last step, from the final filter to the disk.
    BOOST_TEST(origCrc.toHexString() ==
               HashInterface::hashFile("sha1", processed, 0, 0).toHexString());
}

BOOST_AUTO_TEST_SUITE_END()
