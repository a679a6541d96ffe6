#pragma once
// Helpers for tests of Boost.Iostreams filters: running a file through a filter on either kind of
// chain, and a sink that stops taking bytes.

#include "utils/Types.h"

#include <boost/iostreams/categories.hpp>
#include <boost/iostreams/copy.hpp>
#include <boost/iostreams/device/file.hpp>
#include <boost/iostreams/filtering_stream.hpp>

#include <algorithm>
#include <ios>
#include <string>

namespace qs::test {

// Copies the file through the filter, which sits either on an input chain over the source file or
// on an output chain over the target file. Both chains throw on failure, as the engine's do.
// filterBuffer -1 pushes the filter with its own buffer size.
template <typename Filter>
void pumpFile(const Filter& filter, Path_cref from, Path_cref to, bool inputChain,
              std::streamsize filterBuffer = -1, std::streamsize copyBuffer = 16384) {
    namespace io = boost::iostreams;
    if (inputChain) {
        io::filtering_istream in;
        in.push(filter, filterBuffer);
        in.push(io::file_source(from.string(), std::ios::binary));
        in.exceptions(std::ios::badbit | std::ios::failbit);
        io::copy(in, io::file_sink(to.string(), std::ios::binary), copyBuffer);
    } else {
        io::filtering_ostream out;
        out.push(filter, filterBuffer);
        out.push(io::file_sink(to.string(), std::ios::binary));
        out.exceptions(std::ios::badbit | std::ios::failbit);
        io::copy(io::file_source(from.string(), std::ios::binary), out, copyBuffer);
    }
}

// Takes bytes into `data` until it holds `limit` of them, then takes fewer than offered.
struct LimitedSink {
    typedef char char_type;
    typedef boost::iostreams::sink_tag category;

    std::string* data;
    size_t limit;

    std::streamsize write(const char* s, std::streamsize n) {
        const size_t room = limit > data->size() ? limit - data->size() : 0;
        const size_t take = std::min(room, static_cast<size_t>(n));
        data->append(s, take);
        return static_cast<std::streamsize>(take);
    }
};

} // namespace qs::test
