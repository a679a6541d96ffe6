#include "utils/FileModes.h"

#include <boost/filesystem/operations.hpp>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include <sys/stat.h>

namespace qs::util {

namespace {

constexpr uint32_t kPrivateMask = 077;

std::atomic<int> recordedMask{-1};

// Reading the mask means setting it; done once, under a lock, so two first readers can't see
// each other's temporary value.
int currentProcessMask() {
    static std::mutex guard;
    std::lock_guard lock(guard);
    const mode_t mask = ::umask(0);
    ::umask(mask);
    return static_cast<int>(mask);
}

} // namespace

void keepOwnFilesPrivate() {
    const int inherited = static_cast<int>(::umask(kPrivateMask));
    // A second call finds the private mask: the first one's record stays.
    int unset = -1;
    recordedMask.compare_exchange_strong(unset, inherited);
}

uint32_t userUmask() {
    const int recorded = recordedMask.load();
    return static_cast<uint32_t>(recorded >= 0 ? recorded : currentProcessMask());
}

uint32_t restoredFileMode() {
    return 0666 & ~userUmask();
}

uint32_t restoredFolderMode() {
    return 0777 & ~userUmask();
}

bool createUserDirectories(Path_cref folder) {
    boost::system::error_code error;
    if (folder.empty() || boost::filesystem::is_directory(folder, error)) {
        return !folder.empty();
    }
    std::vector<Path> missing;
    for (Path level = folder; !level.empty() && !boost::filesystem::exists(level, error); level = level.parent_path()) {
        missing.push_back(level);
        if (level == level.parent_path()) {
            break;
        }
    }
    for (auto level = missing.rbegin(); level != missing.rend(); ++level) {
        // mkdir's mode passes through the engine's private mask: the user's bits come from chmod.
        if (::mkdir(level->c_str(), 0700) == 0) {
            ::chmod(level->c_str(), restoredFolderMode());
        }
    }
    return boost::filesystem::is_directory(folder, error);
}

bool narrowToOwner(Path_cref path) {
    struct stat status {};
    if (::lstat(path.c_str(), &status) != 0 || S_ISLNK(status.st_mode)) {
        return true;
    }
    if ((status.st_mode & kPrivateMask) == 0) {
        return true;
    }
    return ::chmod(path.c_str(), status.st_mode & 07700) == 0;
}

} // namespace qs::util
