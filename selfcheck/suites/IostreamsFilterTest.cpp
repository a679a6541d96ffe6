// The transfer layer's full chain, read side digest-compress-digest-encipher-digest and write
// side digest-decipher-digest-decompress-digest: equal digests at each pair of mirror points
// and a processed file equal to the test file.
#include "selfcheck/suites/SuiteSupport.h"
#include "utils/CryptoAlgorithms.h"
#include "utils/CryptoFilter.h"
#include "utils/HashFilter.h"
#include "utils/HashInterface.h"
#include "utils/LzmaFilter.h"

#include <boost/filesystem/operations.hpp>
#include <boost/iostreams/copy.hpp>
#include <boost/iostreams/device/file.hpp>
#include <boost/iostreams/filtering_stream.hpp>
#include <boost/ref.hpp>
#include <boost/test/unit_test.hpp>

#include <cstdlib>
#include <ctime>

using namespace qs::crypto;
namespace fs = boost::filesystem;
namespace io = boost::iostreams;

BOOST_AUTO_TEST_CASE(ComplexFilterTest) {
    std::srand(static_cast<unsigned>(std::time(nullptr)));
    const fs::path orig = fs::current_path() / fs::unique_path("%%%%-%%%%-%%%%-%%%%");
    const fs::path processed = fs::current_path() / fs::unique_path("%%%%-%%%%-%%%%-%%%%");
    // 1054720 = 2 x 512000 + 30720, so the test file is longer than two cipher tokens, and it is
    // no multiple of the 16384-byte copy buffer either.
    qs::selfcheck::writeRandomFile(orig, 1054720);
    const Vstring origCrc = HashInterface::hashFile("sha1", orig, 0, 0);
    // The six digests live outside the block and enter the chains by reference, so they can be
    // read after the chains are gone.
    HashFilter hashInEncrypted("sha1");
    HashFilter hashInCompressed("sha1");
    HashFilter hashIn("sha1");
    HashFilter hashOutEncrypted("sha1");
    HashFilter hashOutCompressed("sha1");
    HashFilter hashOut("sha1");
    const Vstring password = toVstring("7");
    {
        io::filtering_istream in;
        // Input chains are read from the last push to the first, so the data goes from the file
        // through hashIn, the compressor, hashInCompressed and the cipher, and meets this digest
        // last.
        in.push(boost::ref(hashInEncrypted));
        in.push(CryptoFilter(EncProps(true, "AES256", password, password), 512000));
        in.push(boost::ref(hashInCompressed));
        in.push(qs::iostreams::lzma_compressor(qs::iostreams::lzma_params(3, false), 16384));
        in.push(boost::ref(hashIn));
        in.push(io::file_source(orig.string(), std::ios::binary));
        in.exceptions(std::ios::badbit | std::ios::failbit);
        io::filtering_ostream out;
        // Output chains run in push order, so this digest sees the enciphered bytes first, just as
        // they left the reading side.
        out.push(boost::ref(hashOutEncrypted));
        out.push(CryptoFilter(EncProps(false, "AES256", password, password), 512000));
        out.push(boost::ref(hashOutCompressed));
        out.push(qs::iostreams::lzma_decompressor(16384));
        out.push(boost::ref(hashOut));
        out.push(io::file_sink(processed.string(), std::ios::binary));
        out.exceptions(std::ios::badbit | std::ios::failbit);
        // One copy drives both chains with no file in between: deciphering and decompressing begin
        // while the source is still being read.
        io::copy(in, out, 16384);
    }
    // Comparing at each mirror point narrows down a failure: if the enciphered digests agree and
    // these differ, the fault lies in the cipher step and not in the compressor.
    BOOST_CHECK_EQUAL(hashInCompressed.digest().toHexString(), hashOutCompressed.digest().toHexString());
    BOOST_CHECK_EQUAL(hashInEncrypted.digest().toHexString(), hashOutEncrypted.digest().toHexString());
    BOOST_CHECK_EQUAL(origCrc.toHexString(), hashIn.digest().toHexString());
    BOOST_CHECK_EQUAL(origCrc.toHexString(), hashOut.digest().toHexString());
    // hashOut covers what was handed to the sink; this digest covers what really reached the disk.
    const Vstring processedCrc = HashInterface::hashFile("sha1", processed, 0, 0);
    BOOST_CHECK_EQUAL(origCrc.toHexString(), processedCrc.toHexString());
    fs::remove(orig);
    fs::remove(processed);
}
