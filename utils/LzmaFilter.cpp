#include "utils/LzmaFilter.h"

#include <boost/throw_exception.hpp>
#include <fmt/format.h>

#include <lzma.h>

namespace qs::iostreams {

lzma_error::lzma_error(int code, const std::string& message)
    : std::ios_base::failure(message), code_(code) {}

namespace detail {

namespace {

const char* describe(lzma_ret code) {
    switch (code) {
    case LZMA_MEM_ERROR: return "out of memory";
    case LZMA_MEMLIMIT_ERROR: return "the stream needs more than the 100 MiB decoder memory limit";
    case LZMA_FORMAT_ERROR: return "the input is neither .xz nor .lzma data";
    case LZMA_OPTIONS_ERROR: return "unsupported compression options";
    case LZMA_DATA_ERROR: return "the compressed data is corrupt";
    case LZMA_BUF_ERROR: return "the compressed data ends too early";
    case LZMA_UNSUPPORTED_CHECK: return "unsupported integrity check";
    default: return "internal error";
    }
}

[[noreturn]] void fail(bool compress, lzma_ret code) {
    boost::throw_exception(lzma_error(code, fmt::format("lzma {}: {} (code {})",
                                                        compress ? "compressor" : "decompressor",
                                                        describe(code), static_cast<int>(code))));
}

// The decompressor reads one stream: anything after it is a second stream or damage, and either
// would be lost without a word.
[[noreturn]] void failTrailingData() {
    boost::throw_exception(lzma_error(LZMA_DATA_ERROR, "lzma decompressor: data follows the end of the stream"));
}

} // namespace

struct lzma_engine::Stream {
    lzma_stream strm = LZMA_STREAM_INIT;
    ~Stream() { lzma_end(&strm); }
};

lzma_engine::lzma_engine(const lzma_params& params, bool compress)
    : params_(params), compress_(compress) {
    if (compress_ && params_.level > lzma::best_compression)
        boost::throw_exception(lzma_error(
            LZMA_OPTIONS_ERROR,
            fmt::format("lzma compressor: preset level {} is outside 0 to 9", params_.level)));
}

lzma_engine::~lzma_engine() = default;

void lzma_engine::start() {
    auto stream = std::make_unique<Stream>();
    lzma_ret ret;
    if (!compress_) {
        ret = lzma_auto_decoder(&stream->strm, lzma::decoder_memory_limit, 0);
    } else if (params_.xz) {
        ret = lzma_easy_encoder(&stream->strm, params_.level, LZMA_CHECK_CRC32);
    } else {
        lzma_options_lzma options;
        if (lzma_lzma_preset(&options, params_.level))
            fail(compress_, LZMA_OPTIONS_ERROR);
        ret = lzma_alone_encoder(&stream->strm, &options);
    }
    if (ret != LZMA_OK)
        fail(compress_, ret);
    stream_ = std::move(stream);
    ended_ = false;
    trailingData_ = false;
}

bool lzma_engine::filter(const char*& src_begin, const char* src_end, char*& dest_begin,
                         char* dest_end, bool flush) {
    if (ended_)
        return afterEnd(src_begin, src_end, flush);
    if (!stream_)
        start();

    lzma_stream& strm = stream_->strm;
    strm.next_in = reinterpret_cast<const uint8_t*>(src_begin);
    strm.avail_in = static_cast<size_t>(src_end - src_begin);
    strm.next_out = reinterpret_cast<uint8_t*>(dest_begin);
    strm.avail_out = static_cast<size_t>(dest_end - dest_begin);

    const lzma_ret ret = lzma_code(&strm, flush ? LZMA_FINISH : LZMA_RUN);

    src_begin = reinterpret_cast<const char*>(strm.next_in);
    dest_begin = reinterpret_cast<char*>(strm.next_out);

    if (ret == LZMA_STREAM_END) {
        ended_ = true;
        return afterEnd(src_begin, src_end, flush);
    }
    // liblzma reports LZMA_BUF_ERROR only after two calls without progress. Before the end of
    // the input that is merely a full output area; after it, the stream was cut short, and
    // going on would spin forever.
    if (ret == LZMA_OK || (ret == LZMA_BUF_ERROR && !flush))
        return true;
    fail(compress_, ret);
}

// Past the end of the stream the filter takes no more bytes, and it asks for more input until
// the chain says there is none (flush): on an input chain that is the only way to see bytes that
// follow the stream in a later read of the source. Both chains refuse such bytes alike, whichever
// buffer they arrive in. The refusal is repeated until close: an output chain that meets it while
// syncing swallows the exception, and only its close reports it.
bool lzma_engine::afterEnd(const char* src_begin, const char* src_end, bool flush) {
    if (src_begin != src_end)
        trailingData_ = true;
    if (trailingData_)
        failTrailingData();
    return !flush;
}

void lzma_engine::close() {
    stream_.reset();
    ended_ = false;
    trailingData_ = false;
}

} // namespace detail

} // namespace qs::iostreams
