#pragma once
// A Boost.Iostreams filter that enciphers or deciphers whatever passes, on an input chain (read)
// or an output chain (write). The bytes it makes are what the cloud stores for enciphered
// objects, so they are fixed:
//
//   T = 0: the whole stream is one cipher run with PKCS #7 padding; an empty stream stays empty.
//   T > 0: the plaintext is cut into tokens of T bytes (the last holds the remaining 1 to T);
//          every token is a cipher run of its own from the same key and IV, so a full token
//          becomes T + B bytes. Tokens are simply concatenated; the reader must know T. Deciphering
//          cuts the stream into pieces of T + B bytes.
//
// (B is the cipher's block size; T must be a multiple of it, as 512000 is.)
//
// Chains copy the filter; a copy shares nothing with the original and starts a fresh stream.
// Closing the chain ends the stream (the write side writes the last run's final block then) and
// resets the filter for another one. A filter belongs to one chain and one thread at a time.
//
// Failures leave read, write and close as std::ios_base::failure with the text "read error",
// "write error" or "close error" (or the message of a cause that is not a boost::exception),
// carrying is_encryption and, for boost::exception causes, the cause in nested_exception_ptr: a
// wrong key or damaged data shows up as the nested "final failed", a sink that refuses bytes as
// the nested "stream closed". After a failure reads give end of stream and writes take nothing
// until the chain closes the filter.

#include "utils/CryptoAlgorithms.h"

#include <boost/exception/error_info.hpp>
#include <boost/exception_ptr.hpp>
#include <boost/iostreams/categories.hpp>
#include <boost/iostreams/operations.hpp>

#include <functional>
#include <ios>
#include <memory>

namespace qs::crypto {

// The exception that made a read, write or close fail.
using nested_exception_ptr =
    boost::error_info<struct tag_nested_exception_ptr, boost::exception_ptr>;
// The set-up's direction: true while enciphering.
using is_encryption = boost::error_info<struct tag_is_encryption, bool>;

class CryptoFilter {
public:
    typedef char char_type;
    struct category : boost::iostreams::dual_use,
                      boost::iostreams::filter_tag,
                      boost::iostreams::multichar_tag,
                      boost::iostreams::closable_tag,
                      boost::iostreams::optimally_buffered_tag {};

    // tokenSize 0: the whole stream is one cipher run.
    CryptoFilter(const EncProps& props, size_t tokenSize);
    CryptoFilter(const CryptoFilter& other);
    CryptoFilter& operator=(const CryptoFilter&) = delete;
    ~CryptoFilter();

    template <typename Source>
    std::streamsize read(Source& source, char* s, std::streamsize n) {
        return readImpl(
            [&](char* buffer, std::streamsize count) {
                return boost::iostreams::read(source, buffer, count);
            },
            s, n);
    }

    template <typename Sink>
    std::streamsize write(Sink& sink, const char* s, std::streamsize n) {
        return writeImpl(
            [&](const char* buffer, std::streamsize count) {
                return boost::iostreams::write(sink, buffer, count);
            },
            s, n);
    }

    template <typename Device>
    void close(Device& device, std::ios_base::openmode) {
        closeImpl([&](const char* buffer, std::streamsize count) {
            return boost::iostreams::write(device, buffer, count);
        });
    }

    std::streamsize optimal_buffer_size() const { return bufferSize_; }

private:
    using SourceFn = std::function<std::streamsize(char*, std::streamsize)>;
    using SinkFn = std::function<std::streamsize(const char*, std::streamsize)>;

    std::streamsize readImpl(const SourceFn& source, char* s, std::streamsize n);
    std::streamsize writeImpl(const SinkFn& sink, const char* s, std::streamsize n);
    void closeImpl(const SinkFn& sink);

    void reset();
    // Enciphers or deciphers the bytes, finishing every token they complete, into output_.
    void transform(const char* input, size_t length);
    void finishRun();
    void handTo(const SinkFn& sink, const Vstring& bytes);
    [[noreturn]] void fail(const char* what);

    EncProps props_;
    size_t tokenSize_;
    std::unique_ptr<Cryptor> cryptor_;
    size_t inputTokenSize_;
    std::streamsize bufferSize_;
    bool wrote_ = false;
    bool sourceEnded_ = false;
    bool done_ = false;
    size_t counter_ = 0;
    Vstring input_;  // read side: bytes taken from the source
    Vstring output_; // transformed bytes not yet handed on
    size_t outputPos_ = 0;
};

} // namespace qs::crypto
