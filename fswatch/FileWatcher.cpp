/*
 * Keeps the list of watches and stands between the callers and the back end that does the
 * watching. addWatch checks the folder, arms it in the back end and records it in Impl. The back
 * end's thread calls deliver, which finds the watch by its id and passes the event to its
 * listener. One recursive mutex guards the list and the link settings, and it stays held while a
 * listener runs.
 */
#include "fswatch/FileWatcher.h"

#include "fswatch/EntryFacts.h"
#include "fswatch/PollingBackend.h"
#include "fswatch/WatchBackend.h"

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <mutex>

namespace efsw {

namespace {

constexpr auto defaultPollInterval = std::chrono::milliseconds(1000);

// One watch: what the back end was given, its listener, and the device and inode that tell later
// whether the same folder still stands under the text.
struct Registered {
    WatchEntry entry;
    FileWatchListener* listener = nullptr;
    // Which folder the text named when the watch was added.
    uint64_t device = 0;
    uint64_t inode = 0;
};

} // namespace

class FileWatcher::Impl {
public:
    explicit Impl(bool generic) {
        // The sink captures this, so an Impl must stay at its address; FileWatcher holds it by
        // unique_ptr.
        EventSink sink = [this](const WatchEvent& event) { deliver(event); };
        if (!generic) {
            backend = makeNativeBackend(sink);
        }
        if (!backend) {
            polling = new PollingBackend(sink, defaultPollInterval);
            backend.reset(polling);
        }
    }

    ~Impl() {
        // The back end's thread may be waiting to deliver: it must end before the watches go.
        backend.reset();
    }

    // Calls the listener unless its watch went meanwhile. Removal takes the same lock, so once
    // removeWatch returns no call into that watch's listener is still running.
    void deliver(const WatchEvent& event) {
        std::lock_guard lock(mutex);
        const auto found = std::find_if(watches.begin(), watches.end(),
                                        [&](const Registered& watch) { return watch.entry.id == event.id; });
        if (found == watches.end()) {
            return;
        }
        if (event.lost) {
            found->listener->handleLostChanges(event.id);
            return;
        }
        // found must not be used after this call: the listener may add or remove watches, which
        // moves the vector's elements.
        found->listener->handleFileAction(event.id, event.directory, event.filename, event.action,
                                          event.oldFilename);
    }

    // The caller holds the mutex. The iterator is invalid afterwards, and the id is read from it
    // before the erase.
    void remove(std::vector<Registered>::iterator watch) {
        backend->disarm(watch->entry.id);
        watches.erase(watch);
    }

    // Recursive, because deliver holds it while a listener runs and that listener may call
    // addWatch or removeWatch on the same thread.
    mutable std::recursive_mutex mutex;
    std::vector<Registered> watches;
    WatchID nextId = 1;
    bool followLinks = false;
    bool allowOutOfScopeLinks = false;
    bool started = false;
    std::unique_ptr<WatchBackend> backend;
    // Points at the object backend owns when polling is in use; stays null with the native back
    // end.
    PollingBackend* polling = nullptr;
};

FileWatcher::FileWatcher(bool useGenericFileWatcher) : impl_(std::make_unique<Impl>(useGenericFileWatcher)) {}

FileWatcher::~FileWatcher() = default;

WatchID FileWatcher::addWatch(const std::string& directory, FileWatchListener* listener, bool recursive) {
    if (directory.empty() || listener == nullptr) {
        return Errors::Log::createLastError(Errors::FileNotFound, fmt::format("File not found: {}", directory));
    }
    const std::string folder = withTrailingSlash(directory);
    if (!isGenericFileWatcher() && FileSystem::isRemoteFS(folder)) {
        return Errors::Log::createLastError(Errors::FileRemote,
                                            fmt::format("{} is on a remote file system", directory));
    }
    EntryFacts facts;
    if (!readEntryFacts(folder, true, facts) || !facts.directory) {
        return Errors::Log::createLastError(Errors::FileNotFound, fmt::format("File not found: {}", directory));
    }
    std::error_code error;
    // Opened only to learn whether the folder can be listed; with error passed in, a failure to
    // open is not thrown.
    std::filesystem::directory_iterator probe(folder, error);
    if (error) {
        return Errors::Log::createLastError(Errors::FileNotReadable,
                                            fmt::format("File not readable: {} ({})", directory, error.message()));
    }

    // Taken after the file-system checks above, so a slow folder doesn't hold up delivery while it
    // is probed.
    std::lock_guard lock(impl_->mutex);
    const auto same = std::find_if(impl_->watches.begin(), impl_->watches.end(),
                                   [&](const Registered& watch) { return watch.entry.directory == folder; });
    if (same != impl_->watches.end()) {
        // A watch whose folder was deleted or moved away watches nothing: the folder that stands
        // there now gets a new one, also before the back end has heard of the old one's end.
        const bool sameFolder = same->device == facts.device && same->inode == facts.inode;
        if (sameFolder && impl_->backend->alive(same->entry.id)) {
            return Errors::Log::createLastError(Errors::FileRepeated,
                                                fmt::format("{} is being watched already", directory));
        }
        impl_->remove(same);
    }
    // The link settings are copied into the entry: a later followSymlinks or allowOutOfScopeLinks
    // changes the watches added after it, not this one.
    Registered watch{{impl_->nextId, folder, recursive, impl_->followLinks, impl_->allowOutOfScopeLinks},
                     listener,
                     facts.device,
                     facts.inode};
    // The lock is still held here: an event for the new id waits in deliver until the watch is in
    // the list, and isn't dropped as unknown.
    if (const Errors::Error refused = impl_->backend->arm(watch.entry); refused != Errors::NoError) {
        return refused;
    }
    ++impl_->nextId;
    impl_->watches.push_back(watch);
    return watch.entry.id;
}

void FileWatcher::removeWatch(const std::string& directory, bool byPrefix) {
    std::lock_guard lock(impl_->mutex);
    const std::string exact = withTrailingSlash(directory);
    // The prefix is compared as given, without an added "/": "/data/" matches "/data/" and
    // "/data/sub/" but not "/database/".
    const auto match = std::find_if(impl_->watches.begin(), impl_->watches.end(), [&](const Registered& watch) {
        return byPrefix ? watch.entry.directory.starts_with(directory) : watch.entry.directory == exact;
    });
    if (match != impl_->watches.end()) {
        impl_->remove(match);
    }
}

void FileWatcher::removeWatch(WatchID watchid) {
    std::lock_guard lock(impl_->mutex);
    const auto match = std::find_if(impl_->watches.begin(), impl_->watches.end(),
                                    [&](const Registered& watch) { return watch.entry.id == watchid; });
    if (match != impl_->watches.end()) {
        impl_->remove(match);
    }
}

void FileWatcher::watch() {
    std::lock_guard lock(impl_->mutex);
    if (!impl_->started) {
        impl_->started = true;
        impl_->backend->start();
    }
}

// False also for a folder that has no watch, so false alone doesn't say that the folder is being
// watched.
bool FileWatcher::dead(const std::string& directory) const {
    std::lock_guard lock(impl_->mutex);
    const std::string exact = withTrailingSlash(directory);
    const auto match = std::find_if(impl_->watches.begin(), impl_->watches.end(),
                                    [&](const Registered& watch) { return watch.entry.directory == exact; });
    return match != impl_->watches.end() && !impl_->backend->alive(match->entry.id);
}

// A copy taken under the lock, so a caller can remove watches while going through it.
std::vector<std::string> FileWatcher::directories() const {
    std::lock_guard lock(impl_->mutex);
    std::vector<std::string> result;
    for (const auto& watch : impl_->watches) {
        result.push_back(watch.entry.directory);
    }
    return result;
}

void FileWatcher::followSymlinks(bool follow) {
    std::lock_guard lock(impl_->mutex);
    impl_->followLinks = follow;
}

bool FileWatcher::followSymlinks() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->followLinks;
}

void FileWatcher::allowOutOfScopeLinks(bool allow) {
    std::lock_guard lock(impl_->mutex);
    impl_->allowOutOfScopeLinks = allow;
}

bool FileWatcher::allowOutOfScopeLinks() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->allowOutOfScopeLinks;
}

// Needs no lock: polling is set in Impl's constructor and not changed afterwards.
bool FileWatcher::isGenericFileWatcher() const {
    return impl_->polling != nullptr;
}

void FileWatcher::setPollInterval(std::chrono::milliseconds interval) {
    if (impl_->polling != nullptr) {
        impl_->polling->setInterval(interval);
    }
}

} // namespace efsw
