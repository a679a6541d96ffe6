// The cipher filter gives back every byte, for byte counts on and around its token boundaries
// and the cipher's block size, with one cipher run per stream and with 512000-byte tokens.
#include "utils/CryptoAlgorithms.h"
#include "utils/CryptoFilter.h"
#include "utils/HashFilter.h"
#include "utils/HashInterface.h"

#include <boost/exception/diagnostic_information.hpp>
#include <boost/filesystem/operations.hpp>
#include <boost/iostreams/copy.hpp>
#include <boost/iostreams/device/file.hpp>
#include <boost/iostreams/filtering_stream.hpp>
#include <boost/ref.hpp>
#include <boost/test/unit_test.hpp>

#include <cstdint>
#include <fstream>
#include <iostream>
#include <string>

using namespace qs::crypto;
namespace fs = boost::filesystem;
namespace io = boost::iostreams;

namespace {

struct Algo {
    std::string name;
    int64_t blockSize;
};

const Algo algo{"AES256", 16};
// The token size is 32000 cipher blocks of 16 bytes, so a token boundary is also a block boundary.
constexpr int64_t TokenX500K = 512000;
// 512000 / 16384 = 31.25, so the copy's chunks do not line up with the tokens and the filter has
// to cope with a token that ends inside a chunk.
constexpr std::streamsize copyBufferSize = 16384;

// Removes the file when the run ends, however it ends.
struct FileGuard {
    explicit FileGuard(fs::path path) : path(std::move(path)) {}
    // The error_code overload keeps the destructor from throwing, and a file that was never
    // created, because an earlier step failed, does no harm here.
    ~FileGuard() {
        boost::system::error_code error;
        fs::remove(path, error);
    }
    // A copy would delete the file when it went out of scope, while the first guard still stood
    // for it.
    FileGuard(const FileGuard&) = delete;
    FileGuard& operator=(const FileGuard&) = delete;
    fs::path path;
};

// Enciphers a file of the given size while reading it, deciphers the result while writing it, and
// compares the SHA-1 of the source with that of the deciphered bytes. The same token size goes to
// both directions. Failures leave as exceptions, a digest mismatch as a failed check.
void cryptoTest(const EncProps& encProps, const EncProps& decProps, size_t token, int64_t size) {
    try {
        const fs::path stem = fs::current_path() / fs::unique_path("%%%%-%%%%-%%%%-%%%%");
        const FileGuard orig(fs::path(stem).replace_extension("orig"));
        const FileGuard processed(fs::path(stem).replace_extension("processed"));
        const FileGuard encrypted(fs::path(stem).replace_extension("encrypted"));
        {
            std::ofstream file(orig.path.string(), std::ios::out | std::ios::binary);
            if (!file) {
                throw "Create random file failed";
            }
        }
        // Grows the empty file to the wanted size without writing its content, which keeps even
        // the largest case cheap to set up. The file must exist and be closed by then, hence the
        // block above.
        fs::resize_file(orig.path, static_cast<uintmax_t>(size));
        const Vstring origCrc = HashInterface::hashFile("SHA1", orig.path, 0, 0);
        HashFilter hash("sha1");
        {
            io::filtering_istream in;
            // An input chain is read from the last element pushed to the first: file, cipher, then
            // the copy.
            in.push(CryptoFilter(encProps, token));
            in.push(io::file_source(orig.path.string(), std::ios::binary));
            in.exceptions(std::ios::badbit | std::ios::failbit);
            std::ofstream out(encrypted.path.string(), std::ios::out | std::ios::binary);
            out.exceptions(std::ios::badbit | std::ios::failbit);
            io::copy(in, out, copyBufferSize);
        }
        {
            std::ifstream in(encrypted.path.string(), std::ios::in | std::ios::binary);
            in.exceptions(std::ios::badbit | std::ios::failbit);
            io::filtering_ostream out;
            // An output chain runs in the order pushed: the deciphered bytes pass the digest and
            // then reach the file.
            out.push(CryptoFilter(decProps, token));
            // Pushed by reference because the chain stores a copy of a filter given by value; the
            // digest would then build up in that copy and not in the object read below.
            out.push(boost::ref(hash));
            out.push(io::file_sink(processed.path.string(), std::ios::binary));
            out.exceptions(std::ios::badbit | std::ios::failbit);
            io::copy(in, out, copyBufferSize);
        }
        // Read after the block has closed the chain, since a cipher can release its last bytes
        // only when it learns that the input has ended.
        const Vstring processedInputOutputCrc = hash.digest();
        BOOST_CHECK_EQUAL(origCrc.toHexString(), processedInputOutputCrc.toHexString());
    } catch (const boost::exception& error) {
        // BOOST_CHECK_NO_THROW tells little about what was thrown, so the details are printed here
        // before the exception goes on to it.
        std::cout << boost::diagnostic_information(error, true) << std::endl;
        throw;
    }
}

} // namespace

BOOST_AUTO_TEST_CASE(CryptoTest) {
    const Vstring password = toVstring("7");
    const EncProps encProps(true, algo.name, password, password);
    const EncProps decProps(false, algo.name, password, password);
    // Token 0 stands for a single cipher run over the whole stream. With two token settings and 18
    // sizes the loop makes 36 round trips.
    for (const size_t token : {size_t{0}, size_t{512000}}) {
        // Two bytes are less than one cipher block, so the whole content lies in the padded last
        // block.
        BOOST_CHECK_NO_THROW(cryptoTest(encProps, decProps, token, 2));
        BOOST_CHECK_NO_THROW(cryptoTest(encProps, decProps, token, TokenX500K));
        BOOST_CHECK_NO_THROW(cryptoTest(encProps, decProps, token, TokenX500K - 1));
        BOOST_CHECK_NO_THROW(cryptoTest(encProps, decProps, token, TokenX500K + 1));
        BOOST_CHECK_NO_THROW(cryptoTest(encProps, decProps, token, TokenX500K - 2));
        BOOST_CHECK_NO_THROW(cryptoTest(encProps, decProps, token, TokenX500K + 2));
        // One block off the token, 511984 and 512016 bytes, still a multiple of 16; the next pair,
        // 511982 and 512018, is off the block boundary as well.
        BOOST_CHECK_NO_THROW(cryptoTest(encProps, decProps, token, TokenX500K - algo.blockSize));
        BOOST_CHECK_NO_THROW(cryptoTest(encProps, decProps, token, TokenX500K + algo.blockSize));
        BOOST_CHECK_NO_THROW(cryptoTest(encProps, decProps, token, TokenX500K - algo.blockSize - 2));
        BOOST_CHECK_NO_THROW(cryptoTest(encProps, decProps, token, TokenX500K + algo.blockSize + 2));
        BOOST_CHECK_NO_THROW(cryptoTest(encProps, decProps, token, 2 * TokenX500K));
        BOOST_CHECK_NO_THROW(cryptoTest(encProps, decProps, token, 2 * TokenX500K - 2));
        BOOST_CHECK_NO_THROW(cryptoTest(encProps, decProps, token, 2 * TokenX500K + 2));
        BOOST_CHECK_NO_THROW(cryptoTest(encProps, decProps, token, 2 * TokenX500K - algo.blockSize));
        BOOST_CHECK_NO_THROW(cryptoTest(encProps, decProps, token, 2 * TokenX500K + algo.blockSize));
        BOOST_CHECK_NO_THROW(cryptoTest(encProps, decProps, token, 2 * TokenX500K - algo.blockSize - 2));
        BOOST_CHECK_NO_THROW(cryptoTest(encProps, decProps, token, 2 * TokenX500K + algo.blockSize + 2));
        // 51200003 bytes: a hundred full tokens followed by a rest of 3 bytes.
        BOOST_CHECK_NO_THROW(cryptoTest(encProps, decProps, token, 100 * TokenX500K + 3));
    }
}
