#include "utils/CryptoFilter.h"

#include <boost/exception/info.hpp>
#include <boost/throw_exception.hpp>

#include <algorithm>
#include <climits>
#include <cstring>
#include <stdexcept>

namespace qs::crypto {

namespace {

constexpr std::streamsize wholeStreamBufferSize = 512000;
// The read side's first read; later reads double it up to the buffer size.
constexpr size_t firstReadSize = 16 * 1024;
// Cryptor::update counts in int.
constexpr size_t maxUpdate = INT_MAX / 2;

size_t checkedTokenSize(const EncProps& props, size_t tokenSize) {
    const size_t block = static_cast<size_t>(props.blockSize());
    if (block != 0 && tokenSize % block != 0)
        BOOST_THROW_EXCEPTION(std::invalid_argument(
            "Cipher token size " + std::to_string(tokenSize) + " is not a multiple of the " +
            props.cipherName + " block size " + std::to_string(block)));
    return tokenSize;
}

} // namespace

CryptoFilter::CryptoFilter(const EncProps& props, size_t tokenSize)
    : props_(props), tokenSize_(checkedTokenSize(props, tokenSize)),
      cryptor_(std::make_unique<Cryptor>(props_)),
      inputTokenSize_(props_.encrypt ? tokenSize_
                                     : tokenSize_ + static_cast<size_t>(props_.blockSize())),
      bufferSize_(tokenSize_ == 0 ? wholeStreamBufferSize
                                  : static_cast<std::streamsize>(inputTokenSize_)) {
    reset();
}

CryptoFilter::CryptoFilter(const CryptoFilter& other)
    : props_(other.props_), tokenSize_(other.tokenSize_),
      cryptor_(std::make_unique<Cryptor>(props_)), inputTokenSize_(other.inputTokenSize_),
      bufferSize_(other.bufferSize_) {
    reset();
}

CryptoFilter::~CryptoFilter() = default;

void CryptoFilter::reset() {
    output_.clear();
    outputPos_ = 0;
    done_ = false;
    wrote_ = false;
    sourceEnded_ = false;
    cryptor_->resetContext();
    counter_ = 0;
}

void CryptoFilter::transform(const char* input, size_t length) {
    const size_t block = static_cast<size_t>(props_.blockSize());
    size_t consumed = 0;
    while (consumed < length) {
        size_t take = std::min(length - consumed, maxUpdate);
        if (tokenSize_ != 0)
            take = std::min(take, inputTokenSize_ - counter_);
        const size_t at = output_.size();
        output_.resize(at + take + block);
        const int written = cryptor_->update(
            output_.data() + at, reinterpret_cast<const VstringValueType*>(input) + consumed,
            static_cast<int>(take));
        output_.resize(at + static_cast<size_t>(written));
        consumed += take;
        counter_ += take;
        if (tokenSize_ != 0 && counter_ == inputTokenSize_) {
            finishRun();
            cryptor_->resetContext();
            counter_ = 0;
        }
    }
}

void CryptoFilter::finishRun() {
    const size_t at = output_.size();
    output_.resize(at + 2 * static_cast<size_t>(props_.blockSize()));
    const int written = cryptor_->final(output_.data() + at);
    output_.resize(at + static_cast<size_t>(written));
}

void CryptoFilter::handTo(const SinkFn& sink, const Vstring& bytes) {
    if (bytes.empty())
        return;
    const auto size = static_cast<std::streamsize>(bytes.size());
    if (sink(reinterpret_cast<const char*>(bytes.data()), size) < size) {
        done_ = true;
        BOOST_THROW_EXCEPTION(std::runtime_error("stream closed"));
    }
}

std::streamsize CryptoFilter::readImpl(const SourceFn& source, char* s, std::streamsize n) {
    try {
        if (done_)
            return -1;
        std::streamsize produced = 0;
        while (produced < n) {
            if (outputPos_ < output_.size()) {
                const size_t count =
                    std::min(output_.size() - outputPos_, static_cast<size_t>(n - produced));
                std::memcpy(s + produced, output_.data() + outputPos_, count);
                outputPos_ += count;
                produced += static_cast<std::streamsize>(count);
                continue;
            }
            output_.clear();
            outputPos_ = 0;
            if (sourceEnded_) {
                // The last, partial token (or the single run) ends with the source. Input that
                // ended on a token boundary, or no input at all, has no run left to finish.
                if (cryptor_->initialised() && cryptor_->updated() && !cryptor_->finished()) {
                    finishRun();
                    counter_ = 0;
                    continue;
                }
                done_ = true;
                break;
            }
            // Only the end of the source ends the stream: a short read is not taken as the end,
            // so a source that delivers in pieces cannot cut the last token short.
            // The buffer starts small and doubles with each further read, up to the full size: a
            // small file then zero-fills a few KiB per file instead of the whole buffer.
            if (input_.size() < static_cast<size_t>(bufferSize_)) {
                input_.resize(std::min(std::max<size_t>(input_.size() * 2, firstReadSize),
                                       static_cast<size_t>(bufferSize_)));
            }
            const auto want = static_cast<std::streamsize>(input_.size());
            const std::streamsize got = source(reinterpret_cast<char*>(input_.data()), want);
            if (got <= 0)
                sourceEnded_ = true;
            else
                transform(reinterpret_cast<const char*>(input_.data()), static_cast<size_t>(got));
        }
        return produced == 0 && done_ ? -1 : produced;
    } catch (...) {
        fail("read error");
    }
}

std::streamsize CryptoFilter::writeImpl(const SinkFn& sink, const char* s, std::streamsize n) {
    try {
        wrote_ = true;
        if (done_)
            return 0;
        // An empty write starts no run: an empty stream must stay empty, without a padding block.
        if (n <= 0)
            return n;
        output_.clear();
        outputPos_ = 0;
        transform(s, static_cast<size_t>(n));
        handTo(sink, output_);
        output_.clear();
        return n;
    } catch (...) {
        fail("write error");
    }
}

void CryptoFilter::closeImpl(const SinkFn& sink) {
    try {
        if (!done_ && wrote_ && cryptor_->initialised() && cryptor_->updated() &&
            !cryptor_->finished()) {
            output_.clear();
            outputPos_ = 0;
            finishRun();
            handTo(sink, output_);
        }
        reset();
    } catch (...) {
        try {
            fail("close error");
        } catch (...) {
            // The chain is closing either way; a reopened chain must start a clean stream.
            try {
                reset();
            } catch (...) {
            }
            throw;
        }
    }
}

void CryptoFilter::fail(const char* what) {
    try {
        throw;
    } catch (const boost::exception&) {
        done_ = true;
        boost::throw_exception(boost::enable_error_info(std::ios_base::failure(what))
                                   << nested_exception_ptr(boost::current_exception())
                                   << is_encryption(props_.encrypt),
                               BOOST_CURRENT_LOCATION);
    } catch (const std::exception& e) {
        done_ = true;
        boost::throw_exception(boost::enable_error_info(std::ios_base::failure(e.what()))
                                   << is_encryption(props_.encrypt),
                               BOOST_CURRENT_LOCATION);
    }
}

} // namespace qs::crypto
