#pragma once
// The local server's incremental HTTP/1.x request parser: one per connection, fed the bytes of a
// connection as they arrive and filling a qs::http::request (method, target, version, headers,
// decoded path segments, query parameters, fragment and body).
//
// What it accepts: a request line "METHOD SP /target SP HTTP/major.minor CRLF", header lines
// "Name: value CRLF" (a folded continuation line is Bad), an empty line, then a body framed by "Content-Length" (any letter case; repeated headers must agree) or
// by "Transfer-Encoding: chunked". Everything else is Bad, never an exception: the bytes come from
// any local process. Limits: the request line and headers together at most kMaxHeadSize bytes,
// the body at most kMaxBodySize bytes.
//
// Path segments are percent-decoded one by one as they end; query keys and values likewise; the
// fragment is kept as written. A NUL, raw or as an escape, anywhere in the target is Bad. A query key without "=" gets itself as its value.
//
// Not thread-safe; a parser and its request belong to one connection.

#include "http/HttpMessage.h"

#include <cstddef>
#include <cstdint>
#include <string>

namespace qs::http::server3 {

class RequestParser {
public:
    enum class Result { complete, bad, needMore };

    static constexpr uint64_t kMaxBodySize = 1024 * 1024;
    static constexpr size_t kMaxHeadSize = 64 * 1024;

    struct Outcome {
        Result result;
        // Just past the last byte fed: the byte that decided, or `end`.
        const char* position;
    };

    // Back to the start of a request (for the next request of a kept connection).
    void reset();

    // Feeds [begin, end) in order until a byte completes the request or makes it bad. Bytes after
    // that are not read.
    Outcome parse(request& req, const char* begin, const char* end);

    // Whether the request line and headers of the current request have all arrived.
    bool headComplete() const { return headComplete_; }

    // Advances by one byte.
    Result consume(request& req, char byte);

private:
    enum State : uint8_t {
        methodStart,
        method,
        targetStart,
        path,
        queryKey,
        queryValue,
        fragment,
        versionH,
        versionT1,
        versionT2,
        versionP,
        versionSlash,
        majorStart,
        major,
        minorStart,
        minor,
        requestLineLf,
        headerLineStart,
        headerName,
        headerSpace,
        headerValue,
        headerLf,
        headEndLf,
        body,
        chunkSizeStart,
        chunkSize,
        chunkExtension,
        chunkSizeLf,
        chunkData,
        chunkDataCr,
        chunkDataLf,
        trailerLineStart,
        trailerLine,
        trailerLf,
        finalLf,
    };

    // One byte of each phase of a request, in its order: the request line (method, target,
    // version), the header lines up to the empty line, the body (of known length or chunked, with
    // its trailers).
    Result requestLineByte(request& req, char byte);
    // The target of the request line: path segments, query pairs, fragment.
    Result targetByte(request& req, char byte);
    Result headerByte(request& req, char byte);
    Result bodyByte(request& req, char byte);

    Result endSegment(request& req);
    Result endQueryPair(request& req);
    Result settleBody(request& req);
    Result chunkByte(request& req, unsigned char c);

    State state_ = methodStart;
    std::string scratchKey_;
    std::string scratchValue_;
    bool keyHasValue_ = false;
    uint64_t expectedLength_ = 0;
    uint64_t chunkRemaining_ = 0;
    size_t headSize_ = 0;
    bool headComplete_ = false;
};

} // namespace qs::http::server3
