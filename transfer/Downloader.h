#pragma once
// Restores one cloud object, a file or a whole cloud folder tree, to a local path: the content is
// fetched from S3 into a cache file, deciphered, decompressed and checked against its MD5 content
// key, then renamed into place with the cloud modification time.
//
// Use: create (with the restore or sync job, or null), optionally setKeepOriginal, connect
// `finished`, call download once. Resolution happens on the calling thread (its failures throw
// there and no `finished` follows); the transfer runs on a worker of the shared pool and emits
// `finished` exactly once, after which error() tells the outcome.
//
// Local paths: the requested target is the caller's; every name below it comes from the cloud
// and is refused when it is not a plain single component ("/", "\", NUL, "." or "..") or when the
// path it gives resolves outside the target (symbolic links followed). A file is decoded beside
// its target under a temporary name and renamed over the target only after its digest matched,
// so a failed download never leaves a partial file under the real name nor replaces a good one.
// The download writes only below its root: the folder of a file target, the folder a folder
// download makes (from its parent's descriptor, a link at its name refused whoever put it there:
// TargetFolder::makeOwnFolder), or the root a restore hands over (setTargetRoot). The root is opened once; every
// folder below it is reached from that descriptor one name at a time and never through a link
// (transfer/TargetFolder.h), so a folder another user swaps for a link while the download runs
// ends that file with a permanent error and nothing goes through the link. A file that replaces
// another keeps that file's mode only where no other user could have placed or linked that file
// (TargetFolder::replacementMode). A local failure no later attempt cures (name too long, no
// space, no permission, a link in the way, any failure to put the written part in place) ends the
// file with a permanent error.

#include "core/CFSObject.h"
#include "core/DeviceSet.h"
#include "utils/PImpl.h"

#include <boost/filesystem/path.hpp>
#include <boost/signals2/signal.hpp>
#include <nlohmann/json_fwd.hpp>

#include <exception>
#include <memory>
#include <optional>

namespace qs {

class Setting;
class TargetFolder;

class Downloader : public std::enable_shared_from_this<Downloader> {
public:
    using Ptr = std::shared_ptr<Downloader>;

    static Ptr create(DeviceSet::Ptr job);
    virtual ~Downloader();
    Downloader(const Downloader&) = delete;
    Downloader& operator=(const Downloader&) = delete;

    // The object's local path is the requested target: for a file the file path or an existing
    // folder to write it into, for a folder the folder that receives the tree. Throws
    // std::runtime_error "Object {id} not found" / "Cloud path {path} not found".
    void download(const CFSObject& object);
    // As download, but the transfer runs on the calling thread, which must be a worker of the
    // shared pool, before this returns: a caller already on the pool saves a hand-off per file.
    void downloadOnThisThread(const CFSObject& object);
    // Without a job: whether an existing local file is kept and the download written under a
    // numbered name. Call before download.
    void setKeepOriginal(bool keep);
    // The folder, opened and checked by the caller, that the download writes below; the folders
    // between it and the file's are reached from it and made when missing. Call before download.
    void setTargetRoot(std::shared_ptr<const TargetFolder> root);
    // The failure of the run; null after success. Read it in a `finished` slot.
    std::exception_ptr error() const;
    // The object being (or last) downloaded; its local path is the one written.
    CFSObject getObject() const;
    // After a file download that put its file in place: the file's last write time as its file
    // system keeps it, read when it was placed (as util::fileFacts gives it). None otherwise.
    std::optional<TimePoint> placedWriteTime() const;

    // (total, done) bytes of the fetch of the current file.
    boost::signals2::signal<void(unsigned long long, unsigned long long)> progress;
    boost::signals2::signal<void(Ptr)> finished;

    class Impl;

private:
    explicit Downloader(DeviceSet::Ptr job);
    // Finds the object and its local path (the resolution of download).
    void resolve(const CFSObject& object);
    static void asyncDownloadHandler(Ptr self);

    PImpl<Impl> impl_;
};

// Start (true) and end (false) of the download of one object, by cloud path.
extern boost::signals2::signal<void(bool, boost::filesystem::path)> downloadActiveSignal;
// Object and folder state documents: "localPath", "cloudPath", "size", "progress", "state",
// "details", "isFile".
extern boost::signals2::signal<void(const nlohmann::json&)> downloadStateSignal;

extern Setting emulateDownloadFilesSetting;

} // namespace qs
