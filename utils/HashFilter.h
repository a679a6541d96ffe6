#pragma once
// A Boost.Iostreams filter that digests whatever passes through it, unchanged: on an input chain
// the bytes it read from the next link, on an output chain the bytes the next link accepted.
//
// Push it by reference (boost::ref) and read digest() after the chain has been closed: the filter
// never finalises the digest itself, and it cannot be copied, so a chain never digests into a
// copy that its owner does not see. One thread at a time.

#include "utils/HashInterface.h"

#include <boost/iostreams/categories.hpp>
#include <boost/iostreams/operations.hpp>

#include <ios>
#include <string>

namespace qs::crypto {

class HashFilter {
public:
    typedef char char_type;
    struct category : boost::iostreams::dual_use,
                      boost::iostreams::filter_tag,
                      boost::iostreams::multichar_tag,
                      boost::iostreams::optimally_buffered_tag {};

    explicit HashFilter(const std::string& digestName) : hash_(digestName) {}

    template <typename Source>
    std::streamsize read(Source& source, char* s, std::streamsize n) {
        const std::streamsize got = boost::iostreams::read(source, s, n);
        if (got > 0)
            hash_.update(s, static_cast<size_t>(got));
        return got;
    }

    template <typename Sink>
    std::streamsize write(Sink& sink, const char* s, std::streamsize n) {
        const std::streamsize took = boost::iostreams::write(sink, s, n);
        if (took > 0)
            hash_.update(s, static_cast<size_t>(took));
        return took;
    }

    // 500 digest blocks (32000 bytes for MD5, SHA1 and SHA256) keep calls into the digest few.
    std::streamsize optimal_buffer_size() const { return 500 * hash_.blockSize(); }

    // Finalises on the first call.
    const Vstring& digest() { return hash_.digest(); }

private:
    HashInterface hash_;
};

} // namespace qs::crypto
