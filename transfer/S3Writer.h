#pragma once
// Stores the prepared content of one file in S3 at the place its content location names, and
// has the service commit it (transfer/UploadCommit.h). The content location is
// "MULTI_PART|{kept}|{bucket}|{key}|{access key id}|{secret access key}|{session token, Base64}"
// with an optional eighth segment; anything else is the job error "Unrecognized ContentLocation
// format: '{}'", which quotes only the text's shape, never the credentials.
//
// One PUT up to MultipartSinceSize MiB of stream, above it a multipart upload: its resume record
// (transfer/ResumeRecord.h) is written before S3 makes the upload (after aborting what S3 holds
// open for the key) and follows every stored part; a held record is resumed where S3 left off.
// Expired credentials are renewed from the service in the middle of the write. Bytes handed to
// the network feed the "Uploading" progress (transfer/PassProgress.h) and the job's network
// throttle; a paused job makes the write give way (the C string "pauseTime" thrown from the
// sink), and the result is then empty.
//
// A single PUT into an object an earlier run created (or again after a failed attempt) first
// asks S3 what it holds at the key: exactly the prepared stream (size and MD5) is committed
// without being sent again.
//
// A PUT whose answer was lost is sent again only when S3 does not hold exactly its bytes
// (transfer/MultipartSink.h). When S3 can't be cleared of the uploads open for the key before a
// new one (no listing after the S3 rule's repeats), the upload ends with a passing failure and
// its record stays, so the next run clears them first.
//
// Failures: an S3 error reply, or eight attempts without success, end the upload with the job
// error "S3 upload failed: {}"; a changed file with a plain BreakExecution of the failure's
// text; a prepared stream that can't be read back (its temporary file replaced or removed) with
// the job error "Upload failed: the prepared content can't be read back: {}".
// Any other failure (the network: refused, reset, timed out, also while the multipart upload is
// made and S3 is cleared of what is open for the object) waits until a test connection
// succeeds, then the write starts again after a back-off. Messages carry what the storage did,
// never a library's source position or category. A commit the service rejects, or a saved upload S3 no longer knows,
// leaves restartRequested set: the upload starts over with a new object. The S3 credentials
// never reach a log line, an error text or a published message.
//
// Threads: the upload's worker; the sink's signals run on it (bytesSent also inside the AWS
// SDK's reads of a part body).

#include "cloud/RestFiles.h"

#include <list>
#include <memory>
#include <string>

namespace qs {

namespace amazons3client {
class MultipartSink;
}

class ContentPreparation;
class ResumeRecord;
class UploadCommit;
struct PassProgress;
struct UploadContext;

class S3Writer {
public:
    // The segments of a "MULTI_PART|..." content location.
    struct ContentLocation {
        std::string segment1;
        std::string bucket;
        std::string key;
        std::string accessKeyId;
        std::string secretAccessKey;
        std::string sessionToken;  // Base64
        std::string segment7;
    };

    S3Writer(UploadContext& upload, ContentPreparation& content, ResumeRecord& resume, UploadCommit& commit);
    ~S3Writer();
    S3Writer(const S3Writer&) = delete;
    S3Writer& operator=(const S3Writer&) = delete;

    // Writes the content to the place `location` names and commits it. Empty result: the upload
    // must start over (restartRequested) or was paused.
    rest::CommitCreateResponse createS3Object(const std::string& location);

    // The saved upload proved unusable or the commit was rejected: the upload starts over.
    bool restartRequested = false;
    // The last failure was a passing one (the storage busy, the network gone): the parts S3
    // holds stay with their resume record for the next attempt instead of being thrown away.
    bool passingFailure = false;

    ContentLocation parseContentLocation(const std::string& text);

private:
    static std::string describeLocation(const std::string& text);
    void tokenExpired(amazons3client::MultipartSink& sink);
    void onBytesUploaded(unsigned long long n);
    void onPartUploaded(unsigned long long uploadedSize, const std::list<std::string>& eTags);
    void onUploadBroken();
    bool retryAfterWriteFailure();
    // Resumes the held upload, or clears S3 of what is open for the object and makes a new one.
    void startMultipart(amazons3client::MultipartSink& sink, const ContentLocation& parts);
    // Whether S3 holds exactly the prepared stream (its size and MD5) at the content location.
    bool streamHeldAt(const ContentLocation& parts);
    void writeS3(amazons3client::MultipartSink& sink);

    UploadContext& upload_;
    ContentPreparation& content_;
    ResumeRecord& resume_;
    UploadCommit& commit_;
    // The "Uploading" counter while writeS3 runs.
    std::shared_ptr<PassProgress> progress_;
    // Why the last attempt's write failed, as a person reads it.
    std::string lastFailure_;
};

} // namespace qs
