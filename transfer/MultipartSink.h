#pragma once
// The write end of an upload: a Boost.Iostreams sink device into which the uploader copies the
// prepared (compressed, enciphered) content of one file, stored as one S3 object, either with one
// PUT (single-part mode) or as a multipart upload that a later run can resume.
//
// The current part is kept while its MD5 is computed on the fly: in memory while it is at most
// 1 MiB (the size of most backed-up files, which then never touch the disk), else in a part cache
// file ("<address>.ucache" in the temporary folder) that the bytes move to once the part grows
// past that bound, so memory stays bounded whatever the part size. A full part is uploaded (and
// sent again on a retry) from where it is kept when the next byte arrives (or by close), and the
// ETag S3 returns must equal that MD5. The part cache file, once made, is removed by close or
// destruction. A resumed upload (reInit) drops the bytes S3 already holds.
// A resumed upload that an earlier run already completed (S3 no longer knows its id) closes
// without error when the object S3 holds under the key has the ETag of exactly these parts.
//
// Requests go through the own S3 client (transfer/S3Client.h) or, when an AWS SDK adaptor is
// available (transfer/AwsSdkAdaptor.h), through it; three failed SDK attempts within one request
// switch the sink to the own client for the rest of its life, and sinks made during the next 30
// minutes do not use the SDK (WARNING "AWS SDK failure. Fallback to internal implementation for
// 30min").
//
// Calling order: construct, chunkSize, optionally setSessionToken, connect the signals (slot
// lists for the sink's life: a sink is made per attempt at a file), setMultipart; in multipart
// mode init or reInit; write any number of times; close; etag. The device is not copyable: hand
// it to a stream with boost::ref.
//
// Failures. Assertion errors (qs::AssertError): "Chunk size {} is less than minimum {}", "Already
// initiated", "Is not initiated", "stream closed", "Part number out of bounds". S3 error replies
// throw qs::amazons3client::S3Error; before it, uploadBroken is raised when the saved upload is
// of no use any more (HTTP 404, "InvalidPart", "InvalidAccessKeyId", a renewal that failed).
// Expired credentials ("ExpiredToken", "InvalidToken") raise tokenExpired, whose slots renew
// them through the setters, and the request is repeated (at most 3 renewals per request). A part
// whose ETag does not match is sent again, at most 3 times, then S3Error. Broken connections are
// retried after the network answers again, but a PUT whose answer was lost (a time-out, a reset)
// is sent again only when S3 does not hold exactly that part or object (size and MD5: the
// object's first byte, or the upload's list of parts); an initiation whose answer was lost first
// aborts what S3 holds open for the key (the upload it may have made; S3Error when S3 gives no
// listing). The third failure in a row ends the call with
// std::runtime_error "Put part: ...", "Init multi-part upload: ..." or "Finalize multi-part
// upload: ...". write() turns every failure into std::ios_base::failure (std::io_errc::stream);
// one that carried Boost.Exception information (S3Error, for one) is attached as
// nested_exception_ptr so the caller can rethrow it.
//
// Secrets: the secret key and the session token never appear in an error text or a log line.
//
// Threads: one thread at a time (the uploading worker); signals run synchronously on it, except
// that on the SDK path bytesSent runs inside the SDK's reads of the part body, where an
// exception from a slot is held and rethrown once the SDK call has returned.

#include "core/Signals.h"
#include "transfer/S3Signer.h"
#include "utils/PImpl.h"
#include "utils/Types.h"

#include <boost/exception/exception.hpp>
#include <boost/exception/error_info.hpp>
#include <boost/exception_ptr.hpp>
#include <boost/iostreams/categories.hpp>

#include <chrono>
#include <cstdint>
#include <ios>
#include <list>
#include <string>

namespace qs {
class CFSObject;
}

namespace qs::amazons3client {

// The exception that a write() failure replaced, for the caller to rethrow.
using nested_exception_ptr = boost::error_info<struct nested_exception_ptr_tag, boost::exception_ptr>;

class MultipartSink {
public:
    using char_type = char;
    struct category : boost::iostreams::sink_tag, boost::iostreams::closable_tag {};
    // ETags of the uploaded parts, part 1 first, each as S3 returned it (with its quotes).
    using Etags = std::list<std::string>;

    static constexpr uint64_t minimumPartSize = 5242880;
    static constexpr uint32_t maximumParts = 10000;

    // `object` is the caller's record of the file being uploaded (only its local path is read,
    // for messages); it must outlive the sink. `totalSize` is the announced size of the stream.
    MultipartSink(const std::string& bucket, const std::string& key, const std::string& accessKeyId,
                  const std::string& secretKey, uint64_t totalSize, const CFSObject* object);
    virtual ~MultipartSink();
    MultipartSink(const MultipartSink&) = delete;
    MultipartSink& operator=(const MultipartSink&) = delete;

    // Replace a credential; the next request is signed with it.
    MultipartSink& setAccessKeyId(const std::string& value);
    MultipartSink& setSecretKey(const std::string& value);
    MultipartSink& setSessionToken(const std::string& value);

    // Ignored while the sink uses the SDK path, which is always multipart.
    void setMultipart(bool multipart);
    bool isMultipart() const;
    // The part size; at least minimumPartSize. Call before reInit.
    MultipartSink& chunkSize(size_t size);

    // Starts a multipart upload and returns its upload id.
    std::string init();
    // Resumes a saved upload: the first etags.size() × part size bytes written are dropped.
    MultipartSink& reInit(const std::string& uploadId, unsigned long long uploadedSize, const Etags& etags);

    // Takes all n bytes.
    std::streamsize write(const char_type* data, std::streamsize n);
    // Uploads what remains and completes the upload; later calls do nothing.
    void close();
    // The stored object's ETag without quotes; empty until close() has finished.
    std::string etag() const;
    // Whether requests go through the SDK adaptor.
    bool usesAwsSdk() const;
    // The part cache file of this sink: made when a part grows past 1 MiB, removed by close.
    Path partCachePath() const;

    // The credentials were refused as expired: slots renew them through the setters.
    SlotList<void(MultipartSink&)> tokenExpired;
    // The saved multipart upload is unusable: slots drop their resume record.
    SlotList<void(MultipartSink&)> uploadBroken;
    // Bytes just handed to the network.
    SlotList<void(unsigned long long)> bytesSent;
    // A part was stored: bytes of all stored parts and the ETag list.
    SlotList<void(unsigned long long, const Etags&)> partUploaded;
    // A request is about to be sent again.
    SlotList<void(MultipartSink&)> retrying;

    // The process-wide fallback from the SDK path: whether it is in force; its end (what the task
    // scheduled at its start runs: INFO "Enable back AWS SDK"); how long it lasts (30 minutes).
    static bool awsSdkFallbackActive();
    static void endAwsSdkFallback();
    static void setAwsSdkFallbackPeriod(std::chrono::microseconds period);

    class Impl;

private:
    PImpl<Impl> impl_;
    const CFSObject* object_;
};

} // namespace qs::amazons3client
