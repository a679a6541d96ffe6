// libFuzzer target of the local server's request parser (scripts/fuzz.sh builds and runs it).
// The first input byte picks how the rest is cut into reads, as the network would cut it; the
// parser must end every input as complete, bad or still waiting, never crash, never hold a body
// above its limit, and give the same answer however the bytes were cut.

#include "localrest/RequestParser.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>

using qs::http::request;
using qs::http::server3::RequestParser;

namespace {

struct Run {
    RequestParser::Result result = RequestParser::Result::needMore;
    size_t consumed = 0;
    request req;
};

Run feed(const char* data, size_t size, size_t step) {
    Run run;
    RequestParser parser;
    size_t offset = 0;
    while (offset < size && run.result == RequestParser::Result::needMore) {
        const size_t take = step == 0 ? size - offset : std::min(step, size - offset);
        const auto outcome = parser.parse(run.req, data + offset, data + offset + take);
        run.result = outcome.result;
        offset = static_cast<size_t>(outcome.position - data);
    }
    run.consumed = offset;
    return run;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
    if (size == 0) {
        return 0;
    }
    const size_t step = bytes[0] % 17;
    const char* data = reinterpret_cast<const char*>(bytes + 1);
    const Run whole = feed(data, size - 1, 0);
    const Run pieces = feed(data, size - 1, step);
    if (whole.req.body.size() > RequestParser::kMaxBodySize || whole.result != pieces.result ||
        whole.consumed != pieces.consumed || whole.req.body != pieces.req.body || whole.req.url != pieces.req.url ||
        whole.req.pathSegments != pieces.req.pathSegments || whole.req.headers != pieces.req.headers ||
        whole.req.queryParameters != pieces.req.queryParameters) {
        std::abort();
    }
    return 0;
}
