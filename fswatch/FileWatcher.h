#pragma once
// The engine's file-system change notification: a FileWatcher holds watches on folders and
// reports every change below them to the listener of each watch, on a thread of its own.
//
// A watch is known by its folder text; the text is kept with a trailing "/" so that removal by
// prefix never confuses "/data" with "/database". Two watches may overlap (a folder and one of its
// sub-folders); adding the same folder twice fails with FileRepeated. A recursive watch covers
// sub-folders that appear later and reports what a new folder already holds when it is first
// seen. A rename inside one folder is one Moved event carrying the old name; a move between two
// folders is a Delete and an Add; a move into or out of the watched tree is an Add or a Delete.
//
// Two back ends: the native one (inotify), and a polling one that compares snapshots of the trees
// for file systems that inotify cannot watch. The native watcher refuses folders on remote file
// systems (RemoteFileSystem) and gives way to the polling one when inotify cannot start.
//
// Threads: addWatch, removeWatch and watch may be called from any thread, also from inside a
// listener. Listeners run on the watcher's thread; once removeWatch (or the destructor) returns,
// the listener of that watch is not called again. A listener must outlive its watches.

#include "fswatch/FileSystem.h"
#include "fswatch/FileWatchListener.h"
#include "fswatch/WatchErrors.h"

#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace efsw {

class FileWatcher {
public:
    // The native watcher; useGenericFileWatcher asks for the polling one.
    explicit FileWatcher(bool useGenericFileWatcher = false);
    virtual ~FileWatcher();
    FileWatcher(const FileWatcher&) = delete;
    FileWatcher& operator=(const FileWatcher&) = delete;

    // Watches the folder; returns the new watch's id or the reason of a refusal (also kept for
    // Errors::Log::getLastErrorLog): FileNotFound, FileRepeated, FileOutOfScope (a link that
    // leaves the tree while out-of-scope links are not allowed), FileNotReadable, FileRemote.
    WatchID addWatch(const std::string& directory, FileWatchListener* listener, bool recursive);
    // Removes the watch whose folder text equals the given one (trailing "/" optional); with
    // byPrefix, the first watch, in the order they were added, whose folder text begins with
    // the given text. One watch per call; nothing happens when none matches.
    void removeWatch(const std::string& directory, bool byPrefix = false);
    void removeWatch(WatchID watchid);
    // Starts delivery on the watcher's thread; later calls change nothing.
    void watch();
    // Whether a watch of exactly this folder (trailing "/" optional) exists but watches nothing
    // any more: its folder was deleted or moved away (also when a folder came back under the
    // name since). Adding the folder again re-arms it.
    bool dead(const std::string& directory) const;
    // The folder texts of the current watches, in the order they were added.
    std::vector<std::string> directories() const;

    // Whether links to folders inside a recursive watch are followed (default no), and whether
    // those links may lead out of the watched tree (default no).
    void followSymlinks(bool follow);
    bool followSymlinks() const;
    void allowOutOfScopeLinks(bool allow);
    bool allowOutOfScopeLinks() const;

    // Whether the polling back end serves this watcher.
    bool isGenericFileWatcher() const;
    // How often the polling back end compares its snapshots (1 s unless set).
    void setPollInterval(std::chrono::milliseconds interval);

    class Impl;

private:
    std::unique_ptr<Impl> impl_;
};

} // namespace efsw
