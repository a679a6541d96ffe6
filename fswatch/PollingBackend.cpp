/*
 * Watches folder trees by scanning them again and comparing. arm() stores a first snapshot as the
 * baseline; the thread begun by start() sits in run(), which waits out the interval, rescans the
 * watches, turns differences into events and hands them to the sink. One mutex guards the watch
 * map, the interval and the stop flag, but scans and sink calls happen outside it. Because a watch
 * can change during a scan, a result counts only if its generation still matches.
 */
#include "fswatch/PollingBackend.h"

#include "fswatch/EntryFacts.h"

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <utility>
#include <vector>

namespace efsw {

namespace {

// Folder text (with "/") -> entry name -> facts.
using Snapshot = std::map<std::string, std::map<std::string, EntryFacts>>;

struct TreeScan {
    const WatchEntry& entry;
    Snapshot snapshot;
    std::set<std::pair<uint64_t, uint64_t>> visited;

    // Expects a trailing slash, since entry names are appended directly. A folder already visited,
    // by device and inode, is not entered again, which ends link loops and leaves its contents
    // under the first path that reached it.
    void walk(const std::string& directory) {
        EntryFacts self;
        if (!readEntryFacts(directory, true, self) || !self.directory ||
            !visited.emplace(self.device, self.inode).second) {
            return;
        }
        // Created before listing, so an empty folder still has a key; run() relies on that to tell
        // whether the root exists.
        auto& names = snapshot[directory];
        std::error_code error;
        std::filesystem::directory_iterator it(directory, std::filesystem::directory_options::skip_permission_denied,
                                               error);
        for (; !error && it != std::filesystem::directory_iterator(); it.increment(error)) {
            const std::string name = it->path().filename().string();
            const std::string path = directory + name;
            EntryFacts facts;
            if (!readEntryFacts(path, entry.followLinks, facts)) {
                continue;
            }
            names[name] = facts;
            if (!entry.recursive || !facts.directory) {
                continue;
            }
            // The link itself stays recorded in its parent; only the descent is refused.
            if (facts.symlink && !entry.allowOutOfScopeLinks && !linkInScope(entry.directory, canonicalPath(path))) {
                continue;
            }
            walk(path + "/");
        }
    }
};

Snapshot takeSnapshot(const WatchEntry& entry) {
    TreeScan scan{entry, {}, {}};
    scan.walk(entry.directory);
    return std::move(scan.snapshot);
}

const std::map<std::string, EntryFacts>& namesIn(const Snapshot& snapshot, const std::string& directory) {
    static const std::map<std::string, EntryFacts> none;
    const auto found = snapshot.find(directory);
    return found == snapshot.end() ? none : found->second;
}

// With before {a: inode 7} and after {c: inode 7} on one device, a lands in removed and c in
// added, and the pair becomes one Moved event with filename c and oldFilename a. Names left
// unpaired become Delete and Add. A move between folders is not paired, because a call sees a
// single folder.
void compareFolder(WatchID id, const std::string& directory, const std::map<std::string, EntryFacts>& before,
                   const std::map<std::string, EntryFacts>& after, std::vector<WatchEvent>& events) {
    std::vector<std::string> removed;
    std::vector<std::string> added;
    for (const auto& [name, facts] : before) {
        const auto now = after.find(name);
        if (now == after.end()) {
            removed.push_back(name);
        } else if (!facts.directory && !facts.sameContent(now->second)) {
            events.push_back({id, directory, name, Modified, {}});
        }
    }
    for (const auto& [name, facts] : after) {
        if (!before.contains(name)) {
            added.push_back(name);
        }
    }
    for (auto gone = removed.begin(); gone != removed.end();) {
        const EntryFacts& old = before.at(*gone);
        auto renamed = std::find_if(added.begin(), added.end(), [&](const std::string& name) {
            const EntryFacts& now = after.at(name);
            return now.inode == old.inode && now.device == old.device && now.directory == old.directory;
        });
        if (renamed == added.end()) {
            ++gone;
            continue;
        }
        events.push_back({id, directory, *renamed, Moved, *gone});
        // Taking the name out of added keeps it from pairing with a second removed name, as hard
        // links to one file could.
        added.erase(renamed);
        gone = removed.erase(gone);
    }
    for (const auto& name : removed) {
        events.push_back({id, directory, name, Delete, {}});
    }
    for (const auto& name : added) {
        events.push_back({id, directory, name, Add, {}});
    }
}

// Visits the union of folders, so a new folder reports its contents as Add and a vanished one as
// Delete. Renaming a scanned subfolder gives Moved in its parent plus Delete and Add for the
// entries below.
void compareSnapshots(WatchID id, const Snapshot& before, const Snapshot& after, std::vector<WatchEvent>& events) {
    std::set<std::string> folders;
    for (const auto& [folder, names] : before) {
        folders.insert(folder);
    }
    for (const auto& [folder, names] : after) {
        folders.insert(folder);
    }
    for (const auto& folder : folders) {
        compareFolder(id, folder, namesIn(before, folder), namesIn(after, folder), events);
    }
}

struct PolledWatch {
    WatchEntry entry;
    Snapshot snapshot;
    bool rootPresent = true;
    // Bumped on every arm, so a scan that raced a disarm and re-arm is thrown away.
    uint64_t generation = 0;
};

} // namespace

class PollingBackend::Impl {
public:
    Impl(EventSink sink, std::chrono::milliseconds interval) : sink(std::move(sink)), interval(interval) {}

    ~Impl() {
        {
            std::lock_guard lock(mutex);
            stopping = true;
        }
        wake.notify_all();
        if (thread.joinable()) {
            // The mutex must be free by now, because run() has to take it again to see stopping.
            thread.join();
        }
    }

    void run() {
        std::unique_lock lock(mutex);
        while (!stopping) {
            wake.wait_for(lock, interval, [this] { return stopping; });
            if (stopping) {
                break;
            }
            // Copies let the scans run unlocked, so arm() and disarm() need not wait for them.
            std::vector<std::pair<WatchEntry, uint64_t>> current;
            for (const auto& [id, watch] : watches) {
                current.emplace_back(watch.entry, watch.generation);
            }
            lock.unlock();
            std::vector<WatchEvent> events;
            for (const auto& [entry, generation] : current) {
                Snapshot fresh = takeSnapshot(entry);
                std::lock_guard update(mutex);
                const auto found = watches.find(entry.id);
                // A watch scanned at generation 3 and armed again as 4 meanwhile already has a
                // newer baseline, so this result is dropped.
                if (found == watches.end() || found->second.generation != generation) {
                    continue;
                }
                compareSnapshots(entry.id, found->second.snapshot, fresh, events);
                // Must come before fresh is moved away below.
                found->second.rootPresent = fresh.contains(entry.directory);
                found->second.snapshot = std::move(fresh);
            }
            for (const auto& event : events) {
                sink(event);
            }
            lock.lock();
        }
    }

    EventSink sink;
    std::chrono::milliseconds interval;
    mutable std::mutex mutex;
    std::condition_variable wake;
    std::map<WatchID, PolledWatch> watches;
    uint64_t generations = 0;
    bool stopping = false;
    std::thread thread;
};

PollingBackend::PollingBackend(EventSink sink, std::chrono::milliseconds interval)
    : impl_(std::make_unique<Impl>(std::move(sink), interval)) {}

PollingBackend::~PollingBackend() = default;

Errors::Error PollingBackend::arm(const WatchEntry& entry) {
    // Scanned before locking, so a large tree does not hold up the polling thread. What exists now
    // is the baseline and yields no Add events.
    Snapshot first = takeSnapshot(entry);
    std::lock_guard lock(impl_->mutex);
    impl_->watches[entry.id] = PolledWatch{entry, std::move(first), true, ++impl_->generations};
    return Errors::NoError;
}

void PollingBackend::disarm(WatchID id) {
    std::lock_guard lock(impl_->mutex);
    impl_->watches.erase(id);
}

// Reflects the last accepted scan, so a deleted root shows only after the next one; an unknown id
// gives false.
bool PollingBackend::alive(WatchID id) const {
    std::lock_guard lock(impl_->mutex);
    const auto found = impl_->watches.find(id);
    return found != impl_->watches.end() && found->second.rootPresent;
}

void PollingBackend::start() {
    std::lock_guard lock(impl_->mutex);
    if (!impl_->thread.joinable()) {
        impl_->thread = std::thread([this] { impl_->run(); });
    }
}

void PollingBackend::setInterval(std::chrono::milliseconds interval) {
    {
        std::lock_guard lock(impl_->mutex);
        impl_->interval = interval;
    }
    impl_->wake.notify_all();
}

} // namespace efsw
