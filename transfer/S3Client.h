#pragma once
// The S3 requests of object transfer, sent through the engine's own HTTP client and signed with
// AWS Signature Version 4: the multipart upload (create, part PUT, complete, abort, the list of
// the uploads open for the key), the PUT of a whole object and the GET of a byte range.
//
// Object address: with the S3Endpoint setting set (an "http" or "https" base such as a local
// S3-compatible server), path style "{endpoint}/{bucket}/{key}"; otherwise the virtual-hosted
// form "https://{bucket}.s3.amazonaws.com/{key}". The key is percent-encoded with "/" kept. The
// region of the signature is the S3Region setting. Both settings are read when a client is made.
//
// Each request returns the reply whatever its status (judging it is the caller's task) and is
// signed afresh, with the current credentials and the service-corrected time, before every
// transmission. Streamed bodies are sent as "UNSIGNED-PAYLOAD": the bytes are read once per
// attempt, never twice to hash them first. Thrown: what qs::http::Client::execute throws
// (transport failures carry qs::http::socket_disconnected_info when the connection broke), and
// whatever a body source or a response sink throws.
//
// A client is used by one thread at a time; credentials may be replaced between requests.

#include "http/Client.h"
#include "transfer/S3Signer.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace qs::amazons3client {

class S3Client {
public:
    // A streamed request body of a known length: `rewind` runs before every transmission, so a
    // repeated transmission starts the body again; then `source` is asked for the pieces.
    struct Body {
        std::function<void()> rewind;
        http::Client::BodySource source;
    };

    S3Client(std::string bucket, std::string key, S3Credentials credentials);

    const std::string& bucket() const { return bucket_; }
    const std::string& key() const { return key_; }
    // The object's address (no query).
    const std::string& url() const { return url_; }
    S3Credentials& credentials() { return credentials_; }
    const S3Credentials& credentials() const { return credentials_; }

    // POST "?uploads".
    http::reply createMultipartUpload() const;
    // PUT "?partNumber={}&uploadId={}" with Content-Length `length`.
    http::reply uploadPart(uint32_t partNumber, const std::string& uploadId, uint64_t length, const Body& body) const;
    // PUT of the whole object with Content-Length `length`.
    http::reply putObject(uint64_t length, const Body& body) const;
    // POST "?uploadId={}" with the CompleteMultipartUpload document.
    http::reply completeMultipartUpload(const std::string& uploadId, const std::string& document) const;
    // DELETE "?uploadId={}": S3 drops the parts stored so far.
    http::reply abortMultipartUpload(const std::string& uploadId) const;
    // The same, sent as sendRepeated does; returns the status. Throws S3Error ("Abort multi-part
    // upload") when S3 refuses (an upload it no longer knows, 404, is gone already).
    int abortUpload(const std::string& uploadId) const;
    // GET "?uploadId={}" (from part number `marker` on): the parts S3 holds of an upload.
    http::reply listParts(const std::string& uploadId, uint32_t marker = 0) const;
    struct HeldPart {
        uint32_t number = 0;
        std::string etag;
        uint64_t size = 0;
    };
    // An ETag as S3 gives it (an MD5 in hexadecimal, in double quotes) in the form digests are
    // compared in: without its quotes, in lower case.
    static std::string etagHex(std::string etag);
    // The parts of a ListParts reply body, in its order.
    static std::vector<HeldPart> heldParts(const std::string& body);
    // The part of a key that every key of the same object shares: the service gives each
    // creation of an object a key of its own, the object's key or that key with a suffix after a
    // dot ("…/123", then "…/123.9f2c41"). The key up to the first dot of its last segment.
    static std::string keyStem(const std::string& key);
    // Notes an upload id that S3 gave this process; abortOpenUploads leaves those alone.
    static void noteMadeHere(const std::string& uploadId);
    static bool madeHere(const std::string& uploadId);
    // GET of the bucket "?uploads&prefix={key stem}": the multipart uploads S3 holds open for
    // keys starting with the object's key stem (read them with openUploadIds).
    http::reply listMultipartUploads() const;
    // The upload ids of a ListMultipartUploads reply body whose key is a key of the object with
    // that key stem: the stem itself, or the stem followed by a dot.
    static std::vector<std::string> openUploadIds(const std::string& body, const std::string& stem);
    // Aborts every multipart upload S3 holds open for a key of the object (its key stem's) that
    // this process did not make (noteMadeHere): those that runs before left behind, for this creation's key or an earlier one's, also when the
    // state database that named them is lost. Each request is sent as sendRepeated does; returns
    // how many were aborted. Throws S3Error ("List multi-part uploads", "Abort multi-part
    // upload") when S3 gives no listing or refuses an abort (an upload it no longer knows is gone
    // already), and what the transport throws after the repeats: the caller then can't tell that
    // nothing is left open.
    size_t abortOpenUploads() const;
    // GET of `length` bytes from `offset` ("Range: bytes=a-b"; to the end without a length; no
    // Range at all for the whole object). The body of a 2xx reply goes to the sink when one is
    // given, else into the reply.
    http::reply getObject(uint64_t offset, std::optional<uint64_t> length,
                          const http::Client::ResponseSink& sink = {}) const;

    // The address of an object under the current settings.
    static std::string objectUrl(const std::string& bucket, const std::string& key);

    // The size and ETag (MD5 text, lower case, no quotes) of the object S3 holds under the key;
    // nothing when it holds none or does not say (a GET of its first byte, repeated as
    // sendRepeated does).
    struct StoredObject {
        uint64_t size = 0;
        std::string eTag;
    };
    std::optional<StoredObject> storedObject() const;

private:
    struct Exchange;
    // Sent to the object's address, or to `base` when one is given.
    http::reply send(const Exchange& exchange) const;

    std::string bucket_;
    std::string key_;
    std::string url_;
    S3Credentials credentials_;
    S3Signer signer_;
};

// How often one request is sent again after a passing answer of the storage (500, 502, 503, 504,
// "SlowDown", "InternalError", ...), after the request's back-off, before its caller sees the
// answer. Every S3 request of an upload goes by this rule.
constexpr int passingRepeatsPerRequest = 4;

// Whether the reply is such a passing answer.
bool isPassingAnswer(const http::reply& reply);

// Sends a request (`send` makes one transmission) and again while S3 gives a passing answer or
// the connection broke on the way (refused, reset, timed out: the failure carries
// http::socket_disconnected_info), at most passingRepeatsPerRequest times, each repeat counted
// and logged at INFO (http::logRetry, `what` names the request); returns the last reply, whatever
// its status. Only requests that are harmless to repeat go this way (reads, aborts). Other
// failures, and a broken connection after the repeats, are thrown as `send` throws them.
http::reply sendRepeated(const std::function<http::reply()>& send, const std::string& what);

// A failure of a storage request as a person reads it: an S3 answer's text, or what the storage
// did to the connection ("the storage refused connections"), never a library's source position
// or category.
std::string storageFailureText(const std::exception& failure);

// The text between the last opening and the last closing tag `name` of an S3 reply body (each
// ListMultipartUploads entry, or a whole reply, holds the element once); empty when either tag is
// missing.
std::optional<std::string> lastElement(const std::string& body, const std::string& name);

} // namespace qs::amazons3client
