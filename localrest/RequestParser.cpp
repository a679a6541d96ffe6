/*
 * Reads an HTTP/1.x request byte by byte into a request record, keeping its place between calls so
 * that input may arrive in pieces of any size. parse hands each byte to consume, which counts it
 * against the head's limit where that applies and passes it to the method for the request line,
 * the headers or the body. When the head ends, settleBody chooses between no body, a body of known
 * length and a chunked one. Plain bodies are copied in bulk by parse. Text is appended to the
 * record, so each request needs a fresh record and a call of reset.
 */
#include "localrest/RequestParser.h"

#include "utils/UrlEncode.h"

#include <boost/algorithm/string/predicate.hpp>
#include <boost/algorithm/string/trim.hpp>

#include <algorithm>
#include <cstring>
#include <optional>

namespace qs::http::server3 {

namespace {

bool isControlByte(unsigned char c) {
    return c <= 31 || c == 127;
}

bool isSeparatorByte(unsigned char c) {
    // strchr also finds the terminating NUL, so 0 has to be ruled out first.
    return c != 0 && std::strchr("()<>@,;:\\\"/[]?={} \t", c) != nullptr;
}

bool isTokenByte(unsigned char c) {
    return c < 128 && !isControlByte(c) && !isSeparatorByte(c);
}

bool isDigitByte(unsigned char c) {
    return c >= '0' && c <= '9';
}

// Gives -1 for a byte that isn't a hex digit; chunkByte tests the sign to find the end of a chunk
// size.
int hexDigitValue(unsigned char c) {
    if (isDigitByte(c)) {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

// Version numbers beyond this are nobody's HTTP and would overflow the record's integers.
constexpr int32_t kMaxVersionNumber = 9999;

bool addVersionDigit(int32_t& number, unsigned char c) {
    // The number is at most 9999 on entry, so the product can't overflow: 1234 and "5" give 12345,
    // which is then refused.
    number = number * 10 + (c - '0');
    return number <= kMaxVersionNumber;
}

// A whole "Content-Length" value: an optional sign and decimal digits, nothing else. A negative
// length can't be honoured, so it fails like any other unusable one.
std::optional<uint64_t> readContentLength(const std::string& text) {
    size_t i = 0;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        negative = text[i] == '-';
        ++i;
    }
    // Empty text and a lone sign hold no digits and so no length.
    if (i == text.size()) {
        return std::nullopt;
    }
    uint64_t value = 0;
    for (; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        // Tested before multiplying: up to this bound value * 10 + 9 still fits into 64 bits.
        if (!isDigitByte(c) || value > (UINT64_MAX - 9) / 10) {
            return std::nullopt;
        }
        value = value * 10 + (c - '0');
    }
    // "-0" passes as 0.
    if (negative && value != 0) {
        return std::nullopt;
    }
    return value;
}

// A NUL that a decoded text would carry: later path and string handling would cut the text there
// ("/index.html%00.png" would name index.html).
bool holdsNul(const std::string& text) {
    return text.find('\0') != std::string::npos;
}

// The last path segment as it will be kept: decoded in place; false on a malformed escape or a
// decoded NUL.
bool decodeLastSegment(request& req) {
    // There must be a segment already; targetStart adds the first. The target was split at "/"
    // before decoding, so an escaped "%2F" can't start a new segment.
    auto& segment = req.pathSegments.back();
    auto decoded = urlDecode(segment);
    if (!decoded || holdsNul(*decoded)) {
        return false;
    }
    segment = std::move(*decoded);
    return true;
}

} // namespace

// Clears the parser alone, not the request record. It is needed after complete or bad, since
// neither sets the state back.
void RequestParser::reset() {
    state_ = methodStart;
    scratchKey_.clear();
    scratchValue_.clear();
    keyHasValue_ = false;
    expectedLength_ = 0;
    chunkRemaining_ = 0;
    headSize_ = 0;
    headComplete_ = false;
}

// Returns the result and the position just past the last byte used. After complete, the bytes from
// there on are the caller's, for instance the start of the next request; after bad, the refused
// byte counts as used.
RequestParser::Outcome RequestParser::parse(request& req, const char* begin, const char* end) {
    const char* p = begin;
    while (p != end) {
        if (state_ == body) {
            // The body needs no per-byte look: copy what is still owed in one go.
            const auto owed = expectedLength_ - req.body.size();
            // With 6 bytes owed and 10 at hand, 6 are taken and the other 4 stay for the caller.
            // If 4 are at hand, the next call owes 2.
            const auto take = std::min<uint64_t>(owed, static_cast<uint64_t>(end - p));
            req.body.append(p, static_cast<size_t>(take));
            p += take;
            if (req.body.size() == expectedLength_) {
                return {Result::complete, p};
            }
            continue;
        }
        const Result result = consume(req, *p++);
        if (result != Result::needMore) {
            return {result, p};
        }
    }
    return {Result::needMore, end};
}

// "/a/" gives one segment "a", and "/" gives none, so readers of pathSegments must expect an empty
// list. Just one empty segment is dropped: "/a//" keeps "a" and "".
RequestParser::Result RequestParser::endSegment(request& req) {
    if (req.pathSegments.back().empty()) {
        // A target ending in "/" names the same thing as without it.
        req.pathSegments.pop_back();
        return Result::needMore;
    }
    return decodeLastSegment(req) ? Result::needMore : Result::bad;
}

RequestParser::Result RequestParser::endQueryPair(request& req) {
    // "?a" stores a=a, while "?a=" stores an empty value; keyHasValue_ tells the two apart.
    if (!keyHasValue_) {
        scratchValue_ = scratchKey_;
    }
    auto key = urlDecode(scratchKey_);
    auto value = urlDecode(scratchValue_);
    if (!key || !value || holdsNul(*key) || holdsNul(*value)) {
        return Result::bad;
    }
    // A repeated key overwrites the earlier value. The scratch fields are then cleared for the
    // next pair.
    req.queryParameters[std::move(*key)] = std::move(*value);
    scratchKey_.clear();
    scratchValue_.clear();
    keyHasValue_ = false;
    return Result::needMore;
}

// Runs once, on the head's last byte. Repeated Content-Length headers are accepted if they agree:
// 5 and 5 pass, 5 and 6 are bad.
RequestParser::Result RequestParser::settleBody(request& req) {
    expectedLength_ = 0;
    std::optional<uint64_t> length;
    for (const auto& value : req.headerValues(names::contentLength)) {
        const auto read = readContentLength(value);
        // Two lengths that disagree leave the body's end open to interpretation: refuse.
        if (!read || (length && *length != *read)) {
            return Result::bad;
        }
        length = read;
    }
    const auto encodings = req.headerValues("Transfer-Encoding");
    if (!encodings.empty()) {
        // A length beside chunked encoding would give the body two possible ends, and any other
        // encoding can't be read here, so both are refused.
        if (length || encodings.size() != 1 || !boost::iequals(boost::trim_copy(encodings.front()), "chunked")) {
            return Result::bad;
        }
        state_ = chunkSizeStart;
        return Result::needMore;
    }
    // Without a length or encoding there is no body, and the request is complete with its head.
    if (!length || *length == 0) {
        return Result::complete;
    }
    if (*length > kMaxBodySize) {
        return Result::bad;
    }
    // Grown as the body arrives, not reserved from the announced length: a client refused after
    // its head, or one that never sends what it announced, takes no more than it sent.
    expectedLength_ = *length;
    state_ = body;
    return Result::needMore;
}

// "5;x\r\nhello\r\n0\r\n\r\n" runs through size 5, extension, five data bytes and their line end,
// then size 0, the empty trailer and the final line feed, which completes the request.
RequestParser::Result RequestParser::chunkByte(request& req, unsigned char c) {
    switch (state_) {
    case chunkSizeStart: {
        // A state of its own for the first digit makes sure there is one: an empty size line is
        // bad.
        const int digit = hexDigitValue(c);
        if (digit < 0) {
            return Result::bad;
        }
        chunkRemaining_ = static_cast<uint64_t>(digit);
        state_ = chunkSize;
        return Result::needMore;
    }
    case chunkSize: {
        const int digit = hexDigitValue(c);
        if (digit >= 0) {
            // "1A" gives 1 * 16 + 10 = 26. The limit is tested after each digit, so an oversized
            // number is refused before its line ends.
            chunkRemaining_ = chunkRemaining_ * 16 + static_cast<uint64_t>(digit);
            return chunkRemaining_ > kMaxBodySize ? Result::bad : Result::needMore;
        }
        if (c == ';' || c == ' ' || c == '\t') {
            state_ = chunkExtension;
            return Result::needMore;
        }
        if (c == '\r') {
            state_ = chunkSizeLf;
            return Result::needMore;
        }
        return Result::bad;
    }
    case chunkExtension:
        if (c == '\r') {
            state_ = chunkSizeLf;
            return Result::needMore;
        }
        return isControlByte(c) && c != '\t' ? Result::bad : Result::needMore;
    case chunkSizeLf:
        if (c != '\n') {
            return Result::bad;
        }
        // Size 0 marks the last chunk; no data follows it, just trailers.
        if (chunkRemaining_ == 0) {
            state_ = trailerLineStart;
            return Result::needMore;
        }
        // Each chunk may be within the limit while their sum isn't, so the body so far is counted
        // too.
        if (req.body.size() + chunkRemaining_ > kMaxBodySize) {
            return Result::bad;
        }
        state_ = chunkData;
        return Result::needMore;
    case chunkData:
        req.body.push_back(static_cast<char>(c));
        // At least 1 here, because size 0 went to the trailers; the decrement can't wrap.
        if (--chunkRemaining_ == 0) {
            state_ = chunkDataCr;
        }
        return Result::needMore;
    case chunkDataCr:
        // The state moves on before the byte is checked, here and in the states below. That is
        // harmless, since a bad result ends the parse.
        state_ = chunkDataLf;
        return c == '\r' ? Result::needMore : Result::bad;
    case chunkDataLf:
        state_ = chunkSizeStart;
        return c == '\n' ? Result::needMore : Result::bad;
    // Trailer lines are checked for control bytes and dropped; they never join the request's
    // headers. An empty line ends them.
    case trailerLineStart:
        if (c == '\r') {
            state_ = finalLf;
            return Result::needMore;
        }
        state_ = trailerLine;
        return isControlByte(c) ? Result::bad : Result::needMore;
    case trailerLine:
        if (c == '\r') {
            state_ = trailerLf;
            return Result::needMore;
        }
        return isControlByte(c) && c != '\t' ? Result::bad : Result::needMore;
    case trailerLf:
        state_ = trailerLineStart;
        return c == '\n' ? Result::needMore : Result::bad;
    case finalLf:
        return c == '\n' ? Result::complete : Result::bad;
    default:
        return Result::bad;
    }
}

// Relies on the order of the State values: request line, headers, body, with the trailer states
// last. A new state must be placed inside its range, or its bytes go to the wrong method or escape
// the limit.
RequestParser::Result RequestParser::consume(request& req, char byte) {
    // The head's limit also bounds chunk extensions and trailers, which no body limit covers.
    if (state_ < body || state_ == chunkExtension || state_ >= trailerLineStart) {
        // Counted before the comparison, so exactly kMaxHeadSize bytes are still accepted.
        if (++headSize_ > kMaxHeadSize) {
            return Result::bad;
        }
    }
    if (state_ < requestLineLf) {
        return requestLineByte(req, byte);
    }
    if (state_ < body) {
        return headerByte(req, byte);
    }
    return bodyByte(req, byte);
}

RequestParser::Result RequestParser::requestLineByte(request& req, char byte) {
    if (state_ >= targetStart && state_ <= fragment) {
        return targetByte(req, byte);
    }
    const auto c = static_cast<unsigned char>(byte);
    switch (state_) {
    case methodStart:
        if (!isTokenByte(c)) {
            return Result::bad;
        }
        // The query's key buffer holds the method meanwhile; it is cleared at the space, before
        // the target can use it.
        scratchKey_.assign(1, byte);
        state_ = method;
        return Result::needMore;
    case method:
        if (c == ' ') {
            req.method = scratchKey_;
            scratchKey_.clear();
            state_ = targetStart;
            return Result::needMore;
        }
        if (!isTokenByte(c)) {
            return Result::bad;
        }
        scratchKey_.push_back(byte);
        return Result::needMore;
    case versionH:
    case versionT1:
    case versionT2:
    case versionP: {
        static constexpr char http[] = "HTTP";
        // The distance from versionH is the index of the expected letter: versionT2 is 2, the
        // second "T". The states up to versionSlash must therefore stay consecutive. Lower case is
        // refused.
        if (byte != http[state_ - versionH]) {
            return Result::bad;
        }
        state_ = static_cast<State>(state_ + 1);
        return Result::needMore;
    }
    case versionSlash:
        if (c != '/') {
            return Result::bad;
        }
        req.versionMajor = 0;
        req.versionMinor = 0;
        state_ = majorStart;
        return Result::needMore;
    case majorStart:
    case major:
        // The dot counts only after a digit, so "HTTP/.1" is bad; the minor number likewise needs
        // a digit before the line may end.
        if (state_ == major && c == '.') {
            state_ = minorStart;
            return Result::needMore;
        }
        if (!isDigitByte(c) || !addVersionDigit(req.versionMajor, c)) {
            return Result::bad;
        }
        state_ = major;
        return Result::needMore;
    case minorStart:
    case minor:
        if (state_ == minor && c == '\r') {
            state_ = requestLineLf;
            return Result::needMore;
        }
        if (!isDigitByte(c) || !addVersionDigit(req.versionMinor, c)) {
            return Result::bad;
        }
        state_ = minor;
        return Result::needMore;
    default:
        return Result::bad;
    }
}

// url collects the target as written, with query and fragment, while segments and query pairs are
// kept apart and decoded as each one ends.
RequestParser::Result RequestParser::targetByte(request& req, char byte) {
    const auto c = static_cast<unsigned char>(byte);
    switch (state_) {
    case targetStart:
        // Only origin-form targets: the path segments need a leading "/" to hang on.
        if (c != '/') {
            return Result::bad;
        }
        req.pathSegments.emplace_back();
        req.url.push_back(byte);
        state_ = path;
        return Result::needMore;
    case path:
        // Control bytes have no business in a target, and a NUL or line break inside a path would
        // change what later path handling does with it.
        if (isControlByte(c)) {
            return Result::bad;
        }
        if (c == ' ') {
            state_ = versionH;
            return endSegment(req);
        }
        if (c == '#' || c == '?') {
            state_ = c == '#' ? fragment : queryKey;
            req.url.push_back(byte);
            return endSegment(req);
        }
        if (c == '/') {
            // An empty segment in the middle is kept: "/a//b" gives "a", "" and "b".
            if (!decodeLastSegment(req)) {
                return Result::bad;
            }
            req.pathSegments.emplace_back();
            req.url.push_back(byte);
            return Result::needMore;
        }
        req.pathSegments.back().push_back(byte);
        req.url.push_back(byte);
        return Result::needMore;
    case queryKey:
        if (isControlByte(c)) {
            return Result::bad;
        }
        if (c == '=') {
            keyHasValue_ = true;
            req.url.push_back(byte);
            state_ = queryValue;
            return Result::needMore;
        }
        // A key without "=" is closed by queryValue, which gets the same byte again. In "?a&b=1"
        // the "&" comes back there, ends the pair a=a, and reading goes on with b.
        if (c == ' ' || c == '#' || c == '&' || c == '?') {
            state_ = queryValue;
            return consume(req, byte);
        }
        scratchKey_.push_back(byte);
        req.url.push_back(byte);
        return Result::needMore;
    case queryValue:
        // A second "?" is refused, but "=" isn't special here: "a=b=c" gives the value "b=c".
        if (isControlByte(c) || c == '?') {
            return Result::bad;
        }
        if (c == ' ') {
            state_ = versionH;
            return endQueryPair(req);
        }
        if (c == '#' || c == '&') {
            state_ = c == '#' ? fragment : queryKey;
            req.url.push_back(byte);
            return endQueryPair(req);
        }
        scratchValue_.push_back(byte);
        req.url.push_back(byte);
        return Result::needMore;
    case fragment:
        if (isControlByte(c)) {
            return Result::bad;
        }
        if (c == ' ') {
            state_ = versionH;
            // Kept as written, but a NUL escape is refused here as everywhere else in a target.
            return req.fragment.find("%00") == std::string::npos ? Result::needMore : Result::bad;
        }
        req.fragment.push_back(byte);
        req.url.push_back(byte);
        return Result::needMore;
    default:
        return Result::bad;
    }
}

RequestParser::Result RequestParser::headerByte(request& req, char byte) {
    const auto c = static_cast<unsigned char>(byte);
    switch (state_) {
    case requestLineLf:
    case headerLf:
        if (c != '\n') {
            return Result::bad;
        }
        state_ = headerLineStart;
        return Result::needMore;
    case headerLineStart:
        if (c == '\r') {
            state_ = headEndLf;
            return Result::needMore;
        }
        // A folded line (one that begins with a blank) is refused, not joined: a proxy in front
        // may read it otherwise, and no client of this server sends one.
        if (!isTokenByte(c)) {
            return Result::bad;
        }
        // Each header line gets its own entry, so repeated names stay visible to checks that count
        // them.
        req.headers.emplace_back(std::string(1, byte), std::string());
        state_ = headerName;
        return Result::needMore;
    case headerName:
        if (c == ':') {
            state_ = headerSpace;
            return Result::needMore;
        }
        if (!isTokenByte(c)) {
            return Result::bad;
        }
        req.headers.back().first.push_back(byte);
        return Result::needMore;
    case headerSpace:
        // Exactly one space is taken: "Name:x" is bad, and a second space becomes part of the
        // value.
        if (c != ' ') {
            return Result::bad;
        }
        state_ = headerValue;
        return Result::needMore;
    case headerValue:
        if (c == '\r') {
            state_ = headerLf;
            return Result::needMore;
        }
        // Refuses tabs as well, unlike chunk extensions and trailers; bytes from 128 up are
        // accepted.
        if (isControlByte(c)) {
            return Result::bad;
        }
        req.headers.back().second.push_back(byte);
        return Result::needMore;
    case headEndLf:
        if (c != '\n') {
            return Result::bad;
        }
        // Set before the body is settled, so it is true even if settleBody refuses the lengths.
        headComplete_ = true;
        return settleBody(req);
    default:
        return Result::bad;
    }
}

// A plain body ends at exactly expectedLength_ bytes, whereas the chunked form finds its end from
// its own size lines.
RequestParser::Result RequestParser::bodyByte(request& req, char byte) {
    if (state_ == body) {
        req.body.push_back(byte);
        return req.body.size() == expectedLength_ ? Result::complete : Result::needMore;
    }
    return chunkByte(req, static_cast<unsigned char>(byte));
}

} // namespace qs::http::server3
