/*
 * Turns inotify's raw events into the WatchEvents the sink gets. arm puts kernel watches on a
 * folder and its sub-folders; run, on its own thread, reads the queue in batches, lets handle
 * update the tables and collect events under the mutex, and calls the sink once the mutex is free.
 * Two tables mirror each other: folders maps a descriptor to its owners and their folder texts,
 * and each watch's descriptors lists what it holds, so hold, release and forget change both. The
 * halves of a move meet in departures, and settleDepartures turns those left over into deletions.
 */
#include "fswatch/InotifyBackend.h"

#include "fswatch/EntryFacts.h"

#include <fmt/format.h>

#include <dirent.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace efsw {

namespace {

// IN_ONLYDIR makes the kernel refuse anything but a folder, and IN_EXCL_UNLINK silences files that
// were unlinked but are still open. alive probes with this same mask, because adding a watch again
// replaces the mask in force.
constexpr uint32_t folderMask = IN_CREATE | IN_DELETE | IN_MODIFY | IN_CLOSE_WRITE | IN_ATTRIB | IN_MOVED_FROM |
                                IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR | IN_EXCL_UNLINK;
constexpr uint32_t changeMask = IN_MODIFY | IN_CLOSE_WRITE | IN_ATTRIB;
// How long the other half of a move may keep us waiting once the queue ran dry.
constexpr int moveWaitMs = 20;

// One watch and the kernel descriptors it holds; root is the descriptor of the watched folder
// itself. Once rootAlive is false nothing sets it back: the watch has to be removed and a new one
// armed.
struct InotifyWatch {
    WatchEntry entry;
    std::set<int> descriptors;
    int root = -1;
    bool rootAlive = true;
};

// The first half of a rename, waiting for its second half.
struct Departure {
    int descriptor = -1;
    std::string name;
    bool directory = false;
    // The read batch it arrived in; it waits one more batch at most.
    uint64_t batch = 0;
};

using Visited = std::set<std::pair<uint64_t, uint64_t>>;

std::mutex readHookMutex;
std::function<void()> readHook;

void runReadHook() {
    std::function<void()> hook;
    {
        // The hook is copied out and run without the lock, so a hook that blocks doesn't also
        // block setBeforeReadHook.
        std::lock_guard lock(readHookMutex);
        hook = readHook;
    }
    if (hook) {
        hook();
    }
}

struct FolderCloser {
    void operator()(DIR* folder) const { ::closedir(folder); }
};

bool isDotOrDotDot(const char* name) {
    return name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
}

Errors::Error refusalOf(int error, const std::string& folder) {
    switch (error) {
    case ENOENT:
    case ENOTDIR:
        return Errors::Log::createLastError(Errors::FileNotFound, fmt::format("File not found: {}", folder));
    case EACCES:
    case EPERM:
        return Errors::Log::createLastError(Errors::FileNotReadable, fmt::format("File not readable: {}", folder));
    default:
        return Errors::Log::createLastError(Errors::Unspecified,
                                            fmt::format("Can't watch {}: {}", folder, std::strerror(error)));
    }
}

} // namespace

class InotifyBackend::Impl {
public:
    explicit Impl(EventSink sink) : sink(std::move(sink)) {
        // Non-blocking, so that a read with nothing queued returns to the poll loop and doesn't
        // hang where wakeFd can't end it.
        inotifyFd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        if (inotifyFd < 0) {
            throw std::system_error(errno, std::generic_category(), "inotify_init1");
        }
        wakeFd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
        if (wakeFd < 0) {
            // close may overwrite errno, so the cause is saved first. The destructor doesn't run
            // when the constructor throws, so inotifyFd is closed here.
            const int error = errno;
            ::close(inotifyFd);
            throw std::system_error(error, std::generic_category(), "eventfd");
        }
    }

    ~Impl() {
        if (thread.joinable()) {
            // The write makes wakeFd readable and so ends run's loop. The descriptors are closed
            // after the join, because the thread polls them until then.
            const uint64_t one = 1;
            [[maybe_unused]] const auto written = ::write(wakeFd, &one, sizeof one);
            thread.join();
        }
        ::close(wakeFd);
        ::close(inotifyFd);
    }

    // --- under mutex ---

    void hold(InotifyWatch& watch, int descriptor, const std::string& folder) {
        // The kernel gives one descriptor per folder however often it is added, so overlapping
        // watches meet in the same entry, each under its own id and text.
        folders[descriptor][watch.entry.id] = folder;
        watch.descriptors.insert(descriptor);
    }

    void release(WatchID id, int descriptor) {
        const auto owners = folders.find(descriptor);
        if (owners != folders.end()) {
            owners->second.erase(id);
            // Only the last owner removes the kernel watch. The IN_IGNORED that follows finds no
            // entry in forget and changes nothing.
            if (owners->second.empty()) {
                folders.erase(owners);
                ::inotify_rm_watch(inotifyFd, descriptor);
            }
        }
        if (const auto watch = watches.find(id); watch != watches.end()) {
            watch->second.descriptors.erase(descriptor);
        }
    }

    // Arms the folder and, for a recursive watch, every folder below it. With report, everything
    // found below is reported as added: it may have appeared before the kernel watch existed.
    void armTree(InotifyWatch& watch, const std::string& folder, bool report, std::vector<WatchEvent>& events,
                 Visited& visited) {
        EntryFacts self;
        // A folder already entered on this walk stops here, so a cycle of followed links can't
        // make the walk endless.
        if (!readEntryFacts(folder, true, self) || !self.directory || !visited.emplace(self.device, self.inode).second) {
            return;
        }
        // Watched before it is listed: an entry created in between is listed or reported by the
        // kernel, possibly both. The other way round it could be missed.
        const int descriptor = ::inotify_add_watch(inotifyFd, folder.c_str(), folderMask);
        if (descriptor < 0) {
            return;
        }
        hold(watch, descriptor, folder);
        armChildren(watch, folder, report, events, visited);
    }

    void armChildren(InotifyWatch& watch, const std::string& folder, bool report, std::vector<WatchEvent>& events,
                     Visited& visited) {
        // A folder that can't be listed (no permission, gone meanwhile) is passed over.
        const std::unique_ptr<DIR, FolderCloser> listing(::opendir(folder.c_str()));
        if (!listing) {
            return;
        }
        std::string name;
        while (const dirent* entry = ::readdir(listing.get())) {
            if (isDotOrDotDot(entry->d_name)) {
                continue;
            }
            // The listing's own type says most entries are no folder to arm, without a look or a
            // name for each; a link or an unknown type is looked at. A report names them all.
            const bool mayBeFolder = entry->d_type == DT_DIR || entry->d_type == DT_LNK || entry->d_type == DT_UNKNOWN;
            if (!report && !mayBeFolder) {
                continue;
            }
            name.assign(entry->d_name);
            armChild(watch, folder, name, report, events, visited, !mayBeFolder);
        }
    }

    void armChild(InotifyWatch& watch, const std::string& folder, const std::string& name, bool report,
                  std::vector<WatchEvent>& events, Visited& visited, bool knownNotFolder = false) {
        // Comes before the test for recursion, so a watch that isn't recursive still hears of the
        // new entry itself.
        if (report) {
            events.push_back({watch.entry.id, folder, name, Add, {}});
        }
        if (!watch.entry.recursive || knownNotFolder) {
            return;
        }
        const std::string path = folder + name;
        EntryFacts facts;
        // Without followLinks a link to a folder reads as no folder, so it isn't entered.
        if (!readEntryFacts(path, watch.entry.followLinks, facts) || !facts.directory) {
            return;
        }
        if (facts.symlink && !watch.entry.allowOutOfScopeLinks &&
            !linkInScope(watch.entry.directory, canonicalPath(path))) {
            return;
        }
        armTree(watch, path + "/", report, events, visited);
    }

    // The id must be in watches, or at throws. Ids from ownersOf meet this, because disarm empties
    // a watch's folders before it erases the watch.
    void armNewChild(WatchID id, const std::string& folder, const std::string& name, std::vector<WatchEvent>& events) {
        Visited visited;
        armChild(watches.at(id), folder, name, true, events, visited);
    }

    // Releases every folder of the watch at or below the prefix ("" for all).
    void dropSubtree(InotifyWatch& watch, const std::string& prefix) {
        // A copy, because release erases from the watch's own set while the loop runs.
        const std::set<int> held = watch.descriptors;
        for (int descriptor : held) {
            // Folder texts end in "/", so the prefix "/data/a/" takes "/data/a/" and "/data/a/b/"
            // but leaves "/data/ab/".
            if (folders[descriptor][watch.entry.id].starts_with(prefix)) {
                release(watch.entry.id, descriptor);
            }
        }
    }

    // The kernel watches follow a folder through its rename, so only the texts change. From
    // "/data/old/" to "/data/new/", the text "/data/old/sub/" loses its first 10 characters, keeps
    // "sub/" and becomes "/data/new/sub/".
    void renameSubtree(InotifyWatch& watch, const std::string& oldPrefix, const std::string& newPrefix) {
        for (int descriptor : watch.descriptors) {
            std::string& folder = folders[descriptor][watch.entry.id];
            if (folder.starts_with(oldPrefix)) {
                folder = newPrefix + folder.substr(oldPrefix.size());
            }
        }
    }

    // The kernel dropped the descriptor (its folder is gone, or we removed it).
    void forget(int descriptor) {
        const auto owners = folders.find(descriptor);
        if (owners == folders.end()) {
            return;
        }
        // Clears both tables without inotify_rm_watch, since the kernel watch is gone already. A
        // watch that loses its root here counts as dead.
        for (const auto& [id, folder] : owners->second) {
            InotifyWatch& watch = watches.at(id);
            watch.descriptors.erase(descriptor);
            if (watch.root == descriptor) {
                watch.rootAlive = false;
            }
        }
        folders.erase(owners);
    }

    // Returns a copy, because callers arm or release folders while they loop over it. An unknown
    // descriptor, as from an event queued before its release, gives an empty map and so no events.
    std::map<WatchID, std::string> ownersOf(int descriptor) const {
        const auto owners = folders.find(descriptor);
        return owners == folders.end() ? std::map<WatchID, std::string>{} : owners->second;
    }

    void depart(const Departure& from, std::vector<WatchEvent>& events) {
        for (const auto& [id, folder] : ownersOf(from.descriptor)) {
            events.push_back({id, folder, from.name, Delete, {}});
            // A folder that was moved away keeps its kernel watches, which would go on reporting
            // under the old path if they were not dropped.
            if (from.directory) {
                dropSubtree(watches.at(id), folder + from.name + "/");
            }
        }
    }

    void arrive(int descriptor, const std::string& name, std::vector<WatchEvent>& events) {
        for (const auto& [id, folder] : ownersOf(descriptor)) {
            armNewChild(id, folder, name, events);
        }
    }

    void move(const Departure& from, int descriptor, const std::string& name, std::vector<WatchEvent>& events) {
        const auto sources = ownersOf(from.descriptor);
        const auto targets = ownersOf(descriptor);
        // Each watch sees the move from its own side. With watches on /a and /b, moving x from /a
        // to /b is an Add for the second and, in the loop below, a Delete for the first. A watch
        // that covers both folders gets both events and, if x is a folder, keeps its kernel
        // watches under new texts.
        for (const auto& [id, folder] : targets) {
            const auto source = sources.find(id);
            if (source == sources.end()) {
                armNewChild(id, folder, name, events);
                continue;
            }
            if (from.descriptor == descriptor) {
                events.push_back({id, folder, name, Moved, from.name});
            } else {
                events.push_back({id, source->second, from.name, Delete, {}});
                events.push_back({id, folder, name, Add, {}});
            }
            if (from.directory) {
                renameSubtree(watches.at(id), source->second + from.name + "/", folder + name + "/");
            }
        }
        for (const auto& [id, folder] : sources) {
            if (targets.contains(id)) {
                continue;
            }
            events.push_back({id, folder, from.name, Delete, {}});
            if (from.directory) {
                dropSubtree(watches.at(id), folder + from.name + "/");
            }
        }
    }

    void selfGone(int descriptor, bool moved) {
        for (const auto& [id, folder] : ownersOf(descriptor)) {
            InotifyWatch& watch = watches.at(id);
            // The end of an inner folder is reported through its parent's IN_DELETE or
            // IN_MOVED_FROM, so only a watch's own root matters here.
            if (watch.root != descriptor) {
                continue;
            }
            watch.rootAlive = false;
            // A moved tree keeps its kernel watches, but they no longer stand for the folder text.
            if (moved) {
                dropSubtree(watch, "");
            }
        }
    }

    void handle(const inotify_event& event, std::vector<WatchEvent>& events) {
        // Tested first, because an overflow belongs to no folder: its wd is -1.
        if (event.mask & IN_Q_OVERFLOW) {
            // Reports of any folder may be missing: every watch hears of it.
            Errors::Log::createLastError(Errors::Unspecified, "Change notifications were lost: the queue overflowed");
            for (const auto& [id, watch] : watches) {
                WatchEvent lost;
                lost.id = id;
                lost.lost = true;
                events.push_back(std::move(lost));
            }
            return;
        }
        if (event.mask & IN_IGNORED) {
            forget(event.wd);
            return;
        }
        if (event.mask & (IN_DELETE_SELF | IN_MOVE_SELF)) {
            selfGone(event.wd, (event.mask & IN_MOVE_SELF) != 0);
            return;
        }
        const std::string name = event.len > 0 ? std::string(event.name) : std::string();
        const bool directory = (event.mask & IN_ISDIR) != 0;
        if (event.mask & IN_MOVED_FROM) {
            departures[event.cookie] = Departure{event.wd, name, directory, batch};
            return;
        }
        if (event.mask & IN_MOVED_TO) {
            const auto from = departures.find(event.cookie);
            if (from == departures.end()) {
                arrive(event.wd, name, events);
            } else {
                move(from->second, event.wd, name, events);
                departures.erase(from);
            }
            return;
        }
        if (event.mask & IN_CREATE) {
            arrive(event.wd, name, events);
            return;
        }
        // IN_DELETE releases no kernel watch: a deleted folder gets an IN_IGNORED of its own,
        // which leads to forget.
        for (const auto& [id, folder] : ownersOf(event.wd)) {
            if (event.mask & IN_DELETE) {
                events.push_back({id, folder, name, Delete, {}});
            } else if ((event.mask & changeMask) && !directory) {
                events.push_back({id, folder, name, Modified, {}});
            }
        }
    }

    // Departures that waited a whole batch (or, with all, every one) leave the tree.
    void settleDepartures(bool all, std::vector<WatchEvent>& events) {
        for (auto it = departures.begin(); it != departures.end();) {
            // The halves of a rename may fall into separate reads. A departure from batch 5 stays
            // when batch 5 is settled, and leaves at the end of batch 6 unless its other half came
            // by then.
            if (!all && it->second.batch == batch) {
                ++it;
                continue;
            }
            depart(it->second, events);
            it = departures.erase(it);
        }
    }

    // --- thread ---

    void run() {
        alignas(inotify_event) char buffer[64 * 1024];
        for (;;) {
            pollfd sources[2] = {{inotifyFd, POLLIN, 0}, {wakeFd, POLLIN, 0}};
            // Sleeps without limit when no move is half done; otherwise 20 ms without a new event
            // settle all departures.
            const int ready = ::poll(sources, 2, departures.empty() ? -1 : moveWaitMs);
            if (ready < 0 && errno == EINTR) {
                continue;
            }
            // The wake-up is looked at before the queue, so reports still unread at shutdown are
            // not delivered.
            if (ready < 0 || (sources[1].revents & POLLIN)) {
                return;
            }
            std::vector<WatchEvent> events;
            if (ready == 0) {
                std::lock_guard lock(mutex);
                settleDepartures(true, events);
            } else {
                runReadHook();
                const ssize_t length = ::read(inotifyFd, buffer, sizeof buffer);
                if (length <= 0) {
                    continue;
                }
                std::lock_guard lock(mutex);
                ++batch;
                for (ssize_t offset = 0; offset < length;) {
                    const auto* event = reinterpret_cast<const inotify_event*>(buffer + offset);
                    handle(*event, events);
                    // Events vary in length: len counts the bytes of the name with its padding,
                    // and is 0 without a name.
                    offset += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
                }
                settleDepartures(false, events);
            }
            // Sent without the mutex, because the sink leads to a listener that may arm or disarm
            // watches, and those calls take it. FileWatcher's deliver drops an event whose watch
            // was removed meanwhile.
            for (const auto& event : events) {
                sink(event);
            }
        }
    }

    EventSink sink;
    int inotifyFd = -1;
    int wakeFd = -1;
    mutable std::mutex mutex;
    // Kernel watch -> the watches that hold it, each with the folder text it stands for.
    std::map<int, std::map<WatchID, std::string>> folders;
    std::map<WatchID, InotifyWatch> watches;
    // Touched by the thread only.
    std::map<uint32_t, Departure> departures;
    uint64_t batch = 0;
    std::thread thread;
};

InotifyBackend::InotifyBackend(EventSink sink) : impl_(std::make_unique<Impl>(std::move(sink))) {}

InotifyBackend::~InotifyBackend() = default;

Errors::Error InotifyBackend::arm(const WatchEntry& entry) {
    std::lock_guard lock(impl_->mutex);
    // The root is not left to armTree, which passes over a refused folder silently: here the
    // caller needs the reason from errno.
    const int root = ::inotify_add_watch(impl_->inotifyFd, entry.directory.c_str(), folderMask);
    if (root < 0) {
        return refusalOf(errno, entry.directory);
    }
    InotifyWatch& watch = impl_->watches[entry.id];
    watch.entry = entry;
    watch.root = root;
    impl_->hold(watch, root, entry.directory);
    if (entry.recursive) {
        std::vector<WatchEvent> none;
        Visited visited;
        EntryFacts self;
        if (readEntryFacts(entry.directory, true, self)) {
            // The root counts as visited, or a followed link back to it would put the link's path
            // in place of the folder's text.
            visited.emplace(self.device, self.inode);
        }
        impl_->armChildren(watch, entry.directory, false, none, visited);
    }
    return Errors::NoError;
}

void InotifyBackend::disarm(WatchID id) {
    std::lock_guard lock(impl_->mutex);
    const auto found = impl_->watches.find(id);
    if (found == impl_->watches.end()) {
        return;
    }
    impl_->dropSubtree(found->second, "");
    impl_->watches.erase(found);
}

bool InotifyBackend::alive(WatchID id) const {
    std::lock_guard lock(impl_->mutex);
    const auto found = impl_->watches.find(id);
    if (found == impl_->watches.end() || !found->second.rootAlive) {
        return false;
    }
    // The kernel's word on the folder may still be on its way: asking for a watch of the folder
    // that stands there now answers with the same descriptor only while it is the watched one.
    const int probe = ::inotify_add_watch(impl_->inotifyFd, found->second.entry.directory.c_str(), folderMask);
    // Another folder under the same name gives a different descriptor and a missing one gives -1;
    // both mean the watch is dead.
    if (probe == found->second.root) {
        return true;
    }
    // The probe may have created a kernel watch itself; it is removed unless some watch holds that
    // folder.
    if (probe >= 0 && !impl_->folders.contains(probe)) {
        ::inotify_rm_watch(impl_->inotifyFd, probe);
    }
    return false;
}

// The kernel queues reports from arm on, so changes made between arm and start are delivered once
// the thread runs.
void InotifyBackend::start() {
    std::lock_guard lock(impl_->mutex);
    if (!impl_->thread.joinable()) {
        impl_->thread = std::thread([this] { impl_->run(); });
    }
}

void InotifyBackend::setBeforeReadHook(std::function<void()> hook) {
    std::lock_guard lock(readHookMutex);
    readHook = std::move(hook);
}

// Null tells the caller to use another back end, as FileWatcher's Impl does with PollingBackend.
std::unique_ptr<WatchBackend> makeNativeBackend(EventSink sink) {
    try {
        return std::make_unique<InotifyBackend>(std::move(sink));
    } catch (const std::system_error& error) {
        Errors::Log::createLastError(Errors::Unspecified, fmt::format("Native watcher unavailable: {}", error.what()));
        return nullptr;
    }
}

} // namespace efsw
