#pragma once
// The resume record of one file's multipart upload (a MultipartUpload row, core/MultipartUploadDAO.h):
// what lets a later run continue the upload where S3 left off, after a pause, a stop or an end
// of the engine at any point.
// - Written before S3 makes the upload (so that a run ending in between leaves the key to find
//   it under), given the upload id once S3 answered, and brought up to date after every stored
//   part (byte count and ETags). It keeps the content location with the S3 credentials blanked
//   out: a resumed upload asks the service for fresh ones.
// - Taken up by the next run only when the file is unchanged (size, time), its content is made
//   the same way (recipe) and the parts S3 holds are the start of exactly the stream derived now
//   (their MD5s), and the service hands out credentials for the same bucket and key. Otherwise
//   the upload is aborted in S3, with every upload S3 still holds open for the key, and the
//   record goes; the object's in-flight row stays (transfer/UploadCommit.h).
// - Removed only once S3 confirmed it holds nothing open for the record: when S3 gives no
//   listing or refuses an abort (after the S3 rule's repeats), the record stays and this run's
//   upload of the file ends with a passing failure, so the next run takes the record up again
//   instead of leaving an upload open in S3 for good. Database failures throw.
//
// Threads: the upload's worker, one call at a time.

#include "core/MultipartUploadDAO.h"
#include "transfer/S3Client.h"
#include "transfer/S3Signer.h"

#include <exception>
#include <list>
#include <optional>
#include <string>
#include <vector>

namespace qs {

class ContentPreparation;
struct UploadContext;

class ResumeRecord {
public:
    ResumeRecord(UploadContext& upload, ContentPreparation& content);

    // The saved upload of the file, when the next part of it can go on: the upload's object
    // becomes the saved one (keeping the local path) and `location` the fresh content location.
    // Otherwise the saved upload, if any, is aborted and its record deleted; false.
    bool takeUp(std::string& location);

    // A record is held for this run.
    bool active() const { return saved_.has_value(); }
    const db::MultipartUploadRecord& record() const { return *saved_; }

    // Holds a new record for the upload of `streamSize` bytes to `location`, unless one is held.
    void begin(const std::string& location, uint64_t streamSize);
    // Stores the held record (before S3 is asked to make the upload).
    void insert();
    // Stores the upload id S3 gave.
    void setUploadId(const std::string& uploadId);
    // Stores the bytes and ETags of the parts S3 holds.
    void recordParts(unsigned long long uploadedSize, const std::list<std::string>& eTags);
    // Stores a renewed content location (credentials blanked) when it differs from the held one.
    void keepLocation(const std::string& location);
    // Deletes the object's record (its row stays an upload in flight) and forgets it.
    void remove();
    // Forgets the held record; the database is not touched.
    void clear() { saved_.reset(); }
    // Aborts the held upload in S3, then remove(); when S3 can't be cleared of it (or a sweep of
    // this record failed already), the record stays for the next run and is only forgotten.
    void drop();

    // Aborts every multipart upload S3 holds open for the key: those of runs that ended between
    // S3's creation of an upload and the record learning its id. The requests go by the S3 rule
    // (sendRepeated, each repeat counted); false, with a WARNING and sweepFailure(), when S3 gives
    // no listing or refuses an abort: the caller then keeps the record that names the key.
    bool abortOpenUploads(const std::string& bucket, const std::string& key,
                         const amazons3client::S3Credentials& credentials);
    // The same for the bucket and key of a content location (with its credentials); nothing for
    // an empty or unreadable one.
    void abortOpenUploadsAt(const std::string& location);
    // Why S3 could not be cleared of this file's open uploads in this run; empty when it could.
    const std::string& sweepFailure() const { return sweepFailure_; }
    // Throws the failure of the last abortOpenUploads when the connection broke on it (refused,
    // reset, timed out after the S3 rule's repeats) rather than S3 answering: a storage to wait
    // for, as for any request of the upload.
    void rethrowBrokenSweep() const;

    // The content location as the record keeps it: the S3 credentials blanked out.
    static std::string withoutCredentials(const std::string& location);

private:
    bool partsMatch(const db::MultipartUploadRecord& record);
    // The MD5 (hex) of each of the first `count` parts of the stream derived now (fewer when it
    // is shorter).
    std::vector<std::string> streamPartDigests(size_t count);
    // The parts S3 holds of the saved upload; nothing when S3 does not answer with a listing.
    std::optional<std::vector<amazons3client::S3Client::HeldPart>> listHeldParts(const db::MultipartUploadRecord& record,
                                                                                   const std::string& location);
    // Makes the record name the parts S3 holds that are the start of the stream derived now;
    // false when the upload can't go on.
    bool adoptHeldParts(db::MultipartUploadRecord& record, const std::string& location);
    // Fresh credentials for the saved upload, from the service; empty when the service gives none
    // or they name another bucket or key than the record.
    std::string renewedLocation(const db::MultipartUploadRecord& record);
    // Asks S3 to drop the parts of a saved upload that will not be continued (and what is open
    // for its key); false, logged, when S3 does not confirm it. A service that gives no
    // credentials is logged and counts as done: S3 can't be asked then, now or later.
    bool abortSavedUpload(const db::MultipartUploadRecord& record);

    UploadContext& upload_;
    ContentPreparation& content_;
    std::optional<db::MultipartUploadRecord> saved_;
    std::string sweepFailure_;
    bool sweepAnswered_ = false;
    std::exception_ptr sweepError_;
};

} // namespace qs
