#pragma once
// Stores one local file, or a whole local folder tree, in a cloud folder: the content is
// compressed (per the account's list of extensions), enciphered with a per-file key, created as
// a cloud object through the REST service, written to S3 (one PUT, or a multipart upload that a
// later run resumes from its resume record), committed on the service and recorded in CFSDATA.
// Backup tasks, the file-system monitor, sync, the command line and the local REST server make
// one uploader per file or folder.
//
// Use: create (with the job, or null for an upload without one), connect `finished` (and
// `progress`), then call uploadFile (one file) or upload (a file or a tree) once. The work runs on
// the shared worker pool; `finished` is emitted exactly once per run, on a worker, with the
// uploader itself, and error() then tells the outcome (null after success). The tasks hold the
// uploader's shared pointer, so it lives until `finished` has been emitted whatever the caller
// does with its own. A folder upload hands every file to a child uploader; its `finished` comes
// after the walk and all children, and its error is the first child failure.
//
// createCloudDir and createCloudDirFor create one cloud folder synchronously on the calling
// thread; they never throw. The cloud object source creates its folders through them once the
// transfer layer is wired (transfer/Wiring.h).
//
// The stages of one file's upload each live in a unit of their own, which this class runs in
// order: transfer/ContentPreparation.h (compression, cipher and key wrap: what goes into the
// object), transfer/ResumeRecord.h (the multipart resume record), transfer/UploadCommit.h (the
// service's create and commit and the object cache rows), transfer/S3Writer.h (the S3 write with
// its retries), over the state they share (transfer/UploadContext.h). A folder run is
// transfer/FolderUpload.h.
//
// Secrets: the S3 credentials of the content location and the content key never reach a log
// line, an error text, a job error or a message on jsonOutputSignal (LogHashes logs only the
// digests of the stored stream).
//
// Resuming: a multipart upload left by a stopped run (its resume record survives a stop request,
// never another failure) is continued by the next uploader of that file only when the content it
// derives again (same file, key, cipher, compression and part size) matches the parts S3 already
// holds; otherwise it is aborted in S3 and the upload starts over. The record is written before
// S3 makes the upload and goes only after the commit succeeded; a new multipart upload first
// aborts what S3 holds open for its key.
//
// Runs that end at any point (a kill): before the service is asked to create a file's object,
// a placeholder row (negative id, upload flag) is written to the object cache; with the answer it
// becomes the object's in-flight row; the finished upload makes it the object's row. The next
// uploader of the file asks the service about the object an in-flight or placeholder row names
// (by id, or by cloud path): committed with the file's time, it is recorded and counted as
// transferred without sending anything; created but not committed (with the same recipe), the
// content goes into that object (a single PUT whose body S3 already holds is not sent again);
// so a file is never made a version of itself. An object whose content was never committed is
// never made a version either: when the upload can't go on in it (the file changed, another
// recipe, or a rebuilt state database found it), the new object replaces it, what S3 holds open
// for it is aborted, and the version the service makes of it is deleted after the commit.
// An upload only ever fills an object it created itself: an unfinished object it did not make
// (another process may be writing it) is replaced, never filled, and left to its maker.
//
// Lifetimes: the job and the listeners of uploadActiveSignal are told of the upload's end before
// `finished` is emitted (or before the upload is handed back to the job's throttle); after that
// the upload's worker no longer touches them.

#include "core/BackupSet.h"
#include "core/CFSObject.h"
#include "core/Signals.h"
#include "utils/PImpl.h"
#include "utils/Types.h"

#include <boost/filesystem/path.hpp>
#include <boost/signals2/signal.hpp>
#include <nlohmann/json_fwd.hpp>

#include <atomic>
#include <chrono>
#include <exception>
#include <memory>

namespace qs {

class Setting;

class Uploader : public std::enable_shared_from_this<Uploader> {
public:
    using Ptr = std::shared_ptr<Uploader>;

    static Ptr create(BackupSet::Ptr job);
    virtual ~Uploader();
    Uploader(const Uploader&) = delete;
    Uploader& operator=(const Uploader&) = delete;

    // Schedules the upload of one file into the parent folder; returns at once. A failure to
    // start (the file is gone) ends the run on the calling thread. `unfinished`: the object the
    // caller found at the file's cloud path; when its content was never committed (INCOMPLETE)
    // the upload replaces it (for a job, the object cache is asked when none is given). Found
    // under a name the service takes for the file's (another letter case or Unicode form), the
    // upload takes that name and becomes the object's new version.
    void uploadFile(Path localPath, const CFSObject& parent, CFSObject::Opt unfinished = std::nullopt);
    // Schedules the upload of a file or a folder tree into the parent folder; returns at once.
    void upload(Path localPath, const CFSObject& parent);

    // The cloud folder of a local directory below the parent; empty on failure (logged).
    CFSObject::Opt createCloudDir(Path localPath, const CFSObject& parent);
    // Creates the folder the record describes (trunk path, local path and parent id set) and
    // fills in what the cloud answers; false on failure (logged).
    bool createCloudDirFor(CFSObject& folder);

    // The object being (or last) uploaded; cleared when a run fails.
    CFSObject::Opt cloudObject() const;
    // The failure of the run; null after success. Read it in a `finished` slot.
    std::exception_ptr error() const;
    // For a run of upload(): the files it handed on plus the entries it left out (a left-out
    // folder counts once); 0 for uploadFile. Read it after `finished`.
    uint64_t entriesMet() const;

    // How often (at most) a running upload reports progress and checks for a stop request or a
    // changed file; 2 s. Tests set 0 to have every notification checked.
    static void setReportInterval(std::chrono::seconds interval);

    // Connected before the run starts (SlotList): an uploader is made per file, and these are all
    // it ever connects.
    // (total, done) bytes of the S3 write of a file, or of the files of a folder upload.
    SlotList<void(unsigned long long, unsigned long long)> progress;
    SlotList<void(Ptr)> finished;
    // A folder upload left this entry out (its name or type can't be backed up), with the reason;
    // emitted on the walking worker.
    SlotList<void(const Path&, const std::string&)> skipped;

    class Impl;

private:
    explicit Uploader(BackupSet::Ptr job);

    PImpl<Impl> impl_;
};

// Start (true) and end (false) of the upload of one local path.
extern boost::signals2::signal<void(bool, boost::filesystem::path)> uploadActiveSignal;
// Upload state documents: "localPath", "cloudPath", "size", "progress", "state", "details",
// "isFile".
extern boost::signals2::signal<void(const nlohmann::json&)> uploadEventSignal;
// Set while uploads fail for reasons of the network; cleared by a successful commit.
extern std::atomic<bool> networkTroubleFlag;

extern Setting multipartSinceSizeSetting;
extern Setting multipartPartSizeSetting;
extern Setting useCompressionSetting;
extern Setting logHashesSetting;
extern Setting lzmaLevelSetting;
// The HTTPS address whose reachability tells that the network is back after a failed upload.
extern Setting uploadConnectionTestUrlSetting;

} // namespace qs
