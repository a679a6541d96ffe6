#pragma once
// Boost.Iostreams filters that compress into and decompress from liblzma's two containers.
// Uploaded object content goes into the legacy .lzma ("alone") container, rotated logs into .xz
// with a CRC32 check; the decompressor tells the two apart by itself and decodes one stream.
//
// They live in qs::iostreams rather than boost::iostreams because Boost ships filters of the
// same names that write only .xz and cannot read .lzma.
//
// Both are dual-use symmetric filters: push them on an input or an output chain. Copies share
// one liblzma stream (as every Boost symmetric filter does), so a filter belongs to one chain
// and one thread at a time. Closing the chain frees the stream; the filter can then serve
// another stream. Failures (corrupt, truncated or foreign input, bytes after the end of the
// stream, a decoder that would need more than 100 MiB, an out-of-range preset) throw lzma_error,
// on either kind of chain.

#include <boost/iostreams/constants.hpp>
#include <boost/iostreams/filter/symmetric.hpp>
#include <boost/iostreams/pipeline.hpp>

#include <cstdint>
#include <ios>
#include <memory>
#include <string>

namespace qs::iostreams {

namespace lzma {
inline constexpr uint32_t default_compression = 6;
inline constexpr uint32_t best_compression = 9;
// The most memory the decoder may take; a stream that needs more is refused.
inline constexpr uint64_t decoder_memory_limit = 100ull * 1024 * 1024;
} // namespace lzma

// How to compress: a preset level 0 to 9 and the container (.xz when `xz` is set, else .lzma).
struct lzma_params {
    lzma_params(uint32_t level = lzma::default_compression, bool xz = true)
        : level(level), xz(xz) {}
    uint32_t level;
    bool xz;
};

class lzma_error : public std::ios_base::failure {
public:
    // code is liblzma's lzma_ret value; the message says what went wrong in words.
    lzma_error(int code, const std::string& message);
    int error() const { return code_; }

private:
    int code_;
};

namespace detail {

// The liblzma stream behind one filter, in the shape Boost's symmetric_filter drives. The stream
// is started on first use and ended by close().
class lzma_engine {
public:
    typedef char char_type;

    lzma_engine(const lzma_params& params, bool compress);
    ~lzma_engine();
    lzma_engine(const lzma_engine&) = delete;
    lzma_engine& operator=(const lzma_engine&) = delete;

    // Moves bytes from [src_begin, src_end) to [dest_begin, dest_end), advancing both; flush
    // means no input follows. False once the stream has ended and no input follows.
    bool filter(const char*& src_begin, const char* src_end, char*& dest_begin, char* dest_end,
                bool flush);
    void close();

private:
    struct Stream;
    void start();
    bool afterEnd(const char* src_begin, const char* src_end, bool flush);

    lzma_params params_;
    bool compress_;
    bool ended_ = false;
    bool trailingData_ = false;
    std::unique_ptr<Stream> stream_;
};

struct lzma_compressor_impl : lzma_engine {
    explicit lzma_compressor_impl(const lzma_params& params) : lzma_engine(params, true) {}
};

struct lzma_decompressor_impl : lzma_engine {
    lzma_decompressor_impl() : lzma_engine(lzma_params(), false) {}
};

} // namespace detail

template <typename Alloc = std::allocator<char>>
struct basic_lzma_compressor
    : boost::iostreams::symmetric_filter<detail::lzma_compressor_impl, Alloc> {
private:
    typedef boost::iostreams::symmetric_filter<detail::lzma_compressor_impl, Alloc> base_type;

public:
    typedef typename base_type::char_type char_type;
    typedef typename base_type::category category;

    explicit basic_lzma_compressor(
        const lzma_params& params = lzma_params(),
        std::streamsize bufferSize = boost::iostreams::default_device_buffer_size)
        : base_type(bufferSize, params) {}
};
BOOST_IOSTREAMS_PIPABLE(basic_lzma_compressor, 1)

typedef basic_lzma_compressor<> lzma_compressor;

template <typename Alloc = std::allocator<char>>
struct basic_lzma_decompressor
    : boost::iostreams::symmetric_filter<detail::lzma_decompressor_impl, Alloc> {
private:
    typedef boost::iostreams::symmetric_filter<detail::lzma_decompressor_impl, Alloc> base_type;

public:
    typedef typename base_type::char_type char_type;
    typedef typename base_type::category category;

    explicit basic_lzma_decompressor(
        std::streamsize bufferSize = boost::iostreams::default_device_buffer_size)
        : base_type(bufferSize) {}
};
BOOST_IOSTREAMS_PIPABLE(basic_lzma_decompressor, 1)

typedef basic_lzma_decompressor<> lzma_decompressor;

} // namespace qs::iostreams
