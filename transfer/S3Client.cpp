/*
 * Builds one Exchange per S3 request, and send() turns it into an HTTP call whose signature is
 * made in the hook that runs before each transmission. The reply goes back unjudged from the plain
 * request methods, while abortUpload, abortOpenUploads and storedObject go through sendRepeated
 * and interpret the status themselves. XML answers are read by plain text search for exact tags,
 * not by a parser. The upload ids made by this process sit in one mutex-guarded set shared by all
 * clients, and abortOpenUploads consults it before it aborts anything.
 */
#include "transfer/S3Client.h"

#include "cloud/S3Error.h"
#include "core/Setting.h"
#include "http/BackoffDelayObject.h"
#include "http/ExchangeWatch.h"
#include "http/HttpError.h"
#include "http/RequestRetries.h"
#include "utils/ErrorText.h"
#include "utils/TimeUtil.h"

#include <boost/exception/get_error_info.hpp>
#include <boost/system/system_error.hpp>
#include <boost/throw_exception.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <mutex>
#include <set>

namespace qs::amazons3client {

namespace {

Setting s3Endpoint{"S3Endpoint", "",
                   "Base address of the S3 storage (path-style requests), e.g. http://127.0.0.1:9000\n"
                   "Empty: the global endpoint of Amazon S3 (virtual-hosted requests)"};
Setting s3Region{"S3Region", "us-east-1", "Region of the S3 request signature"};

} // namespace

// What one request needs beyond the client's own state. `body` and `sink` are borrowed pointers:
// the caller's objects must live until send() returns, which holds because each method builds the
// Exchange on its stack and sends it at once.
struct S3Client::Exchange {
    explicit Exchange(std::string method, std::string query = {}, std::string textBody = {})
        : method(std::move(method)), query(std::move(query)), textBody(std::move(textBody)) {}

    std::string method;
    std::string query;
    std::string textBody;
    // Streamed body and its length; no body source means textBody is the body.
    const Body* body = nullptr;
    uint64_t length = 0;
    http::Headers headers;
    const http::Client::ResponseSink* sink = nullptr;
    // The address the query goes to; empty: the object's.
    std::string base;
};

// url_ is computed from the members, not from the parameters, which are moved from by then. This
// relies on bucket_ and key_ being declared before url_ in the class.
S3Client::S3Client(std::string bucket, std::string key, S3Credentials credentials)
    : bucket_(std::move(bucket)),
      key_(std::move(key)),
      url_(objectUrl(bucket_, key_)),
      credentials_(std::move(credentials)),
      signer_(s3Region.value()) {}

std::string S3Client::objectUrl(const std::string& bucket, const std::string& key) {
    const std::string encodedKey = S3Signer::uriEncode(key, false);
    std::string endpoint = s3Endpoint.value();
    if (endpoint.empty()) {
        return fmt::format("https://{}.s3.amazonaws.com/{}", bucket, encodedKey);
    }
    // A slash left at the end would double up with the one in the format below and become part of
    // the path that is signed.
    while (!endpoint.empty() && endpoint.back() == '/') {
        endpoint.pop_back();
    }
    return fmt::format("{}/{}/{}", endpoint, S3Signer::uriEncode(bucket, true), encodedKey);
}

// Chooses between a streamed body, whose bytes stay out of the signature, and a text body, whose
// SHA-256 is signed. The choice hangs on `body` alone, so an Exchange with a body source ignores
// its textBody.
http::reply S3Client::send(const Exchange& exchange) const {
    http::Client client;
    client.request.method = exchange.method;
    client.request.url = (exchange.base.empty() ? url_ : exchange.base) + exchange.query;
    client.request.headers = exchange.headers;
    std::string payloadHash;
    if (exchange.body) {
        client.request.setHeader(http::names::contentLength, std::to_string(exchange.length));
        client.bodySource = exchange.body->source;
        payloadHash = S3Signer::unsignedPayload;
    } else {
        client.request.body = exchange.textBody;
        payloadHash = S3Signer::sha256Hex(exchange.textBody);
    }
    if (exchange.sink) {
        client.responseSink = *exchange.sink;
    }
    // The hook refers to locals of this function, all of which outlive executeWatched. The payload
    // hash is worked out once outside it, since it stays the same for every try, while the date
    // and thus the signature do not.
    client.beforeTry = [&](uint64_t) {
        signer_.signHeaders(client.request, payloadHash, currentServerTime(), credentials_);
        if (exchange.body && exchange.body->rewind) {
            exchange.body->rewind();
        }
    };
    http::exchange_watch::executeWatched(client, "the storage");
    return std::move(client.response);
}

http::reply S3Client::createMultipartUpload() const {
    return send(Exchange("POST", "?uploads"));
}

// The upload id is percent-encoded because the signer decodes the query before signing: "a+b"
// travels as "a%2Bb" and is signed as "a+b" encoded again, the same text S3 sees.
http::reply S3Client::uploadPart(uint32_t partNumber, const std::string& uploadId, uint64_t length, const Body& body) const {
    Exchange exchange("PUT", fmt::format("?partNumber={}&uploadId={}", partNumber, S3Signer::uriEncode(uploadId, true)));
    exchange.body = &body;
    exchange.length = length;
    return send(exchange);
}

http::reply S3Client::putObject(uint64_t length, const Body& body) const {
    Exchange exchange("PUT");
    exchange.body = &body;
    exchange.length = length;
    return send(exchange);
}

// The document goes as textBody, so unlike part data it is covered by the signature through its
// hash.
http::reply S3Client::completeMultipartUpload(const std::string& uploadId, const std::string& document) const {
    return send(Exchange("POST", "?uploadId=" + S3Signer::uriEncode(uploadId, true), document));
}

http::reply S3Client::abortMultipartUpload(const std::string& uploadId) const {
    return send(Exchange("DELETE", "?uploadId=" + S3Signer::uriEncode(uploadId, true)));
}

// S3 starts the listing after the marker, so the last part number of one page asks for the next. 0
// stands for the beginning and leaves the parameter out, as part numbers start at 1.
http::reply S3Client::listParts(const std::string& uploadId, uint32_t marker) const {
    std::string query = "?uploadId=" + S3Signer::uriEncode(uploadId, true);
    if (marker != 0) {
        query = fmt::format("?part-number-marker={}&uploadId={}", marker, S3Signer::uriEncode(uploadId, true));
    }
    return send(Exchange("GET", query));
}

// Takes out every double quote, wherever it stands, and leaves the rest but for case: "\"9A0B-2\""
// becomes "9a0b-2", so the suffix of a multipart object's ETag is kept. heldParts does not apply
// this, so its ETags need it before a comparison.
std::string S3Client::etagHex(std::string etag) {
    etag.erase(std::remove(etag.begin(), etag.end(), '"'), etag.end());
    std::transform(etag.begin(), etag.end(), etag.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return etag;
}

// Cuts the body into pieces from each "<Part>" to the next "</Part>" and looks up the elements
// inside the piece only. The closing bracket in the search text keeps "<PartNumber>" from
// matching. A last entry without its closing tag runs to the end of the body.
std::vector<S3Client::HeldPart> S3Client::heldParts(const std::string& body) {
    std::vector<HeldPart> parts;
    for (size_t at = body.find("<Part>"); at != std::string::npos; at = body.find("<Part>", at + 1)) {
        const size_t end = body.find("</Part>", at);
        const std::string part = body.substr(at, end == std::string::npos ? std::string::npos : end - at);
        const auto number = lastElement(part, "PartNumber");
        const auto etag = lastElement(part, "ETag");
        const auto size = lastElement(part, "Size");
        if (!number || !etag || !size) {
            continue;
        }
        try {
            // The quotes of an ETag may come as XML entities.
            std::string quoted = *etag;
            // The search goes on from the same position after a replacement; it still ends, as the
            // single quote character put in cannot form an entity again.
            for (const std::string entity : {"&quot;", "&#34;"}) {
                for (size_t at = quoted.find(entity); at != std::string::npos; at = quoted.find(entity, at)) {
                    quoted.replace(at, entity.size(), "\"");
                }
            }
            parts.push_back({static_cast<uint32_t>(std::stoul(*number)), quoted, std::stoull(*size)});
        } catch (const std::exception&) {
            // A part the listing can't name is taken as not held: it is sent again.
        }
    }
    return parts;
}

// The prefix is only a coarse filter: for the stem "x/123" S3 also lists "x/1234", which
// openUploadIds sorts out. The request goes to the bucket's address, since the listing belongs to
// the bucket and not to the object.
http::reply S3Client::listMultipartUploads() const {
    Exchange exchange("GET", "?uploads&prefix=" + S3Signer::uriEncode(keyStem(key_), true));
    exchange.base = objectUrl(bucket_, "");
    return send(exchange);
}

// Asks for "bytes=0-0", so at most one byte is fetched from a server that honours ranges. Any
// status but 200 and 206, such as 404 or 416, gives nothing, just as a missing ETag does.
std::optional<S3Client::StoredObject> S3Client::storedObject() const {
    const http::reply reply = sendRepeated([this] { return getObject(0, 1); }, "Read the stored object " + key_);
    if (reply.status != 200 && reply.status != 206) {
        return std::nullopt;
    }
    const auto eTags = reply.headerValues("ETag");
    if (eTags.empty()) {
        return std::nullopt;
    }
    StoredObject stored;
    stored.eTag = etagHex(eTags.front());
    // 206: "Content-Range: bytes 0-0/{size}"; 200 (a one-byte object, or a server that ignores
    // the range): the length of the whole body.
    const auto ranges = reply.headerValues("Content-Range");
    if (reply.status == 206) {
        if (ranges.empty() || ranges.front().rfind('/') == std::string::npos) {
            return std::nullopt;
        }
        try {
            // "bytes 0-0/5242880" gives 5242880. A size given as "*" makes stoull throw, and the
            // object then counts as not described.
            stored.size = std::stoull(ranges.front().substr(ranges.front().rfind('/') + 1));
        } catch (const std::exception&) {
            return std::nullopt;
        }
    } else {
        stored.size = reply.body.size();
    }
    return stored;
}

// The success statuses are ruled out first, so S3Error only has to classify real refusals. A 200
// is final here whatever its body says.
bool isPassingAnswer(const http::reply& reply) {
    return reply.status != 200 && reply.status != 204 && reply.status != 206 && S3Error(reply, "").isTransient();
}

// `send` is called at most 1 + 4 = 5 times. Both the broken connection and the passing answer lead
// back to the top of the loop, so the back-off lies between any two calls.
http::reply sendRepeated(const std::function<http::reply()>& send, const std::string& what) {
    http::BackoffDelayObject backoff;
    for (int repeats = 0;; ++repeats) {
        backoff.wait();
        http::reply reply;
        try {
            reply = send();
        } catch (const boost::exception& failure) {
            // A connection refused, reset or timed out on the way is repeated as a busy answer is.
            const bool* broken = boost::get_error_info<http::socket_disconnected_info>(failure);
            const auto* standard = dynamic_cast<const std::exception*>(&failure);
            // Rethrown as it came when the repeats are used up, when the failure does not say that
            // the connection broke, or when it is no std::exception and so has no text to log.
            // `throw;` keeps the original type and its attached details.
            if (repeats == passingRepeatsPerRequest || broken == nullptr || !*broken || standard == nullptr) {
                throw;
            }
            http::logRetry(http::RetriedService::S3, fmt::format("{}: {}", what, storageFailureText(*standard)));
            continue;
        }
        // After the last repeat even a passing answer is returned, so a caller must still check
        // the status.
        if (repeats == passingRepeatsPerRequest || !isPassingAnswer(reply)) {
            return reply;
        }
        http::logRetry(http::RetriedService::S3, fmt::format("{}: {}", what, S3Error(reply, what).what()));
    }
}

// Picks the wording by the dynamic type, so the failure must be passed by reference to the
// original; a sliced copy would end in the last branch.
std::string storageFailureText(const std::exception& failure) {
    if (dynamic_cast<const S3Error*>(&failure) != nullptr || dynamic_cast<const http::HttpError*>(&failure) != nullptr) {
        return util::withoutSourcePosition(failure.what());
    }
    if (dynamic_cast<const boost::system::system_error*>(&failure) != nullptr) {
        return "the storage " + http::exchange_watch::failureReason(failure);
    }
    return util::withoutSourcePosition(failure.what());
}

namespace {

// Ids are only ever added, so an upload of this process stays exempt from abortOpenUploads until
// the process ends. `ids` may be touched only with `mutex` held.
struct OwnUploads {
    std::mutex mutex;
    std::set<std::string> ids;
};

// Never destroyed: uploads on other threads may still note while the process ends.
OwnUploads& ownUploads() {
    // The language runs this initialisation once, even when several threads get here together.
    static auto* instance = new OwnUploads;
    return *instance;
}

} // namespace

// To be called as soon as S3 has given the id: until it is in the set, abortOpenUploads on another
// thread takes the upload for a leftover of an earlier run.
void S3Client::noteMadeHere(const std::string& uploadId) {
    OwnUploads& own = ownUploads();
    const std::lock_guard lock(own.mutex);
    own.ids.insert(uploadId);
}

bool S3Client::madeHere(const std::string& uploadId) {
    OwnUploads& own = ownUploads();
    const std::lock_guard lock(own.mutex);
    return own.ids.count(uploadId) != 0;
}

// "a.b/123.9f2c41" gives "a.b/123": dots before the last slash do not count. A last segment that
// starts with a dot keeps the whole key, because the stem would otherwise be just the folder and
// take in unrelated objects.
std::string S3Client::keyStem(const std::string& key) {
    const size_t segment = key.rfind('/') == std::string::npos ? 0 : key.rfind('/') + 1;
    const size_t dot = key.find('.', segment);
    return dot == std::string::npos || dot == segment ? key : key.substr(0, dot);
}

// Matches tags without attributes only and returns the text undecoded. An element with nothing in
// it gives an empty string, not nullopt. The last check also keeps the length below from going
// under zero when the last closing tag stands before the last opening one.
std::optional<std::string> lastElement(const std::string& body, const std::string& name) {
    const std::string open = "<" + name + ">";
    const auto begin = body.rfind(open);
    const auto end = body.rfind("</" + name + ">");
    if (begin == std::string::npos || end == std::string::npos || end < begin + open.size()) {
        return std::nullopt;
    }
    return body.substr(begin + open.size(), end - begin - open.size());
}

std::vector<std::string> S3Client::openUploadIds(const std::string& body, const std::string& stem) {
    std::vector<std::string> ids;
    for (size_t at = body.find("<Upload>"); at != std::string::npos; at = body.find("<Upload>", at + 1)) {
        const size_t end = body.find("</Upload>", at);
        const std::string upload = body.substr(at, end == std::string::npos ? std::string::npos : end - at);
        const auto uploadKey = lastElement(upload, "Key");
        const auto id = lastElement(upload, "UploadId");
        // rfind with position 0 is a test for "starts with". For the stem "x/123" the keys "x/123"
        // and "x/123.9f" pass, "x/1234" does not.
        const bool sameObject = uploadKey && (*uploadKey == stem || uploadKey->rfind(stem + ".", 0) == 0);
        if (sameObject && id && !id->empty()) {
            ids.push_back(*id);
        }
    }
    return ids;
}

// When an abort throws, those before it stay done and their count is lost; a later call lists what
// is then still open.
size_t S3Client::abortOpenUploads() const {
    const http::reply listing = sendRepeated([this] { return listMultipartUploads(); }, "List multi-part uploads");
    if (listing.status != 200) {
        BOOST_THROW_EXCEPTION(S3Error(listing, "List multi-part uploads"));
    }
    size_t aborted = 0;
    for (const auto& id : openUploadIds(listing.body, keyStem(key_))) {
        if (madeHere(id)) {
            // Another file's upload of this process under a key of the same stem: it is going on.
            continue;
        }
        abortUpload(id);
        ++aborted;
    }
    return aborted;
}

// Harmless to repeat: if a first try got through but its answer was lost, the next one finds the
// upload gone, and that 404 is returned as a status instead of thrown.
int S3Client::abortUpload(const std::string& uploadId) const {
    const http::reply reply = sendRepeated([&] { return abortMultipartUpload(uploadId); }, "Abort multi-part upload");
    if (reply.status != 204 && reply.status != 200 && reply.status != 404) {
        BOOST_THROW_EXCEPTION(S3Error(reply, "Abort multi-part upload"));
    }
    return reply.status;
}

http::reply S3Client::getObject(uint64_t offset, std::optional<uint64_t> length, const http::Client::ResponseSink& sink) const {
    Exchange exchange("GET");
    // Checked before the range is formed: with offset 0 the inclusive end 0 + 0 - 1 would wrap
    // round to the largest uint64_t.
    if (length && *length == 0) {
        // A Range header cannot name zero bytes.
        throw std::invalid_argument("S3 GET of an empty range");
    }
    // Range ends are inclusive, hence the - 1: offset 100 and length 50 give "bytes=100-149".
    if (offset > 0 || length) {
        exchange.headers.emplace_back(http::names::range, length ? fmt::format("bytes={}-{}", offset, offset + *length - 1)
                                                                 : fmt::format("bytes={}-", offset));
    }
    if (sink) {
        exchange.sink = &sink;
    }
    return send(exchange);
}

} // namespace qs::amazons3client
