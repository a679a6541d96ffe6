#include "core/VShadow.h"

#include "core/SnapshotProvider.h"
#include "utils/Clock.h"
#include "utils/LogEntry.h"
#include "utils/Util.h"

#include <boost/assert.hpp>
#include <boost/filesystem/exception.hpp>
#include <boost/filesystem/operations.hpp>
#include <boost/smart_ptr/intrusive_ptr.hpp>

#include <ctime>
#include <map>
#include <mutex>

namespace qs {

namespace {

constexpr std::int64_t maxIdleSnapshotAge = 1800;

struct Cache {
    // Recursive: the use-count functions and the constructor lock it again inside prepare and
    // release.
    std::recursive_mutex mutex;
    // Keyed by the exact mount-point text: "C:\" and "c:\" are two entries.
    std::map<Path::string_type, boost::intrusive_ptr<VShadowVolume>> volumes;
    bool processSetUpTried = false;
    std::shared_ptr<SnapshotProvider> provider;

    SnapshotProvider& currentProvider() {
        if (!provider) {
            provider = makePlatformSnapshotProvider();
        }
        return *provider;
    }

    // The machine's seconds since 1970, as snapshot ages are counted.
    static std::int64_t now() { return std::chrono::system_clock::to_time_t(clock().systemNow()); }
};

Cache& cache() {
    static Cache instance;
    return instance;
}

} // namespace

void intrusive_ptr_add_ref(VShadowVolume* volume) {
    std::lock_guard lock(cache().mutex);
    ++volume->useCount_;
}

void intrusive_ptr_release(VShadowVolume* volume) {
    std::lock_guard lock(cache().mutex);
    if (--volume->useCount_ == 0) {
        delete volume;
    }
}

VShadowVolume::VShadowVolume(Path_cref mountPoint) {
    Cache& c = cache();
    std::lock_guard lock(c.mutex);
    createdAt_ = c.now();
    snapshot_ = c.currentProvider().takeSnapshot(mountPoint);
    devicePath_ = snapshot_->devicePath();
}

VShadowVolume::~VShadowVolume() = default;

int VShadowVolume::useCount() const {
    std::lock_guard lock(cache().mutex);
    return useCount_;
}

VShadowVolume& VShadowVolume::prepare(Path mountPoint) {
    BOOST_ASSERT(!mountPoint.empty());
    Cache& c = cache();
    std::lock_guard lock(c.mutex);
    if (!c.processSetUpTried) {
        // Marked first: a set-up that fails is reported to this caller only, never retried.
        c.processSetUpTried = true;
        c.currentProvider().setUpProcess();
    }
    boost::intrusive_ptr<VShadowVolume>& entry = c.volumes[mountPoint.native()];
    const bool idleAndOld = entry && entry->useCount_ == 1 && c.now() - entry->createdAt_ > maxIdleSnapshotAge;
    if (!entry || idleAndOld) {
        // Built before the entry is touched, so a failure leaves the cache as it was. The old
        // snapshot ends when the entry lets go of it.
        boost::intrusive_ptr<VShadowVolume> fresh(new VShadowVolume(mountPoint));
        entry = std::move(fresh);
    }
    intrusive_ptr_add_ref(entry.get());
    return *entry;
}

void VShadowVolume::release(Path_cref mountPoint) {
    Cache& c = cache();
    std::lock_guard lock(c.mutex);
    const auto found = c.volumes.find(mountPoint.native());
    BOOST_ASSERT_MSG(found != c.volumes.end() && found->second, "px != 0");
    // The cache's own reference is never given back here: that would end a snapshot that the
    // entry still points to.
    BOOST_ASSERT_MSG(found->second->useCount_ > 1, "a snapshot released more often than prepared");
    intrusive_ptr_release(found->second.get());
}

void VShadowVolume::setProvider(std::shared_ptr<SnapshotProvider> provider) {
    Cache& c = cache();
    std::lock_guard lock(c.mutex);
    c.volumes.clear();
    c.processSetUpTried = false;
    c.provider = std::move(provider);
}

namespace {

// A file that cannot be resolved (it vanished, or sits on an unreachable share) still gets an
// absolute path, so that the volume check below gives the reason.
Path absoluteForm(Path_cref path) {
    try {
        return util::absolutePath(path);
    } catch (const boost::filesystem::filesystem_error&) {
        return boost::filesystem::absolute(path).lexically_normal();
    }
}

} // namespace

VShadowFile::VShadowFile(Path_cref path) : path_(absoluteForm(path)) {
    const Path mountPoint = getMountPoint();
    const VShadowVolume& volume = VShadowVolume::prepare(mountPoint);
    // The file's path behind its drive name ("\dir\f.txt" of "C:\dir\f.txt"; the whole path where
    // there are no drive names) continues the snapshot's root.
    const Path::string_type& text = path_.native();
    const Path::string_type behindRootName = text.substr(path_.root_name().native().size());
    shadowPath_ = Path(volume.devicePath()).native() + behindRootName;
}

VShadowFile::~VShadowFile() {
    try {
        VShadowVolume::release(getMountPoint());
    } catch (const std::exception& e) {
        QS_LOG_ERROR("Can't release the snapshot of {}: {}", path_.string(), e.what());
    }
}

Path VShadowFile::getMountPoint() const {
    const Path::string_type rootName = path_.root_name().native();
    const bool driveRoot = rootName.size() == 2 && rootName[1] == ':';
    const bool systemWithoutDrives = rootName.empty();
    BOOST_ASSERT_MSG((driveRoot || systemWithoutDrives) && path_.has_root_directory(), "Is not local drive path");
    return path_.root_path();
}

} // namespace qs
