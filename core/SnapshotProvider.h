#pragma once
// The platform's volume snapshot service, as the snapshot cache (core/VShadow.h) sees it. On
// Windows it takes Volume Shadow Copy snapshots; this system has no such service and its provider
// (SnapshotProvider_linux.cpp) takes none. Tests put a fake in its place.

#include "utils/Types.h"

#include <memory>
#include <string>

namespace qs {

// One snapshot of one volume. Destroying the object ends the snapshot.
class VolumeSnapshot {
public:
    virtual ~VolumeSnapshot();
    // The root of the snapshot's file tree, UTF-8; a file's path behind its volume root is
    // appended to it.
    virtual std::string devicePath() const = 0;
};

// Called only under the snapshot cache's lock, so an implementation needs no lock of its own.
class SnapshotProvider {
public:
    virtual ~SnapshotProvider();
    // Process-wide preparation (rights, service connection) before the first snapshot; run at
    // most once per process. Throws std::runtime_error naming what failed.
    virtual void setUpProcess() = 0;
    // Takes a snapshot of the volume mounted at mountPoint; throws std::runtime_error naming the
    // failed step and the system's reason. Never returns null.
    virtual std::unique_ptr<VolumeSnapshot> takeSnapshot(Path_cref mountPoint) = 0;
};

// This platform's provider.
std::shared_ptr<SnapshotProvider> makePlatformSnapshotProvider();

} // namespace qs
