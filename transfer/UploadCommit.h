#pragma once
// The service's side of one file's upload, and the object cache rows that keep it sound when a
// run ends at any point:
// - createObject: the object's creation (POST /files) with what the preparation derived; a
//   placeholder row (negative id of its own per local path, upload flag) is written first, so a
//   run that ends before the answer is stored leaves the next one a row that says to look for the
//   object under its cloud path;
// - markInFlight: the object's row as an upload in flight (in place of the placeholder) before
//   its content goes to S3;
// - commitContent: the commit (PUT /files/{id}) with the stored object's ETag and stream size;
// - recordDone: the object's row once the upload is recorded (the in-flight row, any resume
//   record and the placeholder give way), and the version the upload replaced;
// - what a run that ended left behind: an object whose commit went through (taken as done,
//   nothing sent again) or one created for this very file and still waiting for its content
//   (the content goes into it; when it can't, the new object replaces it and the version the
//   service makes of the never-committed attempt is deleted: it is never left as a version).
//
// Failures: createObject throws the job error "Upload failed due server error {}" for a failed
// request; the look-ups of the last run's object log and answer false; database failures throw.
// Threads: the upload's worker, one call at a time.

#include "cloud/RestFiles.h"
#include "core/CFSObject.h"

#include <cstdint>
#include <optional>
#include <set>
#include <string>

namespace qs {

class ContentPreparation;
struct UploadContext;

class UploadCommit {
public:
    UploadCommit(UploadContext& upload, ContentPreparation& content);

    // Prepares the content of a file (once per run) and asks the service to create the object.
    // With less free account space than the object's size, no request is sent: the answer has only
    // its storage-limit flag set.
    rest::CreateResponse createObject();
    // Marks the object's row as an upload in flight, in place of the placeholder.
    void markInFlight();
    // Commits the stored content: `eTag` is the ETag S3 gave the stored object.
    rest::CommitCreateResponse commitContent(const std::string& eTag);

    // An upload in flight when the last run ended whose commit the service did take: the object
    // takes the service's record and its row is stored as done. False when there is none.
    bool takeCommittedUpload();
    // An object the last run created for this very file (its in-flight row, same size and time,
    // same recipe) that never got its content: the upload's object takes its id and `location`
    // the content location for it. False when there is none.
    bool reuseCreatedObject(std::string& location);
    // The object the caller found at the file's cloud path whose content was never committed
    // (UploadContext::unfinished), looked at once: the upload never fills an object it did not
    // create (another process may be writing it), so the answer is always false and the upload
    // makes its own object in that one's place, and what S3 holds open for the found object is
    // aborted. For a job the found object is its own earlier attempt: a version the service
    // makes of it is deleted once the commit names it. A copy deletes no version.
    bool reuseUnfinishedObject(std::string& location);
    // Before the run creates the object again (its commit was refused, or S3 lost the upload):
    // the attempt just made at `location`, when the object still waits for that content and
    // nobody else created it anew, is given up like an earlier run's.
    void giveUpOwnAttempt(const std::string& location);
    // The content location of the never-committed object the upload replaces (empty when there
    // is none or the service gave none): what S3 holds open there is abandoned.
    std::string abandonedLocation;

    // The object the upload replaced, made a version (or purged when the job keeps no versions,
    // or when its content was never committed: empty then).
    CFSObject::Opt turnReplacedIntoVersion(int64_t versionId);
    // Stores the uploaded object's row as done: the in-flight row, its resume record and the
    // placeholder give way. `resumeRecordHeld`: the upload holds a resume record of this run
    // (an earlier run's record is known from takeCommittedUpload's look).
    void recordDone(bool resumeRecordHeld);

    // What the commit request sends: the stream size, and the eTag (the MD5 text of the stream,
    // then the ETag S3 gave).
    uint64_t commitSize = 0;
    std::string commitETag;
    // The upload goes on into an object an earlier run created: S3 may already hold its content.
    bool contentMayBeStored = false;
    // Whether takeCommittedUpload found a row in flight for the file (true until it has looked):
    // without one there is no saved upload to resume and no created object to reuse.
    bool rowInFlightFound = true;

private:
    // The id of the file's placeholder row: a negative number of its own per local path, never
    // the id of a cloud object.
    CfsId pendingId() const;
    void markPending();
    void forgetPending();
    // The service's record of the object an earlier run created for the in-flight row: by its id,
    // or for a placeholder by the cloud path. Empty when there is none.
    CFSObject::Opt lastRunObject(const CFSObject& marker);
    // The object a marker names (an in-flight row, or an object found never committed), when it
    // waits for content made as this file's is now: the upload's object takes its id and
    // `location` the content location for it.
    bool goOnInto(const CFSObject& marker, std::string& location);
    // The upload replaces an attempt that never got its content: what S3 holds open for it is to
    // be aborted (abandonedLocation). When the attempt is known `dead` (nobody fills it any more),
    // a version the service makes of it is deleted after the commit.
    void giveUp(const CFSObject& attempt, bool dead = true);
    // Whether the version holds the content key of the attempt the last creation replaced.
    bool holdsReplacedAttempt(int64_t versionId);
    // Deletes the version the service made of never-committed content; a failure is logged.
    void purgeUncommittedVersion(int64_t versionId);

    UploadContext& upload_;
    ContentPreparation& content_;
    // What the database may hold for the file beyond what the last look found, so that statements
    // that cannot match are not run: a placeholder or in-flight row this run wrote, and the
    // placeholder row (of this run or, when the look found a row, of an earlier one).
    bool rowsWritten_ = false;
    bool placeholderMayExist_ = true;
    // The time of the placeholder row: the in-flight row that takes its place keeps it, so that
    // the move leaves the index of upload times as it is.
    std::optional<TimePoint> pendingSince_;
    // The object this upload creates replaces never-committed content of an earlier run (giveUp).
    bool replacesUncommitted_ = false;
    // The object the last creation made replaced such content: its version goes after the commit.
    bool purgeReplaced_ = false;
    // The versions the given-up attempt had before the creation, and those of the attempt the
    // last creation replaced: a version the commit names is deleted only when it is not among
    // them (the creation made it of the attempt). Set, with the keys below, only when both could
    // be read (replacesUncommitted_).
    std::set<CfsId> versionsBefore_;
    std::set<CfsId> versionsKept_;
    // The content key of the given-up attempt, and of the attempt the last creation replaced: a
    // version is deleted only when it holds that key (never content another upload committed).
    crypto::Vstring attemptKey_;
    crypto::Vstring replacedKey_;
};

} // namespace qs
