#pragma once
// Reading a file that another program holds open without sharing, through a snapshot of its
// volume. VShadowFile is one such file; VShadowVolume is one snapshot, kept in a process-wide
// cache keyed by the exact text of the volume's mount point and shared by every file of that
// volume. A cached snapshot in use is never replaced; an idle one is reused while it is at most
// 1800 s old and replaced by the next prepare after that.
//
// Snapshots come from the platform's SnapshotProvider (core/SnapshotProvider.h). Every function
// may be called from any thread: one recursive lock serialises the cache, the use counts and the
// taking of snapshots (a second caller waits while a snapshot is being taken).

#include "utils/Types.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace qs {

class SnapshotProvider;
class VolumeSnapshot;

class VShadowVolume {
public:
    // The cached snapshot of the volume, taken first when there is none or when the cached one is
    // idle and older than 1800 s; counts one more use for the caller, who must give it back with
    // release. Throws qs::AssertError for an empty mount point and std::runtime_error when the
    // process set-up (first call only) or the snapshot fails; the cache is then unchanged. The
    // reference stays valid until the matching release.
    static VShadowVolume& prepare(Path mountPoint);
    // Gives one use back. The volume stays cached. Throws qs::AssertError when the mount point
    // has no volume in use.
    static void release(Path_cref mountPoint);

    // Takes the snapshot now, through the current provider.
    explicit VShadowVolume(Path_cref mountPoint);
    ~VShadowVolume();
    VShadowVolume(const VShadowVolume&) = delete;
    VShadowVolume& operator=(const VShadowVolume&) = delete;

    // Root of the snapshot's file tree (UTF-8).
    const std::string& devicePath() const { return devicePath_; }
    // Seconds since 1970 by the snapshot clock.
    std::int64_t createdAt() const { return createdAt_; }
    // The cache's own reference counts one.
    int useCount() const;

    // For tests: replace the platform's provider. Setting a provider forgets the cache and the
    // process set-up; call it only while no file is read through a snapshot.
    static void setProvider(std::shared_ptr<SnapshotProvider> provider);

private:
    friend void intrusive_ptr_add_ref(VShadowVolume* volume);
    friend void intrusive_ptr_release(VShadowVolume* volume);

    std::unique_ptr<VolumeSnapshot> snapshot_;
    int useCount_ = 0;
    std::int64_t createdAt_ = 0;
    std::string devicePath_;
};

// One file seen through the snapshot of its volume. Not copyable; holds one use of the volume
// from construction to destruction.
class VShadowFile {
public:
    // Throws qs::AssertError "Is not local drive path" for a path that is not on a local volume
    // (network paths), before any snapshot is taken, and whatever VShadowVolume::prepare throws.
    explicit VShadowFile(Path_cref path);
    ~VShadowFile();
    VShadowFile(const VShadowFile&) = delete;
    VShadowFile& operator=(const VShadowFile&) = delete;

    // The root of the file's volume: a drive root such as "C:\", or "/" on systems without drives.
    Path getMountPoint() const;
    // The same file inside the snapshot.
    Path getShadowPath() const { return shadowPath_; }

private:
    Path path_;
    Path shadowPath_;
};

} // namespace qs
