// The lzma compressor's legacy .lzma stream is read back by the decompressor, byte for byte.
#include "selfcheck/suites/SuiteSupport.h"
#include "utils/HashInterface.h"
#include "utils/LzmaFilter.h"

#include <boost/filesystem/operations.hpp>
#include <boost/iostreams/copy.hpp>
#include <boost/iostreams/device/file.hpp>
#include <boost/iostreams/filtering_stream.hpp>
#include <boost/test/unit_test.hpp>

#include <cstdlib>
#include <ctime>

namespace fs = boost::filesystem;
namespace io = boost::iostreams;

BOOST_AUTO_TEST_CASE(LzmaFilterTest) {
    std::srand(static_cast<unsigned>(std::time(nullptr)));
    const fs::path stem = fs::unique_path("%%%%-%%%%-%%%%-%%%%");
    const fs::path orig = fs::path(stem).replace_extension("orig");
    const fs::path extracted = fs::path(stem).replace_extension("extracted");
    const fs::path compressed = fs::path(stem).replace_extension("lzma");
    // 9216 bytes fit into one 16384-byte buffer, so the result depends on the filters passing on
    // what they hold when the streams are closed.
    qs::selfcheck::writeRandomFile(orig, 9216);
    const qs::crypto::Vstring origCrc = qs::crypto::HashInterface::hashFile("sha1", orig, 0, 0);
    {
        io::filtering_istream in;
        // The compressor works on the reading side: the copy pulls from it, and it pulls from the
        // file pushed after it. The decompressor below sits on the writing side, so the case
        // covers a filter in each direction.
        in.push(qs::iostreams::lzma_compressor(qs::iostreams::lzma_params(3, false), 16384));
        in.push(io::file_source(orig.string(), std::ios::binary));
        in.exceptions(std::ios::badbit | std::ios::failbit);
        io::filtering_ostream out;
        out.push(io::file_sink(compressed.string(), std::ios::binary));
        out.exceptions(std::ios::badbit | std::ios::failbit);
        io::copy(in, out, 16384);
    }
    {
        // A block of its own, entered after the first one has closed its streams; otherwise the
        // end of the compressed file might not be on disk yet.
        io::filtering_istream in;
        in.push(io::file_source(compressed.string(), std::ios::binary));
        in.exceptions(std::ios::badbit | std::ios::failbit);
        io::filtering_ostream out;
        out.push(qs::iostreams::lzma_decompressor(16384));
        out.push(io::file_sink(extracted.string(), std::ios::binary));
        out.exceptions(std::ios::badbit | std::ios::failbit);
        io::copy(in, out, 16384);
    }
    // Taken from the file on disk, not from the stream, so bytes lost on the way through the sink
    // would show too.
    const qs::crypto::Vstring processedCrc = qs::crypto::HashInterface::hashFile("sha1", extracted, 0, 0);
    BOOST_CHECK_EQUAL(origCrc.toHexString(), processedCrc.toHexString());
    fs::remove(orig);
    fs::remove(extracted);
    fs::remove(compressed);
}
